#include "entry/nv21_bgr.h"

#include <algorithm>

#include "entry/nv21_bgr_vector.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

inline uint8_t clampToByte(int value) {
    return static_cast<uint8_t>(std::min(255, std::max(0, value)));
}

#if !CLARIVEX_NATIVE_NEON
// Byte shuffles that SIMDe turns into SSSE3 pshufb (its structure loads and stores are
// element loops): lane i of plane k is byte 3i + k of the 48; 0xFF selects nothing.
struct BgrShuffles {
    uint8_t gather[3][3][16];   // [plane][chunk][lane]
    uint8_t scatter[3][3][16];  // [chunk][plane][byte]
    BgrShuffles() {
        for (int k = 0; k < 3; ++k)
            for (int m = 0; m < 3; ++m)
                for (int i = 0; i < 16; ++i) {
                    const int at = 3 * i + k - 16 * m;
                    gather[k][m][i] = (at >= 0 && at < 16) ? static_cast<uint8_t>(at) : 0xFF;
                    const int byte = 16 * m + i;
                    scatter[m][k][i] = byte % 3 == k ? static_cast<uint8_t>(byte / 3) : 0xFF;
                }
    }
};
const BgrShuffles kBgrShuffles;
#endif

// 16 packed B, G, R pixels into three planes.
inline uint8x16x3_t loadBgr16(const uint8_t* bgr) {
#if CLARIVEX_NATIVE_NEON
    return vld3q_u8(bgr);
#else
    const uint8x16_t chunk[3] = {vld1q_u8(bgr), vld1q_u8(bgr + 16), vld1q_u8(bgr + 32)};
    uint8x16x3_t out;
    for (int k = 0; k < 3; ++k) {
        uint8x16_t plane = vqtbl1q_u8(chunk[0], vld1q_u8(kBgrShuffles.gather[k][0]));
        plane = vorrq_u8(plane, vqtbl1q_u8(chunk[1], vld1q_u8(kBgrShuffles.gather[k][1])));
        out.val[k] = vorrq_u8(plane, vqtbl1q_u8(chunk[2], vld1q_u8(kBgrShuffles.gather[k][2])));
    }
    return out;
#endif
}

// Three planes of 16 into 16 packed B, G, R pixels.
inline void storeBgr16(uint8_t* bgr, const uint8x16x3_t& planes) {
#if CLARIVEX_NATIVE_NEON
    vst3q_u8(bgr, planes);
#else
    for (int m = 0; m < 3; ++m) {
        uint8x16_t chunk = vqtbl1q_u8(planes.val[0], vld1q_u8(kBgrShuffles.scatter[m][0]));
        chunk = vorrq_u8(chunk, vqtbl1q_u8(planes.val[1], vld1q_u8(kBgrShuffles.scatter[m][1])));
        chunk = vorrq_u8(chunk, vqtbl1q_u8(planes.val[2], vld1q_u8(kBgrShuffles.scatter[m][2])));
        vst1q_u8(bgr + 16 * m, chunk);
    }
#endif
}

}  // namespace

// Luma in Q6 with +32 so the arithmetic shift rounds to nearest; chroma factors are
// 113/64, 22/64, 46/64 and 90/64.
void nv21ToBgrRowScalar(const uint8_t* y, const uint8_t* vu, uint8_t* bgr, int width, int x) {
    for (; x + 2 <= width; x += 2) {
        const int v = vu[x] - 128;
        const int u = vu[x + 1] - 128;
        for (int k = 0; k < 2; ++k) {
            const int luma = 64 * y[x + k] + 32;
            uint8_t* pixel = bgr + 3 * (x + k);
            pixel[0] = clampToByte((luma + 113 * u) >> 6);
            pixel[1] = clampToByte((luma - 22 * u - 46 * v) >> 6);
            pixel[2] = clampToByte((luma + 90 * v) >> 6);
        }
    }
}

// 16 pixels per step. Every intermediate fits int16 (|sum| <= 30703), so the clamped
// arithmetic shift is exactly the scalar one. Whole 128-bit registers only (SIMDe turns
// the 64-bit halves, widening and narrowing forms into element shuffles on x86): bytes
// widen by zipping with zero, the V, U pairs split as 16-bit lanes (V the low byte), and
// values already limited to 0..255 narrow by taking the low bytes.
void nv21ToBgrRowNeon(const uint8_t* y, const uint8_t* vu, uint8_t* bgr, int width) {
    const Nv21ToBgrFactors f = nv21ToBgrFactors();
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        int16x8_t values[3][2];
        bgrOfSixteenNv21(y + x, vu + x, values, f);
        uint8x16x3_t out;
        for (int c = 0; c < 3; ++c)
            out.val[c] = vuzp1q_u8(vreinterpretq_u8_s16(values[c][0]), vreinterpretq_u8_s16(values[c][1]));
        storeBgr16(bgr + 3 * x, out);
    }
    nv21ToBgrRowScalar(y, vu, bgr, width, x);
}

// Luma factors 29, 150, 77 sum to 256 (Q8); chroma adds 128 as 32768 before the shift
// plus 128 for rounding. Chroma sums are never negative (smallest 256), only above 255.
void bgrToNv21RowScalar(const uint8_t* bgr, uint8_t* y, uint8_t* vu, int width, int x) {
    if (vu) {
        for (int cx = (x + 1) & ~1; cx + 2 <= width; cx += 2) {
            const int b = bgr[3 * cx], g = bgr[3 * cx + 1], r = bgr[3 * cx + 2];
            vu[cx] = chromaVOfBgr(b, g, r);
            vu[cx + 1] = chromaUOfBgr(b, g, r);
        }
    }
    for (; x < width; ++x) y[x] = lumaOfBgr(bgr[3 * x], bgr[3 * x + 1], bgr[3 * x + 2]);
}

// 16 pixels per step in unsigned 16-bit lanes, whole registers only (see nv21ToBgrRowNeon).
// Luma (sum + 128) >> 8 is the high byte of each lane (the sum stays below 65408). The
// chroma sums lie in [128, 65408] at every partial step, so they never wrap; their 128
// is added with saturation, as the limit to 255 requires.
void bgrToNv21RowNeon(const uint8_t* bgr, uint8_t* y, uint8_t* vu, int width) {
    int x = 0;
    const uint8x16_t zeroBytes = vdupq_n_u8(0);
    const uint16x8_t lowBytes = vdupq_n_u16(0xFF);
    const BgrToNv21Factors f = bgrToNv21Factors();
    for (; x + 16 <= width; x += 16) {
        const uint8x16x3_t pixels = loadBgr16(bgr + 3 * x);
        uint16x8_t channels[3][2];
        for (int c = 0; c < 3; ++c) {
            channels[c][0] = vreinterpretq_u16_u8(vzip1q_u8(pixels.val[c], zeroBytes));
            channels[c][1] = vreinterpretq_u16_u8(vzip2q_u8(pixels.val[c], zeroBytes));
        }
        storeLumaOfBgr16(y + x, channels[0], channels[1], channels[2], f);
        // Even pixels: the low byte of each 16-bit lane (little-endian).
        if (vu)
            storeVuOfEvenBgr(vu + x, vandq_u16(vreinterpretq_u16_u8(pixels.val[0]), lowBytes),
                             vandq_u16(vreinterpretq_u16_u8(pixels.val[1]), lowBytes),
                             vandq_u16(vreinterpretq_u16_u8(pixels.val[2]), lowBytes), f);
    }
    bgrToNv21RowScalar(bgr, y, vu, width, x);
}

void nv21ToPlanarFloatRowScalar(const uint8_t* y, const uint8_t* vu, float* const bgr[3], int width,
                                int x) {
    for (; x + 2 <= width; x += 2) {
        const int v = vu[x] - 128;
        const int u = vu[x + 1] - 128;
        for (int k = 0; k < 2; ++k) {
            const int luma = 64 * y[x + k] + 32;
            bgr[0][x + k] = clampToByte((luma + 113 * u) >> 6);
            bgr[1][x + k] = clampToByte((luma - 22 * u - 46 * v) >> 6);
            bgr[2][x + k] = clampToByte((luma + 90 * v) >> 6);
        }
    }
}

// The arithmetic of nv21ToBgrRowNeon in whole 128-bit registers only (SIMDe turns the
// 64-bit halves, widening and narrowing forms into element shuffles on x86): bytes widen
// by zipping with zero, the V, U pairs split as 16-bit lanes (V the low byte), and the
// clamp is a min and max on the arithmetic shift.
void nv21ToPlanarFloatRowNeon(const uint8_t* y, const uint8_t* vu, float* const bgr[3], int width) {
    int x = 0;
    const int16x8_t zero = vdupq_n_s16(0);
    const Nv21ToBgrFactors f = nv21ToBgrFactors();
    for (; x + 16 <= width; x += 16) {
        int16x8_t values[3][2];
        bgrOfSixteenNv21(y + x, vu + x, values, f);
        for (int c = 0; c < 3; ++c)
            for (int h = 0; h < 2; ++h) {
                // Non-negative, so zipping with zero widens it to 32 bits.
                float* out = bgr[c] + x + 8 * h;
                vst1q_f32(out, vcvtq_f32_s32(vreinterpretq_s32_s16(vzip1q_s16(values[c][h], zero))));
                vst1q_f32(out + 4, vcvtq_f32_s32(vreinterpretq_s32_s16(vzip2q_s16(values[c][h], zero))));
            }
    }
    nv21ToPlanarFloatRowScalar(y, vu, bgr, width, x);
}

Nv21ToBgrTask::Nv21ToBgrTask(const cv::Mat& y, const cv::Mat& vu, const cv::Mat& out)
    : RowTask(static_cast<uint32_t>(y.rows), 8, 0, nullptr), y_(y), vu_(vu), out_(out) {}

void Nv21ToBgrTask::run(uint32_t row) {
    const int chromaRow = static_cast<int>(row / 2);
    if (chromaRow >= vu_.rows) return;
    // Only pixel pairs that have a chroma pair in the view.
    const int width = std::min(y_.cols, 2 * vu_.cols);
    nv21ToBgrRowNeon(y_.ptr<uint8_t>(static_cast<int>(row)), vu_.ptr<uint8_t>(chromaRow),
                     out_.ptr<uint8_t>(static_cast<int>(row)), width);
}

BgrToNv21Task::BgrToNv21Task(const cv::Mat& bgr, const cv::Mat& outY, const cv::Mat& outVU)
    : RowTask(static_cast<uint32_t>(bgr.rows / 2), 8, 0, nullptr), bgr_(bgr), y_(outY), vu_(outVU) {}

void BgrToNv21Task::run(uint32_t pairRow) {
    const int top = static_cast<int>(2 * pairRow);
    const int width = bgr_.cols;
    bgrToNv21RowNeon(bgr_.ptr<uint8_t>(top), y_.ptr<uint8_t>(top),
                     vu_.ptr<uint8_t>(static_cast<int>(pairRow)), width);
    bgrToNv21RowNeon(bgr_.ptr<uint8_t>(top + 1), y_.ptr<uint8_t>(top + 1), nullptr, width);
}

void nv21ToBgr(const cv::Mat& y, const cv::Mat& vu, cv::Mat& out) {
    out.create(y.rows, y.cols, CV_8UC3);
    Nv21ToBgrTask task(y, vu, out);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
}

void bgrToNv21(const cv::Mat& bgr, cv::Mat& outY, cv::Mat& outVU) {
    outY.create(bgr.rows, bgr.cols, CV_8UC1);
    outVU.create(bgr.rows / 2, bgr.cols / 2, CV_8UC2);
    BgrToNv21Task task(bgr, outY, outVU);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
}

}  // namespace clarivex
