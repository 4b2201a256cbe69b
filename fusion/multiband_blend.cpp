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
        out[i] = static_cast<uint16_t>(odd ? 4 * (centre[i] + below[i])
                                           : above[i] + 6 * centre[i] + below[i]);
}

void expandRowScalar(const uint16_t* padded, int channels, uint16_t* out, int j, int finePixels) {
    for (; j < finePixels; ++j) {
        const int p = j >> 1;
        for (int c = 0; c < channels; ++c) {
            const uint16_t* q = padded + p * channels + c;  // coarse pixel p - 1
            const uint32_t sum = (j & 1) ? 4u * (q[channels] + q[2 * channels])
                                         : q[0] + 6u * q[channels] + q[2 * channels];
            out[j * channels + c] = static_cast<uint16_t>((sum + 32) >> 6);
        }
    }
}

void laplacianRowScalar(const uint8_t* g, const uint16_t* e, int16_t* out, int i, int count) {
    for (; i < count; ++i) out[i] = static_cast<int16_t>(16 * g[i] - e[i]);
}

void laplacianRowScalar(const uint16_t* g, const uint16_t* e, int16_t* out, int i, int count) {
    for (; i < count; ++i) out[i] = static_cast<int16_t>(g[i] - e[i]);
}

void weightQ3RowScalar(const uint8_t* w, uint16_t* out, int i, int count) {
    for (; i < count; ++i) out[i] = static_cast<uint16_t>(8 * w[i]);
}

void blendAccumulateRowScalar(const int16_t* laplacian, const uint16_t* weight, int channels,
                              int previousFrames, int16_t* blended, uint16_t* weightSum, int i,
                              int pixels) {
    for (; i < pixels; ++i) {
        const int32_t s = weightSum[i], w = weight[i];
        const int32_t total = s + w;
        for (int c = 0; c < channels; ++c) {
            const int e = i * channels + c;
            const int32_t r = blended[e], l = laplacian[e];
            const int32_t num = total > 0 ? r * s + w * l : r * previousFrames + l;
            const int32_t den = total > 0 ? total : previousFrames + 1;
            blended[e] = static_cast<int16_t>(
                std::nearbyint(static_cast<float>(num) / static_cast<float>(den)));
        }
        weightSum[i] = static_cast<uint16_t>(total);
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
// a constant: the x86 translation of a shift by a variable goes element by element).
template <int Shift>
inline uint16x8_t reduceTaps(uint16x8_t e0, uint16x8_t o0, uint16x8_t e1, uint16x8_t o1,
                             uint16x8_t e2) {
    uint32x4_t lo = vaddl_u16(vget_low_u16(e0), vget_low_u16(e2));
    uint32x4_t hi = vaddl_u16(vget_high_u16(e0), vget_high_u16(e2));
    lo = vmlal_n_u16(lo, vget_low_u16(e1), 6);
    hi = vmlal_n_u16(hi, vget_high_u16(e1), 6);
    lo = vaddq_u32(lo, vshlq_n_u32(vaddl_u16(vget_low_u16(o0), vget_low_u16(o1)), 2));
    hi = vaddq_u32(hi, vshlq_n_u32(vaddl_u16(vget_high_u16(o0), vget_high_u16(o1)), 2));
    return vcombine_u16(vrshrn_n_u32(lo, Shift), vrshrn_n_u32(hi, Shift));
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

// (a + 6 b + c) and 4 (b + c), each (sum + 32) >> 6.
inline uint16x8_t expandEven(uint16x8_t a, uint16x8_t b, uint16x8_t c) {
    uint32x4_t lo = vmlal_n_u16(vaddl_u16(vget_low_u16(a), vget_low_u16(c)), vget_low_u16(b), 6);
    uint32x4_t hi = vmlal_n_u16(vaddl_u16(vget_high_u16(a), vget_high_u16(c)), vget_high_u16(b), 6);
    return vcombine_u16(vrshrn_n_u32(lo, 6), vrshrn_n_u32(hi, 6));
}

inline uint16x8_t expandOdd(uint16x8_t b, uint16x8_t c) {
    const uint32x4_t lo = vshlq_n_u32(vaddl_u16(vget_low_u16(b), vget_low_u16(c)), 2);
    const uint32x4_t hi = vshlq_n_u32(vaddl_u16(vget_high_u16(b), vget_high_u16(c)), 2);
    return vcombine_u16(vrshrn_n_u32(lo, 6), vrshrn_n_u32(hi, 6));
}

}  // namespace

namespace {

template <int Shift>
int reduceRowNeonShift(const uint16_t* padded, int channels, uint16_t* out, int coarsePixels) {
    int j = 0;
    // Eight coarse pixels per step; the loads reach fine pixel 2j + 17 of the padded row.
    if (channels == 1) {
        for (; j + 9 <= coarsePixels; j += 8) {
            const uint16_t* p = padded + 2 * j;
            const uint16x8x2_t a = vld2q_u16(p), b = vld2q_u16(p + 2), c = vld2q_u16(p + 4);
            vst1q_u16(out + j, reduceTapsFor<Shift>(a.val[0], a.val[1], b.val[0], b.val[1], c.val[0]));
        }
    } else if (channels == 2) {
        for (; j + 9 <= coarsePixels; j += 8) {
            const uint16_t* p = padded + 4 * j;
            // val[0], val[1]: V, U of the even fine pixels; val[2], val[3]: of the odd ones.
            const uint16x8x4_t a = load4(p), b = load4(p + 4), c = load4(p + 8);
            uint16x8x2_t vu;
            vu.val[0] = reduceTapsFor<Shift>(a.val[0], a.val[2], b.val[0], b.val[2], c.val[0]);
            vu.val[1] = reduceTapsFor<Shift>(a.val[1], a.val[3], b.val[1], b.val[3], c.val[1]);
            vst2q_u16(out + 2 * j, vu);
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
        for (; i + 8 <= count; i += 8)
            vst1q_u16(out + i, vshlq_n_u16(vaddq_u16(vld1q_u16(centre + i), vld1q_u16(below + i)), 2));
    } else {
        for (; i + 8 <= count; i += 8)
            vst1q_u16(out + i, vmlaq_n_u16(vaddq_u16(vld1q_u16(above + i), vld1q_u16(below + i)),
                                           vld1q_u16(centre + i), 6));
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

void laplacianRowNeon(const uint8_t* g, const uint16_t* e, int16_t* out, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const int16x8_t scaled = vreinterpretq_s16_u16(vshlq_n_u16(vmovl_u8(vld1_u8(g + i)), 4));
        vst1q_s16(out + i, vsubq_s16(scaled, vreinterpretq_s16_u16(vld1q_u16(e + i))));
    }
    laplacianRowScalar(g, e, out, i, count);
}

void laplacianRowNeon(const uint16_t* g, const uint16_t* e, int16_t* out, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8)
        vst1q_s16(out + i, vreinterpretq_s16_u16(vsubq_u16(vld1q_u16(g + i), vld1q_u16(e + i))));
    laplacianRowScalar(g, e, out, i, count);
}

void weightQ3RowNeon(const uint8_t* w, uint16_t* out, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8) vst1q_u16(out + i, vshlq_n_u16(vmovl_u8(vld1_u8(w + i)), 3));
    weightQ3RowScalar(w, out, i, count);
}

namespace {

// Four lanes of the running mean: r, l blended and Laplacian values; s, w the pixel's
// sum and weight (as 32-bit), k the frames before.
inline int32x4_t runningMean(int32x4_t r, int32x4_t l, int32x4_t s, int32x4_t w, int32x4_t k) {
    const int32x4_t total = vaddq_s32(s, w);
    const uint32x4_t none = vceqq_s32(total, vdupq_n_s32(0));
    const int32x4_t weighted = vmlaq_s32(vmulq_s32(r, s), w, l);
    const int32x4_t plain = vmlaq_s32(l, r, k);
    const int32x4_t num = vbslq_s32(none, plain, weighted);
    const int32x4_t den = vbslq_s32(none, vaddq_s32(k, vdupq_n_s32(1)), total);
    const float32x4_t q = divideNeon(vcvtq_f32_s32(num), vcvtq_f32_s32(den));
    const float32x4_t magic = vdupq_n_f32(kRoundMagic);
    return vsubq_s32(vreinterpretq_s32_f32(vaddq_f32(q, magic)), vreinterpretq_s32_f32(magic));
}

inline int16x8_t runningMean8(int16x8_t r, int16x8_t l, uint16x8_t s, uint16x8_t w, int32x4_t k) {
    const int32x4_t lo = runningMean(vmovl_s16(vget_low_s16(r)), vmovl_s16(vget_low_s16(l)),
                                     vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(s))),
                                     vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(w))), k);
    const int32x4_t hi = runningMean(vmovl_s16(vget_high_s16(r)), vmovl_s16(vget_high_s16(l)),
                                     vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(s))),
                                     vreinterpretq_s32_u32(vmovl_u16(vget_high_u16(w))), k);
    return vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
}

// True when every lane has no weight and a non-zero sum.
inline bool unchangedGroup(uint16x8_t s, uint16x8_t w) {
    const uint64x2_t need = vreinterpretq_u64_u16(vorrq_u16(w, vceqq_u16(s, vdupq_n_u16(0))));
    return (vgetq_lane_u64(need, 0) | vgetq_lane_u64(need, 1)) == 0;
}

}  // namespace

void blendAccumulateRowNeon(const int16_t* laplacian, const uint16_t* weight, int channels,
                            int previousFrames, int16_t* blended, uint16_t* weightSum, int pixels) {
    const int32x4_t k = vdupq_n_s32(previousFrames);
    int i = 0;
    if (channels == 1) {
        for (; i + 8 <= pixels; i += 8) {
            const uint16x8_t s = vld1q_u16(weightSum + i), w = vld1q_u16(weight + i);
            // Without weight here, over pixels that already have some, the mean stays as it is
            // (R S / S rounds back to R exactly): most of a frame, away from its sharp areas.
            if (unchangedGroup(s, w)) continue;
            vst1q_s16(blended + i, runningMean8(vld1q_s16(blended + i), vld1q_s16(laplacian + i), s, w, k));
            vst1q_u16(weightSum + i, vaddq_u16(s, w));
        }
    } else if (channels == 2) {
        for (; i + 4 <= pixels; i += 4) {
            // One weight and one sum per pixel, for both of its elements.
            const uint16x4_t s = vld1_u16(weightSum + i), w = vld1_u16(weight + i);
            if (unchangedGroup(vcombine_u16(s, s), vcombine_u16(w, w))) continue;
            const uint16x4x2_t s2 = vzip_u16(s, s), w2 = vzip_u16(w, w);
            const int16x8_t r = runningMean8(vld1q_s16(blended + 2 * i), vld1q_s16(laplacian + 2 * i),
                                             vcombine_u16(s2.val[0], s2.val[1]),
                                             vcombine_u16(w2.val[0], w2.val[1]), k);
            vst1q_s16(blended + 2 * i, r);
            vst1_u16(weightSum + i, vadd_u16(s, w));
        }
    }
    blendAccumulateRowScalar(laplacian, weight, channels, previousFrames, blended, weightSum, i, pixels);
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

// Bands of about 32 rows per level.
int bandCount(int rows) { return std::max(1, (rows + 31) / 32); }

// A CV_16S level read as the non-negative 16-bit values the expand takes.
cv::Mat unsignedView(const cv::Mat& m) {
    return cv::Mat(m.rows, m.cols, CV_16UC(m.channels()), m.data, m.step[0]);
}

// Coarse `level` (16-bit, channels per pixel) expanded to fine row `row` of a plane of
// fineSize: vertical taps into `columns` (padded by one pixel each side), then across.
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
    expandRowNeon(columns, channels, out, fineSize.width);
}

void expandRow(const cv::Mat& level, int row, cv::Size fineSize, int channels,
               uint16_t* columns, uint16_t* out) {
    expandRowFrom([&](int c) { return level.ptr<uint16_t>(c); }, level.rows, level.cols, row, fineSize,
                  channels, columns, out);
}

// Coarse row i of one reduce step from `fine` (8- or 16-bit, channels per pixel) into
// out; `padded` holds fine.cols + 4 pixels and the slack.
template <typename T>
void reduceRow(const cv::Mat& fine, int i, int channels, int shift, int coarseCols, uint16_t* padded,
               uint16_t* out) {
    const int fineRows = fine.rows, fineCols = fine.cols;
    uint16_t* middle = padded + 2 * channels;
    const T* rows[5];
    for (int m = 0; m < 5; ++m) rows[m] = fine.ptr<T>(mirror101(2 * i - 2 + m, fineRows));
    reduceColumnsRowNeon(rows, middle, fineCols * channels);
    for (int t : {-2, -1, fineCols, fineCols + 1}) {
        const int source = mirror101(t, fineCols);
        for (int c = 0; c < channels; ++c) middle[t * channels + c] = middle[source * channels + c];
    }
    reduceRowNeon(padded, channels, shift, out, coarseCols);
}

// One reduce step: `fine` (8- or 16-bit, channels per pixel) into `coarse` (16-bit).
template <typename T>
void reduceLevel(const cv::Mat& fine, cv::Mat& coarse, int channels, int shift,
                 const ClarivexExecutor* executor) {
    runRowBands(executor, coarse.rows, bandCount(coarse.rows), [&](int begin, int end) {
        std::vector<uint16_t> padded(static_cast<size_t>(fine.cols + 4) * channels + kRowSlack);
        for (int i = begin; i < end; ++i)
            reduceRow<T>(fine, i, channels, shift, coarse.cols, padded.data(), coarse.ptr<uint16_t>(i));
    });
}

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
                                   const std::string& name, const ClarivexExecutor* executor)
    : size_(size), channels_(channels), executor_(executor), workspace_(workspace), name_(name) {
    CV_Assert(size.width > 0 && size.height > 0 && (channels == 1 || channels == 2));
    if (levels <= 0) levels = defaultLevels(size);
    levels = std::min(levels, 24);
    cv::Size s = size;
    for (int l = 0; l < levels; ++l) {
        sizes_.push_back(s);
        s = cv::Size((s.width + 1) / 2, (s.height + 1) / 2);
    }
    for (int l = 0; l < levels; ++l) {
        const std::string suffix = std::to_string(l);
        const cv::Size ls = sizes_[l];
        // Level 0's means are taken when add() needs them (blendFrames() never does).
        blended_.push_back(l == 0 ? cv::Mat()
                                  : workspaceMat(workspace, name + ".blended" + suffix, ls.height, ls.width, CV_16SC(channels)));
        weightSum_.push_back(l == 0 ? cv::Mat()
                                    : workspaceMat(workspace, name + ".weightSum" + suffix, ls.height, ls.width, CV_16UC1));
        if (l == 0) {
            frameLevel_.emplace_back();
            weightLevel_.emplace_back();
        } else {
            frameLevel_.push_back(workspaceMat(workspace, name + ".frame" + suffix, ls.height, ls.width, CV_16UC(channels)));
            weightLevel_.push_back(workspaceMat(workspace, name + ".weight" + suffix, ls.height, ls.width, CV_16UC1));
        }
    }
}

size_t MultibandBlender::bytesHeld() const {
    size_t total = 0;
    for (const auto* set : {&blended_, &weightSum_, &frameLevel_, &weightLevel_})
        for (const cv::Mat& m : *set) total += m.total() * m.elemSize();
    return total;
}

void MultibandBlender::add(const cv::Mat& image, const cv::Mat& weight) {
    CV_Assert(image.size() == size_ && image.type() == CV_8UC(channels_));
    CV_Assert(weight.size() == size_ && weight.type() == CV_8UC1);
    CV_Assert(frames_ < kMaxFrames);
    takeLevelZero();
    accumulateLevels(image, weight, 0);
    ++frames_;
}

void MultibandBlender::accumulateLevels(const cv::Mat& image, const cv::Mat& weight, int firstLevel) {
    const int top = levels() - 1;
    const int channels = channels_;
    for (int l = 1; l <= top; ++l) {
        if (l == 1) {
            reduceLevel<uint8_t>(weight, weightLevel_[1], 1, 5, executor_);
            reduceLevel<uint8_t>(image, frameLevel_[1], channels, 4, executor_);
        } else {
            reduceLevel<uint16_t>(weightLevel_[l - 1], weightLevel_[l], 1, 8, executor_);
            reduceLevel<uint16_t>(frameLevel_[l - 1], frameLevel_[l], channels, 8, executor_);
        }
    }
    const int previous = frames_;
    for (int l = firstLevel; l <= top; ++l) {
        const cv::Size ls = sizes_[l];
        const int count = ls.width * channels;
        runRowBands(executor_, ls.height, bandCount(ls.height), [&](int begin, int end) {
            const size_t coarseElements = l < top ? static_cast<size_t>(sizes_[l + 1].width + 2) * channels : 0;
            std::vector<uint16_t> columns(coarseElements + kRowSlack);
            std::vector<uint16_t> expanded(static_cast<size_t>(count) + kRowSlack, 0);
            std::vector<int16_t> laplacian(static_cast<size_t>(count) + kRowSlack);
            std::vector<uint16_t> weightQ3(static_cast<size_t>(ls.width) + kRowSlack);
            for (int i = begin; i < end; ++i) {
                if (l < top) expandRow(frameLevel_[l + 1], i, ls, channels, columns.data(), expanded.data());
                if (l == 0) laplacianRowNeon(image.ptr<uint8_t>(i), expanded.data(), laplacian.data(), count);
                else laplacianRowNeon(frameLevel_[l].ptr<uint16_t>(i), expanded.data(), laplacian.data(), count);
                int16_t* blendedRow = blended_[l].ptr<int16_t>(i);
                uint16_t* sumRow = weightSum_[l].ptr<uint16_t>(i);
                if (previous == 0) {
                    // The first frame's running mean is its own level and sum (from any
                    // previous state: the levels are not cleared beforehand).
                    std::memcpy(blendedRow, laplacian.data(), static_cast<size_t>(count) * sizeof(int16_t));
                    if (l == 0) weightQ3RowNeon(weight.ptr<uint8_t>(i), sumRow, ls.width);
                    else std::memcpy(sumRow, weightLevel_[l].ptr<uint16_t>(i), static_cast<size_t>(ls.width) * sizeof(uint16_t));
                    continue;
                }
                const uint16_t* w;
                if (l == 0) {
                    weightQ3RowNeon(weight.ptr<uint8_t>(i), weightQ3.data(), ls.width);
                    w = weightQ3.data();
                } else {
                    w = weightLevel_[l].ptr<uint16_t>(i);
                }
                blendAccumulateRowNeon(laplacian.data(), w, channels, previous, blendedRow, sumRow, ls.width);
            }
        });
    }
}

void MultibandBlender::finish(cv::Mat& out) {
    out.create(size_, CV_8UC(channels_));
    takeLevelZero();
    if (frames_ == 0)
        for (cv::Mat& level : blended_) level.setTo(0);
    collapseLevels(0, out);
}

void MultibandBlender::takeLevelZero() {
    if (!blended_[0].empty()) return;
    blended_[0] = workspaceMat(workspace_, name_ + ".blended0", size_.height, size_.width, CV_16SC(channels_));
    weightSum_[0] = workspaceMat(workspace_, name_ + ".weightSum0", size_.height, size_.width, CV_16UC1);
}

void MultibandBlender::collapseLevels(int lowest, cv::Mat& out) {
    const int top = levels() - 1;
    const int channels = channels_;
    for (int l = top - 1; l >= lowest; --l) {
        const cv::Size ls = sizes_[l];
        const int count = ls.width * channels;
        const cv::Mat coarse = unsignedView(blended_[l + 1]);
        runRowBands(executor_, ls.height, bandCount(ls.height), [&](int begin, int end) {
            std::vector<uint16_t> columns(static_cast<size_t>(coarse.cols + 2) * channels + kRowSlack);
            std::vector<uint16_t> expanded(static_cast<size_t>(count) + kRowSlack);
            for (int i = begin; i < end; ++i) {
                expandRow(coarse, i, ls, channels, columns.data(), expanded.data());
                if (l > 0) collapseRowNeon(expanded.data(), blended_[l].ptr<int16_t>(i), count);
                else blendOutputRowNeon(expanded.data(), blended_[0].ptr<int16_t>(i), out.ptr<uint8_t>(i), count);
            }
        });
    }
    if (top == 0 && lowest == 0) {
        const std::vector<uint16_t> zeros(static_cast<size_t>(size_.width) * channels, 0);
        for (int i = 0; i < size_.height; ++i)
            blendOutputRowNeon(zeros.data(), blended_[0].ptr<int16_t>(i), out.ptr<uint8_t>(i),
                               size_.width * channels);
    }
}

void MultibandBlender::blendFrames(const std::vector<cv::Mat>& images, const WeightRow& weightRow,
                                   cv::Mat& out) {
    CV_Assert(frames_ == 0 && !images.empty() && images.size() <= static_cast<size_t>(kMaxFrames));
    for (const cv::Mat& image : images) CV_Assert(image.size() == size_ && image.type() == CV_8UC(channels_));
    const int top = levels() - 1;
    const int channels = channels_;
    const size_t n = images.size();
    // Levels 1 and up frame by frame, as add() does.
    if (top > 0) {
        cv::Mat weight = workspaceMat(workspace_, name_ + ".weightPlane", size_.height, size_.width, CV_8UC1);
        for (size_t k = 0; k < n; ++k) {
            runRowBands(executor_, size_.height, bandCount(size_.height), [&](int begin, int end) {
                for (int i = begin; i < end; ++i) weightRow(k, i, weight.ptr<uint8_t>(i));
            });
            accumulateLevels(images[k], weight, 1);
            ++frames_;
        }
        weight.release();
        cv::Mat unused;
        collapseLevels(1, unused);
    }
    frames_ = static_cast<int>(n);
    // Level 0 band by band: each band's running mean of all frames, then its output rows.
    out.create(size_, CV_8UC(channels_));
    const cv::Size fine = size_;
    const int count = fine.width * channels;
    const cv::Size coarse = top > 0 ? sizes_[1] : cv::Size(0, 0);
    const cv::Mat collapsed = top > 0 ? unsignedView(blended_[1]) : cv::Mat();
    runRowBands(executor_, fine.height, bandCount(fine.height), [&](int begin, int end) {
        const size_t rows = static_cast<size_t>(end - begin);
        std::vector<int16_t> mean(rows * count + kRowSlack);
        std::vector<uint16_t> sums(rows * fine.width + kRowSlack);
        std::vector<uint16_t> columns(static_cast<size_t>(coarse.width + 2) * channels + kRowSlack);
        std::vector<uint16_t> expanded(static_cast<size_t>(count) + kRowSlack, 0);
        std::vector<int16_t> laplacian(static_cast<size_t>(count) + kRowSlack);
        std::vector<uint8_t> weight8(static_cast<size_t>(fine.width) + kRowSlack);
        std::vector<uint16_t> weightQ3(static_cast<size_t>(fine.width) + kRowSlack);
        std::vector<uint16_t> padded(static_cast<size_t>(fine.width + 4) * channels + kRowSlack);
        // The frame's level-1 rows this band's expand reads: coarse rows lo..hi.
        const int lo = top > 0 ? std::max(0, (begin >> 1) - 1) : 0;
        const int hi = top > 0 ? std::min(coarse.height - 1, ((end - 1) >> 1) + 1) : -1;
        const size_t coarseCount = static_cast<size_t>(coarse.width) * channels;
        std::vector<uint16_t> level1(static_cast<size_t>(hi - lo + 1) * coarseCount + kRowSlack);
        auto level1Row = [&](int c) { return level1.data() + static_cast<size_t>(c - lo) * coarseCount; };
        for (size_t k = 0; k < n; ++k) {
            for (int c = lo; c <= hi; ++c)
                reduceRow<uint8_t>(images[k], c, channels, 4, coarse.width, padded.data(), level1Row(c));
            for (int i = begin; i < end; ++i) {
                if (top > 0)
                    expandRowFrom(level1Row, coarse.height, coarse.width, i, fine, channels, columns.data(),
                                  expanded.data());
                laplacianRowNeon(images[k].ptr<uint8_t>(i), expanded.data(), laplacian.data(), count);
                weightRow(k, i, weight8.data());
                int16_t* meanRow = mean.data() + static_cast<size_t>(i - begin) * count;
                uint16_t* sumRow = sums.data() + static_cast<size_t>(i - begin) * fine.width;
                if (k == 0) {
                    std::memcpy(meanRow, laplacian.data(), static_cast<size_t>(count) * sizeof(int16_t));
                    weightQ3RowNeon(weight8.data(), sumRow, fine.width);
                } else {
                    weightQ3RowNeon(weight8.data(), weightQ3.data(), fine.width);
                    blendAccumulateRowNeon(laplacian.data(), weightQ3.data(), channels, static_cast<int>(k),
                                           meanRow, sumRow, fine.width);
                }
            }
        }
        std::fill(expanded.begin(), expanded.end(), 0);
        for (int i = begin; i < end; ++i) {
            if (top > 0) expandRow(collapsed, i, fine, channels, columns.data(), expanded.data());
            blendOutputRowNeon(expanded.data(), mean.data() + static_cast<size_t>(i - begin) * count,
                               out.ptr<uint8_t>(i), count);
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
