// On x86 the float-to-integer conversion here becomes one instruction instead of seven:
// SIMDe may then give any value for NaN and out-of-range lanes (Arm saturates), which is
// harmless because every such lane is invalid and masked to zero after the conversion.
// The two settings change nothing else this file uses (SIMDe's conversions and float
// min/max only), and SIMDe's functions are local to each translation unit.
#define SIMDE_FAST_CONVERSION_RANGE
#define SIMDE_FAST_NANS
#include "registration/nv21_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/log.h"
#include "platform/saturate.h"
#include "platform/simd.h"
#include "platform/timing.h"

namespace clarivex {

namespace {

// Truncation toward zero with the vector conversion's saturation; NaN gives INT32_MIN,
// which every bounds test below rejects (a NaN position is outside any plane).
inline int32_t truncateSaturated(float v) {
    return truncateToInt32(v, std::numeric_limits<int32_t>::min());
}

// Fractional position in 1/256 units: trunc(v * 256), negative taken as 0, mod 256.
// Only evaluated for in-range positions, where v * 256 < 2^31.
inline uint32_t fraction256(float v) {
    const float scaled = v * 256.0f;
    if (!(scaled > 0.0f)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(scaled) & 255);
}

// Largest valid top-left luma index + 1 (ix < limit): Ws - 1, never "negative".
inline uint32_t lumaLimit(int32_t size) { return size > 1 ? static_cast<uint32_t>(size - 1) : 0; }
inline uint32_t chromaLimit(int32_t size) { return size > 0 ? static_cast<uint32_t>(size) : 0; }

// Reciprocal seed from the float's bits (relative error at most about 5%, so three steps
// reach float precision); the same bits on every target, unlike the hardware estimate, whose x86 translation differs from Arm.
constexpr uint32_t kReciprocalMagic = 0x7EF311C3u;

// The grouped rows convert positions (luma: in 1/256 units) below 2^23 and need exact
// float column indices; larger planes take the single-pixel path.
constexpr int32_t kMaxGroupedLumaSize = 1 << 15;
constexpr int32_t kMaxGroupedChromaSize = 1 << 22;

inline bool lumaGroupsApply(const WarpSource& src, int32_t width) {
    return src.width >= 2 && src.height >= 2 && src.width <= kMaxGroupedLumaSize &&
           src.height <= kMaxGroupedLumaSize && width <= kMaxGroupedChromaSize;
}

inline bool chromaGroupsApply(const WarpSource& src, int32_t width) {
    return src.width >= 1 && src.height >= 1 && src.width <= kMaxGroupedChromaSize &&
           src.height <= kMaxGroupedChromaSize && width <= kMaxGroupedChromaSize;
}

// The two bytes at a byte offset as one little-endian 16-bit lane (any alignment).
inline uint16_t pairAt(const uint8_t* row, size_t offset) {
    uint16_t pair;
    std::memcpy(&pair, row + offset, sizeof pair);
    return pair;
}

inline float reciprocalSeed(float d) {
    uint32_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    bits = kReciprocalMagic - bits;
    float r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

// One Newton-Raphson step in the form r' = r + r (1 - d r): without a fused multiply-add
// it still reaches 1/d = 1 exactly (r (2 - d r) sticks one ulp below), so identity and
// translation rows map to exact source positions.
inline float newtonStep(float d, float r) { return r + r * (1.0f - d * r); }

struct RowTerms {
    float x, y, d;  // m1*y + m2, m4*y + m5, m7*y + m8
};

inline RowTerms rowTerms(const WarpMatrix& h, int32_t y) {
    const float yf = static_cast<float>(y);
    return {h.m[1] * yf + h.m[2], h.m[4] * yf + h.m[5], h.m[7] * yf + h.m[8]};
}

// The luma sample at source position (sx, sy): bilinear with 255-based 8-bit weights, 0
// outside [0, Ws - 1) x [0, Hs - 1).
inline uint8_t lumaSample(const WarpSource& src, float sx, float sy) {
    const int32_t ix = truncateSaturated(sx);
    const int32_t iy = truncateSaturated(sy);
    if (static_cast<uint32_t>(ix) >= lumaLimit(src.width) ||
        static_cast<uint32_t>(iy) >= lumaLimit(src.height))
        return 0;
    const uint32_t fx = fraction256(sx), fy = fraction256(sy);
    const uint32_t gx = 255 - fx, gy = 255 - fy;
    const uint32_t w00 = (gx * gy) >> 8, w01 = (fx * gy) >> 8;
    const uint32_t w10 = (gx * fy) >> 8, w11 = (fx * fy) >> 8;
    const uint8_t* top = src.data + static_cast<size_t>(iy) * src.stride + ix;
    const uint8_t* bottom = top + src.stride;
    return static_cast<uint8_t>(
        (w00 * top[0] + w01 * top[1] + w10 * bottom[0] + w11 * bottom[1]) >> 8);
}

inline void chromaSample(const WarpSource& src, float sx, float sy, uint8_t fill,
                         uint8_t* out) {
    const int32_t ix = truncateSaturated(sx);
    const int32_t iy = truncateSaturated(sy);
    if (static_cast<uint32_t>(ix) < chromaLimit(src.width) &&
        static_cast<uint32_t>(iy) < chromaLimit(src.height)) {
        const uint8_t* pair = src.data + static_cast<size_t>(iy) * src.stride + 2 * static_cast<size_t>(ix);
        out[0] = pair[0];
        out[1] = pair[1];
    } else {
        out[0] = fill;
        out[1] = fill;
    }
}

// Pixels a grouped luma row does one at a time before its first 4-byte-aligned store.
inline int32_t lumaHeadLength(const uint8_t* out, int32_t width) {
    const int32_t head =
        static_cast<int32_t>((4 - (reinterpret_cast<uintptr_t>(out) & 3)) & 3);
    return std::min(head, width);
}

// Reciprocals of the four denominators of a group: a seed refined by three steps for the
// first group of a row, one step from the previous group's reciprocals afterwards.
inline void groupReciprocals(const float d[4], float r[4], bool first) {
    for (int k = 0; k < 4; ++k) {
        if (first) {
            float v = reciprocalSeed(d[k]);
            v = newtonStep(d[k], v);
            v = newtonStep(d[k], v);
            r[k] = newtonStep(d[k], v);
        } else {
            r[k] = newtonStep(d[k], r[k]);
        }
    }
}

}  // namespace

WarpMatrix chromaWarpMatrix(const WarpMatrix& luma) {
    WarpMatrix c = luma;
    c.m[2] *= 0.5f;
    c.m[5] *= 0.5f;
    c.m[6] *= 2.0f;
    c.m[7] *= 2.0f;
    return c;
}

void warpLumaRowScalar(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                       int32_t x, int32_t width) {
    const RowTerms row = rowTerms(h, y);
    for (; x < width; ++x) {
        const float xf = static_cast<float>(x);
        const float d = h.m[6] * xf + row.d;
        const float r = 1.0f / d;
        const float sx = (h.m[0] * xf + row.x) * r;
        const float sy = (h.m[3] * xf + row.y) * r;
        out[x] = lumaSample(src, sx, sy);
    }
}

void warpChromaRowScalar(const WarpSource& src, const WarpMatrix& hc, int32_t y,
                         uint8_t* out, int32_t x, int32_t width, uint8_t fill) {
    const RowTerms row = rowTerms(hc, y);
    for (; x < width; ++x) {
        const float xf = static_cast<float>(x);
        const float d = hc.m[6] * xf + row.d;
        const float r = 1.0f / d;
        const float sx = (hc.m[0] * xf + row.x) * r + 0.5f;
        const float sy = (hc.m[3] * xf + row.y) * r + 0.5f;
        chromaSample(src, sx, sy, fill, out + 2 * static_cast<size_t>(x));
    }
}

void warpLumaRowGroupedScalar(const WarpSource& src, const WarpMatrix& h, int32_t y,
                              uint8_t* out, int32_t width) {
    if (width <= 0) return;
    if (!lumaGroupsApply(src, width)) {
        warpLumaRowScalar(src, h, y, out, 0, width);
        return;
    }
    const int32_t head = lumaHeadLength(out, width);
    warpLumaRowScalar(src, h, y, out, 0, head);
    const RowTerms row = rowTerms(h, y);
    float r[4];
    int32_t x = head;
    for (; x + 4 <= width; x += 4) {
        float xf[4], d[4];
        for (int k = 0; k < 4; ++k) {
            xf[k] = static_cast<float>(x + k);
            d[k] = h.m[6] * xf[k] + row.d;
        }
        groupReciprocals(d, r, x == head);
        for (int k = 0; k < 4; ++k) {
            const float sx = (h.m[0] * xf[k] + row.x) * r[k];
            const float sy = (h.m[3] * xf[k] + row.y) * r[k];
            out[x + k] = lumaSample(src, sx, sy);
        }
    }
    warpLumaRowScalar(src, h, y, out, x, width);
}

void warpChromaRowGroupedScalar(const WarpSource& src, const WarpMatrix& hc, int32_t y,
                                uint8_t* out, int32_t width, uint8_t fill) {
    if (!chromaGroupsApply(src, width)) {
        warpChromaRowScalar(src, hc, y, out, 0, width, fill);
        return;
    }
    const RowTerms row = rowTerms(hc, y);
    float r[4];
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        float xf[4], d[4];
        for (int k = 0; k < 4; ++k) {
            xf[k] = static_cast<float>(x + k);
            d[k] = hc.m[6] * xf[k] + row.d;
        }
        groupReciprocals(d, r, x == 0);
        for (int k = 0; k < 4; ++k) {
            const float sx = (hc.m[0] * xf[k] + row.x) * r[k] + 0.5f;
            const float sy = (hc.m[3] * xf[k] + row.y) * r[k] + 0.5f;
            chromaSample(src, sx, sy, fill, out + 2 * static_cast<size_t>(x + k));
        }
    }
    warpChromaRowScalar(src, hc, y, out, x, width, fill);
}

namespace {

inline float32x4_t reciprocalSeedNeon(float32x4_t d) {
    return vreinterpretq_f32_u32(
        vsubq_u32(vdupq_n_u32(kReciprocalMagic), vreinterpretq_u32_f32(d)));
}

// The same bits as r + r (1 - d r) (rounding to nearest is symmetric under negation), in
// an order that needs no copy of the constant on two-operand instruction sets.
inline float32x4_t newtonStepNeon(float32x4_t d, float32x4_t r) {
    return vsubq_f32(r, vmulq_f32(vsubq_f32(vmulq_f32(d, r), vdupq_n_f32(1.0f)), r));
}

// trunc(max(v, 0)) for the lanes where 0 <= v < 2^23; other lanes are garbage and must
// be masked by the caller. Arm converts with saturation in one instruction; on x86 the
// conversion without range handling (see the top of the file) and a maximum with 0.
inline uint32x4_t truncateNonNegative(float32x4_t v) {
#if CLARIVEX_NATIVE_NEON
    return vcvtq_u32_f32(v);  // negative and NaN lanes saturate to 0
#else
    return vreinterpretq_u32_s32(vmaxq_s32(vcvtq_s32_f32(v), vdupq_n_s32(0)));
#endif
}

// trunc(v) for lanes known to hold 0 <= v < 2^31.
inline uint32x4_t truncatePositive(float32x4_t v) {
#if CLARIVEX_NATIVE_NEON
    return vcvtq_u32_f32(v);
#else
    return vreinterpretq_u32_s32(vcvtq_s32_f32(v));
#endif
}

// The low 16 bits of the 32-bit lanes of a, then of b.
inline uint16x8_t lowHalves(uint32x4_t a, uint32x4_t b) {
    return vuzp1q_u16(vreinterpretq_u16_u32(a), vreinterpretq_u16_u32(b));
}

#if !CLARIVEX_NATIVE_NEON
// Byte 0 of each 32-bit lane as a 16-bit lane (low half), bytes 1 and 2 of each 32-bit
// lane (high half). With constant indices SIMDe's table lookup folds to one byte shuffle,
// where the 32-to-16-bit narrowing it would replace costs masks, shifts and a pack.
constexpr uint8_t kFractionAndIndexBytes[16] = {0, 0xFF, 4, 0xFF, 8,  0xFF, 12, 0xFF,
                                                1, 2,    5, 6,    9, 10,   13, 14};
#endif

// (t & 255) and (t >> 8) of the 32-bit lanes of a, then of b, in 16-bit lanes, for
// t below 2^24.
inline void splitFixedPoint(uint32x4_t a, uint32x4_t b, uint16x8_t* fraction,
                            uint16x8_t* index) {
#if CLARIVEX_NATIVE_NEON
    *fraction = vandq_u16(lowHalves(a, b), vdupq_n_u16(255));
    *index = lowHalves(vshrq_n_u32(a, 8), vshrq_n_u32(b, 8));
#else
    // One byte shuffle per input puts its fractions in the low half and its indices in the
    // high half; the halves of the two inputs are then paired.
    const uint8x16_t choice = vld1q_u8(kFractionAndIndexBytes);
    const uint64x2_t a64 = vreinterpretq_u64_u8(vqtbl1q_u8(vreinterpretq_u8_u32(a), choice));
    const uint64x2_t b64 = vreinterpretq_u64_u8(vqtbl1q_u8(vreinterpretq_u8_u32(b), choice));
    *fraction = vreinterpretq_u16_u64(vzip1q_u64(a64, b64));
    *index = vreinterpretq_u16_u64(vzip2q_u64(a64, b64));
#endif
}

// The high bytes of the 16-bit lanes.
inline uint8x8_t highBytes(uint16x8_t v) {
#if CLARIVEX_NATIVE_NEON
    return vshrn_n_u16(v, 8);
#else
    // One byte shuffle instead of SIMDe's shift, mask and pack.
    static constexpr uint8_t kOdd[16] = {1,    3,    5,    7,    9,    11,   13,   15,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return vget_low_u8(vqtbl1q_u8(vreinterpretq_u8_u16(v), vld1q_u8(kOdd)));
#endif
}

// Products of the low (high) eight bytes of a and b in 16-bit lanes, and the same added to
// acc. Arm has the widening multiply; SIMDe translates its 8-byte halves poorly on x86, so
// there the bytes are widened by interleaving them with zeros (the same products).
inline uint16x8_t multiplyLowBytes(uint8x16_t a, uint8x16_t b) {
#if CLARIVEX_NATIVE_NEON
    return vmull_u8(vget_low_u8(a), vget_low_u8(b));
#else
    const uint8x16_t zero = vdupq_n_u8(0);
    return vmulq_u16(vreinterpretq_u16_u8(vzip1q_u8(a, zero)),
                     vreinterpretq_u16_u8(vzip1q_u8(b, zero)));
#endif
}

inline uint16x8_t multiplyHighBytes(uint8x16_t a, uint8x16_t b) {
#if CLARIVEX_NATIVE_NEON
    return vmull_high_u8(a, b);
#else
    const uint8x16_t zero = vdupq_n_u8(0);
    return vmulq_u16(vreinterpretq_u16_u8(vzip2q_u8(a, zero)),
                     vreinterpretq_u16_u8(vzip2q_u8(b, zero)));
#endif
}

// Only the Arm blend uses the fused forms; x86 adds the products itself.
[[maybe_unused]] inline uint16x8_t multiplyAddLowBytes(uint16x8_t acc, uint8x16_t a,
                                                    uint8x16_t b) {
#if CLARIVEX_NATIVE_NEON
    return vmlal_u8(acc, vget_low_u8(a), vget_low_u8(b));
#else
    return vaddq_u16(acc, multiplyLowBytes(a, b));
#endif
}

[[maybe_unused]] inline uint16x8_t multiplyAddHighBytes(uint16x8_t acc, uint8x16_t a,
                                                    uint8x16_t b) {
#if CLARIVEX_NATIVE_NEON
    return vmlal_high_u8(acc, a, b);
#else
    return vaddq_u16(acc, multiplyHighBytes(a, b));
#endif
}

// Lanes whose position v satisfies -1 < v < limit, i.e. trunc(v) in [0, limit - 1];
// false for NaN.
inline uint32x4_t inOpenRange(float32x4_t v, float32x4_t limit) {
    return vandq_u32(vcgtq_f32(v, vdupq_n_f32(-1.0f)), vcltq_f32(v, limit));
}

}  // namespace

namespace {

// What the eight-pixel steps of every luma row of one warp share.
struct LumaStepConstants {
    float32x4_t m0, m3, m6;
    // Valid top-left samples: trunc(s) in [0, size - 2], i.e. low < s < limit, with s in
    // pixels, or in 1/256 units where the column products come scaled.
    float32x4_t low, limitX, limitY;
    const float* columnD;  // column products, or null (then computed from m0, m3, m6)
    const float* columnX;
    const float* columnY;
    const uint8_t* plane;
    size_t stride;
    int32_t width;
};

LumaStepConstants lumaStepConstants(const WarpSource& src, const WarpMatrix& h,
                                    const WarpColumnTerms* columns) {
    const float scale = columns ? 256.0f : 1.0f;
    return {vdupq_n_f32(h.m[0]),
            vdupq_n_f32(h.m[3]),
            vdupq_n_f32(h.m[6]),
            vdupq_n_f32(-scale),
            vdupq_n_f32(static_cast<float>(src.width - 1) * scale),
            vdupq_n_f32(static_cast<float>(src.height - 1) * scale),
            columns ? columns->d.data() : nullptr,
            columns ? columns->x.data() : nullptr,
            columns ? columns->y.data() : nullptr,
            src.data,
            src.stride,
            src.width};
}

// One output row's way through its steps: the row terms, the next group's columns and
// the reciprocals of the last group.
struct LumaRowProgress {
    float32x4_t rowX, rowY, rowD;  // rowX, rowY scaled by 256 with column products
    float32x4_t xf, r;
    int32_t column;  // the next group's first column
    uint8_t* out;    // the row's first grouped pixel, 4-byte aligned
    int32_t head;    // pixels before it, done one at a time
    int32_t groups;  // whole groups of four after it
};

// Does the row's single pixels up to its first 4-byte-aligned address.
LumaRowProgress startLumaRow(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                             int32_t width, bool scaled) {
    const int32_t head = lumaHeadLength(out, width);
    warpLumaRowScalar(src, h, y, out, 0, head);
    const RowTerms row = rowTerms(h, y);
    const float scale = scaled ? 256.0f : 1.0f;
    const float laneOffsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    return {vdupq_n_f32(row.x * scale),
            vdupq_n_f32(row.y * scale),
            vdupq_n_f32(row.d),
            vaddq_f32(vdupq_n_f32(static_cast<float>(head)), vld1q_f32(laneOffsets)),
            vdupq_n_f32(0.0f),
            head,
            out + head,
            head,
            (width - head) / 4};
}

// The projective numerators of a group of four columns, from the warp's column products or
// from the columns' x (advanced past the group), with the reciprocals of their denominators:
// one Newton step from the previous group's, three from the bit seed for a row's first group.
struct GroupTerms {
    float32x4_t ax, ay;
};

template <bool kColumnProducts, typename StepConstants>
__attribute__((always_inline)) inline GroupTerms groupTerms(const StepConstants& c,
                                                            float32x4_t rowD, float32x4_t rowX,
                                                            float32x4_t rowY, bool first,
                                                            int32_t& column, float32x4_t& xf,
                                                            float32x4_t& r) {
    float32x4_t d;
    GroupTerms t;
    if (kColumnProducts) {
        d = vaddq_f32(vld1q_f32(c.columnD + column), rowD);
        t.ax = vaddq_f32(vld1q_f32(c.columnX + column), rowX);
        t.ay = vaddq_f32(vld1q_f32(c.columnY + column), rowY);
        column += 4;
    } else {
        d = vaddq_f32(vmulq_f32(c.m6, xf), rowD);
        t.ax = vaddq_f32(vmulq_f32(c.m0, xf), rowX);
        t.ay = vaddq_f32(vmulq_f32(c.m3, xf), rowY);
        xf = vaddq_f32(xf, vdupq_n_f32(4.0f));
    }
    if (first) {
        r = reciprocalSeedNeon(d);
        r = newtonStepNeon(d, r);
        r = newtonStepNeon(d, r);
    }
    r = newtonStepNeon(d, r);
    return t;
}

// Positions of the row's next group of four in 1/256 units, truncated; zero in invalid
// lanes. Each group's reciprocals take one Newton step from the previous group's (three
// from the bit seed for the first group of the row).
// kInterior: a group of an interior step (see interiorColumns), whose lanes are all valid
// and non-negative, so neither test is made.
template <bool kColumnProducts, bool kInterior = false>
__attribute__((always_inline)) inline void lumaGroupPositions(const LumaStepConstants& c,
                                                              LumaRowProgress& p, bool first,
                                                              uint32x4_t* tx, uint32x4_t* ty,
                                                              uint32x4_t* valid) {
    const GroupTerms t =
        groupTerms<kColumnProducts>(c, p.rowD, p.rowX, p.rowY, first, p.column, p.xf, p.r);
    float32x4_t sx = vmulq_f32(t.ax, p.r);
    float32x4_t sy = vmulq_f32(t.ay, p.r);
    if constexpr (kInterior) {
        static_assert(kColumnProducts, "interior steps use column products");
        *valid = vdupq_n_u32(~0u);
        *tx = truncatePositive(sx);
        *ty = truncatePositive(sy);
        return;
    }
    const uint32x4_t validX = vandq_u32(vcgtq_f32(sx, c.low), vcltq_f32(sx, c.limitX));
    const uint32x4_t validY = vandq_u32(vcgtq_f32(sy, c.low), vcltq_f32(sy, c.limitY));
    *valid = vandq_u32(validX, validY);
    if (!kColumnProducts) {
        // 256 s is exact.
        const float32x4_t scale = vdupq_n_f32(256.0f);
        sx = vmulq_f32(sx, scale);
        sy = vmulq_f32(sy, scale);
    }
    // Invalid lanes read (0, 0) with zero weights: fy and gy are 0.
    *tx = vandq_u32(truncateNonNegative(sx), *valid);
    *ty = vandq_u32(truncateNonNegative(sy), *valid);
}

// The positions of eight pixels (the row's next two groups) in 16-bit lanes: fractions
// below 256, sample indices below 2^15, the validity mask.
struct LumaStepPositions {
    uint16x8_t fx, fy, ix, iy, valid;
};

template <bool kColumnProducts, bool kInterior = false>
__attribute__((always_inline)) inline LumaStepPositions lumaStepPositions(
    const LumaStepConstants& c, LumaRowProgress& p, bool first) {
    uint32x4_t txA, tyA, validA, txB, tyB, validB;
    lumaGroupPositions<kColumnProducts, kInterior>(c, p, first, &txA, &tyA, &validA);
    lumaGroupPositions<kColumnProducts, kInterior>(c, p, false, &txB, &tyB, &validB);
    LumaStepPositions q;
    splitFixedPoint(txA, txB, &q.fx, &q.ix);
    splitFixedPoint(tyA, tyB, &q.fy, &q.iy);
    q.valid = kInterior ? vdupq_n_u16(0xFFFF) : lowHalves(validA, validB);
    return q;
}

// Eight pixels (groups g and g + 1) of a row from their positions; when g is its last
// group, only the first four bytes are stored. kInterior: an interior step, every pixel
// valid and its 16 source bytes inside the row.
template <bool kInterior = false>
__attribute__((always_inline)) inline void lumaStepFinish(const LumaStepConstants& c,
                                                          const LumaRowProgress& p, int32_t g,
                                                          const LumaStepPositions& q) {
    const uint16x8_t byteMask = vdupq_n_u16(255);
    const uint16x8_t fx = q.fx, fy = q.fy, ix = q.ix, iy = q.iy;
    const uint16x8_t gx = vsubq_u16(byteMask, fx);
    const uint16x8_t gy =
        kInterior ? vsubq_u16(byteMask, fy) : vandq_u16(vsubq_u16(byteMask, fy), q.valid);
    // The top and the bottom sample pair of each pixel, one 16-bit lane per pair. Where the
    // eight pixels read one source row within 16 bytes (the usual case for the small
    // motions of a bracket), two loads and a table lookup fetch them; where they read two
    // neighbouring rows (a rotation steps the row every hundred pixels or so), three loads
    // and a choice per lane; otherwise one pair at a time. All read the same bytes.
    uint8x16_t topPairs, bottomPairs;
    const uint16_t ix0 = vgetq_lane_u16(ix, 0), iy0 = vgetq_lane_u16(iy, 0);
    const uint16x8_t dx = vsubq_u16(ix, vdupq_laneq_u16(ix, 0));
    // Interior steps have their pairs within the 16 bytes by their slope bound.
    const uint16x8_t near = kInterior ? vdupq_n_u16(0xFFFF) : vcleq_u16(dx, vdupq_n_u16(14));
    const uint64x2_t coherent =
        vreinterpretq_u64_u16(vandq_u16(vceqq_u16(iy, vdupq_laneq_u16(iy, 0)), near));
    const bool inRow = kInterior || static_cast<int32_t>(ix0) + 16 <= c.width;
    // Byte indices (dx, dx + 1) of each pixel's pair in 16 loaded bytes (dx below 16): dx's
    // low byte twice, plus (0, 1); no multiply, which would compete with the blend's.
    const auto pairIndex = [&dx] {
        static constexpr uint8_t kLowBytesTwice[16] = {0, 0, 2, 2, 4,  4,  6,  6,
                                                       8, 8, 10, 10, 12, 12, 14, 14};
        return vaddq_u8(vqtbl1q_u8(vreinterpretq_u8_u16(dx), vld1q_u8(kLowBytesTwice)),
                        vreinterpretq_u8_u16(vdupq_n_u16(256)));
    };
    bool fetched = false;
    if (inRow && (vgetq_lane_u64(coherent, 0) & vgetq_lane_u64(coherent, 1)) == ~uint64_t{0}) {
        const uint8_t* segment = c.plane + static_cast<size_t>(iy0) * c.stride + ix0;
        const uint8x16_t index = pairIndex();
        topPairs = vqtbl1q_u8(vld1q_u8(segment), index);
        bottomPairs = vqtbl1q_u8(vld1q_u8(segment + c.stride), index);
        fetched = true;
    } else if (inRow) {
        // Rows iy0' and iy0' + 1 with iy0' the smaller of the end lanes' rows. A lane on
        // row iy0' + 1 is valid (invalid lanes are at row 0), so row iy0' + 2 exists.
        const uint16_t rowLow = std::min(iy0, vgetq_lane_u16(iy, 7));
        const uint16x8_t dy = vsubq_u16(iy, vdupq_n_u16(rowLow));
        const uint64x2_t twoRows =
            vreinterpretq_u64_u16(vandq_u16(vcleq_u16(dy, vdupq_n_u16(1)), near));
        if ((vgetq_lane_u64(twoRows, 0) & vgetq_lane_u64(twoRows, 1)) == ~uint64_t{0}) {
            const uint8_t* segment = c.plane + static_cast<size_t>(rowLow) * c.stride + ix0;
            const uint8x16_t index = pairIndex();
            const uint8x16_t row0 = vqtbl1q_u8(vld1q_u8(segment), index);
            const uint8x16_t row1 = vqtbl1q_u8(vld1q_u8(segment + c.stride), index);
            const uint8x16_t row2 = vqtbl1q_u8(vld1q_u8(segment + 2 * c.stride), index);
            const uint8x16_t upper = vreinterpretq_u8_u16(vceqq_u16(dy, vdupq_n_u16(0)));
            topPairs = vbslq_u8(upper, row0, row1);
            bottomPairs = vbslq_u8(upper, row1, row2);
            fetched = true;
        }
    }
    if (!fetched) {
        uint16_t columns[8], rows[8];
        vst1q_u16(columns, ix);
        vst1q_u16(rows, iy);
        uint16_t topLanes[8], bottomLanes[8];
        for (int k = 0; k < 8; ++k) {
            const size_t offset = static_cast<size_t>(rows[k]) * c.stride + columns[k];
            topLanes[k] = pairAt(c.plane, offset);
            bottomLanes[k] = pairAt(c.plane + c.stride, offset);
        }
        topPairs = vreinterpretq_u8_u16(vld1q_u16(topLanes));
        bottomPairs = vreinterpretq_u8_u16(vld1q_u16(bottomLanes));
    }
#if CLARIVEX_NATIVE_NEON
    // Each weight (a product >> 8) is the high byte of its 16-bit product; two of them make
    // one 16-bit lane, low byte first, in the order of the samples they multiply: (w00, w01)
    // for the top pair of a pixel, (w10, w11) for its bottom pair.
    const auto weightPairs = [](uint16x8_t first, uint16x8_t second) {
        return vtrn2q_u8(vreinterpretq_u8_u16(first), vreinterpretq_u8_u16(second));
    };
    const uint8x16_t topWeights = weightPairs(vmulq_u16(gx, gy), vmulq_u16(fx, gy));
    const uint8x16_t bottomWeights = weightPairs(vmulq_u16(gx, fy), vmulq_u16(fx, fy));

    // 8 x 8 -> 16-bit widening multiplies of samples by weights, the two lanes of a pixel
    // added pairwise, then the high byte. The weights sum to at most 254, so every sum
    // stays below 2^16 (the pairwise add in signed lanes gives the same bits).
    const uint16x8_t low = multiplyAddLowBytes(multiplyLowBytes(topPairs, topWeights), bottomPairs,
                                               bottomWeights);
    const uint16x8_t high = multiplyAddHighBytes(multiplyHighBytes(topPairs, topWeights),
                                                 bottomPairs, bottomWeights);
    const uint16x8_t sums = vreinterpretq_u16_s16(
        vpaddq_s16(vreinterpretq_s16_u16(low), vreinterpretq_s16_u16(high)));
    const uint8x8_t bytes = highBytes(sums);
#else
    // SIMDe has no single x86 instruction for the widening byte multiplies; one pixel per
    // 16-bit lane gives the same sums (below 2^16, as above) in fewer instructions: the
    // weights and the samples in their own lanes, four multiplies and adds.
    const uint16x8_t w00 = vshrq_n_u16(vmulq_u16(gx, gy), 8);
    const uint16x8_t w01 = vshrq_n_u16(vmulq_u16(fx, gy), 8);
    const uint16x8_t w10 = vshrq_n_u16(vmulq_u16(gx, fy), 8);
    const uint16x8_t w11 = vshrq_n_u16(vmulq_u16(fx, fy), 8);
    const uint16x8_t top = vreinterpretq_u16_u8(topPairs);
    const uint16x8_t bottom = vreinterpretq_u16_u8(bottomPairs);
    uint16x8_t sums = vmulq_u16(vandq_u16(top, byteMask), w00);
    sums = vmlaq_u16(sums, vshrq_n_u16(top, 8), w01);
    sums = vmlaq_u16(sums, vandq_u16(bottom, byteMask), w10);
    sums = vmlaq_u16(sums, vshrq_n_u16(bottom, 8), w11);
    const uint8x8_t bytes = highBytes(sums);
#endif
    // The output address is 4-byte aligned here.
    uint8_t* const dst = p.out + 4 * g;
    if (kInterior || g + 1 < p.groups) {
        vst1_u8(dst, bytes);
    } else {
        const uint32_t word = vget_lane_u32(vreinterpret_u32_u8(bytes), 0);
        std::memcpy(dst, &word, 4);
    }
}

// Eight pixels (groups g and g + 1) of a row.
template <bool kColumnProducts>
__attribute__((always_inline)) inline void lumaStep(const LumaStepConstants& c, LumaRowProgress& p,
                                                    int32_t g) {
    const LumaStepPositions q = lumaStepPositions<kColumnProducts>(c, p, g == 0);
    lumaStepFinish(c, p, g, q);
}

// Both row forms below need a 2 x 2 neighbourhood (masked lanes read (0, 0)); planes too
// large for positions in 1/256 units take the exact path. False when the row is done.
bool lumaRowNeedsGroups(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                        int32_t width) {
    if (width <= 0) return false;
    if (src.width < 2 || src.height < 2) {
        std::memset(out, 0, static_cast<size_t>(width));
        return false;
    }
    if (!lumaGroupsApply(src, width)) {
        warpLumaRowScalar(src, h, y, out, 0, width);
        return false;
    }
    return true;
}

}  // namespace

void warpLumaRowNeon(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                     int32_t width) {
    if (!lumaRowNeedsGroups(src, h, y, out, width)) return;
    const LumaStepConstants c = lumaStepConstants(src, h, nullptr);
    LumaRowProgress p = startLumaRow(src, h, y, out, width, false);
    for (int32_t g = 0; g < p.groups; g += 2) lumaStep<false>(c, p, g);
    warpLumaRowScalar(src, h, y, out, p.head + 4 * p.groups, width);
}

namespace {

// What the eight-pair steps of one VU row share.
struct ChromaStepConstants {
    float32x4_t m0, m3, m6, rowX, rowY, rowD, half;
    // Valid pairs: trunc(s) in [0, size - 1].
    float32x4_t limitX, limitY;
    const float* columnD;  // column products, or null (then computed from m0, m3, m6)
    const float* columnX;
    const float* columnY;
    const uint8_t* base;
    size_t stride;
    int32_t sourceWidth;
    bool sixteenBitIndices;
    uint8_t fillPair[2];
};

ChromaStepConstants chromaStepConstants(const WarpSource& src, const WarpMatrix& hc,
                                        const WarpColumnTerms* columns, int32_t y,
                                        uint8_t fill) {
    const RowTerms row = rowTerms(hc, y);
    return {vdupq_n_f32(hc.m[0]),
            vdupq_n_f32(hc.m[3]),
            vdupq_n_f32(hc.m[6]),
            vdupq_n_f32(row.x),
            vdupq_n_f32(row.y),
            vdupq_n_f32(row.d),
            vdupq_n_f32(0.5f),
            vdupq_n_f32(static_cast<float>(src.width)),
            vdupq_n_f32(static_cast<float>(src.height)),
            columns ? columns->d.data() : nullptr,
            columns ? columns->x.data() : nullptr,
            columns ? columns->y.data() : nullptr,
            src.data,
            src.stride,
            src.width,
            src.width <= 65535 && src.height <= 65535,
            {fill, fill}};
}

// Source pairs of one group of four output pairs; zero in invalid lanes.
struct ChromaGroup {
    uint32x4_t ix, iy, valid;
};

// A VU row's way through its steps: the next group's columns, the reciprocals of the
// last group and the positions of the next step (computed one step ahead of the copies,
// as in the luma rows; those past the row's end are computed and dropped).
struct ChromaRowProgress {
    float32x4_t xf, r;
    int32_t column;
    int32_t groups;  // whole groups of four pairs from pair 0
    uint8_t* out;
    ChromaGroup nextA, nextB;
};

template <bool kColumnProducts, bool kInterior = false>
__attribute__((always_inline)) inline ChromaGroup chromaGroup(const ChromaStepConstants& c,
                                                              ChromaRowProgress& p, bool first) {
    const GroupTerms t =
        groupTerms<kColumnProducts>(c, c.rowD, c.rowX, c.rowY, first, p.column, p.xf, p.r);
    const float32x4_t sx = vaddq_f32(vmulq_f32(t.ax, p.r), c.half);
    const float32x4_t sy = vaddq_f32(vmulq_f32(t.ay, p.r), c.half);
    ChromaGroup q;
    if constexpr (kInterior) {
        static_assert(kColumnProducts, "interior steps use column products");
        q.valid = vdupq_n_u32(~0u);
        q.ix = truncatePositive(sx);
        q.iy = truncatePositive(sy);
        return q;
    }
    q.valid = vandq_u32(inOpenRange(sx, c.limitX), inOpenRange(sy, c.limitY));
    q.ix = vandq_u32(truncateNonNegative(sx), q.valid);
    q.iy = vandq_u32(truncateNonNegative(sy), q.valid);
    return q;
}

template <bool kColumnProducts>
ChromaRowProgress startChromaRow(const ChromaStepConstants& c, uint8_t* out, int32_t width) {
    const float laneOffsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    ChromaRowProgress p;
    p.xf = vld1q_f32(laneOffsets);
    p.r = vdupq_n_f32(0.0f);
    p.column = 0;
    p.groups = width / 4;
    p.out = out;
    p.nextA.ix = p.nextA.iy = p.nextA.valid = vdupq_n_u32(0);
    p.nextB = p.nextA;
    if (p.groups > 0) {
        p.nextA = chromaGroup<kColumnProducts>(c, p, true);
        p.nextB = chromaGroup<kColumnProducts>(c, p, false);
    }
    return p;
}

// Eight pairs (groups g and g + 1) of the row; a last single group is computed as the
// first half of a step and only its four pairs are stored. kInterior: the step is interior
// (every pair valid, its 16 source pairs inside the row); kAheadInterior: so is the next.
template <bool kColumnProducts, bool kInterior = false, bool kAheadInterior = false>
__attribute__((always_inline)) inline void chromaStep(const ChromaStepConstants& c,
                                                      ChromaRowProgress& p, int32_t g) {
    const ChromaGroup a = p.nextA, b = p.nextB;
    p.nextA = chromaGroup<kColumnProducts, kAheadInterior>(c, p, false);
    p.nextB = chromaGroup<kColumnProducts, kAheadInterior>(c, p, false);
    // 16-bit lanes for the test below; exact only while indices fit 16 bits.
    const uint16x8_t ix = lowHalves(a.ix, b.ix), iy = lowHalves(a.iy, b.iy);
    const uint16x8_t valid = kInterior ? vdupq_n_u16(0xFFFF) : lowHalves(a.valid, b.valid);
    const int32_t pairs = g + 1 < p.groups ? 8 : 4;
    uint8_t* const dst = p.out + 8 * static_cast<size_t>(g);
    // Where all eight are valid and read one source row within 16 pairs, two 16-byte
    // loads and a table lookup copy them; where they read two neighbouring rows (a
    // rotation steps the row every hundred pairs or so), one lookup per row and a choice
    // per pair; otherwise one pair at a time.
    const uint16_t ix0 = vgetq_lane_u16(ix, 0), iy0 = vgetq_lane_u16(iy, 0);
    const uint16x8_t dx = vsubq_u16(ix, vdupq_laneq_u16(ix, 0));
    const uint16x8_t near = kInterior ? vdupq_n_u16(0xFFFF)
                                      : vandq_u16(valid, vcleq_u16(dx, vdupq_n_u16(15)));
    const uint64x2_t coherent =
        vreinterpretq_u64_u16(vandq_u16(near, vceqq_u16(iy, vdupq_laneq_u16(iy, 0))));
    const bool inRow = kInterior || (c.sixteenBitIndices &&
                                     static_cast<int32_t>(ix0) + 16 <= c.sourceWidth);
    // Byte indices (2 dx, 2 dx + 1) of each pair in the 32 loaded bytes.
    const auto pairIndex = [&dx] {
        return vreinterpretq_u8_u16(vaddq_u16(vmulq_n_u16(dx, 514), vdupq_n_u16(256)));
    };
    const auto rowSegment = [&](uint16_t sourceRow) {
        const uint8_t* segment =
            c.base + static_cast<size_t>(sourceRow) * c.stride + 2 * static_cast<size_t>(ix0);
        return uint8x16x2_t{{vld1q_u8(segment), vld1q_u8(segment + 16)}};
    };
    bool copied = false;
    uint8x16_t bytes = vdupq_n_u8(0);
    if (inRow && (vgetq_lane_u64(coherent, 0) & vgetq_lane_u64(coherent, 1)) == ~uint64_t{0}) {
        bytes = vqtbl2q_u8(rowSegment(iy0), pairIndex());
        copied = true;
    } else if (inRow) {
        // Rows rowLow and rowLow + 1, rowLow the smaller of the end pairs' rows; every
        // pair valid, so both rows exist.
        const uint16_t rowLow = std::min(iy0, vgetq_lane_u16(iy, 7));
        const uint16x8_t dy = vsubq_u16(iy, vdupq_n_u16(rowLow));
        const uint64x2_t twoRows =
            vreinterpretq_u64_u16(vandq_u16(near, vcleq_u16(dy, vdupq_n_u16(1))));
        if ((vgetq_lane_u64(twoRows, 0) & vgetq_lane_u64(twoRows, 1)) == ~uint64_t{0}) {
            const uint8x16_t index = pairIndex();
            const uint8x16_t upper = vqtbl2q_u8(rowSegment(rowLow), index);
            const uint8x16_t lower =
                vqtbl2q_u8(rowSegment(static_cast<uint16_t>(rowLow + 1)), index);
            bytes = vbslq_u8(vreinterpretq_u8_u16(vceqq_u16(dy, vdupq_n_u16(0))), upper, lower);
            copied = true;
        }
    }
    if (copied) {
        if (pairs == 8) {
            vst1q_u8(dst, bytes);
        } else {
            vst1_u8(dst, vget_low_u8(bytes));
        }
    } else {
        uint32_t pairColumns[8], rows[8];
        uint16_t ok[8];
        vst1q_u32(pairColumns, a.ix);
        vst1q_u32(pairColumns + 4, b.ix);
        vst1q_u32(rows, a.iy);
        vst1q_u32(rows + 4, b.iy);
        vst1q_u16(ok, valid);
        for (int32_t k = 0; k < pairs; ++k) {
            // Invalid pairs copy the fill pair instead of reading the plane.
            const uint8_t* q = ok[k] ? c.base + static_cast<size_t>(rows[k]) * c.stride +
                                           2 * static_cast<size_t>(pairColumns[k])
                                     : c.fillPair;
            std::memcpy(dst + 2 * k, q, 2);
        }
    }
}

}  // namespace

// The exact positions are kept that far inside the bounds that every rounding of the
// grouped steps stays covered: the products and sums (a few units in the last place of
// their largest term) and the reciprocal. That one is within 1e-10 of 1/d after a row's
// first group (three Newton steps from a seed within 5.1 %) and takes one step per group
// from the previous group's; while the denominators change by at most 1e-3 from one group
// to the next, its relative error stays below 2e-6 ((1e-3 + 2e-6)^2 plus the step's
// rounding). Along a row whose denominator keeps its sign, each bound is a linear
// inequality in x, so the columns form one interval.
WarpColumnSpan interiorColumns(const WarpMatrix& h, int32_t y, int32_t width, double offset,
                               double loX, double hiX, double loY, double hiY,
                               double maxSlope) {
    const WarpColumnSpan none{1, 0};
    if (width < 8 || !(loX <= hiX) || !(loY <= hiY)) return none;
    double m[9];
    for (int k = 0; k < 9; ++k) {
        if (!std::isfinite(h.m[k])) return none;
        m[k] = h.m[k];
    }
    const double yd = y, xMax = width - 1;
    // Numerators a x + b (x, then y), denominator c x + e, made positive along the row.
    double a[2] = {m[0], m[3]}, b[2] = {m[1] * yd + m[2], m[4] * yd + m[5]};
    double c = m[6], e = m[7] * yd + m[8];
    const double d0 = e, d1 = c * xMax + e;
    if (!((d0 > 0.0 && d1 > 0.0) || (d0 < 0.0 && d1 < 0.0))) return none;
    const double dMin = std::min(std::fabs(d0), std::fabs(d1));
    constexpr double kUnit = 0x1p-24;
    const double sizeD = std::fabs(m[6]) * xMax + std::fabs(m[7] * yd) + std::fabs(m[8]);
    if (!(4.0 * std::fabs(c) + 8.0 * kUnit * sizeD <= 0.999e-3 * dMin)) return none;
    const double relative = 2e-6 + 8.0 * kUnit * sizeD / dMin + 8.0 * kUnit;
    if (d0 < 0.0) {
        a[0] = -a[0], a[1] = -a[1], b[0] = -b[0], b[1] = -b[1], c = -c, e = -e;
    }
    double xa = 0.0, xb = xMax;
    const double lo[2] = {loX, loY}, hi[2] = {hiX, hiY};
    for (int k = 0; k < 2; ++k) {
        const double sizeN =
            std::fabs(m[3 * k]) * xMax + std::fabs(m[3 * k + 1] * yd) + std::fabs(m[3 * k + 2]);
        const double error = 1.1 * (sizeN / dMin) * relative;
        if (!(error <= 0.5)) return none;
        if (k == 0) {
            // The x position's rate along the row, (a e - b c) / D^2, is extreme at the
            // row's ends. At least twice the rounding bound: the computed positions never
            // decrease from one column to the next.
            const double cross = a[0] * e - b[0] * c;
            const double rate0 = cross / (e * e), rate1 = cross / ((c * xMax + e) * (c * xMax + e));
            if (!(std::min(rate0, rate1) >= 2.0 * error && std::max(rate0, rate1) <= maxSlope))
                return none;
        }
        const double low = lo[k] + error - offset, high = hi[k] - error - offset;
        if (!(low <= high)) return none;
        // N - low D >= 0 and high D - N >= 0, each p x + q >= 0.
        const double p[2] = {a[k] - low * c, high * c - a[k]};
        const double q[2] = {b[k] - low * e, high * e - b[k]};
        for (int j = 0; j < 2; ++j) {
            if (p[j] > 0.0) {
                xa = std::max(xa, -q[j] / p[j]);
            } else if (p[j] < 0.0) {
                xb = std::min(xb, -q[j] / p[j]);
            } else if (!(q[j] >= 0.0)) {
                return none;
            }
        }
    }
    if (!(xa <= xb)) return none;
    // One column more on each side for the rounding of the solutions themselves.
    return {static_cast<int32_t>(std::ceil(xa)) + 1, static_cast<int32_t>(std::floor(xb)) - 1};
}

namespace {

// Interior steps of a row: the even step indices g in [begin, end) whose eight columns
// head + 4 g ... head + 4 g + 7 lie in the span.
struct StepSpan {
    int32_t begin, end;
};

StepSpan interiorSteps(const WarpColumnSpan& span, int32_t head) {
    const int32_t from = std::max(span.first - head, 0), to = span.last - 7 - head;
    if (span.first > span.last || to < from) return {0, 0};
    const int32_t begin = ((from + 3) / 4 + 1) & ~1;
    const int32_t end = ((to / 4) & ~1) + 2;
    return begin < end ? StepSpan{begin, end} : StepSpan{0, 0};
}

// Interior steps of a luma row and of a VU row with column products. Their computed
// positions come out within half a pixel of these bounds: non-negative, every pixel's
// 2 x 2 neighbourhood (luma) or pair (VU) inside the plane, and the 16 bytes (luma) or
// 16 pairs (VU) a step reads from its first column on inside the row. Along a step the x
// positions grow by at most 7 x 1.75 + 1, so every pixel's pair lies within those 16
// bytes (pairs) without a test.
constexpr double kInteriorSlope = 1.75;

StepSpan lumaInteriorSteps(const WarpSource& src, const WarpMatrix& h, int32_t y,
                           int32_t width, int32_t head) {
    return interiorSteps(interiorColumns(h, y, width, 0.0, 0.5, src.width - 19.0, 0.5,
                                         src.height - 1.75, kInteriorSlope),
                         head);
}

StepSpan chromaInteriorSteps(const ChromaStepConstants& c, const WarpSource& src,
                             const WarpMatrix& hc, int32_t y, int32_t width) {
    if (!c.sixteenBitIndices) return {0, 0};
    return interiorSteps(interiorColumns(hc, y, width, 0.5, 0.5, src.width - 17.0, 0.5,
                                         src.height - 0.75, kInteriorSlope),
                         0);
}

template <bool kColumnProducts>
void chromaRow(const WarpSource& src, const WarpMatrix& hc, const WarpColumnTerms* columns,
               int32_t y, uint8_t* out, int32_t width, uint8_t fill) {
    const ChromaStepConstants c = chromaStepConstants(src, hc, columns, y, fill);
    ChromaRowProgress p = startChromaRow<kColumnProducts>(c, out, width);
    int32_t g = 0;
    if constexpr (kColumnProducts) {
        // Interior steps whose next step is interior too (its positions are computed ahead).
        const StepSpan fast = chromaInteriorSteps(c, src, hc, y, width);
        for (; g < fast.begin; g += 2) chromaStep<kColumnProducts>(c, p, g);
        for (; g + 2 < fast.end; g += 2) chromaStep<kColumnProducts, true, true>(c, p, g);
    }
    for (; g < p.groups; g += 2) chromaStep<kColumnProducts>(c, p, g);
    warpChromaRowScalar(src, hc, y, out, 4 * p.groups, width, fill);
}

// A VU row stepped inside a luma row pair's loop, or none.
struct ChromaRowJob {
    const WarpSource* src;
    const WarpMatrix* hc;
    const WarpColumnTerms* columns;
    int32_t y;
    uint8_t* out;
    int32_t width;
    uint8_t fill;
};

// Step g of both rows of a pair; each row's positions run one step ahead of its samples,
// so that a step's fetch and blend overlap the next step's position maths instead of
// waiting on them (the positions past a row's end are computed and dropped). kInterior:
// step g and the next are interior steps of both rows.
template <bool kColumnProducts, bool kInterior>
__attribute__((always_inline)) inline void lumaPairStep(const LumaStepConstants& c,
                                                        LumaRowProgress& p0, LumaRowProgress& p1,
                                                        LumaStepPositions& q0,
                                                        LumaStepPositions& q1, int32_t g) {
    const LumaStepPositions n0 = lumaStepPositions<kColumnProducts, kInterior>(c, p0, false);
    const LumaStepPositions n1 = lumaStepPositions<kColumnProducts, kInterior>(c, p1, false);
    lumaStepFinish<kInterior>(c, p0, g, q0);
    lumaStepFinish<kInterior>(c, p1, g, q1);
    q0 = n0;
    q1 = n1;
}

// With a VU row job (kWithChroma; column products for both planes), the VU row's steps
// run in the same loop, one every other luma step (it has about half as many): a third
// independent reciprocal chain. The loop goes in rounds of two luma steps (4 k, 4 k + 2)
// and one VU step (2 k); with column products, the rounds whose steps and next steps are
// all interior skip the bounds tests.
template <bool kColumnProducts, bool kWithChroma = false>
void lumaRowPair(const WarpSource& src, const WarpMatrix& h, const WarpColumnTerms* columns,
                 int32_t y, uint8_t* out0, uint8_t* out1, int32_t width,
                 const ChromaRowJob* chroma = nullptr) {
    const LumaStepConstants c = lumaStepConstants(src, h, columns);
    ChromaStepConstants cc;
    ChromaRowProgress cp;
    if (kWithChroma) {
        cc = chromaStepConstants(*chroma->src, *chroma->hc, chroma->columns, chroma->y,
                                 chroma->fill);
        cp = startChromaRow<true>(cc, chroma->out, chroma->width);
    }
    LumaRowProgress p0 = startLumaRow(src, h, y, out0, width, kColumnProducts);
    LumaRowProgress p1 = startLumaRow(src, h, y + 1, out1, width, kColumnProducts);
    // The rows' reciprocal chains are independent: stepping them in turn lets one row's
    // work fill the other's latency. Their heads may differ by up to three pixels.
    const int32_t both = std::min(p0.groups, p1.groups);
    // Rounds [fastBegin, fastEnd) are interior, and so is the round after each.
    int32_t fastBegin = 0, fastEnd = 0;
    if constexpr (kColumnProducts) {
        const StepSpan s0 = lumaInteriorSteps(src, h, y, width, p0.head);
        const StepSpan s1 = lumaInteriorSteps(src, h, y + 1, width, p1.head);
        const int32_t begin = std::max(s0.begin, s1.begin), end = std::min(s0.end, s1.end);
        // Round k: luma steps 4 k >= begin and 4 k + 2 < end.
        fastBegin = (begin + 3) / 4;
        fastEnd = end / 4;
        if (kWithChroma) {
            const StepSpan sc =
                chromaInteriorSteps(cc, *chroma->src, *chroma->hc, chroma->y, chroma->width);
            // VU step 2 k in [sc.begin, sc.end).
            fastBegin = std::max(fastBegin, (sc.begin + 1) / 2);
            fastEnd = std::min(fastEnd, sc.end / 2);
        }
        fastEnd -= 1;
        if (fastEnd <= fastBegin) fastBegin = fastEnd = 0;
    }
    LumaStepPositions q0 = lumaStepPositions<kColumnProducts>(c, p0, true);
    LumaStepPositions q1 = lumaStepPositions<kColumnProducts>(c, p1, true);
    // Inlined, so that the rows' progress stays in registers rather than in memory the
    // lambda would have to reach.
    const auto round = [&](int32_t k) __attribute__((always_inline)) {
        for (int32_t g = 4 * k; g < std::min(4 * k + 4, both); g += 2)
            lumaPairStep<kColumnProducts, false>(c, p0, p1, q0, q1, g);
        if (kWithChroma && 2 * k < cp.groups) chromaStep<true>(cc, cp, 2 * k);
    };
    int32_t k = 0;
    for (; k < fastBegin; ++k) round(k);
    if constexpr (kColumnProducts) {
        for (; k < fastEnd; ++k) {
            lumaPairStep<true, true>(c, p0, p1, q0, q1, 4 * k);
            if (kWithChroma) chromaStep<true, true, true>(cc, cp, 2 * k);
            lumaPairStep<true, true>(c, p0, p1, q0, q1, 4 * k + 2);
        }
    }
    for (; 4 * k < both; ++k) round(k);
    if (kWithChroma) {
        for (int32_t cg = 2 * k; cg < cp.groups; cg += 2) chromaStep<true>(cc, cp, cg);
        warpChromaRowScalar(*chroma->src, *chroma->hc, chroma->y, chroma->out, 4 * cp.groups,
                            chroma->width, chroma->fill);
    }
    const int32_t g = (both + 1) & ~1;
    for (int32_t g0 = g; g0 < p0.groups; g0 += 2) {
        const LumaStepPositions n0 = lumaStepPositions<kColumnProducts>(c, p0, false);
        lumaStepFinish(c, p0, g0, q0);
        q0 = n0;
    }
    for (int32_t g1 = g; g1 < p1.groups; g1 += 2) {
        const LumaStepPositions n1 = lumaStepPositions<kColumnProducts>(c, p1, false);
        lumaStepFinish(c, p1, g1, q1);
        q1 = n1;
    }
    warpLumaRowScalar(src, h, y, out0, p0.head + 4 * p0.groups, width);
    warpLumaRowScalar(src, h, y + 1, out1, p1.head + 4 * p1.groups, width);
}

// Magnitudes where the column products apply: see WarpColumnTerms.
constexpr float kSmallestTerm = 0x1p-40f, kLargestTerm = 0x1p40f;
constexpr int32_t kMaxColumnProductIndex = 1 << 22;
// Columns the products are made for beyond a row's width: up to three head pixels, the
// second half of a last single group and one step of eight computed ahead.
constexpr size_t kColumnPadding = 16;

bool columnProductsApply(const WarpMatrix& h) {
    for (float v : h.m) {
        const float a = std::fabs(v);
        if (!(v == 0.0f || (a >= kSmallestTerm && a <= kLargestTerm))) return false;
    }
    return true;
}

// The column products m6·x, m0·x and m3·x (the last two times `scale`, a power of two, so
// exact), padded past the last column the rows read: their last step, and the positions of
// one step more, which are computed ahead and dropped.
WarpColumnTerms columnTerms(const WarpMatrix& h, int32_t width, float scale) {
    WarpColumnTerms t;
    const size_t n = static_cast<size_t>(width) + kColumnPadding;
    t.d.resize(n);
    t.x.resize(n);
    t.y.resize(n);
    for (size_t x = 0; x < n; ++x) {
        const float xf = static_cast<float>(x);
        t.d[x] = h.m[6] * xf;
        t.x[x] = (h.m[0] * xf) * scale;
        t.y[x] = (h.m[3] * xf) * scale;
    }
    return t;
}

}  // namespace

WarpColumnTerms warpColumnTerms(const WarpMatrix& h, int32_t width) {
    if (width <= 0 || width > kMaxColumnProductIndex || !columnProductsApply(h))
        return WarpColumnTerms{};
    return columnTerms(h, width, 256.0f);
}

void warpLumaRowPairNeon(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out0,
                         uint8_t* out1, int32_t width) {
    warpLumaRowPairNeon(src, h, WarpColumnTerms{}, y, out0, out1, width);
}

void warpLumaRowPairNeon(const WarpSource& src, const WarpMatrix& h,
                         const WarpColumnTerms& columns, int32_t y, uint8_t* out0,
                         uint8_t* out1, int32_t width) {
    if (!lumaRowNeedsGroups(src, h, y, out0, width)) {
        warpLumaRowNeon(src, h, y + 1, out1, width);
        return;
    }
    if (!columns.empty() && y >= 0 && y + 1 < kMaxColumnProductIndex &&
        static_cast<size_t>(width) + kColumnPadding <= columns.d.size()) {
        lumaRowPair<true>(src, h, &columns, y, out0, out1, width);
    } else {
        lumaRowPair<false>(src, h, nullptr, y, out0, out1, width);
    }
}

namespace {

bool chromaRowNeedsGroups(const WarpSource& src, const WarpMatrix& hc, int32_t y, uint8_t* out,
                          int32_t width, uint8_t fill) {
    if (width <= 0) return false;
    if (src.width < 1 || src.height < 1) {
        std::memset(out, fill, 2 * static_cast<size_t>(width));
        return false;
    }
    if (!chromaGroupsApply(src, width)) {
        warpChromaRowScalar(src, hc, y, out, 0, width, fill);
        return false;
    }
    return true;
}

}  // namespace

WarpColumnTerms chromaColumnTerms(const WarpMatrix& hc, int32_t width) {
    if (width <= 0 || width > kMaxGroupedChromaSize) return WarpColumnTerms{};
    return columnTerms(hc, width, 1.0f);
}

void warpChromaRowNeon(const WarpSource& src, const WarpMatrix& hc, int32_t y, uint8_t* out,
                       int32_t width, uint8_t fill) {
    if (!chromaRowNeedsGroups(src, hc, y, out, width, fill)) return;
    chromaRow<false>(src, hc, nullptr, y, out, width, fill);
}

void warpChromaRowNeon(const WarpSource& src, const WarpMatrix& hc,
                       const WarpColumnTerms& columns, int32_t y, uint8_t* out, int32_t width,
                       uint8_t fill) {
    if (!chromaRowNeedsGroups(src, hc, y, out, width, fill)) return;
    if (!columns.empty() && static_cast<size_t>(width) + kColumnPadding <= columns.d.size()) {
        chromaRow<true>(src, hc, &columns, y, out, width, fill);
    } else {
        chromaRow<false>(src, hc, nullptr, y, out, width, fill);
    }
}

void warpRowsNeon(const WarpSource& luma, const WarpMatrix& h, const WarpColumnTerms& columns,
                  int32_t y, uint8_t* out0, uint8_t* out1, int32_t width,
                  const WarpSource& chroma, const WarpMatrix& hc,
                  const WarpColumnTerms& chromaColumns, int32_t chromaY, uint8_t* outVU,
                  int32_t chromaWidth, uint8_t fill) {
    const bool lumaProducts = !columns.empty() && y >= 0 && y + 1 < kMaxColumnProductIndex &&
                              width > 0 &&
                              static_cast<size_t>(width) + kColumnPadding <= columns.d.size();
    const bool chromaProducts =
        !chromaColumns.empty() && chromaWidth > 0 &&
        static_cast<size_t>(chromaWidth) + kColumnPadding <= chromaColumns.d.size();
    if (!lumaProducts || !chromaProducts) {
        warpLumaRowPairNeon(luma, h, columns, y, out0, out1, width);
        warpChromaRowNeon(chroma, hc, chromaColumns, chromaY, outVU, chromaWidth, fill);
        return;
    }
    if (!lumaRowNeedsGroups(luma, h, y, out0, width)) {
        warpLumaRowNeon(luma, h, y + 1, out1, width);
        warpChromaRowNeon(chroma, hc, chromaColumns, chromaY, outVU, chromaWidth, fill);
        return;
    }
    if (!chromaRowNeedsGroups(chroma, hc, chromaY, outVU, chromaWidth, fill)) {
        lumaRowPair<true>(luma, h, &columns, y, out0, out1, width);
        return;
    }
    const ChromaRowJob job{&chroma, &hc, &chromaColumns, chromaY, outVU, chromaWidth, fill};
    lumaRowPair<true, true>(luma, h, &columns, y, out0, out1, width, &job);
}

namespace {

WarpMatrix toWarpMatrix(const cv::Mat& m) {
    WarpMatrix w;
    for (int k = 0; k < 9; ++k) w.m[k] = m.at<float>(k / 3, k % 3);
    return w;
}

}  // namespace

WarpRowTask::WarpRowTask(const cv::Mat& srcY, const cv::Mat& srcVU, const cv::Mat& hy,
                         const cv::Mat& hc, const cv::Mat& outY, const cv::Mat& outVU)
    : RowTask(static_cast<uint32_t>(outY.rows / 2), 32, 0, nullptr),
      srcY_(srcY),
      srcVU_(srcVU),
      hy_(hy),
      hc_(hc),
      outY_(outY),
      outVU_(outVU) {
    if (!hy.empty()) lumaColumns_ = warpColumnTerms(toWarpMatrix(hy), outY.cols);
    if (!hc.empty() && !outVU.empty())
        chromaColumns_ = chromaColumnTerms(toWarpMatrix(hc),
                                           static_cast<int32_t>(outVU.cols * outVU.elemSize() / 2));
}

void WarpRowTask::run(uint32_t row) {
    const WarpMatrix hy = toWarpMatrix(hy_);
    const WarpSource luma{srcY_.data, srcY_.step[0], srcY_.cols, srcY_.rows};
    const int32_t y = 2 * static_cast<int32_t>(row);
    uint8_t* const out0 = outY_.ptr<uint8_t>(y);
    uint8_t* const out1 = outY_.ptr<uint8_t>(y + 1);
    if (srcVU_.empty() || hc_.empty() || static_cast<int>(row) >= outVU_.rows) {
        warpLumaRowPairNeon(luma, hy, lumaColumns_, y, out0, out1, outY_.cols);
        return;
    }
    // Pair counts from the row bytes, so a plane of another element size stays in bounds.
    const WarpSource chroma{srcVU_.data, srcVU_.step[0],
                            static_cast<int32_t>(srcVU_.cols * srcVU_.elemSize() / 2),
                            srcVU_.rows};
    warpRowsNeon(luma, hy, lumaColumns_, y, out0, out1, outY_.cols, chroma, toWarpMatrix(hc_),
                 chromaColumns_, static_cast<int32_t>(row),
                 outVU_.ptr<uint8_t>(static_cast<int>(row)),
                 static_cast<int32_t>(outVU_.cols * outVU_.elemSize() / 2), kChromaFill);
}

namespace {

bool isMatrix3x3(const cv::Mat& m) {
    return !m.empty() && m.dims == 2 && m.rows == 3 && m.cols == 3 && m.channels() == 1;
}

}  // namespace

void warpNV21(const cv::Mat& srcY, const cv::Mat& srcVU, cv::Mat& outY, cv::Mat& outVU,
              const cv::Mat& Hy, cv::Size outSize) {
    if (!isMatrix3x3(Hy) || outSize.width < 0 || outSize.height < 0) return;
    cv::Mat hy;
    Hy.convertTo(hy, CV_32F);
    if (outSize.width == 0 && outSize.height == 0) outSize = srcY.size();
    outY.create(outSize, srcY.type());
    cv::Mat hc;
    if (!srcVU.empty()) {
        outVU.create(cv::Size(outSize.width / 2, outSize.height / 2), srcVU.type());
        const WarpMatrix c = chromaWarpMatrix(toWarpMatrix(hy));
        hc.create(3, 3, CV_32F);
        for (int k = 0; k < 9; ++k) hc.at<float>(k / 3, k % 3) = c.m[k];
    }
    WarpRowTask task(srcY, srcVU, hy, hc, outY, outVU);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
}

void registerImageNV21(const cv::Mat& H, const cv::Mat& srcY, const cv::Mat& srcVU,
                       cv::Mat& outY, cv::Mat& outVU) {
    const int64_t t0 = cv::getTickCount();
    if (!isMatrix3x3(H)) {
        outY = srcY;
        outVU = srcVU;
    } else {
        const int64_t t1 = cv::getTickCount();
        cv::Mat hy;
        H.convertTo(hy, CV_32F, 1.0, 0.0);
        warpNV21(srcY, srcVU, outY, outVU, hy, cv::Size(0, 0));
        CLARIVEX_LOGD("applyHomograhpy_NV21: total %.2f ms\n", millisecondsSince(t1));
    }
    CLARIVEX_LOGD("%s: %.2f ms\n", "registerImageNV21", millisecondsSince(t0));
}

}  // namespace clarivex
