#include "fusion/focus_energy_rows.h"

#include <algorithm>

#include "platform/simd.h"

namespace clarivex {

namespace {

inline int16_t smoothedAt(const uint8_t* a, const uint8_t* b, const uint8_t* c, int x, int width) {
    auto v = [&](int i) {
        i = std::min(std::max(i, 0), width - 1);
        return a[i] + 2 * b[i] + c[i];
    };
    return static_cast<int16_t>(v(x - 1) + 2 * v(x) + v(x + 1));
}

}  // namespace

void focusSmoothRowScalar(const uint8_t* a, const uint8_t* b, const uint8_t* c, int16_t* out, int x,
                          int width) {
    for (; x < width; ++x) out[x] = smoothedAt(a, b, c, x, width);
}

void focusSmoothRowNeon(const uint8_t* a, const uint8_t* b, const uint8_t* c, int16_t* out, int width) {
    if (width <= 0) return;
    out[0] = smoothedAt(a, b, c, 0, width);
    int x = 1;
    auto column = [&](int i) {
        return vaddq_u16(vaddl_u8(vld1_u8(a + i), vld1_u8(c + i)), vshll_n_u8(vld1_u8(b + i), 1));
    };
    // Eight pixels per step read columns x - 1 .. x + 8, all inside the row.
    for (; x + 9 <= width; x += 8) {
        const uint16x8_t left = column(x - 1), centre = column(x), right = column(x + 1);
        vst1q_s16(out + x, vreinterpretq_s16_u16(vaddq_u16(vaddq_u16(left, right), vshlq_n_u16(centre, 1))));
    }
    focusSmoothRowScalar(a, b, c, out, x, width);
}

void focusEnergyRowScalar(const int16_t* up, const int16_t* mid, const int16_t* down,
                          const uint8_t* source, int shift, uint32_t* sums, uint32_t* levels, int x,
                          int width) {
    for (; x < width; ++x) {
        const int32_t lap = 4 * mid[x] - mid[x - 1] - mid[x + 1] - up[x] - down[x];
        sums[x >> shift] += static_cast<uint32_t>(lap * lap);
        levels[x >> shift] += source[x];
    }
}

namespace {

// The squared Laplacian's terms summed in neighbouring pairs: lanes 0 + 1, 2 + 3, 4 + 5,
// 6 + 7 of v. |v| <= 16320, so a pair stays below 2^30. On x86 that is SSE2's pmaddwd,
// where SIMDe would widen, multiply in 32 bits and add pairwise.
inline uint32x4_t pairSquares(int16x8_t v) {
#if !CLARIVEX_NATIVE_NEON && defined(SIMDE_X86_SSE2_NATIVE)
    const __m128i m = simde_int16x8_to_m128i(v);
    return vreinterpretq_u32_s32(simde_int32x4_from_m128i(_mm_madd_epi16(m, m)));
#else
    const int32x4_t lo = vmull_s16(vget_low_s16(v), vget_low_s16(v));
    const int32x4_t hi = vmull_s16(vget_high_s16(v), vget_high_s16(v));
    return vreinterpretq_u32_s32(vpaddq_s32(lo, hi));
#endif
}

inline int16x8_t laplacianAt(const int16_t* up, const int16_t* mid, const int16_t* down, int x) {
    return vsubq_s16(vsubq_s16(vshlq_n_s16(vld1q_s16(mid + x), 2), vaddq_s16(vld1q_s16(mid + x - 1), vld1q_s16(mid + x + 1))),
                     vaddq_s16(vld1q_s16(up + x), vld1q_s16(down + x)));
}

// Sums of neighbouring pairs of 16 bytes (at most 510, so the signed pairwise step that
// follows is exact), then of neighbouring pairs of those: the four 4-pixel sums.
inline uint16x8_t bytePairs(const uint8_t* p) { return vpaddlq_u8(vld1q_u8(p)); }
inline uint32x4_t pairsOfPairs(uint16x8_t pairs) {
    return vreinterpretq_u32_s32(vpaddlq_s16(vreinterpretq_s16_u16(pairs)));
}

inline void addTo(uint32_t* at, uint32x4_t v) { vst1q_u32(at, vaddq_u32(vld1q_u32(at), v)); }

}  // namespace

void focusEnergyRowNeon(const int16_t* up, const int16_t* mid, const int16_t* down,
                        const uint8_t* source, int shift, uint32_t* sums, uint32_t* levels, int width) {
    int x = 0;
    // Sixteen pixels (four or eight blocks) per step.
    if (shift == 2) {
        for (; x + 16 <= width; x += 16) {
            addTo(sums + (x >> 2), vpaddq_u32(pairSquares(laplacianAt(up, mid, down, x)),
                                              pairSquares(laplacianAt(up, mid, down, x + 8))));
            addTo(levels + (x >> 2), pairsOfPairs(bytePairs(source + x)));
        }
    } else if (shift == 1) {
        const uint16x8_t zero = vdupq_n_u16(0);
        for (; x + 16 <= width; x += 16) {
            addTo(sums + (x >> 1), pairSquares(laplacianAt(up, mid, down, x)));
            addTo(sums + (x >> 1) + 4, pairSquares(laplacianAt(up, mid, down, x + 8)));
            // Widened by zipping with zeros: one instruction on either target.
            const uint16x8_t pairs = bytePairs(source + x);
            addTo(levels + (x >> 1), vreinterpretq_u32_u16(vzip1q_u16(pairs, zero)));
            addTo(levels + (x >> 1) + 4, vreinterpretq_u32_u16(vzip2q_u16(pairs, zero)));
        }
    }
    focusEnergyRowScalar(up, mid, down, source, shift, sums, levels, x, width);
}

}  // namespace clarivex
