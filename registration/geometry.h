// Rectangles mapped through a homography (the crop search of the fusion uses it).
#pragma once

#include <opencv2/core.hpp>

namespace clarivex {

// The axis-aligned rectangle inscribed in `rect` mapped through H (or its inverse when
// `invert`). Width and height are differences of the inner edges of the mapped corner
// pixels, not pixel counts. Returns `rect` unchanged for an empty, non-3x3 or singular H.
// Non-finite mapped corners count as 0; results saturate to the 32-bit range.
cv::Rect transformRect(const cv::Rect& rect, const cv::Mat& H, bool invert);

}  // namespace clarivex
