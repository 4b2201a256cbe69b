/*
 * Registers every frame of the stack to the reference, drops those that did not pass and fuses the
 * rest into the caller's output. Registration comes first because its states decide which frames
 * reach the fusion and its homographies tell the fusion where each one lies. With fewer than two
 * frames left, the reference is copied out instead. Every path that returns reports a status and
 * CLARIVEX_OK, so falling back is not an error here; exceptions pass through to the caller.
 */
#include "stack/quality_stack.h"

#include <string>
#include <vector>

#include "fusion/quality_fusion.h"
#include "pipeline/workspace.h"
#include "platform/timing.h"
#include "registration/stack_registration.h"

namespace clarivex {

int32_t fuseStackQuality(const StackInput& input, StackReportWriter& report) {
    const uint32_t count = static_cast<uint32_t>(input.y.size());
    const int64_t registrationStart = cv::getTickCount();
    const std::vector<FrameRegistration> registrations = registerStack(input.y, input.reference);
    report.stage("registration", millisecondsSince(registrationStart));

    std::vector<QualityFrame> frames;
    // An index into `frames`, not into the input: with reference 2 and frame 0 excluded, frame 1
    // takes position 0 and the reference position 1.
    size_t referencePosition = 0;
    int excluded = 0;
    std::string firstReason;
    for (uint32_t i = 0; i < count; ++i) {
        const FrameRegistration& registration = registrations[i];
        int32_t state = CLARIVEX_FRAME_USED;
        switch (registration.state) {
            case FrameRegistrationState::Reference: state = CLARIVEX_FRAME_REFERENCE; break;
            case FrameRegistrationState::Registered: state = CLARIVEX_FRAME_USED; break;
            case FrameRegistrationState::Failed: state = CLARIVEX_FRAME_REGISTRATION_FAILED; break;
            case FrameRegistrationState::Rejected: state = CLARIVEX_FRAME_REJECTED; break;
        }
        report.frame(i, registration.toFrame, state, registration.reason);
        if (state != CLARIVEX_FRAME_USED && state != CLARIVEX_FRAME_REFERENCE) {
            // The post-increment lets only the first excluded frame set the reason, while the
            // count goes on.
            if (excluded++ == 0) firstReason = "frame " + std::to_string(i) + ": " + registration.reason;
            continue;
        }
        if (state == CLARIVEX_FRAME_REFERENCE) referencePosition = frames.size();
        // The last field keeps the frame's index in the caller's array, which its position here no
        // longer gives once a frame has been excluded.
        frames.push_back({input.y[i], input.vu[i], registration.toFrame, static_cast<uint8_t>(i)});
    }
    report.region(0, 0, input.width, input.height);

    // Copies of the Mat headers only: `input` is const, but writing through these still lands in
    // the caller's buffers.
    cv::Mat outY = input.outY, outVU = input.outVU;
    cv::Mat depth = input.depth, confidence = input.confidence;
    if (frames.size() < 2) {
        // Nothing to fuse: the reference as it is.
        input.y[input.reference].copyTo(outY);
        input.vu[input.reference].copyTo(outVU);
        // The depth map names the reference by its index in the caller's array, with zero
        // confidence everywhere.
        if (!depth.empty()) depth.setTo(static_cast<int>(input.reference));
        if (!confidence.empty()) confidence.setTo(0);
        report.status(CLARIVEX_STATUS_FELL_BACK, CLARIVEX_FALLBACK_NO_FRAME_REGISTERED,
                      "no frame registered to the reference; " + firstReason);
        return CLARIVEX_OK;
    }
    Workspace* workspace = input.options->workspace ? &input.options->workspace->impl : nullptr;
    const QualityFusionResult fused =
        fuseQuality(frames, referencePosition, input.options->executor, workspace, outY, outVU,
                    depth.empty() ? nullptr : &depth, confidence.empty() ? nullptr : &confidence);
    for (const QualityStageTime& stage : fused.stages) report.stage(stage.name, stage.milliseconds);
    std::string message = std::to_string(frames.size()) + " of " + std::to_string(count) + " frames";
    if (excluded) message += "; excluded " + firstReason;
    if (fused.fused)
        report.status(CLARIVEX_STATUS_FUSED, CLARIVEX_FALLBACK_NONE, "fused " + message);
    else
        report.status(CLARIVEX_STATUS_FELL_BACK, CLARIVEX_FALLBACK_NOT_FUSED,
                      "the fusion kept the reference (" + message + ")");
    return CLARIVEX_OK;
}

}  // namespace clarivex
