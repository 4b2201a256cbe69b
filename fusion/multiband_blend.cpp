#include "fusion/multiband_blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pipeline/executor.h"
#include "pipeline/workspace.h"
#include "platform/simd.h"

namespace clarivex {

namespace {

constexpr int kMaxLevelValue = 4080;       // 255 in Q4
constexpr float kRoundMagic = 12582912.0f;  // 1.5 * 2^23: adding it rounds |v| < 2^22 to an integer
// Vector loops read up to this many elements past what they write.
constexpr int kRowSlack = 64;

// Reflect-101 of any index into 0..n-1 (n >= 1).
int mirror101(int p, int n) {
    if (n == 1) return 0;
    const int period = 2 * (n - 1);
    int q = p % period;
    if (q < 0) q += period;
    return q < n ? q : period - q;
}

// The coarse neighbour t (-1 or coarse) of an expand: mirrored about the first sample,
// and at the far end about the fine plane's last sample.
int coarseNeighbour(int t, int coarse, int fine) {
    if (t < 0) return coarse >= 2 ? 1 : 0;
    if (t < coarse) return t;
    const int mirrored = (fine % 2 == 1) ? coarse - 2 : coarse - 1;
    return std::max(0, mirrored);
}

inline float32x4_t divideNeon(float32x4_t a, float32x4_t b) {
#if CLARIVEX_NATIVE_NEON
    return vdivq_f32(a, b);
#else
    return a / b;
#endif
}

}  // namespace

// ---- Scalar kernels: the formulas -------------------------------------------------------

void reduceColumnsRowScalar(const uint8_t* const rows[5], uint16_t* out, int i, int count) {
    for (; i < count; ++i)
        out[i] = static_cast<uint16_t>(rows[0][i] + 4 * rows[1][i] + 6 * rows[2][i] + 4 * rows[3][i] +
                                       rows[4][i]);
}

void reduceColumnsRowScalar(const uint16_t* const rows[5], uint16_t* out, int i, int count) {
    for (; i < count; ++i)
        out[i] = static_cast<uint16_t>(rows[0][i] + 4 * rows[1][i] + 6 * rows[2][i] + 4 * rows[3][i] +
                                       rows[4][i]);
}

void reduceRowScalar(const uint16_t* padded, int channels, int shift, uint16_t* out, int j,
                     int coarsePixels) {
    const uint32_t half = 1u << (shift - 1);
    for (; j < coarsePixels; ++j)
        for (int c = 0; c < channels; ++c) {
            const uint16_t* p = padded + 2 * j * channels + c;
            const uint32_t sum = p[0] + 4u * p[channels] + 6u * p[2 * channels] +
                                 4u * p[3 * channels] + p[4 * channels];
            out[j * channels + c] = static_cast<uint16_t>((sum + half) >> shift);
        }
}

void expandColumnsRowScalar(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                            bool odd, uint16_t* out, int i, int count) {
    for (; i < count; ++i)
        out[i] = static_cast<uint16_t>(odd ? (centre[i] + below[i] + 1) >> 1
                                           : (above[i] + 6 * centre[i] + below[i] + 4) >> 3);
}

void expandRowScalar(const uint16_t* padded, int channels, uint16_t* out, int j, int finePixels) {
    for (; j < finePixels; ++j) {
        const int p = j >> 1;
        for (int c = 0; c < channels; ++c) {
            const uint16_t* q = padded + p * channels + c;  // coarse pixel p - 1
            out[j * channels + c] = static_cast<uint16_t>(
                (j & 1) ? (q[channels] + q[2 * channels] + 1) >> 1
                        : (q[0] + 6u * q[channels] + q[2 * channels] + 4) >> 3);
        }
    }
}

namespace {

// Fine element j (pixel j / channels) of the expand of a padded coarse row (expandRowScalar).
inline int expandedAt(const uint16_t* padded, int channels, int j) {
    const int pixel = j / channels, c = j - pixel * channels;
    const uint16_t* q = padded + (pixel >> 1) * channels + c;  // coarse pixel p - 1
    return (pixel & 1) ? (q[channels] + q[2 * channels] + 1) >> 1
                       : (q[0] + 6 * q[channels] + q[2 * channels] + 4) >> 3;
}

// The weighted mean of one element, or the plain mean where no frame has weight, rounded
// to a whole number (single precision, ties to even), as the vector kernels divide.
int32_t roundedMean(int32_t weighted, int32_t plain, int32_t total, int frames) {
    const float q = total > 0 ? static_cast<float>(weighted) / static_cast<float>(total)
                              : static_cast<float>(plain) / static_cast<float>(frames);
    return static_cast<int32_t>(std::nearbyint(q));
}

}  // namespace

void blendDetailExpandRowScalar(const uint8_t* const g[], const uint16_t* const columns[], const uint8_t* const w[],
                                int frames, const uint16_t* baseColumns, int channels, uint8_t* out, int i,
                                int pixels) {
    for (; i < pixels; ++i) {
        int32_t total = 0;
        for (int k = 0; k < frames; ++k) total += w[k][i];
        for (int c = 0; c < channels; ++c) {
            const int j = i * channels + c;
            int32_t weighted = 0, plain = 0;
            for (int k = 0; k < frames; ++k) {
                const int32_t d = 16 * g[k][j] - expandedAt(columns[k], channels, j);
                weighted += w[k][i] * d;
                plain += d;
            }
            const int32_t r = roundedMean(weighted, plain, total, frames);
            out[j] = static_cast<uint8_t>(
                std::min(std::max((expandedAt(baseColumns, channels, j) + r + 8) >> 4, 0), 255));
        }
    }
}

void blendLevelRowScalar(const uint16_t* const g[], const uint16_t* const e[], const uint16_t* const w[],
                         int frames, const uint16_t* base, int channels, int16_t* out, int i, int pixels) {
    for (; i < pixels; ++i) {
        int32_t total = 0;
        for (int k = 0; k < frames; ++k) total += w[k][i];
        for (int c = 0; c < channels; ++c) {
            const int j = i * channels + c;
            int32_t weighted = 0, plain = 0;
            for (int k = 0; k < frames; ++k) {
                const int32_t x = static_cast<int32_t>(g[k][j]) - e[k][j];
                weighted += static_cast<int32_t>(w[k][i]) * x;
                plain += x;
            }
            const int32_t r = roundedMean(weighted, plain, total, frames);
            out[j] = static_cast<int16_t>(base == nullptr ? r : std::min(std::max(base[j] + r, 0), kMaxLevelValue));
        }
    }
}

void accumulateLevelRowScalar(const uint16_t* g, const uint16_t* e, const uint16_t* w, int channels,
                              int32_t* numerator, int32_t* plain, uint16_t* weightSum, int i,
                              int pixels) {
    for (; i < pixels; ++i) {
        const int32_t weight = w[i];
        for (int c = 0; c < channels; ++c) {
            const int k = i * channels + c;
            const int32_t x = static_cast<int32_t>(g[k]) - e[k];
            numerator[k] += weight * x;
            plain[k] += x;
        }
        weightSum[i] = static_cast<uint16_t>(weightSum[i] + weight);
    }
}

void blendMeanRowScalar(const int32_t* numerator, const int32_t* plain, const uint16_t* weightSum,
                        int channels, int frames, int16_t* out, int i, int pixels) {
    for (; i < pixels; ++i) {
        const bool none = weightSum[i] == 0;
        const float den = static_cast<float>(none ? frames : weightSum[i]);
        for (int c = 0; c < channels; ++c) {
            const int k = i * channels + c;
            const float num = static_cast<float>(none ? plain[k] : numerator[k]);
            out[k] = static_cast<int16_t>(std::nearbyint(num / den));
        }
    }
}

void collapseRowScalar(const uint16_t* e, int16_t* level, int i, int count) {
    for (; i < count; ++i)
        level[i] = static_cast<int16_t>(std::min(std::max(e[i] + level[i], 0), kMaxLevelValue));
}

void blendOutputRowScalar(const uint16_t* e, const int16_t* level, uint8_t* out, int i, int count) {
    for (; i < count; ++i)
        out[i] = static_cast<uint8_t>(std::min(std::max((e[i] + level[i] + 8) >> 4, 0), 255));
}

// ---- Vector kernels ----------------------------------------------------------------------

void reduceColumnsRowNeon(const uint8_t* const rows[5], uint16_t* out, int count) {
    int i = 0;
    // Sixteen elements per step, widened by zips of whole registers (see widenLow).
    const uint8x16_t zero = vdupq_n_u8(0);
    for (; i + 16 <= count; i += 16) {
        uint16x8_t lo[5], hi[5];
        for (int m = 0; m < 5; ++m) {
            const uint8x16_t v = vld1q_u8(rows[m] + i);
            lo[m] = vreinterpretq_u16_u8(vzip1q_u8(v, zero));
            hi[m] = vreinterpretq_u16_u8(vzip2q_u8(v, zero));
        }
        vst1q_u16(out + i, vaddq_u16(vaddq_u16(vaddq_u16(lo[0], lo[4]), vshlq_n_u16(vaddq_u16(lo[1], lo[3]), 2)),
                                     vmulq_n_u16(lo[2], 6)));
        vst1q_u16(out + i + 8, vaddq_u16(vaddq_u16(vaddq_u16(hi[0], hi[4]), vshlq_n_u16(vaddq_u16(hi[1], hi[3]), 2)),
                                         vmulq_n_u16(hi[2], 6)));
    }
    for (; i + 8 <= count; i += 8) {
        uint16x8_t acc = vaddl_u8(vld1_u8(rows[0] + i), vld1_u8(rows[4] + i));
        acc = vmlaq_n_u16(acc, vaddl_u8(vld1_u8(rows[1] + i), vld1_u8(rows[3] + i)), 4);
        acc = vmlaq_n_u16(acc, vmovl_u8(vld1_u8(rows[2] + i)), 6);
        vst1q_u16(out + i, acc);
    }
    reduceColumnsRowScalar(rows, out, i, count);
}

void reduceColumnsRowNeon(const uint16_t* const rows[5], uint16_t* out, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        uint16x8_t acc = vaddq_u16(vld1q_u16(rows[0] + i), vld1q_u16(rows[4] + i));
        acc = vmlaq_n_u16(acc, vaddq_u16(vld1q_u16(rows[1] + i), vld1q_u16(rows[3] + i)), 4);
        acc = vmlaq_n_u16(acc, vld1q_u16(rows[2] + i), 6);
        vst1q_u16(out + i, acc);
    }
    reduceColumnsRowScalar(rows, out, i, count);
}

namespace {

// e0 + 4 o0 + 6 e1 + 4 o1 + e2 (32-bit), (sum + 2^(Shift-1)) >> Shift to 16 bits (a shift by
// a constant: the x86 translation of a shift by a variable goes element by element). The
// halves are widened by zips of whole registers (see unsignedLow).
template <int Shift>
inline uint16x8_t reduceTaps(uint16x8_t e0, uint16x8_t o0, uint16x8_t e1, uint16x8_t o1,
                             uint16x8_t e2) {
    const uint16x8_t zero = vdupq_n_u16(0);
    uint32x4_t half[2];
    for (int h = 0; h < 2; ++h) {
        auto widen = [&](uint16x8_t v) {
            return vreinterpretq_u32_u16(h == 0 ? vzip1q_u16(v, zero) : vzip2q_u16(v, zero));
        };
        const uint32x4_t centre = widen(e1);
        uint32x4_t sum = vaddq_u32(widen(e0), widen(e2));
        sum = vaddq_u32(sum, vshlq_n_u32(vaddq_u32(widen(o0), widen(o1)), 2));
        sum = vaddq_u32(sum, vaddq_u32(vshlq_n_u32(centre, 2), vshlq_n_u32(centre, 1)));
        half[h] = vrshrq_n_u32(sum, Shift);
    }
    return vuzp1q_u16(vreinterpretq_u16_u32(half[0]), vreinterpretq_u16_u32(half[1]));
}

// The same for sums of 8-bit rows (every input at most 16 x 255 = 4080): the taps' sum
// stays below 2^16, so the arithmetic is 16-bit throughout.
template <int Shift>
inline uint16x8_t reduceTaps8(uint16x8_t e0, uint16x8_t o0, uint16x8_t e1, uint16x8_t o1,
                              uint16x8_t e2) {
    const uint16x8_t sum = vmlaq_n_u16(vaddq_u16(vaddq_u16(e0, e2), vshlq_n_u16(vaddq_u16(o0, o1), 2)), e1, 6);
    return vrshrq_n_u16(sum, Shift);
}

template <int Shift>
inline uint16x8_t reduceTapsFor(uint16x8_t e0, uint16x8_t o0, uint16x8_t e1, uint16x8_t o1,
                                uint16x8_t e2) {
    if constexpr (Shift <= 5) return reduceTaps8<Shift>(e0, o0, e1, o1, e2);
    else return reduceTaps<Shift>(e0, o0, e1, o1, e2);
}

// Four-way (de-)interleaving loads and stores of 32 elements. The x86 translation does
// these element by element; two rounds of unzips or zips do not.
inline uint16x8x4_t load4(const uint16_t* p) {
#if CLARIVEX_NATIVE_NEON
    return vld4q_u16(p);
#else
    const uint16x8x2_t a = vuzpq_u16(vld1q_u16(p), vld1q_u16(p + 8));
    const uint16x8x2_t b = vuzpq_u16(vld1q_u16(p + 16), vld1q_u16(p + 24));
    const uint16x8x2_t even = vuzpq_u16(a.val[0], b.val[0]), odd = vuzpq_u16(a.val[1], b.val[1]);
    return uint16x8x4_t{{even.val[0], odd.val[0], even.val[1], odd.val[1]}};
#endif
}

inline void store4(uint16_t* p, const uint16x8x4_t& v) {
#if CLARIVEX_NATIVE_NEON
    vst4q_u16(p, v);
#else
    const uint16x8x2_t ac = vzipq_u16(v.val[0], v.val[2]), bd = vzipq_u16(v.val[1], v.val[3]);
    const uint16x8x2_t lo = vzipq_u16(ac.val[0], bd.val[0]), hi = vzipq_u16(ac.val[1], bd.val[1]);
    vst1q_u16(p, lo.val[0]);
    vst1q_u16(p + 8, lo.val[1]);
    vst1q_u16(p + 16, hi.val[0]);
    vst1q_u16(p + 24, hi.val[1]);
#endif
}

// (a + 6 b + c + 4) >> 3 and (b + c + 1) >> 1: inputs at most 4080, so 16 bits suffice.
inline uint16x8_t expandEven(uint16x8_t a, uint16x8_t b, uint16x8_t c) {
    return vrshrq_n_u16(vmlaq_n_u16(vaddq_u16(a, c), b, 6), 3);
}

inline uint16x8_t expandOdd(uint16x8_t b, uint16x8_t c) { return vrhaddq_u16(b, c); }

}  // namespace

namespace {

template <int Shift>
int reduceRowNeonShift(const uint16_t* padded, int channels, uint16_t* out, int coarsePixels) {
    int j = 0;
    // Eight coarse pixels per step from one deinterleaving load of the next sixteen fine
    // pixels: the taps at fine pixels 2j, 2j + 1 and 2j + 2 are the previous load's lanes
    // moved along by one or two. The loads reach fine pixel 2j + 31 of the padded row,
    // within its slack.
    if (channels == 1) {
        uint16x8x2_t a = vld2q_u16(padded);
        for (; j + 9 <= coarsePixels; j += 8) {
            const uint16x8x2_t n = vld2q_u16(padded + 2 * j + 16);
            vst1q_u16(out + j, reduceTapsFor<Shift>(a.val[0], a.val[1], vextq_u16(a.val[0], n.val[0], 1),
                                                    vextq_u16(a.val[1], n.val[1], 1),
                                                    vextq_u16(a.val[0], n.val[0], 2)));
            a = n;
        }
    } else if (channels == 2) {
        // val[0], val[1]: V, U of the even fine pixels; val[2], val[3]: of the odd ones.
        uint16x8x4_t a = load4(padded);
        for (; j + 9 <= coarsePixels; j += 8) {
            const uint16x8x4_t n = load4(padded + 4 * j + 32);
            uint16x8x2_t vu;
            for (int c = 0; c < 2; ++c)
                vu.val[c] = reduceTapsFor<Shift>(a.val[c], a.val[c + 2], vextq_u16(a.val[c], n.val[c], 1),
                                                 vextq_u16(a.val[c + 2], n.val[c + 2], 1),
                                                 vextq_u16(a.val[c], n.val[c], 2));
            vst2q_u16(out + 2 * j, vu);
            a = n;
        }
    }
    return j;
}

}  // namespace

void reduceRowNeon(const uint16_t* padded, int channels, int shift, uint16_t* out,
                   int coarsePixels) {
    int j = 0;
    switch (shift) {
        case 4: j = reduceRowNeonShift<4>(padded, channels, out, coarsePixels); break;
        case 5: j = reduceRowNeonShift<5>(padded, channels, out, coarsePixels); break;
        case 8: j = reduceRowNeonShift<8>(padded, channels, out, coarsePixels); break;
        default: break;  // other shifts: the scalar form
    }
    reduceRowScalar(padded, channels, shift, out, j, coarsePixels);
}

void expandColumnsRowNeon(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                          bool odd, uint16_t* out, int count) {
    int i = 0;
    if (odd) {
        for (; i + 8 <= count; i += 8) vst1q_u16(out + i, expandOdd(vld1q_u16(centre + i), vld1q_u16(below + i)));
    } else {
        for (; i + 8 <= count; i += 8)
            vst1q_u16(out + i, expandEven(vld1q_u16(above + i), vld1q_u16(centre + i), vld1q_u16(below + i)));
    }
    expandColumnsRowScalar(above, centre, below, odd, out, i, count);
}

void expandRowNeon(const uint16_t* padded, int channels, uint16_t* out, int finePixels) {
    int j = 0;  // fine pixel, even in the vector loop
    if (channels == 1) {
        for (; j + 16 <= finePixels; j += 16) {
            const uint16_t* q = padded + j / 2;
            const uint16x8_t a = vld1q_u16(q), b = vld1q_u16(q + 1), c = vld1q_u16(q + 2);
            uint16x8x2_t evenOdd;
            evenOdd.val[0] = expandEven(a, b, c);
            evenOdd.val[1] = expandOdd(b, c);
            vst2q_u16(out + j, evenOdd);
        }
    } else if (channels == 2) {
        for (; j + 16 <= finePixels; j += 16) {
            const uint16_t* q = padded + j;  // coarse pixel j / 2 - 1, two elements each
            const uint16x8x2_t a = vld2q_u16(q), b = vld2q_u16(q + 2), c = vld2q_u16(q + 4);
            uint16x8x4_t fine;
            fine.val[0] = expandEven(a.val[0], b.val[0], c.val[0]);
            fine.val[1] = expandEven(a.val[1], b.val[1], c.val[1]);
            fine.val[2] = expandOdd(b.val[0], c.val[0]);
            fine.val[3] = expandOdd(b.val[1], c.val[1]);
            store4(out + 2 * j, fine);
        }
    }
    expandRowScalar(padded, channels, out, j, finePixels);
}

namespace {


// g - e for eight elements (both at most 4080: the difference fits 16 bits).
inline int16x8_t level8(const uint16_t* g, const uint16_t* e) {
    return vreinterpretq_s16_u16(vsubq_u16(vld1q_u16(g), vld1q_u16(e)));
}

}  // namespace

namespace {

// Four blended values from their sums and the (per-element) weight sums.
inline int32x4_t mean4(int32x4_t numerator, int32x4_t plain, uint32x4_t sum, int32x4_t frames) {
    const uint32x4_t none = vceqq_u32(sum, vdupq_n_u32(0));
    const int32x4_t num = vbslq_s32(none, plain, numerator);
    const int32x4_t den = vbslq_s32(none, frames, vreinterpretq_s32_u32(sum));
    const float32x4_t q = divideNeon(vcvtq_f32_s32(num), vcvtq_f32_s32(den));
    const float32x4_t magic = vdupq_n_f32(kRoundMagic);
    return vsubq_s32(vreinterpretq_s32_f32(vaddq_f32(q, magic)), vreinterpretq_s32_f32(magic));
}

// The kernels below widen and narrow with zips and unzips of whole 128-bit registers: the
// x86 translation of the 64-bit halves' widening moves goes lane pair by lane pair.
inline uint16x8_t widenLow(uint8x16_t v) { return vreinterpretq_u16_u8(vzip1q_u8(v, vdupq_n_u8(0))); }
inline uint16x8_t widenHigh(uint8x16_t v) { return vreinterpretq_u16_u8(vzip2q_u8(v, vdupq_n_u8(0))); }
inline int32x4_t signedLow(int16x8_t v) { return vshrq_n_s32(vreinterpretq_s32_s16(vzip1q_s16(v, v)), 16); }
inline int32x4_t signedHigh(int16x8_t v) { return vshrq_n_s32(vreinterpretq_s32_s16(vzip2q_s16(v, v)), 16); }
inline int32x4_t unsignedLow(uint16x8_t v) { return vreinterpretq_s32_u16(vzip1q_u16(v, vdupq_n_u16(0))); }
inline int32x4_t unsignedHigh(uint16x8_t v) { return vreinterpretq_s32_u16(vzip2q_u16(v, vdupq_n_u16(0))); }

// numerator += w x, plain += x for eight elements (x signed, w their weights).
inline void accumulate8(int16x8_t x, uint16x8_t w, int32_t* numerator, int32_t* plain) {
    vst1q_s32(numerator, vmlaq_s32(vld1q_s32(numerator), signedLow(x), unsignedLow(w)));
    vst1q_s32(numerator + 4, vmlaq_s32(vld1q_s32(numerator + 4), signedHigh(x), unsignedHigh(w)));
    vst1q_s32(plain, vaddq_s32(vld1q_s32(plain), signedLow(x)));
    vst1q_s32(plain + 4, vaddq_s32(vld1q_s32(plain + 4), signedHigh(x)));
}

inline bool anyZero(uint16x8_t a, uint16x8_t b) {
    const uint16x8_t zero = vdupq_n_u16(0);
    const uint64x2_t z = vreinterpretq_u64_u16(vorrq_u16(vceqq_u16(a, zero), vceqq_u16(b, zero)));
    return (vgetq_lane_u64(z, 0) | vgetq_lane_u64(z, 1)) != 0;
}

// nearbyint(num / den) of four elements (single precision, ties to even).
inline int32x4_t roundedQuotient(int32x4_t num, int32x4_t den) {
    const float32x4_t q = divideNeon(vcvtq_f32_s32(num), vcvtq_f32_s32(den));
    const float32x4_t magic = vdupq_n_f32(kRoundMagic);
    return vsubq_s32(vreinterpretq_s32_f32(vaddq_f32(q, magic)), vreinterpretq_s32_f32(magic));
}

// Sixteen blended values of one row over all frames, the weighted sums held in registers:
// `values(k, lo, hi)` gives frame k's values x of the sixteen elements (16-bit, |x| <= 4080)
// and `weights(k, lo, hi)` their weights (one per element, at most 2040). w x fits 32 bits
// with room for 32 frames (2040 x 4080 x 32 < 2^31) and the weight sums 16 bits.
template <typename Values, typename Weights>
inline void blendedValues16(int frames, const Values& values, const Weights& weights, int16x8_t& r0, int16x8_t& r1) {
    int32x4_t acc[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
    uint16x8_t totalLo = vdupq_n_u16(0), totalHi = totalLo;
    for (int k = 0; k < frames; ++k) {
        int16x8_t x0, x1;
        values(k, x0, x1);
        uint16x8_t w0, w1;
        weights(k, w0, w1);
        acc[0] = vmlaq_s32(acc[0], signedLow(x0), unsignedLow(w0));
        acc[1] = vmlaq_s32(acc[1], signedHigh(x0), unsignedHigh(w0));
        acc[2] = vmlaq_s32(acc[2], signedLow(x1), unsignedLow(w1));
        acc[3] = vmlaq_s32(acc[3], signedHigh(x1), unsignedHigh(w1));
        totalLo = vaddq_u16(totalLo, w0);
        totalHi = vaddq_u16(totalHi, w1);
    }
    int32x4_t den[4] = {unsignedLow(totalLo), unsignedHigh(totalLo), unsignedLow(totalHi), unsignedHigh(totalHi)};
    if (anyZero(totalLo, totalHi)) {
        // Rare: where no frame has weight, the plain mean.
        int32x4_t plain[4] = {vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0), vdupq_n_s32(0)};
        for (int k = 0; k < frames; ++k) {
            int16x8_t x0, x1;
            values(k, x0, x1);
            plain[0] = vaddq_s32(plain[0], signedLow(x0));
            plain[1] = vaddq_s32(plain[1], signedHigh(x0));
            plain[2] = vaddq_s32(plain[2], signedLow(x1));
            plain[3] = vaddq_s32(plain[3], signedHigh(x1));
        }
        const int32x4_t n = vdupq_n_s32(frames);
        for (int q = 0; q < 4; ++q) {
            const uint32x4_t none = vceqq_s32(den[q], vdupq_n_s32(0));
            acc[q] = vbslq_s32(none, plain[q], acc[q]);
            den[q] = vbslq_s32(none, n, den[q]);
        }
    }
    // The blended values fit 16 bits (|R| <= 4080): their low halves are the values.
    r0 = vuzp1q_s16(vreinterpretq_s16_s32(roundedQuotient(acc[0], den[0])),
                    vreinterpretq_s16_s32(roundedQuotient(acc[1], den[1])));
    r1 = vuzp1q_s16(vreinterpretq_s16_s32(roundedQuotient(acc[2], den[2])),
                    vreinterpretq_s16_s32(roundedQuotient(acc[3], den[3])));
}

// Masks of a step's weights whose bits are all set where every weight is zero, and some
// set where any is (see soleFrame).
inline void zeroMasks8(uint8x16_t weights, uint64x2_t& all, uint64x2_t& any) {
    all = any = vreinterpretq_u64_u8(vceqq_u8(weights, vdupq_n_u8(0)));
}

inline void zeroMasks16(uint16x8_t lo, uint16x8_t hi, uint64x2_t& all, uint64x2_t& any) {
    const uint16x8_t zero = vdupq_n_u16(0);
    const uint16x8_t a = vceqq_u16(lo, zero), b = vceqq_u16(hi, zero);
    all = vreinterpretq_u64_u16(vandq_u16(a, b));
    any = vreinterpretq_u64_u16(vorrq_u16(a, b));
}

// Frame k's weights of sixteen elements from 8-bit (Q3: 16-bit) weight rows at pixel i:
// sixteen pixels of one element, or eight of two (each weight serving both).
// bytes(k): the weights themselves (a pair's twice).
struct PixelWeights8 {
    const uint8_t* const* w;
    int i;
    uint8x16_t bytes(int k) const { return vld1q_u8(w[k] + i); }
    void zeros(int k, uint64x2_t& all, uint64x2_t& any) const { zeroMasks8(bytes(k), all, any); }
    void operator()(int k, uint16x8_t& lo, uint16x8_t& hi) const {
        const uint8x16_t weight = bytes(k);
        lo = widenLow(weight);
        hi = widenHigh(weight);
    }
};
struct PairWeights8 {
    const uint8_t* const* w;
    int i;
    uint8x16_t bytes(int k) const {
        const uint8x8_t weight = vld1_u8(w[k] + i);
        return vcombine_u8(weight, weight);
    }
    void zeros(int k, uint64x2_t& all, uint64x2_t& any) const { zeroMasks8(bytes(k), all, any); }
    void operator()(int k, uint16x8_t& lo, uint16x8_t& hi) const {
        const uint16x8_t pixelWeights = widenLow(bytes(k));
        lo = vzip1q_u16(pixelWeights, pixelWeights);
        hi = vzip2q_u16(pixelWeights, pixelWeights);
    }
};

// The frame that holds all the weight of a step's elements (its weights nonzero, every
// other frame's zero), or -1. There the blended value is that frame's own exactly:
// float(w d) / float(w) is d (both exact in single precision, the quotient exact).
// The same holds for a level's weights (w x within 2^24).
template <typename Weights>
inline int soleFrame(int frames, const Weights& weights) {
    int sole = -1;
    for (int k = 0; k < frames; ++k) {
        uint64x2_t all, any;
        weights.zeros(k, all, any);
        if ((vgetq_lane_u64(any, 0) | vgetq_lane_u64(any, 1)) == 0) {
            if (sole >= 0) return -1;
            sole = k;
        } else if ((vgetq_lane_u64(all, 0) & vgetq_lane_u64(all, 1)) != ~uint64_t{0}) {
            return -1;
        }
    }
    return sole;
}

struct PixelWeights16 {
    const uint16_t* const* w;
    int i;
    void operator()(int k, uint16x8_t& lo, uint16x8_t& hi) const {
        lo = vld1q_u16(w[k] + i);
        hi = vld1q_u16(w[k] + i + 8);
    }
    void zeros(int k, uint64x2_t& all, uint64x2_t& any) const {
        zeroMasks16(vld1q_u16(w[k] + i), vld1q_u16(w[k] + i + 8), all, any);
    }
};
struct PairWeights16 {
    const uint16_t* const* w;
    int i;
    void operator()(int k, uint16x8_t& lo, uint16x8_t& hi) const {
        const uint16x8_t pixelWeights = vld1q_u16(w[k] + i);
        lo = vzip1q_u16(pixelWeights, pixelWeights);
        hi = vzip2q_u16(pixelWeights, pixelWeights);
    }
    void zeros(int k, uint64x2_t& all, uint64x2_t& any) const {
        const uint16x8_t pixelWeights = vld1q_u16(w[k] + i);
        zeroMasks16(pixelWeights, pixelWeights, all, any);
    }
};

// Sixteen values of a level from element j: x = g - e under the weights, collapsed onto
// base (clamp(base + R, 0, 4080)) when there is one.
template <typename Weights>
inline void blendLevel16(const uint16_t* const g[], const uint16_t* const e[], int frames, const uint16_t* base,
                         int j, const Weights& weights, int16_t* out) {
    auto values = [&](int k, int16x8_t& lo, int16x8_t& hi) {
        lo = vreinterpretq_s16_u16(vsubq_u16(vld1q_u16(g[k] + j), vld1q_u16(e[k] + j)));
        hi = vreinterpretq_s16_u16(vsubq_u16(vld1q_u16(g[k] + j + 8), vld1q_u16(e[k] + j + 8)));
    };
    int16x8_t r0, r1;
    const int sole = soleFrame(frames, weights);
    if (sole >= 0)
        values(sole, r0, r1);
    else
        blendedValues16(frames, values, weights, r0, r1);
    if (base != nullptr) {
        const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(kMaxLevelValue);
        r0 = vminq_s16(vmaxq_s16(vaddq_s16(vreinterpretq_s16_u16(vld1q_u16(base + j)), r0), zero), top);
        r1 = vminq_s16(vmaxq_s16(vaddq_s16(vreinterpretq_s16_u16(vld1q_u16(base + j + 8)), r1), zero), top);
    }
    vst1q_s16(out + j, r0);
    vst1q_s16(out + j + 8, r1);
}

}  // namespace

namespace {

// Sixteen fine elements from element j of the expand of a padded coarse row: one element
// per pixel (sixteen pixels from coarse pixels j / 2 - 1 .. j / 2 + 8) or two (eight pixels,
// their VU pairs from coarse pixels j / 4 - 1 .. j / 4 + 4, interleaved as 32-bit units).
template <int Channels>
inline void expanded16(const uint16_t* padded, int j, uint16x8_t& lo, uint16x8_t& hi) {
    const uint16_t* q = padded + j / 2;
    const uint16x8_t a = vld1q_u16(q), b = vld1q_u16(q + Channels), c = vld1q_u16(q + 2 * Channels);
    const uint16x8_t even = expandEven(a, b, c), odd = expandOdd(b, c);
    if constexpr (Channels == 1) {
        lo = vzip1q_u16(even, odd);
        hi = vzip2q_u16(even, odd);
    } else {
        lo = vreinterpretq_u16_u32(vzip1q_u32(vreinterpretq_u32_u16(even), vreinterpretq_u32_u16(odd)));
        hi = vreinterpretq_u16_u32(vzip2q_u32(vreinterpretq_u32_u16(even), vreinterpretq_u32_u16(odd)));
    }
}

template <int Channels, typename Weights>
inline void blendDetailExpand16(const uint8_t* const g[], const uint16_t* const columns[], int frames,
                                const uint16_t* baseColumns, int j, const Weights& weights, uint8_t* out) {
    auto details = [&](int k, int16x8_t& lo, int16x8_t& hi) {
        const uint8x16_t g16 = vld1q_u8(g[k] + j);
        uint16x8_t e0, e1;
        expanded16<Channels>(columns[k], j, e0, e1);
        lo = vreinterpretq_s16_u16(vsubq_u16(vshlq_n_u16(widenLow(g16), 4), e0));
        hi = vreinterpretq_s16_u16(vsubq_u16(vshlq_n_u16(widenHigh(g16), 4), e1));
    };
    int16x8_t r0, r1;
    const int sole = soleFrame(frames, weights);
    if (sole >= 0)
        details(sole, r0, r1);
    else
        blendedValues16(frames, details, weights, r0, r1);
    uint16x8_t b0, b1;
    expanded16<Channels>(baseColumns, j, b0, b1);
    const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(255);
    const int16x8_t o0 = vminq_s16(vmaxq_s16(vrshrq_n_s16(vaddq_s16(vreinterpretq_s16_u16(b0), r0), 4), zero), top);
    const int16x8_t o1 = vminq_s16(vmaxq_s16(vrshrq_n_s16(vaddq_s16(vreinterpretq_s16_u16(b1), r1), 4), zero), top);
    vst1q_u8(out + j, vuzp1q_u8(vreinterpretq_u8_s16(o0), vreinterpretq_u8_s16(o1)));
}

}  // namespace

void blendDetailExpandRowNeon(const uint8_t* const g[], const uint16_t* const columns[], const uint8_t* const w[],
                              int frames, const uint16_t* baseColumns, int channels, uint8_t* out, int pixels) {
    int i = 0;
    // Whole steps read the padded rows up to their far pad at most.
    if (channels == 1) {
        for (; i + 16 <= pixels; i += 16)
            blendDetailExpand16<1>(g, columns, frames, baseColumns, i, PixelWeights8{w, i}, out);
    } else if (channels == 2) {
        for (; i + 8 <= pixels; i += 8)
            blendDetailExpand16<2>(g, columns, frames, baseColumns, 2 * i, PairWeights8{w, i}, out);
    }
    blendDetailExpandRowScalar(g, columns, w, frames, baseColumns, channels, out, i, pixels);
}

void blendLevelRowNeon(const uint16_t* const g[], const uint16_t* const e[], const uint16_t* const w[], int frames,
                       const uint16_t* base, int channels, int16_t* out, int pixels) {
    int i = 0;
    if (channels == 1) {
        for (; i + 16 <= pixels; i += 16) blendLevel16(g, e, frames, base, i, PixelWeights16{w, i}, out);
    } else if (channels == 2) {
        for (; i + 8 <= pixels; i += 8) blendLevel16(g, e, frames, base, 2 * i, PairWeights16{w, i}, out);
    }
    blendLevelRowScalar(g, e, w, frames, base, channels, out, i, pixels);
}

void accumulateLevelRowNeon(const uint16_t* g, const uint16_t* e, const uint16_t* w, int channels,
                            int32_t* numerator, int32_t* plain, uint16_t* weightSum, int pixels) {
    int i = 0;
    // Eight pixels per step, widened by zips of whole registers (see widenLow).
    if (channels == 1) {
        for (; i + 8 <= pixels; i += 8) {
            const uint16x8_t weight = vld1q_u16(w + i);
            accumulate8(level8(g + i, e + i), weight, numerator + i, plain + i);
            vst1q_u16(weightSum + i, vaddq_u16(vld1q_u16(weightSum + i), weight));
        }
    } else if (channels == 2) {
        for (; i + 8 <= pixels; i += 8) {
            const uint16x8_t weight = vld1q_u16(w + i);
            const uint16x8_t lo = vzip1q_u16(weight, weight), hi = vzip2q_u16(weight, weight);
            accumulate8(level8(g + 2 * i, e + 2 * i), lo, numerator + 2 * i, plain + 2 * i);
            accumulate8(level8(g + 2 * i + 8, e + 2 * i + 8), hi, numerator + 2 * i + 8, plain + 2 * i + 8);
            vst1q_u16(weightSum + i, vaddq_u16(vld1q_u16(weightSum + i), weight));
        }
    }
    accumulateLevelRowScalar(g, e, w, channels, numerator, plain, weightSum, i, pixels);
}

namespace {

inline int32x4_t mean4(const int32_t* numerator, const int32_t* plain, uint32x4_t sum, int32x4_t frames) {
    return mean4(vld1q_s32(numerator), vld1q_s32(plain), sum, frames);
}

}  // namespace

void blendMeanRowNeon(const int32_t* numerator, const int32_t* plain, const uint16_t* weightSum,
                      int channels, int frames, int16_t* out, int pixels) {
    const int32x4_t n = vdupq_n_s32(frames);
    int i = 0;
    // Eight elements from their weight sums (s): the means fit 16 bits, their low halves.
    auto mean8 = [&](int j, uint16x8_t s) {
        const int32x4_t lo = mean4(numerator + j, plain + j, vreinterpretq_u32_s32(unsignedLow(s)), n);
        const int32x4_t hi = mean4(numerator + j + 4, plain + j + 4, vreinterpretq_u32_s32(unsignedHigh(s)), n);
        vst1q_s16(out + j, vuzp1q_s16(vreinterpretq_s16_s32(lo), vreinterpretq_s16_s32(hi)));
    };
    if (channels == 1) {
        for (; i + 8 <= pixels; i += 8) mean8(i, vld1q_u16(weightSum + i));
    } else if (channels == 2) {
        for (; i + 8 <= pixels; i += 8) {
            const uint16x8_t s = vld1q_u16(weightSum + i);
            mean8(2 * i, vzip1q_u16(s, s));
            mean8(2 * i + 8, vzip2q_u16(s, s));
        }
    }
    blendMeanRowScalar(numerator, plain, weightSum, channels, frames, out, i, pixels);
}

void collapseRowNeon(const uint16_t* e, int16_t* level, int count) {
    const int16x8_t zero = vdupq_n_s16(0), top = vdupq_n_s16(kMaxLevelValue);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const int16x8_t sum = vaddq_s16(vreinterpretq_s16_u16(vld1q_u16(e + i)), vld1q_s16(level + i));
        vst1q_s16(level + i, vminq_s16(vmaxq_s16(sum, zero), top));
    }
    collapseRowScalar(e, level, i, count);
}

void blendOutputRowNeon(const uint16_t* e, const int16_t* level, uint8_t* out, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const int16x8_t sum = vaddq_s16(vreinterpretq_s16_u16(vld1q_u16(e + i)), vld1q_s16(level + i));
        vst1_u8(out + i, vqmovun_s16(vrshrq_n_s16(sum, 4)));
    }
    blendOutputRowScalar(e, level, out, i, count);
}

// ---- The blender ------------------------------------------------------------------------

namespace {

// Bands of about 32 rows per level; the full-resolution pass's of 64 (the level-1 rows
// made for each band overlap the next band's by a few).
int bandCount(int rows) { return std::max(1, (rows + 31) / 32); }
int detailBandCount(int rows) { return std::max(1, (rows + 63) / 64); }

// A CV_16S level read as the non-negative 16-bit values the expand takes.
cv::Mat unsignedView(const cv::Mat& m) {
    return cv::Mat(m.rows, m.cols, CV_16UC(m.channels()), m.data, m.step[0]);
}

// Coarse rows (of coarseRows) that the expand of fine rows [begin, end) reads.
struct RowSpan {
    int lo, hi;
};
RowSpan coarseRowsFor(int begin, int end, int coarseRows) {
    return {std::max(0, (begin >> 1) - 1), std::min(coarseRows - 1, ((end - 1) >> 1) + 1)};
}

// A coarse level (16-bit, channels per pixel) expanded to fine row `row` of a plane of
// fineSize: vertical taps into `columns` (padded by one pixel each side), then across into
// `out` (unless it is null).
// `rowOf(c)` gives coarse row c (of coarseRows rows, coarseCols pixels).
template <typename RowOf>
void expandRowFrom(const RowOf& rowOf, int coarseRows, int coarseCols, int row, cv::Size fineSize,
                   int channels, uint16_t* columns, uint16_t* out) {
    const int p = row >> 1;
    const bool odd = (row & 1) != 0;
    const uint16_t* centre = rowOf(p);
    const uint16_t* below = rowOf(coarseNeighbour(p + 1, coarseRows, fineSize.height));
    const uint16_t* above = rowOf(coarseNeighbour(p - 1, coarseRows, fineSize.height));
    uint16_t* middle = columns + channels;
    expandColumnsRowNeon(above, centre, below, odd, middle, coarseCols * channels);
    const int left = coarseNeighbour(-1, coarseCols, fineSize.width);
    const int right = coarseNeighbour(coarseCols, coarseCols, fineSize.width);
    for (int c = 0; c < channels; ++c) {
        columns[c] = middle[left * channels + c];
        middle[coarseCols * channels + c] = middle[right * channels + c];
    }
    if (out != nullptr) expandRowNeon(columns, channels, out, fineSize.width);
}

void expandRow(const cv::Mat& level, int row, cv::Size fineSize, int channels, uint16_t* columns,
               uint16_t* out) {
    expandRowFrom([&](int c) { return level.ptr<uint16_t>(c); }, level.rows, level.cols, row, fineSize,
                  channels, columns, out);
}

// Coarse row i of one reduce step from a fine plane (8- or 16-bit, channels per pixel)
// whose row r is rowOf(r); `padded` holds fineCols + 4 pixels and the slack.
template <typename T, typename RowOf>
void reduceRowFrom(const RowOf& rowOf, int fineRows, int fineCols, int i, int channels, int shift,
                   int coarseCols, uint16_t* padded, uint16_t* out) {
    uint16_t* middle = padded + 2 * channels;
    const T* rows[5];
    for (int m = 0; m < 5; ++m) rows[m] = rowOf(mirror101(2 * i - 2 + m, fineRows));
    reduceColumnsRowNeon(rows, middle, fineCols * channels);
    for (int t : {-2, -1, fineCols, fineCols + 1}) {
        const int source = mirror101(t, fineCols);
        for (int c = 0; c < channels; ++c) middle[t * channels + c] = middle[source * channels + c];
    }
    reduceRowNeon(padded, channels, shift, out, coarseCols);
}

// One reduce step between two 16-bit levels.
void reduceLevel(const cv::Mat& fine, cv::Mat& coarse, int channels, const ClarivexExecutor* executor) {
    runRowBands(executor, coarse.rows, bandCount(coarse.rows), [&](int begin, int end) {
        std::vector<uint16_t> padded(static_cast<size_t>(fine.cols + 4) * channels + kRowSlack);
        for (int i = begin; i < end; ++i)
            reduceRowFrom<uint16_t>([&](int r) { return fine.ptr<uint16_t>(r); }, fine.rows, fine.cols, i,
                                    channels, 8, coarse.cols, padded.data(), coarse.ptr<uint16_t>(i));
    });
}

// Full-resolution rows of a plane at level 1 or 2 (expanded once or twice), for one band
// of full-resolution rows: the level-1 rows the band needs are made once.
class BandExpander {
public:
    BandExpander(const cv::Mat& plane, int level, const std::vector<cv::Size>& sizes, int channels, int begin,
                 int end)
        : plane_(plane), level_(level), sizes_(sizes), channels_(channels),
          span_(coarseRowsFor(begin, end, sizes[1].height)),
          count1_(static_cast<size_t>(sizes[1].width) * channels),
          columns_(static_cast<size_t>(sizes[1].width + 2) * channels + kRowSlack) {
        if (level_ != 2) return;
        rows1_.resize(static_cast<size_t>(span_.hi - span_.lo + 1) * count1_ + kRowSlack);
        std::vector<uint16_t> columns(static_cast<size_t>(sizes[2].width + 2) * channels + kRowSlack);
        for (int r = span_.lo; r <= span_.hi; ++r)
            expandRow(plane_, r, sizes[1], channels, columns.data(), row1(r));
    }

    // C_1 of the band: level 1 of every frame (kept levels 1 and 2, level-1 weights)
    // blended and collapsed onto E(C_2) (`coarse`, empty when level 1 is the top).
    BandExpander(const std::vector<cv::Mat>& level1, const std::vector<cv::Mat>& level2,
                 const std::vector<cv::Mat>& weight1, const cv::Mat& coarse, const std::vector<cv::Size>& sizes,
                 int channels, int begin, int end)
        : level_(2), sizes_(sizes), channels_(channels), span_(coarseRowsFor(begin, end, sizes[1].height)),
          count1_(static_cast<size_t>(sizes[1].width) * channels),
          columns_(static_cast<size_t>(sizes[1].width + 2) * channels + kRowSlack) {
        rows1_.resize(static_cast<size_t>(span_.hi - span_.lo + 1) * count1_ + kRowSlack);
        const int pixels = sizes[1].width;
        const int frames = static_cast<int>(level1.size());
        const bool expand = !coarse.empty();
        // Each frame's expanded level 2 (zeros when level 1 is the top), then E(C_2).
        const size_t rowStride = count1_ + kRowSlack;
        std::vector<uint16_t> expanded(static_cast<size_t>(frames + 1) * rowStride, 0);
        std::vector<uint16_t> columns(expand ? static_cast<size_t>(sizes[2].width + 2) * channels + kRowSlack : 0);
        std::vector<const uint16_t*> g(static_cast<size_t>(frames)), w(static_cast<size_t>(frames));
        std::vector<uint16_t*> e(static_cast<size_t>(frames));
        for (int k = 0; k < frames; ++k) e[k] = expanded.data() + static_cast<size_t>(expand ? k : 0) * rowStride;
        uint16_t* base = expanded.data() + static_cast<size_t>(frames) * rowStride;
        for (int r = span_.lo; r <= span_.hi; ++r) {
            for (int k = 0; k < frames; ++k) {
                g[k] = level1[k].ptr<uint16_t>(r);
                w[k] = weight1[k].ptr<uint16_t>(r);
                if (expand) expandRow(level2[k], r, sizes[1], channels, columns.data(), e[k]);
            }
            if (expand) expandRow(coarse, r, sizes[1], channels, columns.data(), base);
            // C_1 = clamp(E(C_2) + R_1, 0, 4080) is never negative: stored as the expand's input.
            blendLevelRowNeon(g.data(), e.data(), w.data(), frames, expand ? base : nullptr, channels,
                              reinterpret_cast<int16_t*>(row1(r)), pixels);
        }
    }

    // Full-resolution row i expanded vertically, padded as expandRowNeon takes it (valid
    // until the next call).
    const uint16_t* columns(int i) {
        if (level_ == 1)
            expandRow(plane_, i, sizes_[0], channels_, columns_.data(), nullptr);
        else
            expandRowFrom([&](int c) { return row1(c); }, sizes_[1].height, sizes_[1].width, i, sizes_[0],
                          channels_, columns_.data(), nullptr);
        return columns_.data();
    }

private:
    uint16_t* row1(int r) { return rows1_.data() + static_cast<size_t>(r - span_.lo) * count1_; }

    cv::Mat plane_;
    int level_;
    const std::vector<cv::Size>& sizes_;
    int channels_;
    RowSpan span_;
    size_t count1_;
    std::vector<uint16_t> columns_;
    std::vector<uint16_t> rows1_;
};

}  // namespace

int MultibandBlender::defaultLevels(cv::Size size) {
    int levels = 1;
    while (std::min(size.width, size.height) > 16) {
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        ++levels;
    }
    return levels;
}

MultibandBlender::MultibandBlender(cv::Size size, int channels, int levels, Workspace* workspace,
                                   const std::string& name, const ClarivexExecutor* executor, int detailLevels)
    : size_(size), channels_(channels), executor_(executor), workspace_(workspace), name_(name) {
    CV_Assert(size.width > 0 && size.height > 0 && (channels == 1 || channels == 2));
    if (levels <= 0) levels = defaultLevels(size);
    levels = std::min(levels, 24);
    cv::Size s = size;
    for (int l = 0; l < levels; ++l) {
        sizes_.push_back(s);
        s = cv::Size((s.width + 1) / 2, (s.height + 1) / 2);
    }
    const int top = levels - 1;
    detail_ = top == 0 ? 0 : std::min(std::max(detailLevels, 1), top);
    lowLevel_ = std::min(detail_, 2);
    // With K = 1, level 1 is blended in the full-resolution pass's bands, from every
    // frame's kept level 1, its weights and level 2.
    coarseStart_ = detail_ == 1 ? 2 : detail_;
    frameLevel_.resize(levels);
    weightLevel_.resize(levels);
    numerator_.resize(levels);
    plainSum_.resize(levels);
    weightSum_.resize(levels);
    collapsed_.resize(levels);
    for (int l = 1; l <= top; ++l) {
        const std::string suffix = std::to_string(l);
        const cv::Size ls = sizes_[l];
        // With K = 1 each frame's levels 1 and 2 and level-1 weights are reduced straight
        // into the planes it keeps.
        const bool kept = detail_ == 1 && l <= 2;
        if (!kept) frameLevel_[l] = workspaceMat(workspace, name + ".frame" + suffix, ls.height, ls.width, CV_16UC(channels));
        if (!(kept && l == 1))
            weightLevel_[l] = workspaceMat(workspace, name + ".weight" + suffix, ls.height, ls.width, CV_16UC1);
        if (l < coarseStart_) continue;
        numerator_[l] = workspaceMat(workspace, name + ".numerator" + suffix, ls.height, ls.width, CV_32SC(channels));
        plainSum_[l] = workspaceMat(workspace, name + ".plain" + suffix, ls.height, ls.width, CV_32SC(channels));
        weightSum_[l] = workspaceMat(workspace, name + ".weightSum" + suffix, ls.height, ls.width, CV_16UC1);
        collapsed_[l] = workspaceMat(workspace, name + ".collapsed" + suffix, ls.height, ls.width, CV_16SC(channels));
    }
}

size_t MultibandBlender::bytesHeld() const {
    // Planes counted once: a frame's kept planes also serve as its pyramid's while it is reduced.
    std::vector<const uint8_t*> seen;
    size_t total = 0;
    auto add = [&](const cv::Mat& m) {
        if (m.empty() || std::find(seen.begin(), seen.end(), m.data) != seen.end()) return;
        seen.push_back(m.data);
        total += m.total() * m.elemSize();
    };
    add(collapsedLow_);
    for (const auto* set : {&frameLevel_, &weightLevel_, &numerator_, &plainSum_, &weightSum_, &collapsed_, &low_,
                            &weights_, &weight1_, &level2_})
        for (const cv::Mat& m : *set) add(m);
    return std::max(total, lastBytes_);
}

void MultibandBlender::blendFrames(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights,
                                   cv::Mat& out) {
    CV_Assert(weights.size() == images.size());
    for (const cv::Mat& w : weights) CV_Assert(w.size() == size_ && w.type() == CV_8UC1);
    blendFrames(images, [&](size_t k, int row, uint8_t* o) {
        std::memcpy(o, weights[k].ptr<uint8_t>(row), static_cast<size_t>(size_.width));
    }, out);
}

void MultibandBlender::blendFrames(const std::vector<cv::Mat>& images, const WeightRow& weightRow, cv::Mat& out) {
    CV_Assert(!images.empty() && images.size() <= static_cast<size_t>(kMaxFrames));
    for (const cv::Mat& image : images) CV_Assert(image.size() == size_ && image.type() == CV_8UC(channels_));
    const int top = levels() - 1;
    const int n = static_cast<int>(images.size());
    if (top > 0) {
        for (int l = coarseStart_; l <= top; ++l) {
            numerator_[l].setTo(0);
            plainSum_[l].setTo(0);
            weightSum_[l].setTo(0);
        }
        const cv::Size ls = sizes_[lowLevel_];
        low_.resize(images.size());
        for (int k = 0; k < n; ++k)
            low_[k] = workspaceMat(workspace_, name_ + ".low" + std::to_string(k), ls.height, ls.width,
                                   CV_16UC(channels_));
        weight1_.assign(detail_ == 1 ? images.size() : 0, cv::Mat());
        level2_.assign(detail_ == 1 && top >= 2 ? images.size() : 0, cv::Mat());
        for (size_t k = 0; k < weight1_.size(); ++k)
            weight1_[k] = workspaceMat(workspace_, name_ + ".weight1." + std::to_string(k), sizes_[1].height,
                                       sizes_[1].width, CV_16UC1);
        for (size_t k = 0; k < level2_.size(); ++k)
            level2_[k] = workspaceMat(workspace_, name_ + ".level2." + std::to_string(k), sizes_[2].height,
                                      sizes_[2].width, CV_16UC(channels_));
        // The weight rows are made once and kept where they fit the budget, else asked
        // for again by the full-resolution pass (the same bytes).
        const size_t weightBytes = static_cast<size_t>(n) * size_.area();
        weights_.assign(weightBytes <= weightBudget_ ? images.size() : 0, cv::Mat());
        for (size_t k = 0; k < weights_.size(); ++k)
            weights_[k] = workspaceMat(workspace_, name_ + ".weights" + std::to_string(k), size_.height, size_.width,
                                       CV_8UC1);
        for (int k = 0; k < n; ++k) {
            if (detail_ == 1) {
                frameLevel_[1] = low_[k];
                weightLevel_[1] = weight1_[k];
                if (top >= 2) frameLevel_[2] = level2_[k];
            }
            reduceFrame(images[k], static_cast<size_t>(k), weightRow);
            accumulateCoarse(k);
        }
        collapseCoarse(n);
    }
    blendDetail(images, weightRow, out);
    lastBytes_ = 0;
    lastBytes_ = bytesHeld();
    weights_.clear();
    if (detail_ == 1) {
        frameLevel_[1].release();
        weightLevel_[1].release();
        if (top >= 2) frameLevel_[2].release();
    }
    weight1_.clear();
    level2_.clear();
    low_.clear();
    collapsedLow_.release();
}

void MultibandBlender::reduceFrame(const cv::Mat& image, size_t frame, const WeightRow& weightRow) {
    const int top = levels() - 1;
    const int channels = channels_;
    const cv::Size fine = size_;
    cv::Mat& g1 = frameLevel_[1];
    cv::Mat& w1 = weightLevel_[1];
    const bool kept = frame < weights_.size();
    if (kept)
        runRowBands(executor_, fine.height, bandCount(fine.height), [&](int begin, int end) {
            for (int r = begin; r < end; ++r) weightRow(frame, r, weights_[frame].ptr<uint8_t>(r));
        });
    // Level 1 of the image and of the weights. Weight rows not kept are made where a band
    // first needs them, into a ring of eight (a coarse row reads five neighbouring rows).
    runRowBands(executor_, g1.rows, bandCount(g1.rows), [&](int begin, int end) {
        constexpr int kRing = 8;
        const size_t stride = static_cast<size_t>(fine.width) + kRowSlack;
        std::vector<uint8_t> ring(kept ? 0 : kRing * stride);
        int held[kRing];
        std::fill(held, held + kRing, -1);
        auto weightRowAt = [&](int r) -> const uint8_t* {
            if (kept) return weights_[frame].ptr<uint8_t>(r);
            uint8_t* slot = ring.data() + static_cast<size_t>(r % kRing) * stride;
            if (held[r % kRing] != r) {
                weightRow(frame, r, slot);
                held[r % kRing] = r;
            }
            return slot;
        };
        std::vector<uint16_t> padded(static_cast<size_t>(fine.width + 4) * channels + kRowSlack);
        for (int i = begin; i < end; ++i) {
            reduceRowFrom<uint8_t>([&](int r) { return image.ptr<uint8_t>(r); }, fine.height, fine.width, i,
                                   channels, 4, g1.cols, padded.data(), g1.ptr<uint16_t>(i));
            reduceRowFrom<uint8_t>(weightRowAt, fine.height, fine.width, i, 1, 5, w1.cols, padded.data(),
                                   w1.ptr<uint16_t>(i));
        }
    });
    for (int l = 2; l <= top; ++l) {
        reduceLevel(weightLevel_[l - 1], weightLevel_[l], 1, executor_);
        reduceLevel(frameLevel_[l - 1], frameLevel_[l], channels, executor_);
    }
}

void MultibandBlender::expandPlane(const cv::Mat& from, cv::Mat& to, int l) {
    const cv::Size fine = sizes_[l - 1];
    runRowBands(executor_, fine.height, bandCount(fine.height), [&](int begin, int end) {
        std::vector<uint16_t> columns(static_cast<size_t>(from.cols + 2) * channels_ + kRowSlack);
        for (int i = begin; i < end; ++i) expandRow(from, i, fine, channels_, columns.data(), to.ptr<uint16_t>(i));
    });
}

void MultibandBlender::accumulateCoarse(int frame) {
    const int top = levels() - 1;
    const int channels = channels_;
    for (int l = coarseStart_; l <= top; ++l) {
        const cv::Size ls = sizes_[l];
        runRowBands(executor_, ls.height, bandCount(ls.height), [&](int begin, int end) {
            const size_t coarseElements = l < top ? static_cast<size_t>(sizes_[l + 1].width + 2) * channels : 0;
            std::vector<uint16_t> columns(coarseElements + kRowSlack);
            std::vector<uint16_t> expanded(static_cast<size_t>(ls.width) * channels + kRowSlack, 0);
            for (int i = begin; i < end; ++i) {
                if (l < top) expandRow(frameLevel_[l + 1], i, ls, channels, columns.data(), expanded.data());
                accumulateLevelRowNeon(frameLevel_[l].ptr<uint16_t>(i), expanded.data(),
                                       weightLevel_[l].ptr<uint16_t>(i), channels, numerator_[l].ptr<int32_t>(i),
                                       plainSum_[l].ptr<int32_t>(i), weightSum_[l].ptr<uint16_t>(i), ls.width);
            }
        });
    }
    if (detail_ == 1) return;  // level 1 itself is kept
    // What the full-resolution pass expands: G_K taken down to level s.
    cv::Mat from = frameLevel_[detail_];
    for (int l = detail_; l > lowLevel_; --l) {
        cv::Mat to = l - 1 == lowLevel_ ? low_[frame]
                                        : workspaceMat(workspace_, name_ + ".expand" + std::to_string(l - 1),
                                                       sizes_[l - 1].height, sizes_[l - 1].width, CV_16UC(channels));
        expandPlane(from, to, l);
        from = to;
    }
    if (detail_ == 2) frameLevel_[2].copyTo(low_[frame]);
}

void MultibandBlender::collapseCoarse(int frames) {
    const int top = levels() - 1;
    const int channels = channels_;
    for (int l = coarseStart_; l <= top; ++l) {
        const cv::Size ls = sizes_[l];
        runRowBands(executor_, ls.height, bandCount(ls.height), [&](int begin, int end) {
            for (int i = begin; i < end; ++i)
                blendMeanRowNeon(numerator_[l].ptr<int32_t>(i), plainSum_[l].ptr<int32_t>(i),
                                 weightSum_[l].ptr<uint16_t>(i), channels, frames, collapsed_[l].ptr<int16_t>(i),
                                 ls.width);
        });
    }
    for (int l = top - 1; l >= coarseStart_; --l) {
        const cv::Size ls = sizes_[l];
        const cv::Mat coarse = unsignedView(collapsed_[l + 1]);
        runRowBands(executor_, ls.height, bandCount(ls.height), [&](int begin, int end) {
            std::vector<uint16_t> columns(static_cast<size_t>(coarse.cols + 2) * channels + kRowSlack);
            std::vector<uint16_t> expanded(static_cast<size_t>(ls.width) * channels + kRowSlack);
            for (int i = begin; i < end; ++i) {
                expandRow(coarse, i, ls, channels, columns.data(), expanded.data());
                collapseRowNeon(expanded.data(), collapsed_[l].ptr<int16_t>(i), ls.width * channels);
            }
        });
    }
    if (detail_ == 1) {
        // C_2, which the bands' level 1 expands (none when level 1 is the top).
        if (top >= 2) collapsedLow_ = unsignedView(collapsed_[2]);
        return;
    }
    cv::Mat from = unsignedView(collapsed_[detail_]);
    for (int l = detail_; l > lowLevel_; --l) {
        cv::Mat to = workspaceMat(workspace_, name_ + ".expand" + std::to_string(l - 1), sizes_[l - 1].height,
                                  sizes_[l - 1].width, CV_16UC(channels));
        expandPlane(from, to, l);
        from = to;
    }
    collapsedLow_ = from;
}

void MultibandBlender::blendDetail(const std::vector<cv::Mat>& images, const WeightRow& weightRow, cv::Mat& out) {
    out.create(size_, CV_8UC(channels_));
    const int top = levels() - 1;
    const int channels = channels_;
    const int n = static_cast<int>(images.size());
    const cv::Size fine = size_;
    runRowBands(executor_, fine.height, detailBandCount(fine.height), [&](int begin, int end) {
        std::vector<BandExpander> lows;
        lows.reserve(static_cast<size_t>(n) + 1);
        if (top > 0) {
            for (int k = 0; k < n; ++k) lows.emplace_back(low_[k], lowLevel_, sizes_, channels, begin, end);
            if (detail_ == 1)
                lows.emplace_back(low_, level2_, weight1_, collapsedLow_, sizes_, channels, begin, end);
            else
                lows.emplace_back(collapsedLow_, lowLevel_, sizes_, channels, begin, end);
        }
        // Each frame's low-pass row and the collapsed one, expanded vertically (zeros with
        // one level); the blend expands them across.
        const std::vector<uint16_t> zeros(static_cast<size_t>((fine.width + 1) / 2 + 2) * channels + kRowSlack, 0);
        const size_t weightStride = static_cast<size_t>(fine.width) + kRowSlack;
        std::vector<uint8_t> weights(static_cast<size_t>(n) * weightStride);
        std::vector<const uint8_t*> g(static_cast<size_t>(n)), w(static_cast<size_t>(n));
        std::vector<const uint16_t*> columns(static_cast<size_t>(n), zeros.data());
        const uint16_t* base = zeros.data();
        for (int i = begin; i < end; ++i) {
            for (int k = 0; k < n; ++k) {
                if (static_cast<size_t>(k) < weights_.size()) {
                    w[k] = weights_[k].ptr<uint8_t>(i);
                } else {
                    uint8_t* own = weights.data() + static_cast<size_t>(k) * weightStride;
                    weightRow(static_cast<size_t>(k), i, own);
                    w[k] = own;
                }
                g[k] = images[k].ptr<uint8_t>(i);
                if (top > 0) columns[k] = lows[k].columns(i);
            }
            if (top > 0) base = lows[n].columns(i);
            blendDetailExpandRowNeon(g.data(), columns.data(), w.data(), n, base, channels, out.ptr<uint8_t>(i),
                                     fine.width);
        }
    });
}

void chromaWeights(const cv::Mat& lumaWeights, cv::Mat& out) {
    CV_Assert(lumaWeights.type() == CV_8UC1);
    out.create(lumaWeights.rows / 2, lumaWeights.cols / 2, CV_8UC1);
    for (int v = 0; v < out.rows; ++v) {
        const uint8_t* a = lumaWeights.ptr<uint8_t>(2 * v);
        const uint8_t* b = lumaWeights.ptr<uint8_t>(2 * v + 1);
        uint8_t* o = out.ptr<uint8_t>(v);
        for (int u = 0; u < out.cols; ++u)
            o[u] = static_cast<uint8_t>((a[2 * u] + a[2 * u + 1] + b[2 * u] + b[2 * u + 1] + 2) >> 2);
    }
}

}  // namespace clarivex
