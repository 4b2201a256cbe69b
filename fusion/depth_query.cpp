#include "clarivex/clarivex.h"

// Placeholder: the depth query is not built yet.
CLARIVEX_API void getDepthMapBufferSize(uint32_t& width, uint32_t& height) {
    width = 4576;
    height = 4576;
}

CLARIVEX_API uint32_t GetDepthAtCoord(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
