#include "entry/cubic_resize.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "entry/nv21_bgr.h"
#include "entry/nv21_bgr_vector.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

constexpr int kChannels = 3;
constexpr int kWeightScale = 2048;  // Q11 weights
constexpr int kVectorElements = 8;  // OpenCV's vertical float loop: whole groups of 8 bytes

// Keys' cubic with a = -0.75, evaluated in float in this order.
void cubicCoefficients(float x, float* c) {
    const float a = -0.75f;
    c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
    c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
    c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
    c[3] = 1.f - c[0] - c[1] - c[2];
}

// Rounded to nearest (ties to even) and saturated, as a Q11 weight.
int16_t toWeight(float c) {
    const long v = std::lrint(c * static_cast<float>(kWeightScale));
    return static_cast<int16_t>(std::min<long>(32767, std::max<long>(-32768, v)));
}

// Source position of destination index d: floor and fraction of (d + 0.5) * scale - 0.5,
// the position formed in double and rounded to float before the floor.
void sourcePosition(int d, double scale, int& index, float& fraction) {
    const float position = static_cast<float>((d + 0.5) * scale - 0.5);
    index = static_cast<int>(std::floor(position));
    fraction = position - static_cast<float>(index);
}

inline uint8_t clampToByte(long v) { return static_cast<uint8_t>(std::min(255L, std::max(0L, v))); }

// The two vertical formulas for one element: float (b = weight / 2^22, every product and
// sum rounded on its own, in this order) and integer.
inline uint8_t verticalFloat(float r0, float r1, float r2, float r3, const float b[4]) {
    return clampToByte(std::lrint(r0 * b[0] + (r1 * b[1] + (r2 * b[2] + r3 * b[3]))));
}
inline uint8_t verticalInteger(float r0, float r1, float r2, float r3, const int16_t w[4]) {
    // 64 bits: the four products of out-of-range sums need more than 31.
    const int64_t sum = static_cast<int64_t>(r0) * w[0] + static_cast<int64_t>(r1) * w[1] +
                        static_cast<int64_t>(r2) * w[2] + static_cast<int64_t>(r3) * w[3];
    return clampToByte((sum + (1 << 21)) >> 22);
}

void verticalFactors(const int16_t weights[4], float b[4]) {
    const float scale = 1.f / (kWeightScale * kWeightScale);
    for (int k = 0; k < 4; ++k) b[k] = weights[k] * scale;
}

}  // namespace

int CubicResizePlan::sourceRow(int row, int k) const {
    const int s = rowTap[row] - 1 + k;
    return std::min(std::max(s, 0), source.height - 1);
}

bool cubicResizeHandles(cv::Size source, cv::Size destination, int type) {
    return type == CV_8UC3 && source.width >= 4 && source.height >= 4 &&
           destination.width >= source.width && destination.height >= source.height &&
           destination.width <= 2 * source.width && destination.height <= 2 * source.height &&
           destination != source;
}

CubicResizePlan planCubicResize(cv::Size source, cv::Size destination) {
    CubicResizePlan plan;
    plan.source = source;
    plan.destination = destination;
    plan.elements = destination.width * kChannels;
    plan.floatElements = plan.elements / kVectorElements * kVectorElements;
    // The scale is the reciprocal of the destination/source ratio, not source/destination.
    const double scaleX = 1.0 / (static_cast<double>(destination.width) / source.width);
    const double scaleY = 1.0 / (static_cast<double>(destination.height) / source.height);

    const int elements = plan.elements;
    plan.firstTap.resize(elements);
    plan.weights.resize(4 * static_cast<size_t>(elements));
    plan.floatWeights.resize(4 * static_cast<size_t>(elements));
    const size_t pixels = static_cast<size_t>(destination.width);
    plan.pixelFirstTap.resize(pixels);
    plan.pixelWeights.resize(4 * pixels);
    plan.pixelFloatWeights.resize(4 * pixels);
    float c[4];
    for (int dx = 0; dx < destination.width; ++dx) {
        int sx;
        float fx;
        sourcePosition(dx, scaleX, sx, fx);
        cubicCoefficients(fx, c);
        plan.pixelFirstTap[dx] = sx - 1;
        int16_t w[4];
        for (int k = 0; k < 4; ++k) {
            w[k] = toWeight(c[k]);
            plan.pixelWeights[k * pixels + dx] = w[k];
            plan.pixelFloatWeights[k * pixels + dx] = w[k];
        }
        for (int ch = 0; ch < kChannels; ++ch) {
            const int j = dx * kChannels + ch;
            plan.firstTap[j] = (sx - 1) * kChannels + ch;
            for (int k = 0; k < 4; ++k) {
                plan.weights[k * static_cast<size_t>(elements) + j] = w[k];
                plan.floatWeights[k * static_cast<size_t>(elements) + j] = w[k];
            }
        }
        // Runs of whole pixels whose taps are all inside the row, at a constant offset.
        const bool inside = sx >= 1 && sx + 2 < source.width;
        const int offset = (sx - 1 - dx) * kChannels;
        if (!inside) continue;
        if (!plan.pixelRuns.empty() && plan.pixelRuns.back().end == dx && plan.pixelRuns.back().offset == sx - 1 - dx)
            ++plan.pixelRuns.back().end;
        else
            plan.pixelRuns.push_back({dx, dx + 1, sx - 1 - dx});
        if (!plan.runs.empty() && plan.runs.back().end == dx * kChannels && plan.runs.back().offset == offset)
            plan.runs.back().end += kChannels;
        else
            plan.runs.push_back({dx * kChannels, dx * kChannels + kChannels, offset});
    }

    plan.rowTap.resize(destination.height);
    plan.rowWeights.resize(4 * static_cast<size_t>(destination.height));
    for (int dy = 0; dy < destination.height; ++dy) {
        int sy;
        float fy;
        sourcePosition(dy, scaleY, sy, fy);
        cubicCoefficients(fy, c);
        plan.rowTap[dy] = sy;
        for (int k = 0; k < 4; ++k) plan.rowWeights[4 * static_cast<size_t>(dy) + k] = toWeight(c[k]);
    }
    return plan;
}

// Taps outside the row repeat the edge pixel of the same channel.
void cubicResizeRowHorizontalScalar(const CubicResizePlan& plan, const uint8_t* source, float* out,
                                    int begin, int end) {
    const int rowBytes = plan.source.width * kChannels;
    const size_t elements = static_cast<size_t>(plan.elements);
    for (int j = begin; j < end; ++j) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
            int tap = plan.firstTap[j] + k * kChannels;
            while (tap < 0) tap += kChannels;
            while (tap >= rowBytes) tap -= kChannels;
            sum += source[tap] * plan.weights[k * elements + j];
        }
        out[j] = static_cast<float>(sum);
    }
}

// Inside each run the four taps of eight elements are unaligned loads at a fixed offset
// from a float copy of the row; every product (8-bit pixel by Q11 weight) and every sum
// stays below 2^24, so float arithmetic is exact here and the order does not matter.
void cubicResizeRowHorizontalNeon(const CubicResizePlan& plan, const uint8_t* source, float* out,
                                  float* sourceFloat) {
    const int rowBytes = plan.source.width * kChannels;
    int x = 0;
    for (; x + 16 <= rowBytes; x += 16) {
        const uint8x16_t bytes = vld1q_u8(source + x);
        // Signed conversions: SIMDe's unsigned one takes several more instructions.
        const int16x8_t low = vreinterpretq_s16_u16(vmovl_u8(vget_low_u8(bytes)));
        const int16x8_t high = vreinterpretq_s16_u16(vmovl_u8(vget_high_u8(bytes)));
        vst1q_f32(sourceFloat + x, vcvtq_f32_s32(vmovl_s16(vget_low_s16(low))));
        vst1q_f32(sourceFloat + x + 4, vcvtq_f32_s32(vmovl_s16(vget_high_s16(low))));
        vst1q_f32(sourceFloat + x + 8, vcvtq_f32_s32(vmovl_s16(vget_low_s16(high))));
        vst1q_f32(sourceFloat + x + 12, vcvtq_f32_s32(vmovl_s16(vget_high_s16(high))));
    }
    for (; x < rowBytes; ++x) sourceFloat[x] = source[x];

    const size_t elements = static_cast<size_t>(plan.elements);
    const float* w0 = plan.floatWeights.data();
    const float* w1 = w0 + elements;
    const float* w2 = w1 + elements;
    const float* w3 = w2 + elements;
    int done = 0;
    for (const CubicResizePlan::Run& run : plan.runs) {
        cubicResizeRowHorizontalScalar(plan, source, out, done, run.begin);
        int j = run.begin;
        for (; j + 8 <= run.end; j += 8) {
            const float* taps = sourceFloat + j + run.offset;
            for (int h = 0; h < 8; h += 4) {
                float32x4_t sum = vmulq_f32(vld1q_f32(taps + h), vld1q_f32(w0 + j + h));
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(taps + h + 3), vld1q_f32(w1 + j + h)));
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(taps + h + 6), vld1q_f32(w2 + j + h)));
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(taps + h + 9), vld1q_f32(w3 + j + h)));
                vst1q_f32(out + j + h, sum);
            }
        }
        cubicResizeRowHorizontalScalar(plan, source, out, j, run.end);
        done = run.end;
    }
    cubicResizeRowHorizontalScalar(plan, source, out, done, plan.elements);
}

void cubicResizeRowVerticalScalar(const float* const rows[4], const int16_t weights[4], uint8_t* out,
                                  int elements, int floatElements, int x) {
    float b[4];
    verticalFactors(weights, b);
    for (; x < floatElements; ++x) out[x] = verticalFloat(rows[0][x], rows[1][x], rows[2][x], rows[3][x], b);
    for (; x < elements; ++x) out[x] = verticalInteger(rows[0][x], rows[1][x], rows[2][x], rows[3][x], weights);
}

// Eight elements per step; multiplies and adds stay separate instructions (no fused
// multiply-add). Adding 1.5 * 2^23 rounds a sum below 2^22 to an integer with ties to
// even, which then sits in the low bits of the float: its low 16 bits are the signed
// result, limited to 0..255 by the saturating narrow.
void cubicResizeRowVerticalNeon(const float* const rows[4], const int16_t weights[4], uint8_t* out,
                                int elements, int floatElements) {
    const float scale = 1.f / (kWeightScale * kWeightScale);
    const float32x4_t b0 = vdupq_n_f32(weights[0] * scale), b1 = vdupq_n_f32(weights[1] * scale);
    const float32x4_t b2 = vdupq_n_f32(weights[2] * scale), b3 = vdupq_n_f32(weights[3] * scale);
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
    const float32x4_t magic = vdupq_n_f32(12582912.0f);
    int x = 0;
    for (; x + 8 <= floatElements; x += 8) {
        int16x4_t half[2];
        for (int h = 0; h < 2; ++h) {
            const int at = x + 4 * h;
            float32x4_t sum = vmulq_f32(vld1q_f32(r3 + at), b3);
            sum = vaddq_f32(vmulq_f32(vld1q_f32(r2 + at), b2), sum);
            sum = vaddq_f32(vmulq_f32(vld1q_f32(r1 + at), b1), sum);
            sum = vaddq_f32(vmulq_f32(vld1q_f32(r0 + at), b0), sum);
            half[h] = vreinterpret_s16_u16(vmovn_u32(vreinterpretq_u32_f32(vaddq_f32(sum, magic))));
        }
        vst1_u8(out + x, vqmovun_s16(vcombine_s16(half[0], half[1])));
    }
    cubicResizeRowVerticalScalar(rows, weights, out, elements, floatElements, x);
}

// Taps outside the row repeat its edge pixel.
void cubicResizePlanarRowHorizontalScalar(const CubicResizePlan& plan, const float* const source[3],
                                          float* const out[3], int begin, int end) {
    const int last = plan.source.width - 1;
    const size_t pixels = static_cast<size_t>(plan.destination.width);
    for (int x = begin; x < end; ++x) {
        for (int c = 0; c < kChannels; ++c) {
            int sum = 0;
            for (int k = 0; k < 4; ++k) {
                const int tap = std::min(std::max(plan.pixelFirstTap[x] + k, 0), last);
                sum += static_cast<int>(source[c][tap]) * plan.pixelWeights[k * pixels + x];
            }
            out[c][x] = static_cast<float>(sum);
        }
    }
}

// Four pixels of the three planes per step, sharing the pixels' weights; exact in float
// as in the interleaved pass.
void cubicResizePlanarRowHorizontalNeon(const CubicResizePlan& plan, const float* const source[3],
                                        float* const out[3]) {
    const size_t pixels = static_cast<size_t>(plan.destination.width);
    const float* w0 = plan.pixelFloatWeights.data();
    const float* w1 = w0 + pixels;
    const float* w2 = w1 + pixels;
    const float* w3 = w2 + pixels;
    int done = 0;
    for (const CubicResizePlan::Run& run : plan.pixelRuns) {
        cubicResizePlanarRowHorizontalScalar(plan, source, out, done, run.begin);
        // Pointers in locals: the stores cannot then make the compiler reload them.
        const float* const taps[3] = {source[0] + run.offset, source[1] + run.offset, source[2] + run.offset};
        float* const sums[3] = {out[0], out[1], out[2]};
        const auto fourPixels = [w0, w1, w2, w3, taps, sums](int x) {
            const float32x4_t a0 = vld1q_f32(w0 + x), a1 = vld1q_f32(w1 + x);
            const float32x4_t a2 = vld1q_f32(w2 + x), a3 = vld1q_f32(w3 + x);
            for (int c = 0; c < kChannels; ++c) {
                const float* t = taps[c] + x;
                float32x4_t sum = vmulq_f32(vld1q_f32(t), a0);
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(t + 1), a1));
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(t + 2), a2));
                sum = vaddq_f32(sum, vmulq_f32(vld1q_f32(t + 3), a3));
                vst1q_f32(sums[c] + x, sum);
            }
        };
        int x = run.begin;
        // Eight pixels a step from three loads per plane: the shifted tap vectors are
        // extracted from neighbouring ones (fewer unaligned loads that split cache lines).
        // The third load reaches the last tap of pixel x + 8, which must be in the run.
        for (; x + 9 <= run.end; x += 8) {
            float32x4_t a[2][4];
            for (int h = 0; h < 2; ++h) {
                a[h][0] = vld1q_f32(w0 + x + 4 * h);
                a[h][1] = vld1q_f32(w1 + x + 4 * h);
                a[h][2] = vld1q_f32(w2 + x + 4 * h);
                a[h][3] = vld1q_f32(w3 + x + 4 * h);
            }
            for (int c = 0; c < kChannels; ++c) {
                const float* t = taps[c] + x;
                const float32x4_t v0 = vld1q_f32(t), v1 = vld1q_f32(t + 4), v2 = vld1q_f32(t + 8);
                float32x4_t sum = vmulq_f32(v0, a[0][0]);
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v0, v1, 1), a[0][1]));
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v0, v1, 2), a[0][2]));
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v0, v1, 3), a[0][3]));
                vst1q_f32(sums[c] + x, sum);
                sum = vmulq_f32(v1, a[1][0]);
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v1, v2, 1), a[1][1]));
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v1, v2, 2), a[1][2]));
                sum = vaddq_f32(sum, vmulq_f32(vextq_f32(v1, v2, 3), a[1][3]));
                vst1q_f32(sums[c] + x + 4, sum);
            }
        }
        for (; x + 4 <= run.end; x += 4) fourPixels(x);
        // A run's last pixels: the four that end it, again where they overlap (the same
        // values), rather than the scalar path, when the run is long enough.
        if (x < run.end && run.end - run.begin >= 4) fourPixels(run.end - 4);
        else cubicResizePlanarRowHorizontalScalar(plan, source, out, x, run.end);
        done = run.end;
    }
    cubicResizePlanarRowHorizontalScalar(plan, source, out, done, plan.destination.width);
}

void cubicResizePlanarRowVerticalToNv21Scalar(const float* const rows[3][4], const int16_t weights[4],
                                              uint8_t* y, uint8_t* vu, int width, int floatElements,
                                              int x) {
    float b[4];
    verticalFactors(weights, b);
    for (; x < width; ++x) {
        int bgr[3];
        for (int c = 0; c < kChannels; ++c) {
            const float r0 = rows[c][0][x], r1 = rows[c][1][x], r2 = rows[c][2][x], r3 = rows[c][3][x];
            bgr[c] = 3 * x + c < floatElements ? verticalFloat(r0, r1, r2, r3, b)
                                               : verticalInteger(r0, r1, r2, r3, weights);
        }
        y[x] = lumaOfBgr(bgr[0], bgr[1], bgr[2]);
        // Chroma of each 2x2 block from its top-left pixel.
        if (vu && x % 2 == 0 && x + 2 <= width) {
            vu[x] = chromaVOfBgr(bgr[0], bgr[1], bgr[2]);
            vu[x + 1] = chromaUOfBgr(bgr[0], bgr[1], bgr[2]);
        }
    }
}

namespace {

// Eight elements of one plane through the float formula, as 16-bit lanes 0..255. Adding
// 1.5 * 2^23 rounds a sum below 2^22 to an integer with ties to even, which then sits in
// the low mantissa bits; the low 16 bits of each lane are that integer (sums of 8-bit
// sources stay far inside 16 bits), limited to 0..255 afterwards. Only whole-register
// forms, which SIMDe maps to single x86 instructions.
inline uint16x8_t verticalFloat8(const float* const taps[4], int at, const float32x4_t b[4]) {
    const float32x4_t magic = vdupq_n_f32(12582912.0f);
    float32x4_t rounded[2];
    for (int h = 0; h < 2; ++h) {
        const int i = at + 4 * h;
        float32x4_t sum = vmulq_f32(vld1q_f32(taps[3] + i), b[3]);
        sum = vaddq_f32(vmulq_f32(vld1q_f32(taps[2] + i), b[2]), sum);
        sum = vaddq_f32(vmulq_f32(vld1q_f32(taps[1] + i), b[1]), sum);
        sum = vaddq_f32(vmulq_f32(vld1q_f32(taps[0] + i), b[0]), sum);
        rounded[h] = vaddq_f32(sum, magic);
    }
    const int16x8_t value = vreinterpretq_s16_u16(
        vuzp1q_u16(vreinterpretq_u16_f32(rounded[0]), vreinterpretq_u16_f32(rounded[1])));
    return vreinterpretq_u16_s16(vminq_s16(vmaxq_s16(value, vdupq_n_s16(0)), vdupq_n_s16(255)));
}

}  // namespace

// Sixteen pixels per step while all 48 of their interleaved elements take the float
// formula; the converter's formulas in 16-bit lanes: luma (sum + 128) >> 8 is the high
// byte of each lane (the sum stays below 65408), chroma adds its 128 with saturation, as
// the limit to 255 requires.
void cubicResizePlanarRowVerticalToNv21Neon(const float* const rows[3][4], const int16_t weights[4],
                                            uint8_t* y, uint8_t* vu, int width, int floatElements) {
    float factors[4];
    verticalFactors(weights, factors);
    const float32x4_t b[4] = {vdupq_n_f32(factors[0]), vdupq_n_f32(factors[1]), vdupq_n_f32(factors[2]),
                              vdupq_n_f32(factors[3])};
    const BgrToNv21Factors f = bgrToNv21Factors();
    // Row pointers in locals: the byte stores could alias them and make the compiler reload them.
    const float* const taps[3][4] = {{rows[0][0], rows[0][1], rows[0][2], rows[0][3]},
                                     {rows[1][0], rows[1][1], rows[1][2], rows[1][3]},
                                     {rows[2][0], rows[2][1], rows[2][2], rows[2][3]}};
    int x = 0;
    for (; x + 16 <= width && 3 * (x + 16) <= floatElements; x += 16) {
        uint16x8_t blue[2], green[2], red[2];
        for (int h = 0; h < 2; ++h) {
            blue[h] = verticalFloat8(taps[0], x + 8 * h, b);
            green[h] = verticalFloat8(taps[1], x + 8 * h, b);
            red[h] = verticalFloat8(taps[2], x + 8 * h, b);
        }
        storeLumaOfBgr16(y + x, blue, green, red, f);
        // The even pixels of the sixteen.
        if (vu)
            storeVuOfEvenBgr(vu + x, vuzp1q_u16(blue[0], blue[1]), vuzp1q_u16(green[0], green[1]),
                             vuzp1q_u16(red[0], red[1]), f);
    }
    cubicResizePlanarRowVerticalToNv21Scalar(rows, weights, y, vu, width, floatElements, x);
}

CubicPlanarRowResizer::CubicPlanarRowResizer(const CubicResizePlan& plan)
    : plan_(plan),
      source_(new float[3 * static_cast<size_t>(plan.source.width)]),
      horizontal_(new float[12 * static_cast<size_t>(plan.destination.width)]) {
    for (int c = 0; c < kChannels; ++c) sourcePlanes_[c] = source_.get() + c * static_cast<size_t>(plan.source.width);
}

CubicRowResizer::CubicRowResizer(const CubicResizePlan& plan)
    : plan_(plan),
      sourceBgr_(static_cast<size_t>(plan.source.width) * kChannels),
      sourceFloat_(static_cast<size_t>(plan.source.width) * kChannels),
      out_(static_cast<size_t>(plan.elements)) {
    for (auto& row : horizontal_) row.resize(static_cast<size_t>(plan.elements));
}

void resizeCubicBgr(const cv::Mat& src, cv::Mat& dst, cv::Size size) {
    if (!cubicResizeHandles(src.size(), size, src.type())) {
        cv::resize(src, dst, size, 0.0, 0.0, cv::INTER_CUBIC);
        return;
    }
    const cv::Mat source = src;  // keeps the source alive if dst is src
    dst.create(size, CV_8UC3);
    const CubicResizePlan plan = planCubicResize(source.size(), size);
    CubicRowResizer resizer(plan);
    for (int r = 0; r < size.height; ++r) {
        const uint8_t* row = resizer.row(r, [&](int s, uint8_t*) { return source.ptr<uint8_t>(s); });
        std::copy_n(row, plan.elements, dst.ptr<uint8_t>(r));
    }
}

}  // namespace clarivex
