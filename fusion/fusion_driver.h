// Internals of RunClarivex (declared in include/clarivex/clarivex.h) that tests reach.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// Largest side of the depth map the caller's buffer holds.
inline constexpr int kMaxDepthMapSide = 4576;

// The reported depth-map size of a crop: scaled down so its larger side is at most
// kMaxDepthMapSide, truncated; the crop's own size when it fits.
cv::Size depthMapSizeForCrop(int cropWidth, int cropHeight);

}  // namespace clarivex
