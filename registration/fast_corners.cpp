#include "registration/fast_corners.h"

namespace clarivex {

bool isFastCorner(const uint8_t*, int32_t, int32_t) { return false; }

int32_t fastCornerScore(const uint8_t*, int32_t) { return 0; }

uint16_t fastRowPrescreen(const uint8_t*, int32_t, int32_t) { return 0; }

uint16_t fastRowPrescreenScalar(const uint8_t*, int32_t, int32_t, int32_t) { return 0; }

void detectFastCorners(const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t, cv::Point*,
                       uint32_t*, uint32_t, uint32_t* count) {
    if (count) *count = 0;
}

}  // namespace clarivex
