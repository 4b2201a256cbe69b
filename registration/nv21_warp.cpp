#include "registration/nv21_warp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/log.h"
#include "platform/simd.h"

namespace clarivex {

namespace {

// Truncation toward zero with the vector conversion's saturation; NaN gives INT32_MIN,
// which every bounds test below rejects (a NaN position is outside any plane).
inline int32_t truncateSaturated(float v) {
    if (!(v == v)) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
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

// Reciprocal seed from the float's bits (relative error below 1/8); the same bits on
// every target, unlike the hardware estimate, whose x86 translation differs from Arm.
constexpr uint32_t kReciprocalMagic = 0x7EF311C3u;

// Positions in 1/256 units must fit 32 bits, and column indices must be exact floats.
constexpr int32_t kMaxGroupedSize = 1 << 22;

inline bool lumaGroupsApply(const WarpSource& src, int32_t width) {
    return src.width >= 2 && src.height >= 2 && src.width <= kMaxGroupedSize &&
           src.height <= kMaxGroupedSize && width <= kMaxGroupedSize;
}
inline bool chromaGroupsApply(const WarpSource& src, int32_t width) {
    return src.width >= 1 && src.height >= 1 && width <= kMaxGroupedSize;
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

inline float32x4_t newtonStepNeon(float32x4_t d, float32x4_t r) {
    return vaddq_f32(r, vmulq_f32(r, vsubq_f32(vdupq_n_f32(1.0f), vmulq_f32(d, r))));
}

// Lanes that are not NaN, as all-ones masks.
inline uint32x4_t ordered(float32x4_t v) { return vceqq_f32(v, v); }

}  // namespace

void warpLumaRowNeon(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                     int32_t width) {
    if (width <= 0) return;
    const int32_t head = lumaHeadLength(out, width);
    warpLumaRowScalar(src, h, y, out, 0, head);
    int32_t x = head;
    // Without a 2 x 2 neighbourhood every pixel is 0 and masked lanes have no safe sample
    // to read; planes too large for positions in 1/256 units take the exact path.
    if (src.width < 2 || src.height < 2) {
        if (width > x) std::memset(out + x, 0, static_cast<size_t>(width - x));
        return;
    }
    if (!lumaGroupsApply(src, width)) {
        warpLumaRowScalar(src, h, y, out, x, width);
        return;
    }
    const RowTerms row = rowTerms(h, y);
    const float32x4_t m0 = vdupq_n_f32(h.m[0]), m3 = vdupq_n_f32(h.m[3]),
                      m6 = vdupq_n_f32(h.m[6]);
    const float32x4_t rowX = vdupq_n_f32(row.x), rowY = vdupq_n_f32(row.y),
                      rowD = vdupq_n_f32(row.d);
    // In 1/256 units t = trunc(256 s): trunc(s) lies in [0, size - 2] exactly when
    // t + 255, taken as unsigned, is below 256 (size - 1) + 255 (256 s is exact).
    const uint32x4_t limitX = vdupq_n_u32(256u * lumaLimit(src.width) + 255u);
    const uint32x4_t limitY = vdupq_n_u32(256u * lumaLimit(src.height) + 255u);
    const uint32x4_t bias = vdupq_n_u32(255);
    const float32x4_t scale = vdupq_n_f32(256.0f);
    const uint16x8_t full = vdupq_n_u16(255);
    const float laneOffsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    const float32x4_t lanes = vld1q_f32(laneOffsets);
    const size_t stride = src.stride;
    float32x4_t r = vdupq_n_f32(0.0f);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t xf = vaddq_f32(vdupq_n_f32(static_cast<float>(x)), lanes);
        const float32x4_t d = vaddq_f32(vmulq_f32(m6, xf), rowD);
        if (x == head) {
            r = reciprocalSeedNeon(d);
            r = newtonStepNeon(d, r);
            r = newtonStepNeon(d, r);
        }
        r = newtonStepNeon(d, r);
        const float32x4_t sx = vmulq_f32(vaddq_f32(vmulq_f32(m0, xf), rowX), r);
        const float32x4_t sy = vmulq_f32(vaddq_f32(vmulq_f32(m3, xf), rowY), r);
        const int32x4_t tx = vcvtq_s32_f32(vmulq_f32(sx, scale));
        const int32x4_t ty = vcvtq_s32_f32(vmulq_f32(sy, scale));
        const uint32x4_t valid = vandq_u32(
            vandq_u32(vcltq_u32(vaddq_u32(vreinterpretq_u32_s32(tx), bias), limitX),
                      vcltq_u32(vaddq_u32(vreinterpretq_u32_s32(ty), bias), limitY)),
            vandq_u32(ordered(sx), ordered(sy)));
        // Invalid lanes read the sample at (0, 0) with zero weights.
        const uint32x4_t px = vandq_u32(vreinterpretq_u32_s32(vmaxq_s32(tx, vdupq_n_s32(0))), valid);
        const uint32x4_t py = vandq_u32(vreinterpretq_u32_s32(vmaxq_s32(ty, vdupq_n_s32(0))), valid);
        const uint32x4_t ix = vshrq_n_u32(px, 8), iy = vshrq_n_u32(py, 8);
        // [fx0..3, fy0..3] and the 255-based complements.
        const uint16x8_t f = vandq_u16(vcombine_u16(vmovn_u32(px), vmovn_u32(py)), full);
        const uint16x8_t g = vsubq_u16(full, f);
        const uint16x4_t fx = vget_low_u16(f), fy = vget_high_u16(f);
        const uint16x4_t gx = vget_low_u16(g), gy = vget_high_u16(g);
        // Weights per pixel in sample order: top (w00, w01), bottom (w10, w11).
        const uint16x8_t wTop = vshrq_n_u16(
            vmulq_u16(vcombine_u16(gx, fx), vcombine_u16(gy, gy)), 8);
        const uint16x8_t wBottom = vshrq_n_u16(
            vmulq_u16(vcombine_u16(gx, fx), vcombine_u16(fy, fy)), 8);
        const uint16x8_t maskWide =
            vcombine_u16(vmovn_u32(valid), vmovn_u32(valid));
        const uint8x8_t wt = vmovn_u16(vandq_u16(wTop, maskWide));
        const uint8x8_t wb = vmovn_u16(vandq_u16(wBottom, maskWide));
        const uint8x8_t weightsTop = vzip1_u8(wt, vext_u8(wt, wt, 4));
        const uint8x8_t weightsBottom = vzip1_u8(wb, vext_u8(wb, wb, 4));

        uint32_t ixs[4], iys[4];
        vst1q_u32(ixs, ix);
        vst1q_u32(iys, iy);
        uint16_t pairs[8];
        for (int k = 0; k < 4; ++k) {
            const uint8_t* p = src.data + static_cast<size_t>(iys[k]) * stride + ixs[k];
            std::memcpy(&pairs[k], p, 2);
            std::memcpy(&pairs[4 + k], p + stride, 2);
        }
        const uint8x16_t samples = vreinterpretq_u8_u16(vld1q_u16(pairs));
        const uint16x8_t products = vaddq_u16(vmull_u8(vget_low_u8(samples), weightsTop),
                                              vmull_u8(vget_high_u8(samples), weightsBottom));
        const uint8x8_t result = vshrn_n_u16(vpaddq_u16(products, products), 8);
        // The output address is 4-byte aligned here.
        vst1_lane_u32(reinterpret_cast<uint32_t*>(out + x), vreinterpret_u32_u8(result), 0);
    }
    warpLumaRowScalar(src, h, y, out, x, width);
}

void warpChromaRowNeon(const WarpSource& src, const WarpMatrix& hc, int32_t y, uint8_t* out,
                       int32_t width, uint8_t fill) {
    if (width <= 0) return;
    int32_t x = 0;
    if (src.width < 1 || src.height < 1) {
        std::memset(out, fill, 2 * static_cast<size_t>(width));
        return;
    }
    if (!chromaGroupsApply(src, width)) {
        warpChromaRowScalar(src, hc, y, out, 0, width, fill);
        return;
    }
    const RowTerms row = rowTerms(hc, y);
    const float32x4_t m0 = vdupq_n_f32(hc.m[0]), m3 = vdupq_n_f32(hc.m[3]),
                      m6 = vdupq_n_f32(hc.m[6]);
    const float32x4_t rowX = vdupq_n_f32(row.x), rowY = vdupq_n_f32(row.y),
                      rowD = vdupq_n_f32(row.d);
    const float32x4_t half = vdupq_n_f32(0.5f);
    const uint32x4_t limitX = vdupq_n_u32(chromaLimit(src.width));
    const uint32x4_t limitY = vdupq_n_u32(chromaLimit(src.height));
    const float laneOffsets[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    const float32x4_t lanes = vld1q_f32(laneOffsets);
    const uint16x4_t fillPair = vdup_n_u16(static_cast<uint16_t>(fill * 0x0101u));
    const size_t stride = src.stride;
    float32x4_t r = vdupq_n_f32(0.0f);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t xf = vaddq_f32(vdupq_n_f32(static_cast<float>(x)), lanes);
        const float32x4_t d = vaddq_f32(vmulq_f32(m6, xf), rowD);
        if (x == 0) {
            r = reciprocalSeedNeon(d);
            r = newtonStepNeon(d, r);
            r = newtonStepNeon(d, r);
        }
        r = newtonStepNeon(d, r);
        const float32x4_t sx = vaddq_f32(vmulq_f32(vaddq_f32(vmulq_f32(m0, xf), rowX), r), half);
        const float32x4_t sy = vaddq_f32(vmulq_f32(vaddq_f32(vmulq_f32(m3, xf), rowY), r), half);
        const int32x4_t ix = vcvtq_s32_f32(sx);
        const int32x4_t iy = vcvtq_s32_f32(sy);
        const uint32x4_t valid = vandq_u32(
            vandq_u32(vcltq_u32(vreinterpretq_u32_s32(ix), limitX),
                      vcltq_u32(vreinterpretq_u32_s32(iy), limitY)),
            vandq_u32(ordered(sx), ordered(sy)));
        // Invalid lanes read the pair at (0, 0) and are replaced by the fill.
        uint32_t ixs[4], iys[4];
        vst1q_u32(ixs, vandq_u32(vreinterpretq_u32_s32(ix), valid));
        vst1q_u32(iys, vandq_u32(vreinterpretq_u32_s32(iy), valid));
        uint16_t pairs[4];
        for (int k = 0; k < 4; ++k)
            std::memcpy(&pairs[k], src.data + static_cast<size_t>(iys[k]) * stride + 2 * static_cast<size_t>(ixs[k]), 2);
        const uint16x4_t picked = vbsl_u16(vmovn_u32(valid), vld1_u16(pairs), fillPair);
        vst1_u8(out + 2 * static_cast<size_t>(x), vreinterpret_u8_u16(picked));
    }
    warpChromaRowScalar(src, hc, y, out, x, width, fill);
}

WarpRowTask::WarpRowTask(const cv::Mat& srcY, const cv::Mat& srcVU, const cv::Mat& hy,
                         const cv::Mat& hc, const cv::Mat& outY, const cv::Mat& outVU)
    : RowTask(static_cast<uint32_t>(outY.rows / 2), 32, 0, nullptr),
      srcY_(srcY),
      srcVU_(srcVU),
      hy_(hy),
      hc_(hc),
      outY_(outY),
      outVU_(outVU) {}

namespace {

WarpMatrix toWarpMatrix(const cv::Mat& m) {
    WarpMatrix w;
    for (int k = 0; k < 9; ++k) w.m[k] = m.at<float>(k / 3, k % 3);
    return w;
}

}  // namespace

void WarpRowTask::run(uint32_t row) {
    const WarpMatrix hy = toWarpMatrix(hy_);
    const WarpSource luma{srcY_.data, srcY_.step[0], srcY_.cols, srcY_.rows};
    for (int32_t y = 2 * static_cast<int32_t>(row); y < 2 * static_cast<int32_t>(row) + 2; ++y)
        warpLumaRowNeon(luma, hy, y, outY_.ptr<uint8_t>(y), outY_.cols);
    if (srcVU_.empty() || hc_.empty() || static_cast<int>(row) >= outVU_.rows) return;
    // Pair counts from the row bytes, so a plane of another element size stays in bounds.
    const WarpSource chroma{srcVU_.data, srcVU_.step[0],
                            static_cast<int32_t>(srcVU_.cols * srcVU_.elemSize() / 2),
                            srcVU_.rows};
    warpChromaRowNeon(chroma, toWarpMatrix(hc_), static_cast<int32_t>(row),
                      outVU_.ptr<uint8_t>(static_cast<int>(row)),
                      static_cast<int32_t>(outVU_.cols * outVU_.elemSize() / 2), kChromaFill);
}

namespace {

bool isMatrix3x3(const cv::Mat& m) {
    return !m.empty() && m.dims == 2 && m.rows == 3 && m.cols == 3 && m.channels() == 1;
}

double millisecondsSince(int64_t start) {
    return static_cast<double>(cv::getTickCount() - start) * 1000.0 / cv::getTickFrequency();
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

namespace {

// Corner coordinate to an integer: truncation toward zero, saturated; NaN counts as 0.
int64_t truncateCoordinate(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int64_t>(v);
}

int32_t saturate32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

cv::Rect transformRect(const cv::Rect& rect, const cv::Mat& H, bool invert) {
    if (!isMatrix3x3(H) || (H.depth() != CV_32F && H.depth() != CV_64F)) return rect;
    cv::Mat m = H.clone();
    if (invert) {
        cv::Mat inverse;
        if (cv::invert(m, inverse, cv::DECOMP_LU) == 0.0) return rect;
        m = inverse;
    }
    const int64_t right = static_cast<int64_t>(rect.x) + rect.width - 1;
    const int64_t bottom = static_cast<int64_t>(rect.y) + rect.height - 1;
    std::vector<cv::Point2f> corners = {
        {static_cast<float>(rect.x), static_cast<float>(rect.y)},
        {static_cast<float>(right), static_cast<float>(rect.y)},
        {static_cast<float>(rect.x), static_cast<float>(bottom)},
        {static_cast<float>(right), static_cast<float>(bottom)}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, m);
    const int64_t L = std::max(truncateCoordinate(mapped[0].x), truncateCoordinate(mapped[2].x));
    const int64_t T = std::max(truncateCoordinate(mapped[0].y), truncateCoordinate(mapped[1].y));
    const int64_t R = std::min(truncateCoordinate(mapped[1].x), truncateCoordinate(mapped[3].x));
    const int64_t B = std::min(truncateCoordinate(mapped[2].y), truncateCoordinate(mapped[3].y));
    return cv::Rect(saturate32(std::min(L, R)), saturate32(std::min(T, B)),
                    saturate32(std::max(L, R) - std::min(L, R)),
                    saturate32(std::max(T, B) - std::min(T, B)));
}

}  // namespace clarivex
