// The exact mode of the stack API: the framework path on the stack's frames.
#pragma once

#include <cstdint>

#include "stack/stack_input.h"
#include "stack/stack_report.h"

namespace clarivex {

int32_t fuseStackExact(const StackInput& input, StackReportWriter& report);

}  // namespace clarivex
