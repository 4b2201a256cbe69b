/*
 * Converts between 8-bit BGR and NV21 in integer arithmetic, row by row. bgrToNv21 writes a luma
 * byte for every pixel and one V,U pair per 2x2 block; nv21ToBgr spreads that pair over the block
 * again. The round trip therefore keeps luma detail but loses colour differences inside a block.
 * Forward sums are scaled by 256 and backward sums by 64, each with half a unit added before the
 * shift.
 */
#include "nv21_color.h"

#include <algorithm>

namespace clarivex_tool {
namespace {

inline uint8_t clampByte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

Nv21Frame bgrToNv21(const cv::Mat& bgr) {
    // Even sides are required because a chroma row serves two image rows and a pair two columns.
    CV_Assert(bgr.type() == CV_8UC3 && bgr.cols % 2 == 0 && bgr.rows % 2 == 0);
    Nv21Frame frame(bgr.cols, bgr.rows);
    const int width = bgr.cols;
    for (int r = 0; r < bgr.rows; ++r) {
        const uint8_t* src = bgr.ptr<uint8_t>(r);
        uint8_t* y = frame.y.data() + static_cast<size_t>(r) * width;
        for (int x = 0; x < width; ++x) {
            int b = src[3 * x], g = src[3 * x + 1], rd = src[3 * x + 2];
            // Luma weights 29, 150, 77 sum to 256: 0.114, 0.587, 0.299 in 8-bit fixed point.
            y[x] = static_cast<uint8_t>(std::min((29 * b + 150 * g + 77 * rd + 128) >> 8, 255));
        }
        // Only even rows reach the chroma step, so row r fills chroma row r / 2.
        if (r % 2 != 0) continue;
        uint8_t* vu = frame.vu.data() + static_cast<size_t>(r / 2) * width;
        for (int x = 0; x + 2 <= width; x += 2) {
            // Pure red shows why the minimum is needed: V is (128 * 255 + 32896) >> 8 = 256, one
            // too many for a byte.
            int b = src[3 * x], g = src[3 * x + 1], rd = src[3 * x + 2];
            // The offset 128 enters as 32768 before the shift; the sums are never negative.
            vu[x] = static_cast<uint8_t>(
                std::min((128 * rd - 107 * g - 21 * b + 32768 + 128) >> 8, 255));
            vu[x + 1] = static_cast<uint8_t>(
                std::min((128 * b - 43 * rd - 85 * g + 32768 + 128) >> 8, 255));
        }
    }
    return frame;
}

cv::Mat nv21ToBgr(const Nv21Frame& frame) {
    cv::Mat bgr(frame.height, frame.width, CV_8UC3);
    const int width = frame.width;
    for (int r = 0; r < frame.height; ++r) {
        const uint8_t* y = frame.y.data() + static_cast<size_t>(r) * width;
        const uint8_t* vu = frame.vu.data() + static_cast<size_t>(r / 2) * width;
        uint8_t* out = bgr.ptr<uint8_t>(r);
        for (int x = 0; x + 2 <= width; x += 2) {
            int v = vu[x] - 128;
            int u = vu[x + 1] - 128;
            for (int k = 0; k < 2; ++k) {
                // Luma in Q6 with +32 so the arithmetic shift rounds to nearest.
                int luma = 64 * y[x + k] + 32;
                // Rounding can overshoot, hence the clamp: pure red is stored as Y 77, V 255, and
                // its red returns as (4960 + 90 * 127) >> 6 = 256.
                out[3 * (x + k)] = clampByte((luma + 113 * u) >> 6);
                out[3 * (x + k) + 1] = clampByte((luma - 22 * u - 46 * v) >> 6);
                out[3 * (x + k) + 2] = clampByte((luma + 90 * v) >> 6);
            }
        }
    }
    return bgr;
}

}  // namespace clarivex_tool
