// Registration of a stack of frames to its reference for the quality mode: each frame
// chained through its neighbour towards the reference (the nearest focus, whose
// registration is its start), refined against the reference itself and validated there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/registration_check.h"

namespace clarivex {

enum class FrameRegistrationState { Reference, Registered, Failed, Rejected };

struct FrameRegistration {
    cv::Matx33d toFrame = cv::Matx33d::eye();  // reference pixel -> frame pixel
    FrameRegistrationState state = FrameRegistrationState::Failed;
    std::string reason;                         // why it was left out; empty otherwise
    RegistrationVerdict verdict;
};

// Registers one frame to the reference: a coarse translation search, the robust fit, the
// check; when the check fails, the fit again from the framework estimator's homography.
// `start` (when given, within a pixel or two of the finest level) is tried first, refined
// on the finest level only. `corners` (when given) keeps the check's corners of the
// reference from one frame to the next.
FrameRegistration registerFrame(const RegistrationPyramid& reference, const cv::Mat& referenceY,
                                const RegistrationPyramid& frame, const cv::Mat& frameY,
                                const cv::Matx33d* start, CheckCorners* corners = nullptr);

// Every frame of `lumas` (CV_8UC1, one size) against lumas[reference]. Frames are taken
// outwards from the reference, each starting from the registration of its neighbour
// towards the reference, which is done when the frame's turn comes.
std::vector<FrameRegistration> registerStack(const std::vector<cv::Mat>& lumas, size_t reference);

}  // namespace clarivex
