// The stack API's boundary: raw pointers become views, arguments are checked, and every
// failure below becomes a result code.
#include <cstring>
#include <new>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "stack/exact_stack.h"
#include "stack/quality_stack.h"
#include "stack/stack_arguments.h"
#include "stack/stack_input.h"
#include "stack/stack_report.h"

namespace clarivex {

// Wraps the caller's buffers without copying a pixel, so they and `options` must outlive the
// StackInput. Call it only after the arguments are checked: `options`, `output` and the frames are
// dereferenced without a test.
StackInput makeStackInput(const ClarivexFrame* frames, uint32_t frameCount, uint32_t width,
                          uint32_t height, const ClarivexStackOptions* options,
                          const ClarivexStackOutput* output) {
    StackInput input;
    const int rows = static_cast<int>(height), cols = static_cast<int>(width);
    input.width = width;
    input.height = height;
    input.reference = options->referenceIndex;
    input.options = options;
    for (uint32_t i = 0; i < frameCount; ++i) {
        // The const_cast is there because cv::Mat has no constructor for const data. The stride is
        // in bytes, so rows may carry padding.
        input.y.emplace_back(rows, cols, CV_8UC1, const_cast<uint8_t*>(frames[i].y),
                             static_cast<size_t>(frames[i].strideY));
        // Half the rows and half the columns, with two bytes per element: a 640 x 480 frame has
        // 240 rows of 320 VU pairs, again 640 bytes each.
        input.vu.emplace_back(rows / 2, cols / 2, CV_8UC2, const_cast<uint8_t*>(frames[i].vu),
                              static_cast<size_t>(frames[i].strideVU));
    }
    input.outY = cv::Mat(rows, cols, CV_8UC1, output->y, output->strideY);
    input.outVU = cv::Mat(rows / 2, cols / 2, CV_8UC2, output->vu, output->strideVU);
    // Depth and confidence are optional. Without a buffer the Mat stays empty, which is how the
    // modes tell that the map is not wanted.
    if (output->depth) input.depth = cv::Mat(rows, cols, CV_8UC1, output->depth, output->depthStride);
    if (output->confidence)
        input.confidence = cv::Mat(rows, cols, CV_8UC1, output->confidence, output->confidenceStride);
    return input;
}

namespace {

// After a failure inside a call: the frame the mode falls back to, row by row (no
// allocation, nothing that can fail).
void writeFallbackFrame(const ClarivexFrame& frame, uint32_t width, uint32_t height,
                        const ClarivexStackOutput& output) {
    // Copies row by row because the two strides may differ; just `width` bytes are written, so
    // padding in the output keeps its content. The cast makes the offset a size_t product rather
    // than a 32-bit one.
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(output.y + static_cast<size_t>(r) * output.strideY,
                    frame.y + static_cast<size_t>(r) * frame.strideY, width);
    // Half as many rows, but still `width` bytes in each, as a row holds width / 2 pairs of two
    // bytes.
    for (uint32_t r = 0; r < height / 2; ++r)
        std::memcpy(output.vu + static_cast<size_t>(r) * output.strideVU,
                    frame.vu + static_cast<size_t>(r) * frame.strideVU, width);
}

}  // namespace
}  // namespace clarivex

// Bad arguments return before this function touches the output. After that, a normal return comes
// straight from the chosen mode, while an exception leads to the shared fall-back below the
// handlers, which writes a plain frame and still returns the error code.
extern "C" CLARIVEX_API int32_t ClarivexFuseStack(const ClarivexFrame* frames, uint32_t frameCount,
                                                  uint32_t width, uint32_t height,
                                                  const ClarivexStackOptions* options,
                                                  const ClarivexStackOutput* output,
                                                  ClarivexStackReport* report) {
    using namespace clarivex;
    const int32_t checked =
        checkStackArguments(frames, frameCount, width, height, options, output, report);
    if (checked != CLARIVEX_OK) return checked;
    const bool exact = options->mode == CLARIVEX_MODE_EXACT;
    // Declared outside the try block because the fall-back after the handlers needs both.
    const char* failure = nullptr;
    int32_t result = CLARIVEX_ERROR_INTERNAL;
    try {
        // Comes first in the block so that it is in place before the views are built and the mode
        // runs.
        const OpenCvErrorsThrow throwing;
        StackReportWriter writer(report, frameCount);
        const StackInput input = makeStackInput(frames, frameCount, width, height, options, output);
        return exact ? fuseStackExact(input, writer) : fuseStackQuality(input, writer);
    } catch (const std::bad_alloc&) {
        result = CLARIVEX_ERROR_OUT_OF_MEMORY;
        // The failure texts are string literals, so reporting a lack of memory does not itself
        // need memory.
        failure = "out of memory";
    } catch (const cv::Exception& error) {
        // OpenCV reports its own allocation failures with this code.
        result = error.code == cv::Error::StsNoMem ? CLARIVEX_ERROR_OUT_OF_MEMORY
                                                    : CLARIVEX_ERROR_INTERNAL;
        failure = result == CLARIVEX_ERROR_OUT_OF_MEMORY ? "out of memory" : "internal error (OpenCV)";
    } catch (...) {
        result = CLARIVEX_ERROR_INTERNAL;
        failure = "internal error";
    }
    // Exact mode falls back to its first frame, quality mode to the reference.
    writeFallbackFrame(frames[exact ? 0 : options->referenceIndex], width, height, *output);
    // The report is optional. Its status and message replace what a mode may have recorded before
    // it threw; frame and stage entries already written are not reset here.
    if (report) {
        report->status = CLARIVEX_STATUS_FELL_BACK;
        copyText(report->message, sizeof report->message, failure);
    }
    return result;
}

// Returns string literals, which live as long as the library is loaded and must not be freed. An
// unknown code gets a text too, so the result is never null.
extern "C" CLARIVEX_API const char* ClarivexResultText(int32_t result) {
    switch (result) {
        case CLARIVEX_OK: return "ok";
        case CLARIVEX_ERROR_NULL_ARGUMENT: return "a required pointer is null";
        case CLARIVEX_ERROR_FRAME_COUNT: return "frame count out of range";
        case CLARIVEX_ERROR_REFERENCE_INDEX: return "reference index out of range";
        case CLARIVEX_ERROR_SIZE: return "frame size odd, too small or too large";
        case CLARIVEX_ERROR_STRIDE: return "a stride is below the width or too large";
        case CLARIVEX_ERROR_OPTIONS: return "bad options (mode, struct size or a non-finite value)";
        case CLARIVEX_ERROR_OUT_OF_MEMORY: return "out of memory";
        case CLARIVEX_ERROR_INTERNAL: return "internal error";
        default: return "unknown result";
    }
}
