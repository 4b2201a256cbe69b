#include "fusion/grid_upsample.h"

#include <algorithm>

#include "platform/simd.h"

namespace clarivex {

namespace {
inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
}  // namespace

GridTaps gridTaps(int v, int cells, int shift) {
    const int factor = 1 << shift;
    // Grid coordinate (v + 0.5) / factor - 0.5 in units of 1 / (2 factor): cell, fraction.
    const int t = 2 * v + 1 - factor;
    const int cell = t >= 0 ? t / (2 * factor) : -1;
    const int frac = t - cell * 2 * factor;
    return {clampIndex(cell, cells), clampIndex(cell + 1, cells),
            static_cast<uint32_t>(2 * factor - frac), static_cast<uint32_t>(frac)};
}

void gridUpsampleRowScalar(const GridUpsampleRow& row, uint8_t* out, int x, int width) {
    const uint32_t half = 1u << (row.roundShift - 1);
    for (; x < width; ++x) {
        const GridTaps t = gridTaps(x, row.gridCols, row.shift);
        const uint32_t top = t.wa * row.above[t.a] + t.wb * row.above[t.b];
        const uint32_t bottom = t.wa * row.below[t.a] + t.wb * row.below[t.b];
        const uint64_t u = static_cast<uint64_t>(row.weightAbove) * top +
                           static_cast<uint64_t>(row.weightBelow) * bottom;
        out[x] = static_cast<uint8_t>(std::min<uint64_t>(255, (u * row.multiplier + half) >> row.roundShift));
    }
}

namespace {

// (u * multiplier + 2^(roundShift - 1)) >> roundShift of eight 16-bit sums, to bytes, as
// (u * scaled + 2^15) >> 16 with scaled = multiplier 2^(16 - roundShift): the same value,
// and a shift by a constant (a variable vector shift has no x86 translation).
inline uint8x8_t scaledBytes(uint16x8_t u, uint16_t scaled) {
    const uint16x4_t lo = vrshrn_n_u32(vmull_n_u16(vget_low_u16(u), scaled), 16);
    const uint16x4_t hi = vrshrn_n_u32(vmull_n_u16(vget_high_u16(u), scaled), 16);
    return vqmovn_u16(vcombine_u16(lo, hi));
}

// Four rows of eight bytes interleaved to 32 (a0 b0 c0 d0 a1 ...). The x86 translation
// of the four-way store goes byte by byte; two rounds of zips do not.
inline void store4(uint8_t* out, uint8x8_t a, uint8x8_t b, uint8x8_t c, uint8x8_t d) {
#if CLARIVEX_NATIVE_NEON
    vst4_u8(out, uint8x8x4_t{{a, b, c, d}});
#else
    const uint8x8x2_t ab = vzip_u8(a, b), cd = vzip_u8(c, d);
    const uint16x8x2_t z = vzipq_u16(vreinterpretq_u16_u8(vcombine_u8(ab.val[0], ab.val[1])),
                                     vreinterpretq_u16_u8(vcombine_u8(cd.val[0], cd.val[1])));
    vst1q_u8(out, vreinterpretq_u8_u16(z.val[0]));
    vst1q_u8(out + 16, vreinterpretq_u8_u16(z.val[1]));
#endif
}

inline void store2(uint8_t* out, uint8x8_t a, uint8x8_t b) {
#if CLARIVEX_NATIVE_NEON
    vst2_u8(out, uint8x8x2_t{{a, b}});
#else
    const uint8x8x2_t ab = vzip_u8(a, b);
    vst1q_u8(out, vcombine_u8(ab.val[0], ab.val[1]));
#endif
}

// The blend weights' scaling, (255 u + 2^(R+7)) >> (R+8) with R = 2 shift + 3, of eight
// 16-bit values in 16-bit arithmetic: with f = u / 256 and the integer X = u + 2^(R-1),
// floor((X - f) / 2^R) = floor((X - ceil(f)) / 2^R), and ceil(u / 256) = (u >> 8) + 1 where
// u mod 256 != 0. The sums wrap modulo 2^16 but their result does not; at most 255.
struct WeightScale {
    template <int Shift>
    static uint16x8_t apply(uint16x8_t u) {
        constexpr int R = 2 * Shift + 3;
        const uint16x8_t x = vaddq_u16(u, vdupq_n_u16(1 << (R - 1)));
        const uint16x8_t ceil = vsubq_u16(vshrq_n_u16(u, 8), vtstq_u16(u, vdupq_n_u16(255)));
        return vminq_u16(vshrq_n_u16(vsubq_u16(x, ceil), R), vdupq_n_u16(255));
    }
};

// Plain rounding of the interpolated units (the confidence): (u + 2^(R-1)) >> R with
// R = 2 shift + 2, at most 255.
struct UnitScale {
    template <int Shift>
    static uint16x8_t apply(uint16x8_t u) {
        return vminq_u16(vrshrq_n_u16(u, 2 * Shift + 2), vdupq_n_u16(255));
    }
};

// Two rows of bytes held in 16-bit lanes (at most 255) interleaved: a0 b0 a1 b1 ...
inline uint16x8_t interleaveBytes(uint16x8_t a, uint16x8_t b) { return vorrq_u16(a, vshlq_n_u16(b, 8)); }

// The scaled values of the cells' pixels, whole steps of eight cells, from the padded
// vertical mix; returns the first cell not done.
template <typename Scale, int Shift>
int upsampleScaled(const uint16_t* mixed, int cols, uint8_t* out, int width) {
    auto scaled = [](uint16x8_t u) { return Scale::template apply<Shift>(u); };
    int c0 = 0;
    if constexpr (Shift == 0) {
        for (; c0 + 8 <= cols && c0 + 8 <= width; c0 += 8)
            vst1_u8(out + c0, vmovn_u16(scaled(vshlq_n_u16(vld1q_u16(mixed + c0), 1))));
    } else if constexpr (Shift == 1) {
        for (; c0 + 8 <= cols && 2 * (c0 + 8) <= width; c0 += 8) {
            const uint16x8_t a = vld1q_u16(mixed + c0 - 1), b = vld1q_u16(mixed + c0), n = vld1q_u16(mixed + c0 + 1);
            const uint16x8_t b3 = vmulq_n_u16(b, 3);
            vst1q_u8(out + 2 * c0, vreinterpretq_u8_u16(interleaveBytes(scaled(vaddq_u16(b3, a)),
                                                                        scaled(vaddq_u16(b3, n)))));
        }
    } else {
        for (; c0 + 8 <= cols && 4 * (c0 + 8) <= width; c0 += 8) {
            const uint16x8_t a = vld1q_u16(mixed + c0 - 1), b = vld1q_u16(mixed + c0), n = vld1q_u16(mixed + c0 + 1);
            const uint16x8_t b5 = vmulq_n_u16(b, 5), b7 = vmulq_n_u16(b, 7);
            const uint16x8_t first = interleaveBytes(scaled(vmlaq_n_u16(b5, a, 3)),
                                                     scaled(vaddq_u16(b7, a)));
            const uint16x8_t second = interleaveBytes(scaled(vaddq_u16(b7, n)),
                                                      scaled(vmlaq_n_u16(b5, n, 3)));
            vst1q_u8(out + 4 * c0, vreinterpretq_u8_u16(vzip1q_u16(first, second)));
            vst1q_u8(out + 4 * c0 + 16, vreinterpretq_u8_u16(vzip2q_u16(first, second)));
        }
    }
    return c0;
}

}  // namespace

void gridUpsampleRowNeon(const GridUpsampleRow& row, uint16_t* scratch, uint8_t* out, int width) {
    int x = 0;
    const int cols = row.gridCols;
    const bool scalable = row.roundShift >= 1 && row.roundShift <= 16 &&
                          (static_cast<uint64_t>(row.multiplier) << (16 - row.roundShift)) < 65536;
    if (row.shift >= 0 && row.shift <= 2 && cols >= 1 && scalable) {
        // The vertical mix of the two grid rows, padded by the edge cell on each side, so
        // that the clamped taps of the first and last pixels need no special case.
        uint16_t* mixed = scratch + 1;
        const uint16_t wa = static_cast<uint16_t>(row.weightAbove), wb = static_cast<uint16_t>(row.weightBelow);
        const uint16_t* above = row.above;  // held in registers across the stores
        const uint16_t* below = row.below;
        int c = 0;
        for (; c + 8 <= cols; c += 8)
            vst1q_u16(mixed + c, vmlaq_n_u16(vmulq_n_u16(vld1q_u16(above + c), wa), vld1q_u16(below + c), wb));
        for (; c < cols; ++c) mixed[c] = static_cast<uint16_t>(wa * above[c] + wb * below[c]);
        mixed[-1] = mixed[0];
        mixed[cols] = mixed[cols - 1];
        const uint16_t scaled = static_cast<uint16_t>(row.multiplier << (16 - row.roundShift));
        // Cells c0 .. c0 + 7 per step: their pixels read the padded cells c0 - 1 .. c0 + 8.
        int c0 = 0;
        // The blend weights and the confidence: 16-bit arithmetic throughout.
        const bool weights = row.multiplier == 255 && row.roundShift == 2 * row.shift + 11;
        const bool units = row.multiplier == 1 && row.roundShift == 2 * row.shift + 2;
        if (weights || units) {
            const auto step = weights ? (row.shift == 0   ? upsampleScaled<WeightScale, 0>
                                         : row.shift == 1 ? upsampleScaled<WeightScale, 1>
                                                          : upsampleScaled<WeightScale, 2>)
                                      : (row.shift == 0   ? upsampleScaled<UnitScale, 0>
                                         : row.shift == 1 ? upsampleScaled<UnitScale, 1>
                                                          : upsampleScaled<UnitScale, 2>);
            c0 = step(mixed, cols, out, width);
            x = c0 << row.shift;
        } else if (row.shift == 0) {
            // One pixel per cell: u = 2 x the vertical mix.
            for (; c0 + 8 <= cols && c0 + 8 <= width; c0 += 8)
                vst1_u8(out + c0, scaledBytes(vshlq_n_u16(vld1q_u16(mixed + c0), 1), scaled));
            x = c0;
        } else if (row.shift == 2) {
            // Pixel 4c + k from cells (c - 1, c) with (3, 5), (1, 7), then (c, c + 1) with (7, 1), (5, 3).
            for (; c0 + 8 <= cols && 4 * (c0 + 8) <= width; c0 += 8) {
                const uint16x8_t a = vld1q_u16(mixed + c0 - 1), b = vld1q_u16(mixed + c0),
                                 n = vld1q_u16(mixed + c0 + 1);
                const uint16x8_t b5 = vmulq_n_u16(b, 5), b7 = vmulq_n_u16(b, 7);
                store4(out + 4 * c0, scaledBytes(vmlaq_n_u16(b5, a, 3), scaled),
                       scaledBytes(vaddq_u16(b7, a), scaled), scaledBytes(vaddq_u16(b7, n), scaled),
                       scaledBytes(vmlaq_n_u16(b5, n, 3), scaled));
            }
            x = 4 * c0;
        } else {
            // Pixel 2c from cells (c - 1, c) with (1, 3), pixel 2c + 1 from (c, c + 1) with (3, 1).
            for (; c0 + 8 <= cols && 2 * (c0 + 8) <= width; c0 += 8) {
                const uint16x8_t a = vld1q_u16(mixed + c0 - 1), b = vld1q_u16(mixed + c0),
                                 n = vld1q_u16(mixed + c0 + 1);
                const uint16x8_t b3 = vmulq_n_u16(b, 3);
                store2(out + 2 * c0, scaledBytes(vaddq_u16(b3, a), scaled),
                       scaledBytes(vaddq_u16(b3, n), scaled));
            }
            x = 2 * c0;
        }
    }
    gridUpsampleRowScalar(row, out, x, width);
}

}  // namespace clarivex
