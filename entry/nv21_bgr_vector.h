// The NV21 <-> BGR formulas on whole 128-bit registers, shared by the row converters and the
// resize that writes NV21 rows straight from its float rows.
#pragma once

#include <cstdint>

#include "platform/simd.h"

namespace clarivex {

// The factors of the NV21 -> BGR formulas as vectors, read once per row through a volatile
// table (see BgrToNv21Factors below).
struct Nv21ToBgrFactors {
    int16x8_t blueU, greenU, greenV, redV;  // 113, -22, -46, 90
};
inline Nv21ToBgrFactors nv21ToBgrFactors() {
    static const volatile int16_t kFactors[4] = {113, -22, -46, 90};
    return {vdupq_n_s16(kFactors[0]), vdupq_n_s16(kFactors[1]), vdupq_n_s16(kFactors[2]), vdupq_n_s16(kFactors[3])};
}

// B, G, R (0..255) of 16 pixels from their luma bytes and their 8 V, U pairs, in 16-bit
// lanes: [channel][pixels 0..7, 8..15]. Luma in Q6 with +32 so the arithmetic shift rounds
// to nearest; every intermediate fits int16 (|sum| <= 30703). Bytes widen by zipping with
// zero, the pairs split as 16-bit lanes (V the low byte).
inline void bgrOfSixteenNv21(const uint8_t* y, const uint8_t* vu, int16x8_t bgr[3][2], const Nv21ToBgrFactors& f) {
    const uint8x16_t zeroBytes = vdupq_n_u8(0);
    const int16x8_t zero = vdupq_n_s16(0), maximum = vdupq_n_s16(255), bias = vdupq_n_s16(128);
    const uint16x8_t half = vdupq_n_u16(32);
    const uint8x16_t luma = vld1q_u8(y);
    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(vu));
    const int16x8_t v = vsubq_s16(vreinterpretq_s16_u16(vandq_u16(pairs, vdupq_n_u16(0xFF))), bias);
    const int16x8_t u = vsubq_s16(vreinterpretq_s16_u16(vshrq_n_u16(pairs, 8)), bias);
    const int16x8_t terms[3] = {vmulq_s16(u, f.blueU), vmlaq_s16(vmulq_s16(u, f.greenU), v, f.greenV),
                                vmulq_s16(v, f.redV)};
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

// The factors of the BGR -> NV21 formulas as vectors, read once per row through a volatile
// table: with constants the compiler (gcc on x86) turns each multiply into a longer chain of
// shifts and adds.
struct BgrToNv21Factors {
    uint16x8_t lumaB, lumaG, lumaR;  // 29, 150, 77
    uint16x8_t vG, vB, uR, uG;       // 107, 21, 43, 85 (subtracted)
};
inline BgrToNv21Factors bgrToNv21Factors() {
    static const volatile uint16_t kFactors[7] = {29, 150, 77, 107, 21, 43, 85};
    return {vdupq_n_u16(kFactors[0]), vdupq_n_u16(kFactors[1]), vdupq_n_u16(kFactors[2]),
            vdupq_n_u16(kFactors[3]), vdupq_n_u16(kFactors[4]), vdupq_n_u16(kFactors[5]),
            vdupq_n_u16(kFactors[6])};
}

// Luma bytes of 16 pixels from their B, G, R (0..255) in 16-bit lanes, [pixels 0..7,
// 8..15]: (sum + 128) >> 8 is the high byte of each lane (the sum stays below 65408).
inline void storeLumaOfBgr16(uint8_t* y, const uint16x8_t b[2], const uint16x8_t g[2],
                             const uint16x8_t r[2], const BgrToNv21Factors& f) {
    uint16x8_t luma[2];
    for (int h = 0; h < 2; ++h) {
        uint16x8_t sum = vmlaq_u16(vdupq_n_u16(128), b[h], f.lumaB);
        sum = vmlaq_u16(sum, g[h], f.lumaG);
        luma[h] = vmlaq_u16(sum, r[h], f.lumaR);
    }
    vst1q_u8(y, vuzp2q_u8(vreinterpretq_u8_u16(luma[0]), vreinterpretq_u8_u16(luma[1])));
}

// The 8 V, U pairs of 16 pixels from the B, G, R of their even pixels. The chroma sums lie
// in [128, 65408] at every step, so the 16-bit lanes never wrap; their 128 is added with
// saturation, as the limit to 255 requires.
inline void storeVuOfEvenBgr(uint8_t* vu, uint16x8_t be, uint16x8_t ge, uint16x8_t re, const BgrToNv21Factors& f) {
    const uint16x8_t rounding = vdupq_n_u16(128), offset = vdupq_n_u16(32768);
    uint16x8_t vSum = vaddq_u16(vshlq_n_u16(re, 7), offset);
    vSum = vmlsq_u16(vSum, ge, f.vG);
    vSum = vmlsq_u16(vSum, be, f.vB);
    uint16x8_t uSum = vaddq_u16(vshlq_n_u16(be, 7), offset);
    uSum = vmlsq_u16(uSum, re, f.uR);
    uSum = vmlsq_u16(uSum, ge, f.uG);
    // V in the low byte of each pair's 16 bits, U in the high byte.
    const uint16x8_t pairs = vorrq_u16(vshrq_n_u16(vqaddq_u16(vSum, rounding), 8),
                                       vandq_u16(vqaddq_u16(uSum, rounding), vdupq_n_u16(0xFF00)));
    vst1q_u8(vu, vreinterpretq_u8_u16(pairs));
}

}  // namespace clarivex
