// The homography that registers one luma plane to the reference luma plane.
#pragma once

#include <cstdint>

#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// The luma plane an estimate works on: the plane itself, or for flag 1 a fresh plane of
// its bright class (above 100) as 255 and the rest as 0.
cv::Mat estimationLuma(const cv::Mat& luma, int32_t flag);

// The global estimate computeHomographyLum starts from, with its pyramids and inliers.
cv::Mat estimateGlobalMotionForLum(const cv::Mat& R, const cv::Mat& F, std::vector<cv::Mat>& pyramidA,
                                   std::vector<cv::Mat>& pyramidB,
                                   std::vector<cv::Point2f>& inlierPoints);

// Global estimate, plausibility test, local refinement, test again, then inH * H.
// Returns 0 with outH set, or -1 (outH empty unless only inH was empty).
int32_t computeHomographyLum(const cv::Mat& R, const cv::Mat& F, const cv::Mat& inH,
                             cv::Mat& outH);

// True when no corner of the size.width x size.height frame moves by threshold percent
// of its larger side or more under H. An empty or non-finite H is not good.
bool isHomographyGood(const cv::Mat& H, cv::Size size, double threshold);

}  // namespace clarivex
