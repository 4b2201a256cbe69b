// The NV21 <-> BGR formulas on whole 128-bit registers, shared by the row converters and the
// resize that writes NV21 rows straight from its float rows.
#pragma once

#include <cstdint>

#include "platform/simd.h"

namespace clarivex {

// B, G, R (0..255) of 16 pixels from their luma bytes and their 8 V, U pairs, in 16-bit
// lanes: [channel][pixels 0..7, 8..15]. Luma in Q6 with +32 so the arithmetic shift rounds
// to nearest; every intermediate fits int16 (|sum| <= 30703). Bytes widen by zipping with
// zero, the pairs split as 16-bit lanes (V the low byte).
inline void bgrOfSixteenNv21(const uint8_t* y, const uint8_t* vu, int16x8_t bgr[3][2]) {
    const uint8x16_t zeroBytes = vdupq_n_u8(0);
    const int16x8_t zero = vdupq_n_s16(0), maximum = vdupq_n_s16(255), bias = vdupq_n_s16(128);
    const uint16x8_t half = vdupq_n_u16(32);
    const uint8x16_t luma = vld1q_u8(y);
    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(vu));
    const int16x8_t v = vsubq_s16(vreinterpretq_s16_u16(vandq_u16(pairs, vdupq_n_u16(0xFF))), bias);
    const int16x8_t u = vsubq_s16(vreinterpretq_s16_u16(vshrq_n_u16(pairs, 8)), bias);
    const int16x8_t terms[3] = {vmulq_n_s16(u, 113), vmlaq_n_s16(vmulq_n_s16(u, -22), v, -46),
                                vmulq_n_s16(v, 90)};
    // 64 * Y + 32 of pixels 0..7 and 8..15.
    const int16x8_t lumaLow = vreinterpretq_s16_u16(
        vaddq_u16(vshlq_n_u16(vreinterpretq_u16_u8(vzip1q_u8(luma, zeroBytes)), 6), half));
    const int16x8_t lumaHigh = vreinterpretq_s16_u16(
        vaddq_u16(vshlq_n_u16(vreinterpretq_u16_u8(vzip2q_u8(luma, zeroBytes)), 6), half));
    for (int c = 0; c < 3; ++c) {
        // Each pair's term serves two neighbouring pixels.
        const int16x8_t low = vaddq_s16(lumaLow, vzip1q_s16(terms[c], terms[c]));
        const int16x8_t high = vaddq_s16(lumaHigh, vzip2q_s16(terms[c], terms[c]));
        bgr[c][0] = vminq_s16(vmaxq_s16(vshrq_n_s16(low, 6), zero), maximum);
        bgr[c][1] = vminq_s16(vmaxq_s16(vshrq_n_s16(high, 6), zero), maximum);
    }
}

// Luma bytes of 16 pixels from their B, G, R (0..255) in 16-bit lanes, [pixels 0..7,
// 8..15]: (sum + 128) >> 8 is the high byte of each lane (the sum stays below 65408).
inline void storeLumaOfBgr16(uint8_t* y, const uint16x8_t b[2], const uint16x8_t g[2],
                             const uint16x8_t r[2]) {
    uint16x8_t luma[2];
    for (int h = 0; h < 2; ++h) {
        uint16x8_t sum = vmulq_n_u16(b[h], 29);
        sum = vmlaq_n_u16(sum, g[h], 150);
        sum = vmlaq_n_u16(sum, r[h], 77);
        luma[h] = vaddq_u16(sum, vdupq_n_u16(128));
    }
    vst1q_u8(y, vuzp2q_u8(vreinterpretq_u8_u16(luma[0]), vreinterpretq_u8_u16(luma[1])));
}

// The 8 V, U pairs of 16 pixels from the B, G, R of their even pixels. The chroma sums lie
// in [128, 65408] at every step, so the 16-bit lanes never wrap; their 128 is added with
// saturation, as the limit to 255 requires.
inline void storeVuOfEvenBgr(uint8_t* vu, uint16x8_t be, uint16x8_t ge, uint16x8_t re) {
    const uint16x8_t rounding = vdupq_n_u16(128), offset = vdupq_n_u16(32768);
    uint16x8_t vSum = vaddq_u16(vshlq_n_u16(re, 7), offset);
    vSum = vmlsq_n_u16(vSum, ge, 107);
    vSum = vmlsq_n_u16(vSum, be, 21);
    uint16x8_t uSum = vaddq_u16(vshlq_n_u16(be, 7), offset);
    uSum = vmlsq_n_u16(uSum, re, 43);
    uSum = vmlsq_n_u16(uSum, ge, 85);
    // V in the low byte of each pair's 16 bits, U in the high byte.
    const uint16x8_t pairs = vorrq_u16(vshrq_n_u16(vqaddq_u16(vSum, rounding), 8),
                                       vandq_u16(vqaddq_u16(uSum, rounding), vdupq_n_u16(0xFF00)));
    vst1q_u8(vu, vreinterpretq_u8_u16(pairs));
}

}  // namespace clarivex
