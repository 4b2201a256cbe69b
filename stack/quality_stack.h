// The quality mode of the stack API: registration of every frame to the reference,
// validation, and the quality fusion of the frames that pass.
#pragma once

#include <cstdint>

#include "stack/stack_input.h"
#include "stack/stack_report.h"

namespace clarivex {

// Returns CLARIVEX_OK; the report says fused or fell back. Throws only what OpenCV or the
// allocator throw (the API boundary catches it).
int32_t fuseStackQuality(const StackInput& input, StackReportWriter& report);

}  // namespace clarivex
