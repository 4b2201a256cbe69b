#include "registration/ncc_patch.h"

namespace clarivex {

// Placeholder bodies until the search lands: every call reports no match.
bool matchPatch(const cv::Mat&, const cv::Mat&, cv::Point2f, cv::Point2f*, cv::Point2f*,
                cv::Size, cv::Size, float, float, double) {
    return false;
}

int32_t NccPatchOnSquare8x8u8(const uint8_t*, const uint8_t*, uint16_t, uint16_t, uint16_t,
                              uint16_t, uint16_t, uint16_t*, uint16_t*, int32_t*) {
    return kNccInvalidArgument;
}

int32_t NccPatchOnSquare8x8u8Scalar(const uint8_t*, const uint8_t*, uint16_t, uint16_t,
                                    uint16_t, uint16_t, uint16_t, uint16_t*, uint16_t*,
                                    int32_t*) {
    return kNccInvalidArgument;
}

}  // namespace clarivex
