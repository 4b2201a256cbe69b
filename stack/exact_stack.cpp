// Placeholder until the framework capture takes its metadata as an argument.
#include "stack/exact_stack.h"

namespace clarivex {

int32_t fuseStackExact(const StackInput&, StackReportWriter& report) {
    report.status(CLARIVEX_STATUS_FELL_BACK, CLARIVEX_FALLBACK_FRAMEWORK_CHECK, "exact mode not built yet");
    return CLARIVEX_ERROR_INTERNAL;
}

}  // namespace clarivex
