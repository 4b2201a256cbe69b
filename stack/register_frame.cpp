// ClarivexRegisterFrame: the quality mode's registration of one frame as a building block.
#include <new>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "registration/cubic_warp.h"
#include "registration/stack_registration.h"
#include "stack/stack_arguments.h"
#include "stack/stack_report.h"

namespace clarivex {
namespace {

// Has no default case, so a compiler can warn when a new state is left out. Failed leaves the
// switch for the return below, which also serves a value outside the enum.
int32_t frameState(FrameRegistrationState state) {
    switch (state) {
        case FrameRegistrationState::Registered: return CLARIVEX_FRAME_USED;
        case FrameRegistrationState::Rejected: return CLARIVEX_FRAME_REJECTED;
        case FrameRegistrationState::Reference: return CLARIVEX_FRAME_REFERENCE;
        case FrameRegistrationState::Failed: break;
    }
    return CLARIVEX_FRAME_REGISTRATION_FAILED;
}

}  // namespace
}  // namespace clarivex

// A frame that does not register is still a successful call: the outcome is in the state and
// reason of `result`, and error codes are kept for bad arguments and exceptions. The result is
// filled last, after any warp, so an exception in either step skips these writes.
extern "C" CLARIVEX_API int32_t ClarivexRegisterFrame(const ClarivexFrame* reference,
                                                      const ClarivexFrame* frame, uint32_t width,
                                                      uint32_t height, const ClarivexStackOutput* warped,
                                                      ClarivexFrameReport* result) {
    using namespace clarivex;
    const int32_t checked = checkRegisterArguments(reference, frame, width, height, warped, result);
    if (checked != CLARIVEX_OK) return checked;
    const int rows = static_cast<int>(height), cols = static_cast<int>(width);
    try {
        // Must stay in scope for all the OpenCV work below; being local to the try block, it is
        // destroyed before a handler runs.
        const OpenCvErrorsThrow throwing;
        const cv::Mat referenceY(rows, cols, CV_8UC1, const_cast<uint8_t*>(reference->y), reference->strideY);
        const cv::Mat frameY(rows, cols, CV_8UC1, const_cast<uint8_t*>(frame->y), frame->strideY);
        // A stack of two with the reference at index 0, so the frame's result is at index 1. Next
        // to the reference there is no neighbour to chain from, and the fit starts from the coarse
        // search.
        const std::vector<FrameRegistration> registrations = registerStack({referenceY, frameY}, 0);
        const FrameRegistration& registration = registrations[1];
        // `warped` is optional, and nothing is written to it here unless the frame registered.
        if (warped && registration.state == FrameRegistrationState::Registered) {
            const cv::Mat frameVU(rows / 2, cols / 2, CV_8UC2, const_cast<uint8_t*>(frame->vu), frame->strideVU);
            cv::Mat outY(rows, cols, CV_8UC1, warped->y, warped->strideY);
            cv::Mat outVU(rows / 2, cols / 2, CV_8UC2, warped->vu, warped->strideVU);
            warpNV21Cubic(frameY, frameVU, registration.toFrame, outY, outVU, nullptr, nullptr);
        }
        // Copied in row order for every state. It is the identity for a frame rejected as flat, so
        // callers need the state before they use it.
        for (int i = 0; i < 9; ++i) result->homography[i] = registration.toFrame.val[i];
        result->state = frameState(registration.state);
        copyText(result->reason, sizeof result->reason, registration.reason);
        return CLARIVEX_OK;
    } catch (const std::bad_alloc&) {
        return CLARIVEX_ERROR_OUT_OF_MEMORY;
    } catch (const cv::Exception& error) {
        return error.code == cv::Error::StsNoMem ? CLARIVEX_ERROR_OUT_OF_MEMORY : CLARIVEX_ERROR_INTERNAL;
    } catch (...) {
        return CLARIVEX_ERROR_INTERNAL;
    }
}
