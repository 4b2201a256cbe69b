// The fusion of registered frames behind RunClarivex (declared in include/clarivex/clarivex.h).
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "fusion/depth_buffer.h"

namespace clarivex {

// Largest side of the depth map the caller's buffer holds.
inline constexpr int kMaxDepthMapSide = static_cast<int>(kDepthBufferSide);

// The reported depth-map size of a crop: scaled down so its larger side is at most
// kMaxDepthMapSide, truncated; the crop's own size when it fits.
cv::Size depthMapSizeForCrop(int cropWidth, int cropHeight);

// Frames registered to frame 0, as RunClarivex receives them (stride 0: packed rows).
struct RegisteredFrames {
    const uint8_t* const* yPlanes;
    const uint8_t* const* vuPlanes;
    uint32_t count;
    uint32_t strideY;
    uint32_t strideVU;
    uint32_t width;
    uint32_t height;
    const double* const* homographies;  // frame 0 -> frame i, nine doubles each
};

// Where the fusion writes: the depth map buffer and (optionally, both or neither) the
// full-frame planes that receive the fused crop at its position.
struct FusionTargets {
    uint8_t* depthMap;
    uint32_t depthMapStride;
    uint8_t* allFocusY;
    uint8_t* allFocusVU;
    uint32_t allFocusStrideY;
    uint32_t allFocusStrideVU;
};

// The fusion type and the two face regions with their lens positions (type 2).
struct FusionParameters {
    bool skipRoi;  // the crop is the frame less two pixels on each axis, not searched
    int32_t flag_AFBTYPE;
    int32_t x0, y0, w0, h0;
    int32_t x1, y1, w1, h1;
    int32_t lensPosition0, lensPosition1;
};

// What the fusion reports: the crop (zero when nothing was fused) and the depth map size.
struct FusionReport {
    uint32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    uint32_t depthMapWidth = 0, depthMapHeight = 0;
};

FusionReport fuseRegisteredFrames(const RegisteredFrames& frames, const FusionTargets& targets,
                                  const FusionParameters& parameters);

}  // namespace clarivex
