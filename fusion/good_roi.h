// The crop region that every registered frame covers.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// homographies: n >= 1 matrices (3x3 CV_64F, reference -> frame; an empty one stands for
// a frame that needs no warp); imageSize: the frames' width and height.
// cropRoi: the largest rectangle with the frame's aspect ratio and even x, y, width and
// height that lies inside every frame's valid region (a frame's rectangle mapped back
// into the reference frame). depthRoi: cropRoi at the depth-map scale (frames larger than
// 4576 are scaled down), rounded half to even.
//
// When the frames' valid regions do not overlap, cropRoi's width or height comes out
// zero or negative and is passed on as it is: callers must test cropRoi.empty() (true
// for width <= 0 or height <= 0) and refuse to fuse such frames. x and y are always in
// [0, imageSize], and x + width <= imageSize.width, y + height <= imageSize.height.
// Logs its run time.
void computeGoodRoi(const std::vector<cv::Mat>& homographies, cv::Size imageSize,
                    cv::Rect& cropRoi, cv::Rect& depthRoi);

}  // namespace clarivex
