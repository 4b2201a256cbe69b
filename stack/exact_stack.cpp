#include "stack/exact_stack.h"

#include "pipeline/workspace.h"

#include <cstring>
#include <string>

#include "entry/capture.h"
#include "platform/timing.h"

namespace clarivex {
namespace {

// The values the intake would have stored from `info` (all zero without one).
StoredAfInfo snapshotFrom(const AfInfo* info) {
    StoredAfInfo stored;
    if (!info) return stored;
    stored.isAFMFDOFMode = info->isAFMFDOFMode;
    stored.triggeredSceneType = info->triggeredSceneType;
    stored.x0 = info->x0;
    stored.y0 = info->y0;
    stored.w0 = info->w0;
    stored.h0 = info->h0;
    stored.x1 = info->x1;
    stored.y1 = info->y1;
    stored.w1 = info->w1;
    stored.h1 = info->h1;
    for (int i = 0; i < 3; ++i) stored.faceFocusLensPos[i] = info->faceFocusLensPos[i];
    return stored;
}

// A plane as the framework path takes it: rows packed at the width. A view when the
// caller's rows already are, otherwise a packed copy.
cv::Mat packed(const cv::Mat& plane) {
    return plane.isContinuous() ? plane : plane.clone();
}

cv::Matx33d slotHomography(const CaptureDetails& details, int slot) {
    cv::Matx33d H;
    for (int i = 0; i < 9; ++i) H.val[i] = details.homography[slot][i];
    return H;
}

}  // namespace

int32_t fuseStackExact(const StackInput& input, StackReportWriter& report) {
    const int64_t start = cv::getTickCount();
    const uint32_t count = static_cast<uint32_t>(input.y.size());
    const uint32_t width = input.width, height = input.height;
    // frames[0] first (fall-back), frames[1] second (reference), frames[2] third.
    std::vector<cv::Mat> y, vu;
    for (uint32_t i = 0; i < count; ++i) {
        y.push_back(packed(input.y[i]));
        vu.push_back(packed(input.vu[i]));
    }
    const bool outputPacked = input.outY.isContinuous() && input.outVU.isContinuous();
    cv::Mat outY = outputPacked ? input.outY : cv::Mat(input.outY.size(), CV_8UC1);
    cv::Mat outVU = outputPacked ? input.outVU : cv::Mat(input.outVU.size(), CV_8UC2);

    CaptureDetails details;
    details.wantDepth = !input.depth.empty();
    runCapture(snapshotFrom(input.options->afInfo), y[0].data, vu[0].data,
               count == 3 ? y[2].data : nullptr, count == 3 ? vu[2].data : nullptr, y[1].data,
               vu[1].data, outY.data, outVU.data, width, height, width, &details,
               input.options->executor,
               input.options->workspace ? &input.options->workspace->impl : nullptr);
    if (!outputPacked) {
        outY.copyTo(input.outY);
        outVU.copyTo(input.outVU);
    }
    if (details.fused && !details.depth.empty()) {
        cv::Mat region = input.depth(cv::Rect(0, 0, details.depth.cols, details.depth.rows));
        details.depth.copyTo(region);
    }
    report.stage("capture", millisecondsSince(start));

    // Frame i of the stack is slot 1, 0, 2 of the framework.
    const int slotOf[3] = {1, 0, 2};
    // The others' reasons name the rejected frame by its index in the caller's array.
    std::string fellBackBecause = details.alignFailure;
    for (uint32_t i = 0; i < count; ++i)
        if (details.rejectedSlots & (1u << slotOf[i])) {
            fellBackBecause = "frame " + std::to_string(i) + " " + details.alignFailure;
            break;
        }
    for (uint32_t i = 0; i < count; ++i) {
        const int slot = slotOf[i];
        if (slot == 0) {
            report.frame(i, cv::Matx33d::eye(), CLARIVEX_FRAME_REFERENCE, "");
        } else if (static_cast<uint32_t>(slot) >= details.numImages) {
            report.frame(i, cv::Matx33d::eye(), CLARIVEX_FRAME_NOT_SELECTED,
                         details.flag_AFBTYPE == 0 ? "the lens positions fail the tilted angle check"
                                                   : "this fusion type takes two frames");
        } else if (details.rejectedSlots & (1u << slot)) {
            report.frame(i, slotHomography(details, slot), CLARIVEX_FRAME_REJECTED, details.alignFailure);
        } else if (!details.alignOk) {
            // Registered, but left out with the whole capture: another frame failed.
            report.frame(i, slotHomography(details, slot), CLARIVEX_FRAME_NOT_SELECTED,
                         "the capture fell back: " + fellBackBecause);
        } else {
            // Type 2 fuses without registration: its homography stays zero in the
            // framework; the report says the identity (the frame is taken as it is).
            const cv::Matx33d H = details.flag_AFBTYPE == 2 ? cv::Matx33d::eye() : slotHomography(details, slot);
            report.frame(i, H, CLARIVEX_FRAME_USED, "");
        }
    }
    if (details.fused) {
        report.region(details.crop.x, details.crop.y, details.crop.width, details.crop.height);
        report.status(CLARIVEX_STATUS_FUSED, CLARIVEX_FALLBACK_NONE,
                      "fused " + std::to_string(details.numImages) + " frames (type " +
                          std::to_string(details.flag_AFBTYPE) + ")");
        return CLARIVEX_OK;
    }
    const bool small = std::max(width, height) < 640 || std::min(width, height) < 480;
    int32_t reason = CLARIVEX_FALLBACK_FRAMEWORK_CHECK;
    std::string message;
    if (small) {
        reason = CLARIVEX_FALLBACK_FRAME_TOO_SMALL;
        message = "frames below 640 x 480: the first frame is the output";
    } else if (!details.alignOk) {
        message = details.alignFailure + ": the first frame is the output";
    } else if (!details.fusionRan) {
        message = "the fusion checks failed: the first frame is the output";
    } else {
        reason = CLARIVEX_FALLBACK_NO_COMMON_REGION;
        message = "no usable common region: the first frame is the output";
    }
    report.status(CLARIVEX_STATUS_FELL_BACK, reason, message);
    return CLARIVEX_OK;
}

}  // namespace clarivex
