// Bicubic resampling of one NV21 frame into the reference geometry, with the coverage
// of the reference frame that the frame's pixels reach. Plain integer/double code so the
// bytes are the same on every architecture.
#pragma once

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// out(p) = frame(H p) for every reference pixel p (H maps reference -> frame), Keys
// cubic (a = -0.5) with phases in 1/256 pixel and Q14 taps, edge samples replicated.
// coverage(p) = 255 where H p lies inside the frame, else 0 (there out repeats the edge).
// outY/coverage are reference-size CV_8UC1, outVU half size CV_8UC2; all are written in
// place when they already have that size and type. The identity reproduces the frame.
void resampleNv21ToReference(const cv::Mat& y, const cv::Mat& vu, const cv::Matx33d& H,
                             const ClarivexExecutor* executor, cv::Mat& outY, cv::Mat& outVU,
                             cv::Mat& coverage);

}  // namespace clarivex
