#include "clarivex/clarivex.h"

// Placeholder: the capture run is not built yet. Returns 0 like the real entry point.
extern "C" CLARIVEX_API int32_t TarnFusionAlgorithmEntry(const uint8_t*, const uint8_t*,
                                                         const uint8_t*, const uint8_t*,
                                                         const uint8_t*, const uint8_t*, uint8_t*,
                                                         uint8_t*, uint32_t, uint32_t, uint32_t) {
    return 0;
}
