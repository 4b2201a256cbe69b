// The stack API's argument checks: every refusal is a result code, and nothing is read
// beyond what the checks before it have shown to exist.
#pragma once

#include <cstdint>

#include "clarivex/clarivex.h"

namespace clarivex {

// CLARIVEX_OK or the code of the first failing rule, in this order: null frames, options
// or output; options->structSize; mode; frame count; null planes; reference index; size;
// strides; non-finite metadata; report->structSize. frames[i] is read only for i below a
// count that has passed.
int32_t checkStackArguments(const ClarivexFrame* frames, uint32_t frameCount, uint32_t width,
                            uint32_t height, const ClarivexStackOptions* options,
                            const ClarivexStackOutput* output, const ClarivexStackReport* report);

// ClarivexRegisterFrame's arguments: null pointers, then size, then strides (warped may
// be null; its depth and confidence are not looked at).
int32_t checkRegisterArguments(const ClarivexFrame* reference, const ClarivexFrame* frame,
                               uint32_t width, uint32_t height, const ClarivexStackOutput* warped,
                               const ClarivexFrameReport* result);

// Largest options and report struct sizes taken as a caller's sizeof (larger ones are
// garbage, not a newer caller).
inline constexpr uint32_t kMaxOptionsStructSize = 4096;
inline constexpr uint32_t kMaxReportStructSize = 1u << 20;

}  // namespace clarivex
