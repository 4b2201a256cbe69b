#include "fusion/depth_query.h"

#include "clarivex/clarivex.h"

namespace clarivex {

// Placeholder until the lookup lands.
uint32_t findDepthAtCoord(const cv::Mat&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                          uint32_t) {
    return 0;
}

}  // namespace clarivex

CLARIVEX_API void getDepthMapBufferSize(uint32_t& width, uint32_t& height) {
    width = 4576;
    height = 4576;
}

CLARIVEX_API uint32_t GetDepthAtCoord(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
