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

void focusEnergyRowNeon(const int16_t* up, const int16_t* mid, const int16_t* down,
                        const uint8_t* source, int shift, uint32_t* sums, uint32_t* levels, int width) {
    int x = 0;
    if (shift == 1 || shift == 2) {
        // Eight pixels (two or four blocks) per step.
        for (; x + 8 <= width; x += 8) {
            const int16x8_t lap = vsubq_s16(
                vsubq_s16(vshlq_n_s16(vld1q_s16(mid + x), 2), vaddq_s16(vld1q_s16(mid + x - 1), vld1q_s16(mid + x + 1))),
                vaddq_s16(vld1q_s16(up + x), vld1q_s16(down + x)));
            const uint32x4_t lo = vreinterpretq_u32_s32(vmull_s16(vget_low_s16(lap), vget_low_s16(lap)));
            const uint32x4_t hi = vreinterpretq_u32_s32(vmull_s16(vget_high_s16(lap), vget_high_s16(lap)));
            const uint32x4_t pairs = vpaddq_u32(lo, hi);  // squares of pixel pairs 01, 23, 45, 67
            const uint16x4_t bytePairs = vpaddl_u8(vld1_u8(source + x));
            if (shift == 1) {
                uint32_t* s = sums + (x >> 1);
                uint32_t* l = levels + (x >> 1);
                vst1q_u32(s, vaddq_u32(vld1q_u32(s), pairs));
                vst1q_u32(l, vaddq_u32(vld1q_u32(l), vmovl_u16(bytePairs)));
            } else {
                uint32_t* s = sums + (x >> 2);
                uint32_t* l = levels + (x >> 2);
                vst1_u32(s, vadd_u32(vld1_u32(s), vpadd_u32(vget_low_u32(pairs), vget_high_u32(pairs))));
                vst1_u32(l, vadd_u32(vld1_u32(l), vpaddl_u16(bytePairs)));
            }
        }
    }
    focusEnergyRowScalar(up, mid, down, source, shift, sums, levels, x, width);
}

}  // namespace clarivex
