#include "clarivex/clarivex.h"

// Placeholder: the alignment is not built yet. Writes the identity and nothing else.
CLARIVEX_API int AlignImageNV21(const uint8_t*, const uint8_t*, uint32_t, uint32_t, const uint8_t*,
                                const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                const double*, uint8_t*, uint8_t*, uint32_t, uint32_t,
                                double* outH, int32_t) {
    if (outH) {
        for (int i = 0; i < 9; ++i) outH[i] = (i % 4 == 0) ? 1.0 : 0.0;
    }
    return 1;
}
