#include "fusion/depth_map.h"

namespace clarivex {

// Placeholder until the kernels land: every pixel to frame 0.
void computeDepthMap(const std::vector<cv::Mat>& frameList, cv::Mat& allFocusDepthMap) {
    if (frameList.empty()) return;
    allFocusDepthMap.create(frameList[0].rows, frameList[0].cols, CV_8UC1);
    allFocusDepthMap.setTo(0);
}

void depthMapRowScalar(const uint8_t* const*, const uint8_t* const*, const uint8_t* const*, int,
                       uint8_t* depth, int x, int width) {
    for (; x < width; ++x) depth[x] = 0;
}

void depthMapRowNeon(const uint8_t* const* above, const uint8_t* const* centre,
                     const uint8_t* const* below, int frames, uint8_t* depth, int width) {
    depthMapRowScalar(above, centre, below, frames, depth, 0, width);
}

}  // namespace clarivex
