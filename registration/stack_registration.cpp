#include "registration/stack_registration.h"

#include <algorithm>

#include "registration/direct_alignment.h"
#include "registration/homography_pipeline.h"

namespace clarivex {
namespace {

// The framework estimator needs frames of some size to be meaningful.
constexpr int kFrameworkEstimateMinSide = 240;

FrameRegistration judged(const RegistrationPyramid& reference, const RegistrationPyramid& frame,
                         const DirectFit& fit, CheckCorners* corners) {
    FrameRegistration result;
    result.toFrame = fit.toFrame;
    if (!fit.converged) {
        result.state = FrameRegistrationState::Failed;
        result.reason = "no estimate: the fit did not converge";
        return result;
    }
    result.verdict = checkRegistration(reference, frame, fit.toFrame, corners);
    result.state = result.verdict.accepted ? FrameRegistrationState::Registered
                                           : FrameRegistrationState::Rejected;
    result.reason = result.verdict.reason;
    return result;
}

}  // namespace

FrameRegistration registerFrame(const RegistrationPyramid& reference, const cv::Mat& referenceY,
                                const RegistrationPyramid& frame, const cv::Mat& frameY,
                                const cv::Matx33d* start, CheckCorners* corners) {
    const int levels = static_cast<int>(std::min(reference.levels.size(), frame.levels.size()));
    // Nothing to fit where a frame has no texture: say so rather than that the fit failed.
    const RegistrationVerdict flat = checkFlatness(reference, frame);
    if (!flat.reason.empty()) {
        FrameRegistration result;
        result.state = FrameRegistrationState::Rejected;
        result.reason = flat.reason;
        result.verdict = flat;
        return result;
    }
    FrameRegistration first;
    bool haveFirst = false;
    auto attempt = [&](const cv::Matx33d& from, int fromLevel) {
        FrameRegistration result = judged(reference, frame, refineDirect(reference, frame, from, fromLevel), corners);
        if (!haveFirst) {
            first = result;
            haveFirst = true;
        }
        return result;
    };
    if (start) {
        // A chained start is within a pixel or two of the finest level.
        FrameRegistration chained = attempt(*start, 0);
        if (chained.state == FrameRegistrationState::Registered) return chained;
    }
    FrameRegistration direct = attempt(coarseTranslation(reference, frame), -1);
    if (direct.state == FrameRegistrationState::Registered) return direct;
    // A motion outside the coarse search (or a scene the search misreads): start from the
    // feature-based estimate of the framework path.
    if (std::min(referenceY.cols, referenceY.rows) >= kFrameworkEstimateMinSide) {
        cv::Mat estimate;
        if (computeHomographyLum(referenceY, frameY, cv::Mat::eye(3, 3, CV_64F), estimate) == 0) {
            FrameRegistration fromFeatures = attempt(cv::Matx33d(estimate), levels / 2);
            if (fromFeatures.state == FrameRegistrationState::Registered) return fromFeatures;
        }
    }
    return first;
}

std::vector<FrameRegistration> registerStack(const std::vector<cv::Mat>& lumas, size_t reference) {
    std::vector<FrameRegistration> results(lumas.size());
    if (lumas.empty() || reference >= lumas.size()) return results;
    const RegistrationPyramid referencePyramid = buildRegistrationPyramid(lumas[reference]);
    CheckCorners referenceCorners;
    results[reference].state = FrameRegistrationState::Reference;
    for (int direction = -1; direction <= 1; direction += 2) {
        // The neighbour towards the reference.
        size_t previous = reference;
        for (long i = static_cast<long>(reference) + direction;
             i >= 0 && i < static_cast<long>(lumas.size()); i += direction) {
            const size_t index = static_cast<size_t>(i);
            const RegistrationPyramid pyramid = buildRegistrationPyramid(lumas[index]);
            // Neighbours in focus are neighbours in time: the frame starts where its
            // registered neighbour ended up (a fit of the two would cost as much as the
            // finest level, and the fit against the reference refines the start anyway).
            // A start too far off fails the check and costs only the fall-backs.
            const FrameRegistration& neighbour = results[previous];
            const bool chained = previous != reference && neighbour.state == FrameRegistrationState::Registered;
            results[index] = registerFrame(referencePyramid, lumas[reference], pyramid, lumas[index],
                                           chained ? &neighbour.toFrame : nullptr, &referenceCorners);
            previous = index;
        }
    }
    return results;
}

}  // namespace clarivex
