#include "clarivex/clarivex.h"

// Placeholder: the fusion is not built yet. Reports an empty crop.
CLARIVEX_API int RunClarivex(const uint8_t* const*, const uint8_t* const*, uint32_t, uint32_t,
                             uint32_t, uint32_t, uint32_t, const double* const*, uint8_t*,
                             uint32_t, uint32_t& cropRoiX, uint32_t& cropRoiY,
                             uint32_t& cropRoiWidth, uint32_t& cropRoiHeight,
                             uint32_t& depthMapWidth, uint32_t& depthMapHeight, uint8_t*, uint8_t*,
                             uint32_t, uint32_t, bool, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    cropRoiX = cropRoiY = cropRoiWidth = cropRoiHeight = 0;
    depthMapWidth = depthMapHeight = 0;
    return 1;
}

#include <algorithm>
#include <cmath>

#include "fusion/fusion_driver.h"

namespace clarivex {

cv::Size depthMapSizeForCrop(int cropWidth, int cropHeight) {
    const int larger = std::max(cropWidth, cropHeight);
    if (larger <= 0) return cv::Size(0, 0);
    const double s = std::min(static_cast<double>(kMaxDepthMapSide) / larger, 1.0);
    return cv::Size(static_cast<int>(s * cropWidth), static_cast<int>(s * cropHeight));
}

}  // namespace clarivex
