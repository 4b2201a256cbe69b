#include "registration/cubic_warp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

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

// Rounding doubling high half of a 16-bit product, (2 a b + 2^15) >> 16: one
// instruction on Arm and on x86 (SSSE3). Every product here stays below 2^14:
// SIMDe 0.7.4 turns a result of exactly 32767 into -32768 on x86, so a kernel whose
// products reached it would differ between the targets.
inline int32_t roundedHighProduct(int32_t a, int32_t b) { return (2 * a * b + 32768) >> 16; }

inline uint8_t outputByte(int32_t q5) {
    return static_cast<uint8_t>(std::min(std::max((q5 + 16) >> 5, 0), 255));
}

// ---- The tap table, built at compile time (the same table on every target) ----

// Keys' cubic convolution kernel with a = -0.75 at distance d.
constexpr double keysCubic(double d) {
    const double a = -0.75;
    const double x = d < 0.0 ? -d : d;
    if (x <= 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
    return 0.0;
}

constexpr int32_t roundToInt(double v) {
    return v >= 0.0 ? static_cast<int32_t>(v + 0.5) : -static_cast<int32_t>(-v + 0.5);
}

struct TapTable {
    int16_t entries[257 * 8];
};

constexpr TapTable makeTapTable() {
    TapTable table{};
    for (int f = 0; f < 256; ++f) {
        const double t = f / 256.0;
        int32_t q[4] = {};
        int32_t total = 0, largest = 0;
        for (int i = 0; i < 4; ++i) {
            q[i] = roundToInt(16384.0 * keysCubic(i - 1 - t));
            total += q[i];
            if (q[i] > q[largest]) largest = i;
        }
        q[largest] += 16384 - total;
        for (int i = 0; i < 4; ++i) table.entries[8 * f + 1 + i] = static_cast<int16_t>(q[i]);
    }
    return table;
}

constexpr TapTable kTaps = makeTapTable();

// ---- Scalar pieces shared by the twins ----

// Q6 vertical sum of one column at a fixed position (rows clamped).
inline int32_t verticalQ6(const CubicSource& src, int channels, int channel, int32_t column,
                          int32_t fixedY) {
    const int16_t* w = cubicTapEntry(fixedY & 255) + 1;
    const int32_t iy = fixedY >> 8;
    const size_t offset = static_cast<size_t>(column) * channels + channel;
    int32_t v = 0;
    for (int j = 0; j < 4; ++j) {
        const uint8_t* line = src.data + static_cast<size_t>(clampIndex(iy - 1 + j, src.height)) * src.stride;
        v += roundedHighProduct(line[offset] << 7, w[j]);
    }
    return v;
}

inline int32_t horizontalQ5(const int16_t* columns, int32_t fixedX) {
    const int16_t* w = cubicTapEntry(fixedX & 255) + 1;
    const int16_t* v = columns + (fixedX >> 8) - 1;
    int32_t s = 0;
    for (int i = 0; i < 4; ++i) s += roundedHighProduct(v[i], w[i]);
    return s;
}

// The fixed vertical position of column c along the line: its own or, on a nearly level
// line, that of its aligned group of eight's centre (see the header).
inline int32_t columnFixedY(const SourceLine& line, int32_t c, float upperY) {
    const float at = line.grouped ? static_cast<float>(c & ~7) + 3.5f : static_cast<float>(c);
    return fixedPosition(line.a + line.b * at, upperY);
}

// A row without a usable line: each pixel's vertical pass at its own sy (see the header).
void directRow(const CubicSource& src, int channels, const CubicRowMapping& row, uint8_t* out,
               int32_t width) {
    const float upperX = upperClamp(src.width), upperY = upperClamp(src.height);
    for (int32_t x = 0; x < width; ++x) {
        const float xf = static_cast<float>(x);
        const float r = 1.0f / (row.m6 * xf + row.rowD);
        const int32_t px = fixedPosition((row.m0 * xf + row.rowX) * r, upperX);
        const int32_t py = fixedPosition((row.m3 * xf + row.rowY) * r, upperY);
        const int16_t* w = cubicTapEntry(px & 255) + 1;
        for (int channel = 0; channel < channels; ++channel) {
            int32_t s = 0;
            for (int i = 0; i < 4; ++i) {
                const int32_t column = clampIndex((px >> 8) - 1 + i, src.width);
                s += roundedHighProduct(verticalQ6(src, channels, channel, column, py), w[i]);
            }
            out[static_cast<size_t>(x) * channels + channel] = outputByte(s);
        }
    }
}

}  // namespace

const int16_t* cubicTapEntry(int32_t f) { return kTaps.entries + 8 * f; }

CubicRowMapping cubicRowMapping(const cv::Matx33d& h, int y, int32_t width) {
    const double yd = y;
    CubicRowMapping r;
    r.m0 = static_cast<float>(h(0, 0));
    r.m3 = static_cast<float>(h(1, 0));
    r.m6 = static_cast<float>(h(2, 0));
    r.rowX = static_cast<float>(h(0, 1) * yd + h(0, 2));
    r.rowY = static_cast<float>(h(1, 1) * yd + h(1, 2));
    r.rowD = static_cast<float>(h(2, 1) * yd + h(2, 2));
    // The vector kernel's anchors reach x = width + 24; over [0, width + 32] the numerators
    // and the denominator are affine, so their extremes are at the ends.
    const double x1 = static_cast<double>(width) + 32.0;
    const double nx[2] = {h(0, 1) * yd + h(0, 2), h(0, 0) * x1 + h(0, 1) * yd + h(0, 2)};
    const double ny[2] = {h(1, 1) * yd + h(1, 2), h(1, 0) * x1 + h(1, 1) * yd + h(1, 2)};
    const double d[2] = {h(2, 1) * yd + h(2, 2), h(2, 0) * x1 + h(2, 1) * yd + h(2, 2)};
    bool anchored = width > 0 && d[0] >= 0.25 && d[1] >= 0.25;
    for (int e = 0; e < 2 && anchored; ++e) {
        const double sx = nx[e] / d[e], sy = ny[e] / d[e];
        anchored = sx >= -1024.0 && sx <= 16000.0 && sy >= -1024.0 && sy <= 16000.0;
    }
    if (anchored) {
        // s'' = 2 m6 (m6 N - m0 D) / D^3 for s = N / D; a chord over 8 pixels is off by at
        // most 8 max|s''|.
        const double dMin = std::min(d[0], d[1]), dMax = std::max(d[0], d[1]);
        const double m6 = std::fabs(h(2, 0));
        const double nMax = std::max({std::fabs(nx[0]), std::fabs(nx[1]), std::fabs(ny[0]), std::fabs(ny[1])});
        const double mMax = std::max(std::fabs(h(0, 0)), std::fabs(h(1, 0)));
        anchored = 16.0 * m6 * (m6 * nMax + mMax * dMax) / (dMin * dMin * dMin) <= 1.0 / 1024.0;
    }
    r.anchored = anchored;
    return r;
}

SourceLine sourceLine(const cv::Matx33d& h, int y) {
    const double yd = y;
    const double p0 = h(0, 1) * yd + h(0, 2), p1 = h(1, 1) * yd + h(1, 2), p2 = h(2, 1) * yd + h(2, 2);
    const double l0 = p1 * h(2, 0) - p2 * h(1, 0);
    const double l1 = p2 * h(0, 0) - p0 * h(2, 0);
    const double l2 = p0 * h(1, 0) - p1 * h(0, 0);
    const double b = -l0 / l1, a = -l2 / l1;
    SourceLine line{0.0f, 0.0f, false, false};
    // The comparisons are false for NaN.
    if (std::fabs(b) <= 0.125 && std::fabs(a) <= 1048576.0) {
        line.a = static_cast<float>(a);
        line.b = static_cast<float>(b);
        line.usable = true;
        line.grouped = std::fabs(b) <= 1.0 / 128.0;
    }
    return line;
}

cv::Matx33d chromaHomography(const cv::Matx33d& luma) {
    const cv::Matx33d toLuma(2.0, 0.0, 0.5, 0.0, 2.0, 0.5, 0.0, 0.0, 1.0);
    const cv::Matx33d toChroma(0.5, 0.0, -0.25, 0.0, 0.5, -0.25, 0.0, 0.0, 1.0);
    return toChroma * luma * toLuma;
}

namespace {

// A fixed position from a float one. An anchored row's positions stay far inside 2^22,
// where this is exact; the row test is made in double, so a matrix whose float terms
// cancel badly can still reach beyond it (or give NaN): those are held at +-2^22 (NaN
// at the low end) instead of overflowing the conversion.
inline int32_t fixedFromFloat(float v) {
    constexpr float kLimit = 4194304.0f;
    return static_cast<int32_t>(std::nearbyint(v > -kLimit ? (v < kLimit ? v : kLimit) : -kLimit));
}

// The exact position of output pixel x in 1/256 pixel, unclamped.
inline void anchorScalar(const CubicRowMapping& row, int32_t x, int32_t& px, int32_t& py) {
    const float xf = static_cast<float>(x);
    const float r = 1.0f / (row.m6 * xf + row.rowD);
    px = fixedFromFloat((row.m0 * xf + row.rowX) * r * 256.0f);
    py = fixedFromFloat((row.m3 * xf + row.rowY) * r * 256.0f);
}

inline int32_t chord(int32_t a, int32_t b, int32_t k) { return a + (((b - a) * k + 4) >> 3); }

}  // namespace

PositionRange warpPositionsRowScalar(const CubicRowMapping& row, int32_t srcWidth, int32_t srcHeight,
                                     int32_t* fixedX, uint8_t* coverage, int32_t x, int32_t width) {
    PositionRange range{INT32_MAX, INT32_MIN};
    auto store = [&](int32_t i, int32_t value) {
        fixedX[i] = value;
        range.lowest = std::min(range.lowest, value);
        range.highest = std::max(range.highest, value);
    };
    if (row.anchored) {
        const int32_t lowest = -256 * static_cast<int32_t>(kPositionMargin);
        const int32_t highest = static_cast<int32_t>(256.0f * upperClamp(srcWidth));
        const int32_t lastX = 256 * (srcWidth - 1), lastY = 256 * (srcHeight - 1);
        for (; x < width; ++x) {
            int32_t ax, ay, bx, by;
            anchorScalar(row, x & ~7, ax, ay);
            anchorScalar(row, (x & ~7) + 8, bx, by);
            const int32_t px = chord(ax, bx, x & 7), py = chord(ay, by, x & 7);
            store(x, std::min(std::max(px, lowest), highest));
            if (coverage) coverage[x] = (px >= 0 && px <= lastX && py >= 0 && py <= lastY) ? 255 : 0;
        }
        return range;
    }
    const float upperX = upperClamp(srcWidth);
    const float lastX = static_cast<float>(srcWidth - 1), lastY = static_cast<float>(srcHeight - 1);
    for (; x < width; ++x) {
        const float xf = static_cast<float>(x);
        const float r = 1.0f / (row.m6 * xf + row.rowD);
        const float sx = (row.m0 * xf + row.rowX) * r;
        store(x, fixedPosition(sx, upperX));
        if (coverage) {
            const float sy = (row.m3 * xf + row.rowY) * r;
            coverage[x] = (sx >= 0.0f && sx <= lastX && sy >= 0.0f && sy <= lastY) ? 255 : 0;
        }
    }
    return range;
}

void verticalPassLumaRowScalar(const CubicSource& src, const SourceLine& line, int16_t* columns,
                               int32_t c, int32_t end) {
    const float upperY = upperClamp(src.height);
    for (; c < end; ++c)
        columns[c] = static_cast<int16_t>(verticalQ6(src, 1, 0, c, columnFixedY(line, c, upperY)));
}

void verticalPassChromaRowScalar(const CubicSource& src, const SourceLine& line, int16_t* columnsV,
                                 int16_t* columnsU, int32_t c, int32_t end) {
    const float upperY = upperClamp(src.height);
    for (; c < end; ++c) {
        const int32_t fixedY = columnFixedY(line, c, upperY);
        columnsV[c] = static_cast<int16_t>(verticalQ6(src, 2, 0, c, fixedY));
        columnsU[c] = static_cast<int16_t>(verticalQ6(src, 2, 1, c, fixedY));
    }
}

void horizontalPassLumaRowScalar(const int16_t* columns, const int32_t* fixedX, uint8_t* out,
                                 int32_t x, int32_t width) {
    for (; x < width; ++x) out[x] = outputByte(horizontalQ5(columns, fixedX[x]));
}

void horizontalPassChromaRowScalar(const int16_t* columnsV, const int16_t* columnsU,
                                   const int32_t* fixedX, uint8_t* out, int32_t x, int32_t width) {
    for (; x < width; ++x) {
        out[2 * static_cast<size_t>(x)] = outputByte(horizontalQ5(columnsV, fixedX[x]));
        out[2 * static_cast<size_t>(x) + 1] = outputByte(horizontalQ5(columnsU, fixedX[x]));
    }
}

// ---- Vector kernels ----

namespace {

// IEEE division: one instruction on AArch64; this SIMDe has no translation of it, and
// its vector type divides lane by lane as the hardware does.
inline float32x4_t divideNeon(float32x4_t a, float32x4_t b) {
#if CLARIVEX_NATIVE_NEON
    return vdivq_f32(a, b);
#else
    return a / b;
#endif
}

inline int32x4_t fixedPositionNeon(float32x4_t s, float32x4_t upper) {
    // NaN lanes to 0 first: min/max of a NaN differ between Arm and the x86 translation.
    const float32x4_t finite =
        vreinterpretq_f32_u32(vandq_u32(vreinterpretq_u32_f32(s), vceqq_f32(s, s)));
    const float32x4_t c = vminq_f32(vmaxq_f32(finite, vdupq_n_f32(-kPositionMargin)), upper);
    const float32x4_t shifted = vaddq_f32(vmulq_f32(c, vdupq_n_f32(256.0f)), vdupq_n_f32(kRoundMagic));
    return vsubq_s32(vreinterpretq_s32_f32(shifted), vreinterpretq_s32_f32(vdupq_n_f32(kRoundMagic)));
}

inline float32x4_t laneOffsets(float first) {
    const float offsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    return vaddq_f32(vdupq_n_f32(first), vld1q_f32(offsets));
}

// 8 x 8 transpose of 16-bit lanes: three rounds of zipping row i with row i + 4 (each
// round rotates the six bits of (row, column) by one).
inline void transpose8x8(int16x8_t r[8]) {
    for (int round = 0; round < 3; ++round) {
        int16x8_t next[8];
        for (int i = 0; i < 4; ++i) {
            const int16x8x2_t z = vzipq_s16(r[i], r[i + 4]);
            next[2 * i] = z.val[0];
            next[2 * i + 1] = z.val[1];
        }
        for (int i = 0; i < 8; ++i) r[i] = next[i];
    }
}

// Fixed source rows of eight consecutive columns from c along the line, and their taps
// as five vectors over the rows base - 1 .. base + 3 shared by the group (base: the
// least integer part; a column one row lower has its taps one vector later, which the
// table's layout gives by reading one entry earlier).
struct ColumnGroup {
    int32_t base;
    int16x8_t weights[8];
};

inline ColumnGroup columnGroup(float32x4_t a, float32x4_t b, float32x4_t upperY, int32_t c) {
    const int32x4_t p0 = fixedPositionNeon(vaddq_f32(a, vmulq_f32(b, laneOffsets(static_cast<float>(c)))), upperY);
    const int32x4_t p1 = fixedPositionNeon(vaddq_f32(a, vmulq_f32(b, laneOffsets(static_cast<float>(c + 4)))), upperY);
    int32_t fixedY[8];
    vst1q_s32(fixedY, p0);
    vst1q_s32(fixedY + 4, p1);
    // Along a line the rows are monotonic, and |b| <= 1/8 keeps eight columns within two.
    ColumnGroup g;
    g.base = std::min(fixedY[0] >> 8, fixedY[7] >> 8);
    for (int k = 0; k < 8; ++k) {
        const int32_t lower = (fixedY[k] >> 8) - g.base;
        g.weights[k] = vld1q_s16(cubicTapEntry(fixedY[k] & 255) + 1 - lower);
    }
    transpose8x8(g.weights);
    return g;
}

// The five clamped source rows base - 1 .. base + 3 of the latest group (the base
// changes every few groups at most).
struct GroupRows {
    int32_t base = INT32_MIN;
    const uint8_t* row[5] = {};
    void update(const CubicSource& src, int32_t groupBase) {
        if (groupBase == base) return;
        base = groupBase;
        for (int m = 0; m < 5; ++m)
            row[m] = src.data + static_cast<size_t>(clampIndex(base - 1 + m, src.height)) * src.stride;
    }
    // Of a row's four taps the last, base + 2, is the one the output row above did not
    // read, and so the one likely not in cache; where the line moves to the next base it is
    // row[4] (descending) or row[2] (rising) instead. Both are fetched a little ahead:
    // the hardware's stream prefetch restarts each time the line changes rows.
    static int nextNewRow(const SourceLine& line) { return line.b > 0.0f ? 4 : 2; }
    void prefetch(int next, size_t byte) const {
        constexpr size_t kAhead = 128;
        __builtin_prefetch(row[3] + byte + kAhead);
        __builtin_prefetch(row[next] + byte + kAhead);
    }
};

// The four taps of one group position, each across all lanes.
struct GroupTaps {
    int16x8_t tap[4];
    explicit GroupTaps(int32_t fixedY) {
        const int16x8_t w = vld1q_s16(cubicTapEntry(fixedY & 255) + 1);
        tap[0] = vdupq_laneq_s16(w, 0);
        tap[1] = vdupq_laneq_s16(w, 1);
        tap[2] = vdupq_laneq_s16(w, 2);
        tap[3] = vdupq_laneq_s16(w, 3);
    }
};

// Eight bytes from p as Q7 lanes (at most 32640). SIMDe widens a 64-bit vector in halves;
// zipping it with zeros in a 128-bit one is a single widening on x86.
inline int16x8_t q7(const uint8_t* p) {
#if CLARIVEX_NATIVE_NEON
    return vreinterpretq_s16_u16(vshll_n_u8(vld1_u8(p), 7));
#else
    const uint8x16_t zero = vdupq_n_u8(0);
    const uint8x16_t widened = vzip1q_u8(vcombine_u8(vld1_u8(p), vget_low_u8(zero)), zero);
    return vreinterpretq_s16_u16(vshlq_n_u16(vreinterpretq_u16_u8(widened), 7));
#endif
}

// m(a, b) of eight lanes. SIMDe builds vqrdmulhq_s16 from SSSE3's pmulhrsw and a fix-up
// for its one overflow (-32768 x -32768); products here stay below 2^14, where pmulhrsw
// alone gives m exactly.
inline int16x8_t roundedHighProducts(int16x8_t a, int16x8_t b) {
#if !CLARIVEX_NATIVE_NEON && defined(SIMDE_X86_SSSE3_NATIVE)
    return simde_int16x8_from_m128i(_mm_mulhrs_epi16(simde_int16x8_to_m128i(a), simde_int16x8_to_m128i(b)));
#else
    return vqrdmulhq_s16(a, b);
#endif
}

inline int16x8_t roundedQ5(int16x8_t q5) { return vshrq_n_s16(vaddq_s16(q5, vdupq_n_s16(16)), 5); }

// Two groups' output bytes, clamped to 0..255: a's then b's. SIMDe narrows each vector
// with a clamp of its own; SSE2's packuswb narrows both with saturation at once.
inline uint8x16_t outputBytes(int16x8_t a, int16x8_t b) {
#if !CLARIVEX_NATIVE_NEON && defined(SIMDE_X86_SSE2_NATIVE)
    return simde_uint8x16_from_m128i(
        _mm_packus_epi16(simde_int16x8_to_m128i(roundedQ5(a)), simde_int16x8_to_m128i(roundedQ5(b))));
#else
    return vcombine_u8(vqmovun_s16(roundedQ5(a)), vqmovun_s16(roundedQ5(b)));
#endif
}

// The Q5 sums of eight output pixels of each of kPlanes column rows at the same positions
// (V and U share their taps): two pixels per vector (four taps each over the columns from
// the integer part - 1), then pairwise additions (which wrap like the scalar sum's int32
// arithmetic as long as the total fits, and it does).
template <int kPlanes>
inline void horizontalGroups(const int16_t* const* columns, const int32_t* fixedX, int16x8_t* sums) {
    int16x8_t p[kPlanes][4];
    for (int k = 0; k < 4; ++k) {
        const int32_t f0 = fixedX[2 * k], f1 = fixedX[2 * k + 1];
        const int32_t i0 = (f0 >> 8) - 1, i1 = (f1 >> 8) - 1;
        const int16x8_t w = vcombine_s16(vld1_s16(cubicTapEntry(f0 & 255) + 1), vld1_s16(cubicTapEntry(f1 & 255) + 1));
        for (int plane = 0; plane < kPlanes; ++plane)
            p[plane][k] = roundedHighProducts(vcombine_s16(vld1_s16(columns[plane] + i0), vld1_s16(columns[plane] + i1)), w);
    }
    for (int plane = 0; plane < kPlanes; ++plane)
        sums[plane] = vpaddq_s16(vpaddq_s16(p[plane][0], p[plane][1]), vpaddq_s16(p[plane][2], p[plane][3]));
}

}  // namespace

PositionRange warpPositionsRowNeon(const CubicRowMapping& row, int32_t srcWidth, int32_t srcHeight,
                                   int32_t* fixedX, uint8_t* coverage, int32_t width) {
    int32x4_t lowestSeen = vdupq_n_s32(INT32_MAX), highestSeen = vdupq_n_s32(INT32_MIN);
    auto store = [&](int32_t* at, int32x4_t value) {
        vst1q_s32(at, value);
        lowestSeen = vminq_s32(lowestSeen, value);
        highestSeen = vmaxq_s32(highestSeen, value);
    };
    // The vector part's range joined with the scalar tail's.
    auto finish = [&](int32_t x) {
        PositionRange range = warpPositionsRowScalar(row, srcWidth, srcHeight, fixedX, coverage, x, width);
        int32_t lo[4], hi[4];
        vst1q_s32(lo, lowestSeen);
        vst1q_s32(hi, highestSeen);
        for (int k = 0; k < 4; ++k) {
            range.lowest = std::min(range.lowest, lo[k]);
            range.highest = std::max(range.highest, hi[k]);
        }
        return range;
    };
    const float32x4_t m0 = vdupq_n_f32(row.m0), m3 = vdupq_n_f32(row.m3), m6 = vdupq_n_f32(row.m6);
    const float32x4_t rowX = vdupq_n_f32(row.rowX), rowY = vdupq_n_f32(row.rowY), rowD = vdupq_n_f32(row.rowD);
    const float32x4_t one = vdupq_n_f32(1.0f);
    int32_t x = 0;
    if (row.anchored) {
        // Anchors at every eighth pixel, made a chunk of groups ahead four at a time (their
        // divisions overlap instead of waiting on each other), then chords between them.
        const int32_t groups = width / 8;
        const float32x4_t scale = vdupq_n_f32(256.0f), magic = vdupq_n_f32(kRoundMagic);
        const float spacing[4] = {0.0f, 8.0f, 16.0f, 24.0f};
        const float32x4_t steps = vld1q_f32(spacing);
        constexpr int32_t kChunk = 64;  // groups
        int32_t anchorX[kChunk + 4], anchorY[kChunk + 4];
        auto anchors = [&](int32_t j, int32_t* ax, int32_t* ay) {
            const float32x4_t xf = vaddq_f32(vdupq_n_f32(static_cast<float>(8 * j)), steps);
            const float32x4_t r = divideNeon(one, vaddq_f32(vmulq_f32(m6, xf), rowD));
            const float32x4_t sx = vmulq_f32(vmulq_f32(vaddq_f32(vmulq_f32(m0, xf), rowX), r), scale);
            const float32x4_t sy = vmulq_f32(vmulq_f32(vaddq_f32(vmulq_f32(m3, xf), rowY), r), scale);
            vst1q_s32(ax, vsubq_s32(vreinterpretq_s32_f32(vaddq_f32(sx, magic)), vreinterpretq_s32_f32(magic)));
            vst1q_s32(ay, vsubq_s32(vreinterpretq_s32_f32(vaddq_f32(sy, magic)), vreinterpretq_s32_f32(magic)));
        };
        const int32x4_t lowest = vdupq_n_s32(-256 * static_cast<int32_t>(kPositionMargin));
        const int32x4_t highest = vdupq_n_s32(static_cast<int32_t>(256.0f * upperClamp(srcWidth)));
        const int32x4_t lastX = vdupq_n_s32(256 * (srcWidth - 1)), lastY = vdupq_n_s32(256 * (srcHeight - 1));
        const int32x4_t zero = vdupq_n_s32(0), four = vdupq_n_s32(4);
        const int32_t lanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        const int32x4_t kLow = vld1q_s32(lanes), kHigh = vld1q_s32(lanes + 4);
        for (int32_t first = 0; first < groups; first += kChunk) {
            const int32_t count = std::min(kChunk, groups - first);
            // Anchors first .. first + count (one past the chunk's last group).
            for (int32_t j = 0; j <= count; j += 4) anchors(first + j, anchorX + j, anchorY + j);
            for (int32_t k = 0; k < count; ++k, x += 8) {
                const int32_t x0 = anchorX[k], x1 = anchorX[k + 1], y0 = anchorY[k], y1 = anchorY[k + 1];
                const int32x4_t ax = vdupq_n_s32(x0), dx = vdupq_n_s32(x1 - x0);
                const int32x4_t px[2] = {vaddq_s32(ax, vshrq_n_s32(vmlaq_s32(four, dx, kLow), 3)),
                                         vaddq_s32(ax, vshrq_n_s32(vmlaq_s32(four, dx, kHigh), 3))};
                store(fixedX + x, vminq_s32(vmaxq_s32(px[0], lowest), highest));
                store(fixedX + x + 4, vminq_s32(vmaxq_s32(px[1], lowest), highest));
                if (coverage) {
                    // A chord lies between its ends: with both inside, so is the group.
                    if (std::min(x0, x1) >= 0 && std::max(x0, x1) <= 256 * (srcWidth - 1) && std::min(y0, y1) >= 0 &&
                        std::max(y0, y1) <= 256 * (srcHeight - 1)) {
                        vst1_u8(coverage + x, vdup_n_u8(255));
                        continue;
                    }
                    const int32x4_t ay = vdupq_n_s32(y0), dy = vdupq_n_s32(y1 - y0);
                    const int32x4_t py[2] = {vaddq_s32(ay, vshrq_n_s32(vmlaq_s32(four, dy, kLow), 3)),
                                             vaddq_s32(ay, vshrq_n_s32(vmlaq_s32(four, dy, kHigh), 3))};
                    uint32x4_t inside[2];
                    for (int half = 0; half < 2; ++half)
                        inside[half] = vandq_u32(vandq_u32(vcgeq_s32(px[half], zero), vcleq_s32(px[half], lastX)),
                                                 vandq_u32(vcgeq_s32(py[half], zero), vcleq_s32(py[half], lastY)));
                    vst1_u8(coverage + x, vmovn_u16(vcombine_u16(vmovn_u32(inside[0]), vmovn_u32(inside[1]))));
                }
            }
        }
        return finish(x);
    }
    const float32x4_t upperX = vdupq_n_f32(upperClamp(srcWidth));
    const float32x4_t lastX = vdupq_n_f32(static_cast<float>(srcWidth - 1));
    const float32x4_t lastY = vdupq_n_f32(static_cast<float>(srcHeight - 1));
    const float32x4_t zero = vdupq_n_f32(0.0f);
    for (; x + 8 <= width; x += 8) {
        uint32x4_t inside[2];
        for (int half = 0; half < 2; ++half) {
            const float32x4_t xf = laneOffsets(static_cast<float>(x + 4 * half));
            const float32x4_t r = divideNeon(one, vaddq_f32(vmulq_f32(m6, xf), rowD));
            const float32x4_t sx = vmulq_f32(vaddq_f32(vmulq_f32(m0, xf), rowX), r);
            store(fixedX + x + 4 * half, fixedPositionNeon(sx, upperX));
            if (coverage) {
                const float32x4_t sy = vmulq_f32(vaddq_f32(vmulq_f32(m3, xf), rowY), r);
                inside[half] = vandq_u32(vandq_u32(vcgeq_f32(sx, zero), vcleq_f32(sx, lastX)),
                                         vandq_u32(vcgeq_f32(sy, zero), vcleq_f32(sy, lastY)));
            }
        }
        if (coverage)
            vst1_u8(coverage + x, vmovn_u16(vcombine_u16(vmovn_u32(inside[0]), vmovn_u32(inside[1]))));
    }
    return finish(x);
}

namespace {

// The fixed-point source rows of a line's groups of eight columns, made a chunk of groups
// ahead: their chains of float operations then overlap.
class GroupPositions {
public:
    GroupPositions(const SourceLine& line, int32_t firstColumn, int32_t groups, float upperY)
        : line_(line), firstColumn_(firstColumn), groups_(groups), upperY_(upperY) {}

    // Group g's position; groups are asked for in order. Four groups per vector, each at
    // its centre (c & ~7) + 3.5 as columnFixedY has it (the first column is aligned).
    int32_t at(int32_t g) {
        if (g % kChunk == 0) {
            const float32x4_t a = vdupq_n_f32(line_.a), b = vdupq_n_f32(line_.b), upper = vdupq_n_f32(upperY_);
            const float centres[4] = {3.5f, 11.5f, 19.5f, 27.5f};
            const float32x4_t offsets = vld1q_f32(centres);
            for (int32_t i = 0; i < kChunk && g + i < groups_; i += 4) {
                const float32x4_t at = vaddq_f32(vdupq_n_f32(static_cast<float>(firstColumn_ + 8 * (g + i))), offsets);
                vst1q_s32(y_ + i, fixedPositionNeon(vaddq_f32(a, vmulq_f32(b, at)), upper));
            }
        }
        return y_[g % kChunk];
    }

private:
    static constexpr int32_t kChunk = 64;  // a multiple of 4
    const SourceLine& line_;
    int32_t firstColumn_, groups_;
    float upperY_;
    int32_t y_[kChunk];
};

}  // namespace

void verticalPassLumaRowNeon(const CubicSource& src, const SourceLine& line, int16_t* columns,
                             int32_t begin, int32_t end) {
    GroupRows rows;
    if (line.grouped) {
        // Groups of eight aligned columns sharing one position: the head up to the first
        // whole group goes to the scalar twin.
        const int32_t head = std::min(end, (begin + 7) & ~7);
        verticalPassLumaRowScalar(src, line, columns, begin, head);
        const int32_t groups = (end - head) / 8;
        GroupPositions positions(line, head, groups, upperClamp(src.height));
        int32_t c = head;
        const int next = rows.nextNewRow(line);
        for (int32_t g = 0; g < groups; ++g, c += 8) {
            const int32_t fixedY = positions.at(g);
            rows.update(src, fixedY >> 8);
            rows.prefetch(next, c);
            const GroupTaps w(fixedY);
            int16x8_t sum = roundedHighProducts(q7(rows.row[0] + c), w.tap[0]);
            for (int j = 1; j < 4; ++j) sum = vaddq_s16(sum, roundedHighProducts(q7(rows.row[j] + c), w.tap[j]));
            vst1q_s16(columns + c, sum);
        }
        verticalPassLumaRowScalar(src, line, columns, c, end);
        return;
    }
    const float32x4_t a = vdupq_n_f32(line.a), b = vdupq_n_f32(line.b);
    const float32x4_t upperY = vdupq_n_f32(upperClamp(src.height));
    int32_t c = begin;
    for (; c + 8 <= end; c += 8) {
        const ColumnGroup g = columnGroup(a, b, upperY, c);
        rows.update(src, g.base);
        int16x8_t sum = vdupq_n_s16(0);
        for (int m = 0; m < 5; ++m) sum = vaddq_s16(sum, roundedHighProducts(q7(rows.row[m] + c), g.weights[m]));
        vst1q_s16(columns + c, sum);
    }
    verticalPassLumaRowScalar(src, line, columns, c, end);
}

namespace {

// Eight VU pairs as 16-bit lanes (V in the low byte), both channels in Q7.
inline void chromaQ7(const uint8_t* pairs8, int16x8_t& v, int16x8_t& u) {
    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(pairs8));
    v = vreinterpretq_s16_u16(vshlq_n_u16(vandq_u16(pairs, vdupq_n_u16(0x00FF)), 7));
    u = vreinterpretq_s16_u16(vandq_u16(vshrq_n_u16(pairs, 1), vdupq_n_u16(0x7F80)));
}

// Columns c..c+7 of the first kTaps source rows under their weights, V and U apart, in Q7.
template <int kTaps>
inline void chromaColumnSums(const GroupRows& rows, const int16x8_t* weights, int32_t c,
                             int16_t* columnsV, int16_t* columnsU) {
    int16x8_t sumV = vdupq_n_s16(0), sumU = vdupq_n_s16(0);
    for (int m = 0; m < kTaps; ++m) {
        int16x8_t v, u;
        chromaQ7(rows.row[m] + 2 * static_cast<size_t>(c), v, u);
        sumV = vaddq_s16(sumV, roundedHighProducts(v, weights[m]));
        sumU = vaddq_s16(sumU, roundedHighProducts(u, weights[m]));
    }
    vst1q_s16(columnsV + c, sumV);
    vst1q_s16(columnsU + c, sumU);
}

}  // namespace

void verticalPassChromaRowNeon(const CubicSource& src, const SourceLine& line, int16_t* columnsV,
                               int16_t* columnsU, int32_t begin, int32_t end) {
    GroupRows rows;
    if (line.grouped) {
        const int32_t head = std::min(end, (begin + 7) & ~7);
        verticalPassChromaRowScalar(src, line, columnsV, columnsU, begin, head);
        const int32_t groups = (end - head) / 8;
        GroupPositions positions(line, head, groups, upperClamp(src.height));
        int32_t c = head;
        const int next = rows.nextNewRow(line);
        for (int32_t g = 0; g < groups; ++g, c += 8) {
            const int32_t fixedY = positions.at(g);
            rows.update(src, fixedY >> 8);
            rows.prefetch(next, 2 * static_cast<size_t>(c));
            chromaColumnSums<4>(rows, GroupTaps(fixedY).tap, c, columnsV, columnsU);
        }
        verticalPassChromaRowScalar(src, line, columnsV, columnsU, c, end);
        return;
    }
    const float32x4_t a = vdupq_n_f32(line.a), b = vdupq_n_f32(line.b);
    const float32x4_t upperY = vdupq_n_f32(upperClamp(src.height));
    int32_t c = begin;
    for (; c + 8 <= end; c += 8) {
        const ColumnGroup g = columnGroup(a, b, upperY, c);
        rows.update(src, g.base);
        chromaColumnSums<5>(rows, g.weights, c, columnsV, columnsU);
    }
    verticalPassChromaRowScalar(src, line, columnsV, columnsU, c, end);
}

void horizontalPassLumaRowNeon(const int16_t* columns, const int32_t* fixedX, uint8_t* out,
                               int32_t width) {
    int32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        int16x8_t a, b;
        horizontalGroups<1>(&columns, fixedX + x, &a);
        horizontalGroups<1>(&columns, fixedX + x + 8, &b);
        vst1q_u8(out + x, outputBytes(a, b));
    }
    horizontalPassLumaRowScalar(columns, fixedX, out, x, width);
}

void horizontalPassChromaRowNeon(const int16_t* columnsV, const int16_t* columnsU,
                                 const int32_t* fixedX, uint8_t* out, int32_t width) {
    int32_t x = 0;
    const int16_t* const planes[2] = {columnsV, columnsU};
    // V0..V7 U0..U7 into pairs V0 U0 .. V7 U7.
    const uint8_t interleave[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};
    const uint8x16_t pairsOrder = vld1q_u8(interleave);
    for (; x + 8 <= width; x += 8) {
        int16x8_t sums[2];
        horizontalGroups<2>(planes, fixedX + x, sums);
        vst1q_u8(out + 2 * static_cast<size_t>(x), vqtbl1q_u8(outputBytes(sums[0], sums[1]), pairsOrder));
    }
    horizontalPassChromaRowScalar(columnsV, columnsU, fixedX, out, x, width);
}

// ---- Rows and frames ----

namespace {

// Columns the horizontal pass may read beyond the plane on either side (positions are
// clamped 4 beyond, taps reach 1 before and 2 after the integer part).
constexpr int32_t kColumnPad = 8;

// The columns of the vertical pass for one plane and row, with the replicated border.
struct ColumnRange {
    int32_t begin, end;
};

ColumnRange columnRange(PositionRange positions, int32_t srcWidth) {
    return {clampIndex((positions.lowest >> 8) - 1, srcWidth), clampIndex((positions.highest >> 8) + 2, srcWidth) + 1};
}

void replicateBorder(int16_t* columns, ColumnRange range, int32_t srcWidth) {
    if (range.begin == 0) std::fill(columns - kColumnPad, columns, columns[0]);
    if (range.end == srcWidth) std::fill(columns + srcWidth, columns + srcWidth + kColumnPad, columns[srcWidth - 1]);
}

bool emptyPlane(const cv::Mat& m) { return m.empty() || m.cols <= 0 || m.rows <= 0; }

}  // namespace

void warpLumaCubicRows(const cv::Mat& src, const cv::Matx33d& h, cv::Mat& out,
                       cv::Mat* coverage, int rowBegin, int rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, out.rows);
    if (rowBegin >= rowEnd || out.cols <= 0) return;
    if (emptyPlane(src)) {
        for (int y = rowBegin; y < rowEnd; ++y) {
            out.row(y).setTo(0);
            if (coverage) coverage->row(y).setTo(0);
        }
        return;
    }
    const CubicSource source{src.data, src.step[0], src.cols, src.rows};
    std::vector<int32_t> fixedX(out.cols);
    std::vector<int16_t> buffer(src.cols + 2 * kColumnPad);
    int16_t* columns = buffer.data() + kColumnPad;
    for (int y = rowBegin; y < rowEnd; ++y) {
        const CubicRowMapping row = cubicRowMapping(h, y, out.cols);
        uint8_t* outRow = out.ptr<uint8_t>(y);
        const PositionRange positions = warpPositionsRowNeon(
            row, src.cols, src.rows, fixedX.data(), coverage ? coverage->ptr<uint8_t>(y) : nullptr, out.cols);
        const SourceLine line = sourceLine(h, y);
        if (!line.usable) {
            directRow(source, 1, row, outRow, out.cols);
            continue;
        }
        const ColumnRange range = columnRange(positions, src.cols);
        verticalPassLumaRowNeon(source, line, columns, range.begin, range.end);
        replicateBorder(columns, range, src.cols);
        horizontalPassLumaRowNeon(columns, fixedX.data(), outRow, out.cols);
    }
}

void warpChromaCubicRows(const cv::Mat& srcVU, const cv::Matx33d& lumaH, cv::Mat& outVU,
                         int rowBegin, int rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, outVU.rows);
    if (rowBegin >= rowEnd || outVU.cols <= 0) return;
    if (emptyPlane(srcVU)) {
        for (int y = rowBegin; y < rowEnd; ++y) outVU.row(y).setTo(cv::Scalar(128, 128));
        return;
    }
    const CubicSource source{srcVU.data, srcVU.step[0], srcVU.cols, srcVU.rows};
    const cv::Matx33d hc = chromaHomography(lumaH);
    std::vector<int32_t> fixedX(outVU.cols);
    std::vector<int16_t> buffer(2 * (srcVU.cols + 2 * kColumnPad));
    int16_t* columnsV = buffer.data() + kColumnPad;
    int16_t* columnsU = columnsV + srcVU.cols + 2 * kColumnPad;
    for (int y = rowBegin; y < rowEnd; ++y) {
        const CubicRowMapping row = cubicRowMapping(hc, y, outVU.cols);
        uint8_t* outRow = outVU.ptr<uint8_t>(y);
        const PositionRange positions = warpPositionsRowNeon(row, srcVU.cols, srcVU.rows, fixedX.data(), nullptr, outVU.cols);
        const SourceLine line = sourceLine(hc, y);
        if (!line.usable) {
            directRow(source, 2, row, outRow, outVU.cols);
            continue;
        }
        const ColumnRange range = columnRange(positions, srcVU.cols);
        verticalPassChromaRowNeon(source, line, columnsV, columnsU, range.begin, range.end);
        replicateBorder(columnsV, range, srcVU.cols);
        replicateBorder(columnsU, range, srcVU.cols);
        horizontalPassChromaRowNeon(columnsV, columnsU, fixedX.data(), outRow, outVU.cols);
    }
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
