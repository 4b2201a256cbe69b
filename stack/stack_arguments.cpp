/*
 * Turns a caller's raw pointers, sizes and strides into one result code without touching a pixel.
 * Both entry checks take the same path: pointers, then the frame size, then each plane's stride,
 * stopping at the first rule that fails. The stride helpers are called with a size that has
 * already passed. A chroma plane is checked as height / 2 rows of width bytes, because VU pairs
 * store two bytes for each of width / 2 pixels.
 */
#include "stack/stack_arguments.h"

#include <cmath>
#include <cstddef>
#include <initializer_list>

namespace clarivex {
namespace {

// The bytes a plane of `rows` rows of `rowBytes` at `stride` spans must be addressable.
bool planeFits(uint64_t rows, uint64_t stride, uint64_t rowBytes) {
    // Without this, rows - 1 would wrap round to the largest uint64_t.
    if (rows == 0) return true;
    // The last row needs only its own bytes, not a full stride: 480 rows of 640 at stride 700 span
    // 479 * 700 + 640 = 335940. The values passed in are 32 bits wide, so the sum cannot overflow
    // 64 bits.
    const uint64_t span = (rows - 1) * stride + rowBytes;
    return span <= static_cast<uint64_t>(PTRDIFF_MAX) && span <= static_cast<uint64_t>(SIZE_MAX);
}

bool strideOk(uint32_t stride, uint32_t width, uint32_t rows) {
    return stride >= width && planeFits(rows, stride, width);
}

// Even sides let the halved chroma plane cover the whole frame; 481 rows would give 240 chroma
// rows and leave the last luma row without any.
bool sizeOk(uint32_t width, uint32_t height) {
    return width >= CLARIVEX_STACK_MIN_WIDTH && height >= CLARIVEX_STACK_MIN_HEIGHT &&
           width <= CLARIVEX_STACK_MAX_SIDE && height <= CLARIVEX_STACK_MAX_SIDE &&
           width % 2 == 0 && height % 2 == 0;
}

}  // namespace

int32_t checkRegisterArguments(const ClarivexFrame* reference, const ClarivexFrame* frame,
                               uint32_t width, uint32_t height, const ClarivexStackOutput* warped,
                               const ClarivexFrameReport* result) {
    if (!reference || !frame || !result || !reference->y || !reference->vu || !frame->y || !frame->vu)
        return CLARIVEX_ERROR_NULL_ARGUMENT;
    if (warped && (!warped->y || !warped->vu)) return CLARIVEX_ERROR_NULL_ARGUMENT;
    if (!sizeOk(width, height)) return CLARIVEX_ERROR_SIZE;
    const uint32_t chromaRows = height / 2;
    for (const ClarivexFrame* f : {reference, frame})
        if (!strideOk(f->strideY, width, height) || !strideOk(f->strideVU, width, chromaRows))
            return CLARIVEX_ERROR_STRIDE;
    if (warped && (!strideOk(warped->strideY, width, height) || !strideOk(warped->strideVU, width, chromaRows)))
        return CLARIVEX_ERROR_STRIDE;
    return CLARIVEX_OK;
}

int32_t checkStackArguments(const ClarivexFrame* frames, uint32_t frameCount, uint32_t width,
                            uint32_t height, const ClarivexStackOptions* options,
                            const ClarivexStackOutput* output, const ClarivexStackReport* report) {
    if (frames == nullptr || options == nullptr || output == nullptr)
        return CLARIVEX_ERROR_NULL_ARGUMENT;
    if (options->structSize < CLARIVEX_STACK_OPTIONS_MIN_SIZE ||
        options->structSize > kMaxOptionsStructSize)
        return CLARIVEX_ERROR_OPTIONS;
    if (options->mode != CLARIVEX_MODE_EXACT && options->mode != CLARIVEX_MODE_QUALITY)
        return CLARIVEX_ERROR_OPTIONS;
    if (frameCount < 2 || frameCount > CLARIVEX_STACK_MAX_FRAMES) return CLARIVEX_ERROR_FRAME_COUNT;
    // Exact mode thus takes two or three frames; more need quality mode.
    if (options->mode == CLARIVEX_MODE_EXACT && frameCount > 3) return CLARIVEX_ERROR_FRAME_COUNT;
    for (uint32_t i = 0; i < frameCount; ++i)
        if (frames[i].y == nullptr || frames[i].vu == nullptr) return CLARIVEX_ERROR_NULL_ARGUMENT;
    if (output->y == nullptr || output->vu == nullptr) return CLARIVEX_ERROR_NULL_ARGUMENT;
    if (options->referenceIndex >= frameCount) return CLARIVEX_ERROR_REFERENCE_INDEX;
    // The framework's reference is its second frame.
    if (options->mode == CLARIVEX_MODE_EXACT && options->referenceIndex != 1)
        return CLARIVEX_ERROR_REFERENCE_INDEX;
    if (!sizeOk(width, height)) return CLARIVEX_ERROR_SIZE;
    const uint32_t chromaRows = height / 2;
    for (uint32_t i = 0; i < frameCount; ++i)
        if (!strideOk(frames[i].strideY, width, height) ||
            !strideOk(frames[i].strideVU, width, chromaRows))
            return CLARIVEX_ERROR_STRIDE;
    if (!strideOk(output->strideY, width, height) || !strideOk(output->strideVU, width, chromaRows))
        return CLARIVEX_ERROR_STRIDE;
    // Depth and confidence are optional, so their strides count only when the plane is given; a
    // null plane with stride 0 passes.
    if (output->depth != nullptr && !strideOk(output->depthStride, width, height))
        return CLARIVEX_ERROR_STRIDE;
    if (output->confidence != nullptr && !strideOk(output->confidenceStride, width, height))
        return CLARIVEX_ERROR_STRIDE;
    // One NaN or infinity among the three distances refuses the call; the other metadata fields
    // are not looked at here.
    if (options->afInfo != nullptr) {
        const AfInfo& info = *options->afInfo;
        if (!std::isfinite(info.centerFocusDistance) || !std::isfinite(info.cornerFocusDistance1) ||
            !std::isfinite(info.cornerFocusDistance2))
            return CLARIVEX_ERROR_OPTIONS;
    }
    // A longer report is accepted up to the limit, but a shorter one is refused because
    // StackReportWriter clears sizeof(ClarivexStackReport) bytes whatever structSize says.
    if (report != nullptr &&
        (report->structSize < sizeof(ClarivexStackReport) || report->structSize > kMaxReportStructSize))
        return CLARIVEX_ERROR_OPTIONS;
    return CLARIVEX_OK;
}

}  // namespace clarivex
