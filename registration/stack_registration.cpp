#include "registration/stack_registration.h"

#include <algorithm>

#include "registration/direct_alignment.h"
#include "registration/homography_pipeline.h"

namespace clarivex {
namespace {

// The framework estimator needs frames of some size to be meaningful.
constexpr int kFrameworkEstimateMinSide = 240;

// The finest level of a chained neighbour -> frame step.
constexpr int kChainStepFinestLevel = 1;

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
        // A chained start is accurate to a pixel of the level above the finest.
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
        // The neighbour towards the reference, with its pyramid.
        size_t previous = reference;
        RegistrationPyramid previousPyramid;
        for (long i = static_cast<long>(reference) + direction;
             i >= 0 && i < static_cast<long>(lumas.size()); i += direction) {
            const size_t index = static_cast<size_t>(i);
            RegistrationPyramid pyramid = buildRegistrationPyramid(lumas[index]);
            const FrameRegistration& neighbour = results[previous];
            if (previous == reference) {
                results[index] = registerFrame(referencePyramid, lumas[reference], pyramid,
                                               lumas[index], nullptr, &referenceCorners);
            } else if (neighbour.state == FrameRegistrationState::Registered) {
                // Neighbour -> frame, composed with reference -> neighbour: only the start
                // of the fit against the reference, which is checked there. So the step
                // stops above the finest level (where most of a fit's time goes) and is
                // not validated itself; a poor start costs only the fall-backs.
                const DirectFit step = refineDirect(previousPyramid, pyramid,
                                                    coarseTranslation(previousPyramid, pyramid), -1,
                                                    kChainStepFinestLevel);
                const cv::Matx33d composed = step.toFrame * neighbour.toFrame;
                results[index] = registerFrame(referencePyramid, lumas[reference], pyramid,
                                               lumas[index], step.converged ? &composed : nullptr,
                                               &referenceCorners);
            } else {
                results[index] = registerFrame(referencePyramid, lumas[reference], pyramid,
                                               lumas[index], nullptr, &referenceCorners);
            }
            previous = index;
            previousPyramid = std::move(pyramid);
        }
    }
    return results;
}

}  // namespace clarivex
