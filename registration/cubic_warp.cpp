#include "registration/cubic_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pipeline/executor.h"
#include "platform/simd.h"

namespace clarivex {

namespace {

// Positions are clamped to 4 samples beyond the plane (far enough that every tap of a
// position outside clamps to the edge) and kept below 2^14, so 256 s stays under 2^22,
// where adding 1.5 * 2^23 rounds to an integer exactly.
constexpr float kPositionMargin = 4.0f;
constexpr int32_t kMaxPlaneSide = 16380;
constexpr float kRoundMagic = 12582912.0f;  // 1.5 * 2^23

inline float upperClamp(int32_t size) {
    return static_cast<float>(std::min(size, kMaxPlaneSide) - 1) + kPositionMargin;
}

// Clamped position -> 1/256 units, ties to even.
inline int32_t fixedPosition(float s, float upper) {
    const float c = (s == s) ? std::min(std::max(s, -kPositionMargin), upper) : 0.0f;
    return static_cast<int32_t>(std::nearbyint(c * 256.0f));
}

inline int32_t clampIndex(int32_t i, int32_t size) { return std::min(std::max(i, 0), size - 1); }

struct SourcePoint {
    int32_t ix, iy;  // integer parts
    int32_t fx, fy;  // phases in 1/256
    bool inside;
};

inline SourcePoint sourcePoint(const CubicSource& src, const CubicRowMapping& row, int32_t x) {
    const float xf = static_cast<float>(x);
    const float d = row.m6 * xf + row.rowD;
    const float r = 1.0f / d;
    const float sx = (row.m0 * xf + row.rowX) * r;
    const float sy = (row.m3 * xf + row.rowY) * r;
    SourcePoint p;
    p.inside = sx >= 0.0f && sx <= static_cast<float>(src.width - 1) && sy >= 0.0f &&
               sy <= static_cast<float>(src.height - 1);
    const int32_t px = fixedPosition(sx, upperClamp(src.width));
    const int32_t py = fixedPosition(sy, upperClamp(src.height));
    p.ix = px >> 8;
    p.iy = py >> 8;
    p.fx = px & 255;
    p.fy = py & 255;
    return p;
}

// Rounding doubling high half of a 16-bit product, (2 a b + 2^15) >> 16: one
// instruction on Arm and on x86 (SSSE3). Every product here stays far inside +-2^14:
// SIMDe 0.7.4 turns a result of exactly 32767 into -32768 on x86, so a kernel whose
// products reach it would differ between the targets.
inline int32_t roundedHighProduct(int32_t a, int32_t b) { return (2 * a * b + 32768) >> 16; }

// One channel of an interleaved plane at a source point, the two-stage fixed-point sum.
inline uint8_t cubicSample(const CubicSource& src, const SourcePoint& p, int channels,
                           int channel) {
    int16_t wx[4], wy[4];
    catmullRomTaps(p.fx, 13, wx);
    catmullRomTaps(p.fy, 14, wy);
    size_t column[4];
    for (int i = 0; i < 4; ++i)
        column[i] = static_cast<size_t>(clampIndex(p.ix - 1 + i, src.width)) * channels + channel;
    int32_t v = 0;
    for (int j = 0; j < 4; ++j) {
        const uint8_t* line =
            src.data + static_cast<size_t>(clampIndex(p.iy - 1 + j, src.height)) * src.stride;
        int32_t h = 0;  // Q6
        for (int i = 0; i < 4; ++i) h += roundedHighProduct(line[column[i]] << 8, wx[i]);
        v += roundedHighProduct(h, wy[j]);  // Q5
    }
    return static_cast<uint8_t>(std::min(std::max((v + 16) >> 5, 0), 255));
}

}  // namespace

void catmullRomTaps(int32_t f, int bits, int16_t taps[4]) {
    const int shift = 16 - bits, half = 1 << (shift - 1);
    const int32_t t = f << 7;                        // Q15
    const int32_t t2 = roundedHighProduct(t, t);     // t^2
    const int32_t t3 = roundedHighProduct(t2, t);    // t^3
    const int32_t a = t2 - t3;                       // t^2 (1 - t)
    const int32_t b = t - t2;                        // t (1 - t)
    const int32_t w0 = -((b - a + half) >> shift);                   // -t (1 - t)^2 / 2
    const int32_t w1 = (1 << bits) - ((2 * t2 + 3 * a + half) >> shift);  // 1 - (5 t^2 - 3 t^3) / 2
    const int32_t w3 = -((a + half) >> shift);                       // -t^2 (1 - t) / 2
    taps[0] = static_cast<int16_t>(w0);
    taps[1] = static_cast<int16_t>(w1);
    taps[2] = static_cast<int16_t>((1 << bits) - w0 - w1 - w3);
    taps[3] = static_cast<int16_t>(w3);
}

CubicRowMapping cubicRowMapping(const cv::Matx33d& h, int y) {
    const double yd = y;
    CubicRowMapping r;
    r.m0 = static_cast<float>(h(0, 0));
    r.m3 = static_cast<float>(h(1, 0));
    r.m6 = static_cast<float>(h(2, 0));
    r.rowX = static_cast<float>(h(0, 1) * yd + h(0, 2));
    r.rowY = static_cast<float>(h(1, 1) * yd + h(1, 2));
    r.rowD = static_cast<float>(h(2, 1) * yd + h(2, 2));
    return r;
}

cv::Matx33d chromaHomography(const cv::Matx33d& luma) {
    const cv::Matx33d toLuma(2.0, 0.0, 0.5, 0.0, 2.0, 0.5, 0.0, 0.0, 1.0);
    const cv::Matx33d toChroma(0.5, 0.0, -0.25, 0.0, 0.5, -0.25, 0.0, 0.0, 1.0);
    return toChroma * luma * toLuma;
}

void cubicWarpLumaRowScalar(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                            uint8_t* coverage, int32_t x, int32_t width) {
    const bool empty = src.width <= 0 || src.height <= 0 || src.data == nullptr;
    for (; x < width; ++x) {
        if (empty) {
            out[x] = 0;
            if (coverage) coverage[x] = 0;
            continue;
        }
        const SourcePoint p = sourcePoint(src, row, x);
        out[x] = cubicSample(src, p, 1, 0);
        if (coverage) coverage[x] = p.inside ? 255 : 0;
    }
}

void cubicWarpChromaRowScalar(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                              int32_t x, int32_t width) {
    const bool empty = src.width <= 0 || src.height <= 0 || src.data == nullptr;
    for (; x < width; ++x) {
        uint8_t* pair = out + 2 * static_cast<size_t>(x);
        if (empty) {
            pair[0] = pair[1] = 128;
            continue;
        }
        const SourcePoint p = sourcePoint(src, row, x);
        pair[0] = cubicSample(src, p, 2, 0);
        pair[1] = cubicSample(src, p, 2, 1);
    }
}

namespace {

// Positions of four consecutive output pixels starting at x, as the scalar sourcePoint.
struct PointsNeon {
    int32x4_t ix, iy, fx, fy;
    uint32x4_t inside;
    // Per lane: 1 <= s <= min(size, 16380) - 5 on both axes, where no clamping is
    // needed and every tap is in the plane (false for NaN).
    uint32x4_t interior;
};

struct MappingNeon {
    float32x4_t m0, m3, m6, rowX, rowY, rowD;
    float32x4_t lastX, lastY, upperX, upperY, innerX, innerY;
    float32x4_t laneOffsets;
};

inline MappingNeon mappingNeon(const CubicSource& src, const CubicRowMapping& row) {
    MappingNeon m;
    m.m0 = vdupq_n_f32(row.m0);
    m.m3 = vdupq_n_f32(row.m3);
    m.m6 = vdupq_n_f32(row.m6);
    m.rowX = vdupq_n_f32(row.rowX);
    m.rowY = vdupq_n_f32(row.rowY);
    m.rowD = vdupq_n_f32(row.rowD);
    m.lastX = vdupq_n_f32(static_cast<float>(src.width - 1));
    m.lastY = vdupq_n_f32(static_cast<float>(src.height - 1));
    m.upperX = vdupq_n_f32(upperClamp(src.width));
    m.upperY = vdupq_n_f32(upperClamp(src.height));
    // Positions in [1, upper - 8] = [1, min(size, 16380) - 5] round to integer parts in
    // [1, size - 4], the clamp leaves them alone and 256 s stays below 2^22.
    m.innerX = vdupq_n_f32(upperClamp(src.width) - 2.0f * kPositionMargin);
    m.innerY = vdupq_n_f32(upperClamp(src.height) - 2.0f * kPositionMargin);
    const float offsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    m.laneOffsets = vld1q_f32(offsets);
    return m;
}

// IEEE division: one instruction on AArch64; this SIMDe has no translation of it, and
// its vector type divides lane by lane as the hardware does.
inline float32x4_t divideNeon(float32x4_t a, float32x4_t b) {
#if CLARIVEX_NATIVE_NEON
    return vdivq_f32(a, b);
#else
    return a / b;
#endif
}

// 256 s rounded to an integer, ties to even, for |256 s| < 2^22.
inline int32x4_t roundedFixed(float32x4_t s) {
    const float32x4_t shifted = vaddq_f32(vmulq_f32(s, vdupq_n_f32(256.0f)), vdupq_n_f32(kRoundMagic));
    return vsubq_s32(vreinterpretq_s32_f32(shifted),
                     vreinterpretq_s32_f32(vdupq_n_f32(kRoundMagic)));
}

// True when every lane of a mask is set. (The across-lanes minimum goes element by
// element in the x86 translation; two 64-bit halves do not.)
inline bool allLanes(uint32x4_t mask) {
#if CLARIVEX_NATIVE_NEON
    return vminvq_u32(mask) != 0;
#else
    const uint64x2_t m = vreinterpretq_u64_u32(mask);
    return (vgetq_lane_u64(m, 0) & vgetq_lane_u64(m, 1)) == ~uint64_t{0};
#endif
}

inline int32x4_t fixedPositionNeon(float32x4_t s, float32x4_t upper) {
    // NaN lanes to 0 first: min/max of a NaN differ between Arm and the x86 translation.
    const float32x4_t finite =
        vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s), vceqq_f32(s, s)));
    const float32x4_t c = vminq_f32(vmaxq_f32(finite, vdupq_n_f32(-kPositionMargin)), upper);
    const float32x4_t shifted = vaddq_f32(vmulq_f32(c, vdupq_n_f32(256.0f)), vdupq_n_f32(kRoundMagic));
    return vsubq_s32(vreinterpretq_s32_f32(shifted),
                     vreinterpretq_s32_f32(vdupq_n_f32(kRoundMagic)));
}

inline PointsNeon pointsNeon(const MappingNeon& m, int32_t x) {
    const float32x4_t xf = vaddq_f32(vdupq_n_f32(static_cast<float>(x)), m.laneOffsets);
    const float32x4_t d = vaddq_f32(vmulq_f32(m.m6, xf), m.rowD);
    const float32x4_t r = divideNeon(vdupq_n_f32(1.0f), d);
    const float32x4_t sx = vmulq_f32(vaddq_f32(vmulq_f32(m.m0, xf), m.rowX), r);
    const float32x4_t sy = vmulq_f32(vaddq_f32(vmulq_f32(m.m3, xf), m.rowY), r);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    PointsNeon p;
    p.inside = vandq_u32(vandq_u32(vcgeq_f32(sx, zero), vcleq_f32(sx, m.lastX)),
                         vandq_u32(vcgeq_f32(sy, zero), vcleq_f32(sy, m.lastY)));
    const float32x4_t one = vdupq_n_f32(1.0f);
    p.interior = vandq_u32(vandq_u32(vcgeq_f32(sx, one), vcleq_f32(sx, m.innerX)),
                           vandq_u32(vcgeq_f32(sy, one), vcleq_f32(sy, m.innerY)));
    int32x4_t px, py;
    if (allLanes(p.interior)) {
        // No NaN and nothing to clamp: the rounding alone.
        px = roundedFixed(sx);
        py = roundedFixed(sy);
    } else {
        px = fixedPositionNeon(sx, m.upperX);
        py = fixedPositionNeon(sy, m.upperY);
    }
    const int32x4_t phaseMask = vdupq_n_s32(255);
    p.ix = vshrq_n_s32(px, 8);
    p.iy = vshrq_n_s32(py, 8);
    p.fx = vandq_s32(px, phaseMask);
    p.fy = vandq_s32(py, phaseMask);
    return p;
}

// Taps of eight phases in Q(Bits), tap k in taps[k] (the scalar catmullRomTaps per
// lane; 2 t2 + 3 a stays below 2^16, so it is summed unsigned).
template <int Bits>
inline void tapsNeon(int16x8_t f, int16x8_t taps[4]) {
    constexpr int kShift = 16 - Bits;
    const int16x8_t half = vdupq_n_s16(1 << (kShift - 1));
    const int16x8_t t = vshlq_n_s16(f, 7);
    const int16x8_t t2 = vqrdmulhq_s16(t, t);
    const int16x8_t t3 = vqrdmulhq_s16(t2, t);
    const int16x8_t a = vsubq_s16(t2, t3), b = vsubq_s16(t, t2);
    const int16x8_t w0 = vnegq_s16(vshrq_n_s16(vaddq_s16(vsubq_s16(b, a), half), kShift));
    const uint16x8_t sum = vaddq_u16(vshlq_n_u16(vreinterpretq_u16_s16(t2), 1),
                                     vreinterpretq_u16_s16(vaddq_s16(a, vshlq_n_s16(a, 1))));
    const int16x8_t w1 = vsubq_s16(vdupq_n_s16(1 << Bits), vreinterpretq_s16_u16(vshrq_n_u16(
                                       vaddq_u16(sum, vreinterpretq_u16_s16(half)), kShift)));
    const int16x8_t w3 = vnegq_s16(vshrq_n_s16(vaddq_s16(a, half), kShift));
    taps[0] = w0;
    taps[1] = w1;
    taps[2] = vsubq_s16(vsubq_s16(vsubq_s16(vdupq_n_s16(1 << Bits), w0), w1), w3);
    taps[3] = w3;
}

inline int16x8_t phases8(int32x4_t lo, int32x4_t hi) {
    return vcombine_s16(vmovn_s32(lo), vmovn_s32(hi));
}

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Horizontal sum of one tap row for eight lanes from the taps as 256 (p - 128) (the
// sample with its top bit flipped in the high byte of each lane, so it fits int16):
// m(256 (p - 128), w) = m(256 p, w) - w exactly, and the taps sum to 2^13, so
// h = sum m(256 p, w) = 2^13 + sum m(256 (p - 128), w), in Q6.
inline int16x8_t horizontalQ6(uint8x16_t s0, uint8x16_t s1, uint8x16_t s2, uint8x16_t s3,
                              const int16x8_t w[4]) {
    return vaddq_s16(vaddq_s16(vaddq_s16(vqrdmulhq_s16(vreinterpretq_s16_u8(s0), w[0]),
                                         vqrdmulhq_s16(vreinterpretq_s16_u8(s1), w[1])),
                               vaddq_s16(vqrdmulhq_s16(vreinterpretq_s16_u8(s2), w[2]),
                                         vqrdmulhq_s16(vreinterpretq_s16_u8(s3), w[3]))),
                     vdupq_n_s16(1 << 13));
}

// The same from plain samples: t01 taps 0 and 1 of the eight lanes (8 bytes each), t23
// taps 2 and 3. (Widen, then shift: the x86 translation of the widening shift goes
// element by element.)
inline uint8x16_t flippedHighBytes(uint8x8_t t) {
    return vreinterpretq_u8_u16(vshlq_n_u16(vmovl_u8(veor_u8(t, vdup_n_u8(0x80))), 8));
}

inline int16x8_t horizontalQ6(uint8x16_t t01, uint8x16_t t23, const int16x8_t w[4]) {
    return horizontalQ6(flippedHighBytes(vget_low_u8(t01)), flippedHighBytes(vget_high_u8(t01)),
                        flippedHighBytes(vget_low_u8(t23)), flippedHighBytes(vget_high_u8(t23)), w);
}

// Lookup indices that put byte base[k] + t into the high byte of 16-bit lane k and
// zero (an out-of-range index) into its low byte.
inline uint8x16_t highByteIndex(uint8x8_t base, uint8_t t) {
    const uint8x8x2_t z = vzip_u8(vdup_n_u8(0xFF), vadd_u8(base, vdup_n_u8(t)));
    return vcombine_u8(z.val[0], z.val[1]);
}

// The four tap rows of a compact group of eight lanes by table lookups: from the four
// source rows at `first` or, when the group spans two source rows (spansTwoRows), from
// pairs of the five rows there. Samples have their top bit flipped (see horizontalQ6).
inline void compactGroupRowsQ6(const uint8_t* first, size_t stride, bool spansTwoRows,
                               const uint8x16_t index[4], const int16x8_t wx[4], int16x8_t h[4]) {
    const uint8x16_t flip = vdupq_n_u8(0x80);
    uint8x16_t r[5];
    for (int k = 0; k < 4; ++k) r[k] = veorq_u8(vld1q_u8(first + k * stride), flip);
    if (!spansTwoRows) {
        for (int k = 0; k < 4; ++k)
            h[k] = horizontalQ6(vqtbl1q_u8(r[k], index[0]), vqtbl1q_u8(r[k], index[1]),
                                vqtbl1q_u8(r[k], index[2]), vqtbl1q_u8(r[k], index[3]), wx);
        return;
    }
    r[4] = veorq_u8(vld1q_u8(first + 4 * stride), flip);
    for (int k = 0; k < 4; ++k) {
        const uint8x16x2_t pair = {{r[k], r[k + 1]}};
        h[k] = horizontalQ6(vqtbl2q_u8(pair, index[0]), vqtbl2q_u8(pair, index[1]),
                            vqtbl2q_u8(pair, index[2]), vqtbl2q_u8(pair, index[3]), wx);
    }
}

// The four tap rows of a group with taps outside the plane: indices clamped as in the
// scalar twin, samples gathered one by one. Lane k reads column ix[k] - 1 + i (times
// `channels`, plus its channel) of row iy[k] - 1 + j.
inline void clampedGroupRowsQ6(const CubicSource& src, int channels, const int32_t ix[8],
                               const int32_t iy[8], const int16x8_t wx[4], int16x8_t h[4]) {
    size_t column[4][8];
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 4; ++i)
            column[i][k] = static_cast<size_t>(clampIndex(ix[k] - 1 + i, src.width)) * channels +
                           (channels == 2 ? (k & 1) : 0);
    for (int j = 0; j < 4; ++j) {
        uint8_t taps[4][8];
        for (int k = 0; k < 8; ++k) {
            const uint8_t* line =
                src.data + static_cast<size_t>(clampIndex(iy[k] - 1 + j, src.height)) * src.stride;
            for (int i = 0; i < 4; ++i) taps[i][k] = line[column[i][k]];
        }
        h[j] = horizontalQ6(vld1q_u8(&taps[0][0]), vld1q_u8(&taps[2][0]), wx);
    }
}

// Vertical sum of four Q6 rows to Q5, then clamp((v + 16) >> 5, 0, 255).
inline uint8x8_t verticalBytes(const int16x8_t h[4], const int16x8_t w[4]) {
    const int16x8_t v = vaddq_s16(vaddq_s16(vqrdmulhq_s16(h[0], w[0]), vqrdmulhq_s16(h[1], w[1])),
                                  vaddq_s16(vqrdmulhq_s16(h[2], w[2]), vqrdmulhq_s16(h[3], w[3])));
    return vqmovun_s16(vshrq_n_s16(vaddq_s16(v, vdupq_n_s16(16)), 5));
}

inline uint8x8_t coverageBytes(uint32x4_t lo, uint32x4_t hi) {
    return vmovn_u16(vcombine_u16(vmovn_u32(lo), vmovn_u32(hi)));
}

// The least and the largest of eight lanes. The x86 translation of the across-lanes
// instructions goes element by element; two rotations and lane-wise steps do not.
inline int32_t laneMin(int32x4_t a, int32x4_t b) {
#if CLARIVEX_NATIVE_NEON
    return vminvq_s32(vminq_s32(a, b));
#else
    int32x4_t m = vminq_s32(a, b);
    m = vminq_s32(m, vextq_s32(m, m, 2));
    return vgetq_lane_s32(vminq_s32(m, vextq_s32(m, m, 1)), 0);
#endif
}

inline int32_t laneMax(int32x4_t a, int32x4_t b) {
#if CLARIVEX_NATIVE_NEON
    return vmaxvq_s32(vmaxq_s32(a, b));
#else
    int32x4_t m = vmaxq_s32(a, b);
    m = vmaxq_s32(m, vextq_s32(m, m, 2));
    return vgetq_lane_s32(vmaxq_s32(m, vextq_s32(m, m, 1)), 0);
#endif
}

}  // namespace

void cubicWarpLumaRowNeon(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                          uint8_t* coverage, int32_t width) {
    int32_t x = 0;
    // Planes without a 4 x 4 interior take the scalar path whole.
    if (src.data != nullptr && src.width >= 4 && src.height >= 4) {
        const MappingNeon m = mappingNeon(src, row);
        const size_t stride = src.stride;
        for (; x + 8 <= width; x += 8) {
            const PointsNeon a = pointsNeon(m, x), b = pointsNeon(m, x + 4);
            if (coverage) vst1_u8(coverage + x, coverageBytes(a.inside, b.inside));
            const int32_t ixMin = laneMin(a.ix, b.ix), ixMax = laneMax(a.ix, b.ix);
            const int32_t iyMin = laneMin(a.iy, b.iy), iyMax = laneMax(a.iy, b.iy);
            int16x8_t wx[4], wy[4];
            tapsNeon<13>(phases8(a.fx, b.fx), wx);
            tapsNeon<14>(phases8(a.fy, b.fy), wy);
            int16x8_t h[4];
            if (ixMin < 1 || iyMin < 1 || ixMax > src.width - 3 || iyMax > src.height - 3) {
                // A tap outside the plane: clamped indices.
                int32_t ix[8], iy[8];
                vst1q_s32(ix, a.ix);
                vst1q_s32(ix + 4, b.ix);
                vst1q_s32(iy, a.iy);
                vst1q_s32(iy + 4, b.iy);
                clampedGroupRowsQ6(src, 1, ix, iy, wx, h);
            } else if (ixMax - ixMin <= 12 && iyMax - iyMin <= 1 && ixMin + 15 <= src.width) {
                // The lanes' taps lie in 16 bytes of two consecutive rows: one load per row
                // and table lookups (byte b of row A, or 16 + b of row B).
                const int32x4_t offsetA = vaddq_s32(vsubq_s32(a.ix, vdupq_n_s32(ixMin)),
                                                    vshlq_n_s32(vsubq_s32(a.iy, vdupq_n_s32(iyMin)), 4));
                const int32x4_t offsetB = vaddq_s32(vsubq_s32(b.ix, vdupq_n_s32(ixMin)),
                                                    vshlq_n_s32(vsubq_s32(b.iy, vdupq_n_s32(iyMin)), 4));
                const uint8x8_t base = vmovn_u16(vcombine_u16(vmovn_u32(vreinterpretq_u32_s32(offsetA)),
                                                              vmovn_u32(vreinterpretq_u32_s32(offsetB))));
                const uint8x16_t index[4] = {highByteIndex(base, 0), highByteIndex(base, 1),
                                              highByteIndex(base, 2), highByteIndex(base, 3)};
                const uint8_t* first = src.data + static_cast<size_t>(iyMin - 1) * stride + (ixMin - 1);
                compactGroupRowsQ6(first, stride, iyMax != iyMin, index, wx, h);
            } else {
                int32_t ix[8], iy[8];
                vst1q_s32(ix, a.ix);
                vst1q_s32(ix + 4, b.ix);
                vst1q_s32(iy, a.iy);
                vst1q_s32(iy + 4, b.iy);
                const uint8_t* base[8];
                for (int k = 0; k < 8; ++k)
                    base[k] = src.data + static_cast<size_t>(iy[k] - 1) * stride + (ix[k] - 1);
                for (int j = 0; j < 4; ++j) {
                    const size_t offset = static_cast<size_t>(j) * stride;
                    // Four bytes per lane, lanes 0-3 in q0 and 4-7 in q1, then de-interleaved
                    // into the four taps of eight lanes.
                    uint32x4_t q0 = vdupq_n_u32(0), q1 = vdupq_n_u32(0);
                    q0 = vsetq_lane_u32(load32(base[0] + offset), q0, 0);
                    q0 = vsetq_lane_u32(load32(base[1] + offset), q0, 1);
                    q0 = vsetq_lane_u32(load32(base[2] + offset), q0, 2);
                    q0 = vsetq_lane_u32(load32(base[3] + offset), q0, 3);
                    q1 = vsetq_lane_u32(load32(base[4] + offset), q1, 0);
                    q1 = vsetq_lane_u32(load32(base[5] + offset), q1, 1);
                    q1 = vsetq_lane_u32(load32(base[6] + offset), q1, 2);
                    q1 = vsetq_lane_u32(load32(base[7] + offset), q1, 3);
                    const uint8x16x2_t pairs = vuzpq_u8(vreinterpretq_u8_u32(q0), vreinterpretq_u8_u32(q1));
                    const uint8x16x2_t taps = vuzpq_u8(pairs.val[0], pairs.val[1]);
                    h[j] = horizontalQ6(taps.val[0], taps.val[1], wx);
                }
            }
            vst1_u8(out + x, verticalBytes(h, wy));
        }
    }
    cubicWarpLumaRowScalar(src, row, out, coverage, x, width);
}

namespace {

// Four VU pairs at out + 2 x from their points and their taps (lanes 2k and 2k + 1,
// V and U of pair k, share tap k).
inline void chromaGroupNeon(const CubicSource& src, uint8_t* out, int32_t x, const PointsNeon& a,
                            const int16x8_t wx[4], const int16x8_t wy[4]) {
    const size_t stride = src.stride;
    const int32_t ixMin = laneMin(a.ix, a.ix), ixMax = laneMax(a.ix, a.ix);
    const int32_t iyMin = laneMin(a.iy, a.iy), iyMax = laneMax(a.iy, a.iy);
    int16x8_t h[4];
    if (ixMin < 1 || iyMin < 1 || ixMax > src.width - 3 || iyMax > src.height - 3) {
        // A tap outside the plane: clamped indices, lanes 2k and 2k + 1 of pair k.
        int32_t pairX[4], pairY[4], ix[8], iy[8];
        vst1q_s32(pairX, a.ix);
        vst1q_s32(pairY, a.iy);
        for (int k = 0; k < 8; ++k) {
            ix[k] = pairX[k / 2];
            iy[k] = pairY[k / 2];
        }
        clampedGroupRowsQ6(src, 2, ix, iy, wx, h);
    } else if (ixMax - ixMin <= 4 && iyMax - iyMin <= 1 && ixMin + 7 <= src.width) {
        // Four pairs of taps per lane within 16 bytes of two consecutive rows. Byte
        // offsets of tap t of a pair: 2 t for V, 2 t + 1 for U.
        const uint8_t laneBytes[8] = {0, 1, 0, 1, 0, 1, 0, 1};
        const int32x4_t offset = vaddq_s32(vshlq_n_s32(vsubq_s32(a.ix, vdupq_n_s32(ixMin)), 1),
                                           vshlq_n_s32(vsubq_s32(a.iy, vdupq_n_s32(iyMin)), 4));
        const uint16x4_t offset16 = vmovn_u32(vreinterpretq_u32_s32(offset));
        const uint16x4x2_t doubled = vzip_u16(offset16, offset16);
        const uint8x8_t base = vadd_u8(vmovn_u16(vcombine_u16(doubled.val[0], doubled.val[1])),
                                       vld1_u8(laneBytes));
        const uint8x16_t index[4] = {highByteIndex(base, 0), highByteIndex(base, 2),
                                      highByteIndex(base, 4), highByteIndex(base, 6)};
        const uint8_t* first =
            src.data + static_cast<size_t>(iyMin - 1) * stride + 2 * static_cast<size_t>(ixMin - 1);
        compactGroupRowsQ6(first, stride, iyMax != iyMin, index, wx, h);
    } else {
        int32_t ix[4], iy[4];
        vst1q_s32(ix, a.ix);
        vst1q_s32(iy, a.iy);
        const uint8_t* base[4];
        for (int k = 0; k < 4; ++k)
            base[k] = src.data + static_cast<size_t>(iy[k] - 1) * stride + 2 * static_cast<size_t>(ix[k] - 1);
        for (int j = 0; j < 4; ++j) {
            const size_t offset = static_cast<size_t>(j) * stride;
            // Eight bytes (four VU pairs) per lane; 16-bit unzips keep V and U together.
            uint64x2_t q0 = vdupq_n_u64(0), q1 = vdupq_n_u64(0);
            q0 = vsetq_lane_u64(load64(base[0] + offset), q0, 0);
            q0 = vsetq_lane_u64(load64(base[1] + offset), q0, 1);
            q1 = vsetq_lane_u64(load64(base[2] + offset), q1, 0);
            q1 = vsetq_lane_u64(load64(base[3] + offset), q1, 1);
            const uint16x8x2_t pairs = vuzpq_u16(vreinterpretq_u16_u64(q0), vreinterpretq_u16_u64(q1));
            const uint16x8x2_t taps = vuzpq_u16(pairs.val[0], pairs.val[1]);
            h[j] = horizontalQ6(vreinterpretq_u8_u16(taps.val[0]), vreinterpretq_u8_u16(taps.val[1]), wx);
        }
    }
    vst1_u8(out + 2 * static_cast<size_t>(x), verticalBytes(h, wy));
}

}  // namespace

void cubicWarpChromaRowNeon(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                            int32_t width) {
    int32_t x = 0;
    if (src.data != nullptr && src.width >= 4 && src.height >= 4) {
        const MappingNeon m = mappingNeon(src, row);
        // Eight pairs per step: one tap computation over eight lanes serves two groups of
        // four, each tap doubled for the pair's V and U.
        for (; x + 8 <= width; x += 8) {
            const PointsNeon a = pointsNeon(m, x), b = pointsNeon(m, x + 4);
            int16x8_t tx[4], ty[4], wxA[4], wyA[4], wxB[4], wyB[4];
            tapsNeon<13>(phases8(a.fx, b.fx), tx);
            tapsNeon<14>(phases8(a.fy, b.fy), ty);
            for (int k = 0; k < 4; ++k) {
                const int16x8x2_t zx = vzipq_s16(tx[k], tx[k]), zy = vzipq_s16(ty[k], ty[k]);
                wxA[k] = zx.val[0];
                wxB[k] = zx.val[1];
                wyA[k] = zy.val[0];
                wyB[k] = zy.val[1];
            }
            chromaGroupNeon(src, out, x, a, wxA, wyA);
            chromaGroupNeon(src, out, x + 4, b, wxB, wyB);
        }
        for (; x + 4 <= width; x += 4) {
            const PointsNeon a = pointsNeon(m, x);
            int16x8_t tx[4], ty[4], wx[4], wy[4];
            tapsNeon<13>(phases8(a.fx, a.fx), tx);
            tapsNeon<14>(phases8(a.fy, a.fy), ty);
            for (int k = 0; k < 4; ++k) {
                wx[k] = vzipq_s16(tx[k], tx[k]).val[0];
                wy[k] = vzipq_s16(ty[k], ty[k]).val[0];
            }
            chromaGroupNeon(src, out, x, a, wx, wy);
        }
    }
    cubicWarpChromaRowScalar(src, row, out, x, width);
}

void warpLumaCubicRows(const cv::Mat& src, const cv::Matx33d& h, cv::Mat& out,
                       cv::Mat* coverage, int rowBegin, int rowEnd) {
    const CubicSource source{src.data, src.step[0], src.cols, src.rows};
    for (int y = std::max(rowBegin, 0); y < std::min(rowEnd, out.rows); ++y)
        cubicWarpLumaRowNeon(source, cubicRowMapping(h, y), out.ptr<uint8_t>(y),
                             coverage ? coverage->ptr<uint8_t>(y) : nullptr, out.cols);
}

void warpChromaCubicRows(const cv::Mat& srcVU, const cv::Matx33d& lumaH, cv::Mat& outVU,
                         int rowBegin, int rowEnd) {
    const CubicSource source{srcVU.data, srcVU.step[0], srcVU.cols, srcVU.rows};
    const cv::Matx33d hc = chromaHomography(lumaH);
    for (int y = std::max(rowBegin, 0); y < std::min(rowEnd, outVU.rows); ++y)
        cubicWarpChromaRowNeon(source, cubicRowMapping(hc, y), outVU.ptr<uint8_t>(y), outVU.cols);
}

namespace {

// Bands of about 64 rows: enough jobs to balance workers, few enough to be cheap.
int bandCount(int rows) { return std::max(1, (rows + 63) / 64); }

}  // namespace

void warpNV21Cubic(const cv::Mat& srcY, const cv::Mat& srcVU, const cv::Matx33d& h,
                   cv::Mat& outY, cv::Mat& outVU, cv::Mat* coverage,
                   const ClarivexExecutor* executor, cv::Size outSize) {
    if (outSize.width <= 0 || outSize.height <= 0) outSize = srcY.size();
    outY.create(outSize, CV_8UC1);
    if (coverage) coverage->create(outSize, CV_8UC1);
    const bool chroma = !srcVU.empty();
    if (chroma) outVU.create(cv::Size(outSize.width / 2, outSize.height / 2), CV_8UC2);
    runRowBands(executor, outY.rows, bandCount(outY.rows), [&](int begin, int end) {
        warpLumaCubicRows(srcY, h, outY, coverage, begin, end);
    });
    if (chroma)
        runRowBands(executor, outVU.rows, bandCount(outVU.rows), [&](int begin, int end) {
            warpChromaCubicRows(srcVU, h, outVU, begin, end);
        });
}

}  // namespace clarivex
