#include "fusion/weighted_average.h"

#include <opencv2/imgproc.hpp>

#include "fusion/box_filter.h"
#include "fusion/two_subject.h"
#include "pipeline/executor.h"
#include "platform/log.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

constexpr int kMaxFrames = 8;
// Row bands handed to the host's workers: a fixed count, independent of the executor.
constexpr int kRowBands = 32;

// Softens the inverted edge map with a 5 x 5 mean, mirrored borders. The integer filter
// needs more than two rows and columns; thinner crops take OpenCV's filter.
void blurEdgeMap(cv::Mat& map) {
    if (map.rows > 2 && map.cols > 2)
        fastBoxBlur(map, map, cv::Size(5, 5));
    else
        cv::blur(map, map, cv::Size(5, 5), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

// Chroma accumulator (two's complement in 16 bits) back to a byte: 128 + floor((acc + 128) / 256).
inline uint8_t chromaByte(uint16_t acc) {
    return static_cast<uint8_t>(static_cast<uint8_t>((acc + 128u) >> 8) ^ 0x80u);
}

// Both accumulators back to bytes and re-interleaved: V in the low byte of each lane, U in
// the high byte. The rounding shift gives (acc + 128) >> 8 on the unsigned view; only its
// low byte is kept, then XOR 128 re-centres it.
inline uint16x8_t interleavedChromaBytes(int16x8_t accV, int16x8_t accU) {
    const uint16x8_t v = vandq_u16(vrshrq_n_u16(vreinterpretq_u16_s16(accV), 8), vdupq_n_u16(0x00FF));
    const uint16x8_t u = vshlq_n_u16(vrshrq_n_u16(vreinterpretq_u16_s16(accU), 8), 8);
    return veorq_u16(vorrq_u16(v, u), vdupq_n_u16(0x8080));
}

bool planeCovers(const cv::Mat& plane, const cv::Mat& out, int type) {
    return !plane.empty() && plane.type() == type && plane.rows >= out.rows &&
           plane.cols >= out.cols;
}

void logFusionShapes(const cv::Mat& outY, const cv::Mat& outVU, const std::vector<cv::Mat>& lumaList,
                     const std::vector<cv::Mat>& vuList, const std::vector<cv::Mat>& masks) {
    CLARIVEX_LOGD("%d, %d, %d, %d\n", outY.rows, outY.cols, outVU.rows, outVU.cols);
    const cv::Mat& y0 = lumaList[0];
    const cv::Mat vu0 = vuList.empty() ? cv::Mat() : vuList[0];
    CLARIVEX_LOGD("%d, %d, %d, %d\n", y0.rows, y0.cols, vu0.rows, vu0.cols);
    // Absent masks (two frames, or type 2) print as 0 x 0.
    int dims[6] = {0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < masks.size() && k < 3; ++k) {
        dims[2 * k] = masks[k].rows;
        dims[2 * k + 1] = masks[k].cols;
    }
    CLARIVEX_LOGD("%d, %d, %d, %d, %d, %d\n", dims[0], dims[1], dims[2], dims[3], dims[4], dims[5]);
}

// Frame 1's luma moved by a whole number of levels, saturated, as its rows are read (the
// brightness match), when `active`.
struct LumaOffset {
    bool active = false;
    int levels = 0;
};

// The frames' weights of a row: rows of whole masks, or, when `depth` is set, made from a
// row of the focus-index map into `scratch` (the masks buildBinaryMasks gives: two frames
// take frame 1 wherever the depth is not 0, three frames frame k where it is k).
void weightRows(const std::vector<cv::Mat>& masks, const cv::Mat* depth, int r, int frames,
                int width, uint8_t* scratch, const uint8_t** maskRows) {
    if (depth == nullptr) {
        for (int k = 0; k < frames; ++k) maskRows[k] = masks[k].ptr<uint8_t>(r);
        return;
    }
    const uint8_t* d = depth->ptr<uint8_t>(r);
    for (int k = 0; k < frames; ++k) maskRows[k] = scratch + static_cast<size_t>(k) * width;
    if (frames == 2) {
        uint8_t* m0 = scratch;
        uint8_t* m1 = scratch + width;
        for (int x = 0; x < width; ++x) {
            m0[x] = d[x] == 0 ? 255 : 0;
            m1[x] = d[x] == 0 ? 0 : 255;
        }
        return;
    }
    for (int k = 0; k < frames; ++k) {
        uint8_t* m = scratch + static_cast<size_t>(k) * width;
        for (int x = 0; x < width; ++x) m[x] = d[x] == k ? 255 : 0;
    }
}

void offsetLumaRow(const uint8_t* in, int levels, uint8_t* out, int width) {
    for (int x = 0; x < width; ++x) {
        const int v = in[x] + levels;
        out[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

// fuseByMasks with the weights of a focus-index map of two or three frames: each pixel
// takes its selected frame's sample, read in place (no mask rows, no offset copy).
void fuseByDepth(const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
                 const cv::Mat& depth, int frame1Levels, const cv::Mat& edgeMap, cv::Mat& outY,
                 cv::Mat& outVU) {
    const int frames = static_cast<int>(lumaList.size());
    runRowBands(currentExecutor(), outY.rows, kRowBands, [&](int begin, int end) {
        const uint8_t* lumaRows[kMaxFrames];
        for (int r = begin; r < end; ++r) {
            for (int k = 0; k < frames; ++k) lumaRows[k] = lumaList[k].ptr<uint8_t>(r);
            const uint8_t* edgeRow = edgeMap.empty() ? nullptr : edgeMap.ptr<uint8_t>(r);
            depthSelectLumaRowNeon(lumaRows, depth.ptr<uint8_t>(r), frames, frame1Levels, edgeRow,
                                   outY.ptr<uint8_t>(r), outY.cols);
        }
    });
    runRowBands(currentExecutor(), outVU.rows, kRowBands, [&](int begin, int end) {
        const uint8_t* vuRows[kMaxFrames];
        for (int r = begin; r < end; ++r) {
            for (int k = 0; k < frames; ++k) vuRows[k] = vuList[k].ptr<uint8_t>(r);
            const uint8_t* edgeRow = edgeMap.empty() ? nullptr : edgeMap.ptr<uint8_t>(2 * r);
            depthSelectChromaRowNeon(vuRows, depth.ptr<uint8_t>(2 * r), frames, edgeRow,
                                     outVU.ptr<uint8_t>(r), outVU.cols);
        }
    });
}

// Types 0 and 1: every frame contributes under its mask; edgeMap (type 1) hands the
// pixels near dark edges to frame 0. Weights made from `depth` and the offset luma live
// one row at a time in a band's scratch, so no whole mask or adjusted frame is held.
void fuseByMasks(const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
                 const std::vector<cv::Mat>& masks, const cv::Mat* depth, LumaOffset offset,
                 const cv::Mat& edgeMap, cv::Mat& outY, cv::Mat& outVU) {
    const int frames = static_cast<int>(lumaList.size());
    const bool offsetFrame1 = offset.active && frames >= 2;
    if (depth != nullptr && (frames == 2 || frames == 3)) {
        fuseByDepth(lumaList, vuList, *depth, offsetFrame1 ? offset.levels : 0, edgeMap, outY,
                    outVU);
        return;
    }
    // Luma rows and chroma rows are independent: bands of each on the host's workers.
    runRowBands(currentExecutor(), outY.rows, kRowBands, [&](int begin, int end) {
        const int width = outY.cols;
        std::vector<uint8_t> scratch((depth ? static_cast<size_t>(frames) * width : 0) +
                                     (offsetFrame1 ? static_cast<size_t>(width) : 0));
        uint8_t* adjusted = scratch.data() + (depth ? static_cast<size_t>(frames) * width : 0);
        const uint8_t* lumaRows[kMaxFrames];
        const uint8_t* maskRows[kMaxFrames];
        for (int r = begin; r < end; ++r) {
            weightRows(masks, depth, r, frames, width, scratch.data(), maskRows);
            for (int k = 0; k < frames; ++k) lumaRows[k] = lumaList[k].ptr<uint8_t>(r);
            if (offsetFrame1) {
                offsetLumaRow(lumaRows[1], offset.levels, adjusted, width);
                lumaRows[1] = adjusted;
            }
            const uint8_t* edgeRow = edgeMap.empty() ? nullptr : edgeMap.ptr<uint8_t>(r);
            weightedLumaRowNeon(lumaRows, maskRows, frames, edgeRow, outY.ptr<uint8_t>(r), width);
        }
    });
    runRowBands(currentExecutor(), outVU.rows, kRowBands, [&](int begin, int end) {
        // Chroma reads byte 2j of mask row 2r for pair j.
        const int width = 2 * outVU.cols;
        std::vector<uint8_t> scratch(depth ? static_cast<size_t>(frames) * width : 0);
        const uint8_t* vuRows[kMaxFrames];
        const uint8_t* maskRows[kMaxFrames];
        for (int r = begin; r < end; ++r) {
            weightRows(masks, depth, 2 * r, frames, width, scratch.data(), maskRows);
            for (int k = 0; k < frames; ++k) vuRows[k] = vuList[k].ptr<uint8_t>(r);
            const uint8_t* edgeRow = edgeMap.empty() ? nullptr : edgeMap.ptr<uint8_t>(2 * r);
            weightedChromaRowNeon(vuRows, maskRows, frames, edgeRow, outVU.ptr<uint8_t>(r),
                                  outVU.cols);
        }
    });
}

// Type 2: luma is the two-subject image, chroma frame 0's under a full weight.
void fuseTwoSubjects(const cv::Mat& twoSubject, const cv::Mat& vu0, cv::Mat& outY, cv::Mat& outVU) {
    for (int r = 0; r < outY.rows; ++r) {
        const uint8_t* source = twoSubject.ptr<uint8_t>(r);
        std::copy(source, source + outY.cols, outY.ptr<uint8_t>(r));
    }
    const std::vector<uint8_t> fullWeight(2 * static_cast<size_t>(outVU.cols), 255);
    const uint8_t* maskRows[1] = {fullWeight.data()};
    for (int r = 0; r < outVU.rows; ++r) {
        const uint8_t* vuRows[1] = {vu0.ptr<uint8_t>(r)};
        weightedChromaRowNeon(vuRows, maskRows, 1, nullptr, outVU.ptr<uint8_t>(r), outVU.cols);
    }
}

}  // namespace

void weightedLumaRowScalar(const uint8_t* const* lumaRows, const uint8_t* const* maskRows,
                           int frames, const uint8_t* edgeRow, uint8_t* out, int x, int width) {
    for (; x < width; ++x) {
        uint16_t acc = 0;
        if (edgeRow != nullptr && edgeRow[x] != 0) {
            acc = static_cast<uint16_t>(lumaRows[0][x] * 255);
        } else {
            for (int k = 0; k < frames; ++k)
                acc = static_cast<uint16_t>(acc + lumaRows[k][x] * maskRows[k][x]);
        }
        out[x] = static_cast<uint8_t>(acc >> 8);
    }
}

void weightedLumaRowNeon(const uint8_t* const* lumaRows, const uint8_t* const* maskRows,
                         int frames, const uint8_t* edgeRow, uint8_t* out, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        uint16x8_t lo = vdupq_n_u16(0);
        uint16x8_t hi = vdupq_n_u16(0);
        for (int k = 0; k < frames; ++k) {
            const uint8x16_t y = vld1q_u8(lumaRows[k] + x);
            const uint8x16_t m = vld1q_u8(maskRows[k] + x);
            lo = vmlal_u8(lo, vget_low_u8(y), vget_low_u8(m));
            hi = vmlal_u8(hi, vget_high_u8(y), vget_high_u8(m));
        }
        // High byte of the 16-bit sum, no rounding.
        uint8x16_t result = vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8));
        if (edgeRow != nullptr) {
            const uint8x16_t e = vld1q_u8(edgeRow + x);
            const uint8x16_t nearEdge = vtstq_u8(e, e);
            const uint8x16_t y0 = vld1q_u8(lumaRows[0] + x);
            const uint8x8_t full = vdup_n_u8(255);
            const uint8x16_t reference =
                vcombine_u8(vshrn_n_u16(vmull_u8(vget_low_u8(y0), full), 8),
                            vshrn_n_u16(vmull_u8(vget_high_u8(y0), full), 8));
            result = vbslq_u8(nearEdge, reference, result);
        }
        vst1q_u8(out + x, result);
    }
    weightedLumaRowScalar(lumaRows, maskRows, frames, edgeRow, out, x, width);
}

void weightedChromaRowScalar(const uint8_t* const* vuRows, const uint8_t* const* maskRows,
                             int frames, const uint8_t* edgeRow, uint8_t* out, int pair,
                             int pairs) {
    for (; pair < pairs; ++pair) {
        const int v = 2 * pair, u = 2 * pair + 1;
        uint16_t accV = 0, accU = 0;
        if (edgeRow != nullptr && edgeRow[v] != 0) {
            accV = static_cast<uint16_t>((vuRows[0][v] - 128) * 255);
            accU = static_cast<uint16_t>((vuRows[0][u] - 128) * 255);
        } else {
            for (int k = 0; k < frames; ++k) {
                const int m = maskRows[k][v];
                accV = static_cast<uint16_t>(accV + (vuRows[k][v] - 128) * m);
                accU = static_cast<uint16_t>(accU + (vuRows[k][u] - 128) * m);
            }
        }
        out[v] = chromaByte(accV);
        out[u] = chromaByte(accU);
    }
}

void weightedChromaRowNeon(const uint8_t* const* vuRows, const uint8_t* const* maskRows,
                           int frames, const uint8_t* edgeRow, uint8_t* out, int pairs) {
    // 8 pairs per step, de-interleaved in 16-bit lanes: lane j holds V in its low byte and
    // U in its high byte, and the mask lane's low byte is the pair's mask (top-left pixel
    // of its 2 x 2 block).
    const uint16x8_t lowByte = vdupq_n_u16(0x00FF);
    const int16x8_t bias = vdupq_n_s16(128);
    int pair = 0;
    for (; pair + 8 <= pairs; pair += 8) {
        const int byte = 2 * pair;
        int16x8_t accV = vdupq_n_s16(0);
        int16x8_t accU = vdupq_n_s16(0);
        for (int k = 0; k < frames; ++k) {
            const uint16x8_t vu = vreinterpretq_u16_u8(vld1q_u8(vuRows[k] + byte));
            const int16x8_t m = vreinterpretq_s16_u16(
                vandq_u16(vreinterpretq_u16_u8(vld1q_u8(maskRows[k] + byte)), lowByte));
            const int16x8_t v = vsubq_s16(vreinterpretq_s16_u16(vandq_u16(vu, lowByte)), bias);
            const int16x8_t u = vsubq_s16(vreinterpretq_s16_u16(vshrq_n_u16(vu, 8)), bias);
            accV = vmlaq_s16(accV, v, m);
            accU = vmlaq_s16(accU, u, m);
        }
        uint16x8_t result = interleavedChromaBytes(accV, accU);
        if (edgeRow != nullptr) {
            const uint16x8_t e = vandq_u16(vreinterpretq_u16_u8(vld1q_u8(edgeRow + byte)), lowByte);
            const uint16x8_t nearEdge = vtstq_u16(e, e);
            const uint16x8_t vu0 = vreinterpretq_u16_u8(vld1q_u8(vuRows[0] + byte));
            const int16x8_t full = vdupq_n_s16(255);
            const int16x8_t v0 = vsubq_s16(vreinterpretq_s16_u16(vandq_u16(vu0, lowByte)), bias);
            const int16x8_t u0 = vsubq_s16(vreinterpretq_s16_u16(vshrq_n_u16(vu0, 8)), bias);
            result = vbslq_u16(nearEdge,
                               interleavedChromaBytes(vmulq_s16(v0, full), vmulq_s16(u0, full)),
                               result);
        }
        vst1q_u8(out + byte, vreinterpretq_u8_u16(result));
    }
    weightedChromaRowScalar(vuRows, maskRows, frames, edgeRow, out, pair, pairs);
}

namespace {

// The frame a depth byte selects: -1 for none.
inline int selectedFrame(uint8_t depth, int frames) {
    if (frames == 2) return depth == 0 ? 0 : 1;
    return depth < frames ? depth : -1;
}

inline uint8_t offsetLuma(uint8_t value, int levels) {
    const int v = value + levels;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

void depthSelectLumaRowScalar(const uint8_t* const* lumaRows, const uint8_t* depthRow,
                              int frames, int frame1Levels, const uint8_t* edgeRow,
                              uint8_t* out, int x, int width) {
    for (; x < width; ++x) {
        const int k = edgeRow != nullptr && edgeRow[x] != 0 ? 0 : selectedFrame(depthRow[x], frames);
        int s = 0;
        if (k == 1)
            s = offsetLuma(lumaRows[1][x], frame1Levels);
        else if (k >= 0)
            s = lumaRows[k][x];
        out[x] = static_cast<uint8_t>((s * 255) >> 8);
    }
}

void depthSelectLumaRowNeon(const uint8_t* const* lumaRows, const uint8_t* depthRow, int frames,
                            int frame1Levels, const uint8_t* edgeRow, uint8_t* out, int width) {
    if (frames != 2 && frames != 3) {
        depthSelectLumaRowScalar(lumaRows, depthRow, frames, frame1Levels, edgeRow, out, 0, width);
        return;
    }
    // Saturating moves by up to 255 levels give the clamp of any offset.
    const int levels = frame1Levels < -255 ? -255 : (frame1Levels > 255 ? 255 : frame1Levels);
    const uint8x16_t raise = vdupq_n_u8(static_cast<uint8_t>(levels > 0 ? levels : 0));
    const uint8x16_t lower = vdupq_n_u8(static_cast<uint8_t>(levels < 0 ? -levels : 0));
    const uint8x16_t one = vdupq_n_u8(1);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t d = vld1q_u8(depthRow + x);
        const uint8x16_t y0 = vld1q_u8(lumaRows[0] + x);
        const uint8x16_t y1 = vqsubq_u8(vqaddq_u8(vld1q_u8(lumaRows[1] + x), raise), lower);
        const uint8x16_t first = vceqq_u8(d, vdupq_n_u8(0));
        uint8x16_t s;
        if (frames == 2) {
            s = vbslq_u8(first, y0, y1);
        } else {
            const uint8x16_t second = vceqq_u8(d, one);
            const uint8x16_t third = vceqq_u8(d, vdupq_n_u8(2));
            s = vorrq_u8(vorrq_u8(vandq_u8(first, y0), vandq_u8(second, y1)),
                         vandq_u8(third, vld1q_u8(lumaRows[2] + x)));
        }
        if (edgeRow != nullptr) {
            const uint8x16_t e = vld1q_u8(edgeRow + x);
            s = vbslq_u8(vtstq_u8(e, e), y0, s);
        }
        vst1q_u8(out + x, vqsubq_u8(s, one));
    }
    depthSelectLumaRowScalar(lumaRows, depthRow, frames, frame1Levels, edgeRow, out, x, width);
}

void depthSelectChromaRowScalar(const uint8_t* const* vuRows, const uint8_t* depthRow,
                                int frames, const uint8_t* edgeRow, uint8_t* out, int pair,
                                int pairs) {
    for (; pair < pairs; ++pair) {
        const int b = 2 * pair;
        const int k = edgeRow != nullptr && edgeRow[b] != 0 ? 0 : selectedFrame(depthRow[b], frames);
        for (int i = 0; i < 2; ++i) {
            const uint8_t c = k >= 0 ? vuRows[k][b + i] : 128;
            out[b + i] = c > 1 ? c : 1;
        }
    }
}

void depthSelectChromaRowNeon(const uint8_t* const* vuRows, const uint8_t* depthRow, int frames,
                              const uint8_t* edgeRow, uint8_t* out, int pairs) {
    if (frames != 2 && frames != 3) {
        depthSelectChromaRowScalar(vuRows, depthRow, frames, edgeRow, out, 0, pairs);
        return;
    }
    // 8 pairs per step; a pair's depth and edge bytes are the low bytes of its 16-bit lane,
    // and the masks made from them cover both bytes of the pair.
    const uint16x8_t lowByte = vdupq_n_u16(0x00FF);
    const uint8x16_t one = vdupq_n_u8(1);
    int pair = 0;
    for (; pair + 8 <= pairs; pair += 8) {
        const int b = 2 * pair;
        const uint16x8_t d = vandq_u16(vreinterpretq_u16_u8(vld1q_u8(depthRow + b)), lowByte);
        const uint8x16_t vu0 = vld1q_u8(vuRows[0] + b);
        const uint8x16_t vu1 = vld1q_u8(vuRows[1] + b);
        const uint8x16_t first = vreinterpretq_u8_u16(vceqq_u16(d, vdupq_n_u16(0)));
        uint8x16_t s;
        if (frames == 2) {
            s = vbslq_u8(first, vu0, vu1);
        } else {
            const uint8x16_t second = vreinterpretq_u8_u16(vceqq_u16(d, vdupq_n_u16(1)));
            const uint8x16_t third = vreinterpretq_u8_u16(vceqq_u16(d, vdupq_n_u16(2)));
            const uint8x16_t none = vmvnq_u8(vorrq_u8(vorrq_u8(first, second), third));
            s = vorrq_u8(vorrq_u8(vandq_u8(first, vu0), vandq_u8(second, vu1)),
                         vorrq_u8(vandq_u8(third, vld1q_u8(vuRows[2] + b)),
                                  vandq_u8(none, vdupq_n_u8(128))));
        }
        if (edgeRow != nullptr) {
            const uint16x8_t e = vreinterpretq_u16_u8(vld1q_u8(edgeRow + b));
            s = vbslq_u8(vreinterpretq_u8_u16(vtstq_u16(e, lowByte)), vu0, s);
        }
        vst1q_u8(out + b, vmaxq_u8(s, one));
    }
    depthSelectChromaRowScalar(vuRows, depthRow, frames, edgeRow, out, pair, pairs);
}

cv::Mat buildPurpleShadingEdgeMap(const cv::Mat& y0) {
    cv::Mat dark;
    cv::threshold(y0, dark, 100, 255, cv::THRESH_BINARY_INV);
    cv::Mat edges;
    cv::Canny(dark, edges, 150, 100, 3, false);
    cv::bitwise_not(edges, edges);
    blurEdgeMap(edges);
    cv::bitwise_not(edges, edges);
    return edges;
}

namespace {

// `weightMasks` are the masks, or, with `depth`, stand-ins of the masks' shapes (the
// weights are then made from depth row by row).
void fuseWeighted(const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
                  const std::vector<cv::Mat>& weightMasks, const cv::Mat* depth,
                  LumaOffset offset, cv::Mat& outY, cv::Mat& outVU, int32_t flag_AFBTYPE,
                  int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1, int32_t y1,
                  int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1) {
    if (lumaList.empty() || vuList.empty()) return;
    if (outY.empty()) outY.create(lumaList[0].size(), CV_8UC1);
    if (outVU.empty()) outVU.create(vuList[0].size(), CV_8UC2);
    CLARIVEX_LOGD("%s: flag_AFBTYPE = %d\n", "computeWeightedAverageImageFAST_Qtr_Neon",
                  flag_AFBTYPE);

    cv::Mat edgeMap;
    if (flag_AFBTYPE == 1) edgeMap = buildPurpleShadingEdgeMap(lumaList[0]);
    cv::Mat twoSubject;
    if (flag_AFBTYPE == 2)
        twoSubject = buildTwoSubjectLuma(lumaList[0], x0, y0, w0, h0, x1, y1, w1, h1,
                                         af_lens_p0, af_lens_p1);
    logFusionShapes(outY, outVU, lumaList, vuList, weightMasks);

    // The loops run over the output planes; every plane they read must cover them.
    const bool twoSubjectType = flag_AFBTYPE == 2;
    const size_t frames = twoSubjectType ? 1 : lumaList.size();
    bool covered = frames <= static_cast<size_t>(kMaxFrames) && vuList.size() >= frames &&
                   (twoSubjectType || weightMasks.size() >= frames);
    for (size_t k = 0; covered && k < frames; ++k) {
        covered = planeCovers(lumaList[k], outY, CV_8UC1) && planeCovers(vuList[k], outVU, CV_8UC2) &&
                  (twoSubjectType || planeCovers(weightMasks[k], outY, CV_8UC1));
        // Chroma reads mask (and edge) row 2r and byte 2j of every pair.
        if (covered && !twoSubjectType)
            covered = weightMasks[k].rows >= 2 * outVU.rows && weightMasks[k].cols >= 2 * outVU.cols &&
                      lumaList[0].rows >= 2 * outVU.rows && lumaList[0].cols >= 2 * outVU.cols;
    }
    if (!covered) {
        CLARIVEX_LOGD("%s: frames or masks do not cover the output, nothing written\n",
                      "computeWeightedAverageImageFAST_Qtr_Neon");
        return;
    }

    if (flag_AFBTYPE == 1) {
        CLARIVEX_LOGD("computeWeightedAveragePurpleShading type 1\n");
        fuseByMasks(lumaList, vuList, weightMasks, depth, offset, edgeMap, outY, outVU);
    } else if (flag_AFBTYPE == 2) {
        CLARIVEX_LOGD("computeWeightedAverageDualface type 2\n");
        fuseTwoSubjects(twoSubject, vuList[0], outY, outVU);
    } else {
        CLARIVEX_LOGD("computeWeightedAverageFusion type 0\n");
        fuseByMasks(lumaList, vuList, weightMasks, depth, offset, cv::Mat(), outY, outVU);
    }
}

}  // namespace

void computeWeightedAverageImageFAST_Qtr_Neon(
    const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
    const std::vector<cv::Mat>& weightMasks, cv::Mat& outY, cv::Mat& outVU,
    int32_t flag_AFBTYPE, int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
    int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1) {
    fuseWeighted(lumaList, vuList, weightMasks, nullptr, LumaOffset{}, outY, outVU, flag_AFBTYPE,
                 x0, y0, w0, h0, x1, y1, w1, h1, af_lens_p0, af_lens_p1);
}

void computeWeightedAverageFromDepth(
    const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
    const cv::Mat& depth, const int* frame1Offset, cv::Mat& outY, cv::Mat& outVU,
    int32_t flag_AFBTYPE, int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
    int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1) {
    // The masks buildBinaryMasks would make: one per frame at depth's size for two or three
    // frames, empty ones otherwise (which cover nothing).
    const size_t frames = lumaList.size();
    std::vector<cv::Mat> maskShapes(frames);
    if (frames == 2 || frames == 3)
        for (cv::Mat& shape : maskShapes) shape = depth;
    LumaOffset offset;
    if (frame1Offset != nullptr) {
        offset.active = true;
        offset.levels = *frame1Offset;
    }
    fuseWeighted(lumaList, vuList, maskShapes, &depth, offset, outY, outVU, flag_AFBTYPE, x0, y0,
                 w0, h0, x1, y1, w1, h1, af_lens_p0, af_lens_p1);
}

}  // namespace clarivex
