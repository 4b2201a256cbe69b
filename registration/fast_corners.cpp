#include "registration/fast_corners.h"

#include <algorithm>

#include "platform/simd.h"

namespace clarivex {

namespace {

// The 16 circle pixels of radius 3 in contiguous order, y growing downwards; entries k
// and k + 8 are opposite.
constexpr int kCircleX[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
constexpr int kCircleY[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

inline void readCircle(const uint8_t* pixel, int32_t stride, int* values) {
    for (int k = 0; k < 16; ++k)
        values[k] = pixel[static_cast<ptrdiff_t>(kCircleY[k]) * stride + kCircleX[k]];
}

// True when the 16-bit circular mask has a run of at least 9 set bits, wrapping around.
inline bool hasRunOfNine(uint32_t mask) {
    uint32_t run = mask | (mask << 16);
    // After the loop bit i is set when bits i .. i+8 all were.
    for (int k = 0; k < 8; ++k) run &= run >> 1;
    return (run & 0xFFFFu) != 0;
}

}  // namespace

bool isFastCorner(const uint8_t* pixel, int32_t threshold, int32_t stride) {
    // Beyond +-256 every comparison is already decided, so clamping changes nothing
    // and keeps c + t from overflowing.
    const int t = std::min(std::max(threshold, -256), 256);
    const int c = pixel[0];
    int values[16];
    readCircle(pixel, stride, values);
    uint32_t brighter = 0, darker = 0;
    for (int k = 0; k < 16; ++k) {
        if (values[k] > c + t) brighter |= 1u << k;
        if (values[k] < c - t) darker |= 1u << k;
    }
    return hasRunOfNine(brighter) || hasRunOfNine(darker);
}

int32_t fastCornerScore(const uint8_t* pixel, int32_t stride) {
    const int c = pixel[0];
    int values[16];
    readCircle(pixel, stride, values);
    int bestRunMin = 0;    // M: largest run minimum
    int bestRunMax = 255;  // m: smallest run maximum
    for (int start = 0; start < 16; ++start) {
        int runMin = 255, runMax = 0;
        for (int k = 0; k < 9; ++k) {
            const int v = values[(start + k) & 15];
            runMin = std::min(runMin, v);
            runMax = std::max(runMax, v);
        }
        bestRunMin = std::max(bestRunMin, runMin);
        bestRunMax = std::min(bestRunMax, runMax);
    }
    return std::max(bestRunMin - c, c - bestRunMax) - 1;
}

uint16_t fastRowPrescreenScalar(const uint8_t* pixel, int32_t threshold, int32_t stride,
                                int32_t count) {
    const int t = std::min(std::max(threshold, 0), 255);
    uint16_t pass = 0;
    for (int32_t i = 0; i < std::min(count, 16); ++i) {
        const uint8_t* p = pixel + i;
        const int c = p[0];
        const int lo = std::max(c - t, 0);
        const int hi = std::min(c + t, 255);
        int values[16];
        readCircle(p, stride, values);
        bool rejected = false;
        for (int k = 0; k < 8; ++k) {
            const bool inner = values[k] >= lo && values[k] <= hi;
            const bool opposite = values[k + 8] >= lo && values[k + 8] <= hi;
            rejected = rejected || (inner && opposite);
        }
        if (!rejected) pass = static_cast<uint16_t>(pass | (1u << i));
    }
    return pass;
}

uint16_t fastRowPrescreen(const uint8_t* pixel, int32_t threshold, int32_t stride) {
    const uint8x16_t t = vdupq_n_u8(static_cast<uint8_t>(std::min(std::max(threshold, 0), 255)));
    const uint8x16_t c = vld1q_u8(pixel);
    const uint8x16_t lo = vqsubq_u8(c, t);
    const uint8x16_t hi = vqaddq_u8(c, t);
    uint8x16_t rejected = vdupq_n_u8(0);
    for (int k = 0; k < 8; ++k) {
        const uint8x16_t a = vld1q_u8(pixel + static_cast<ptrdiff_t>(kCircleY[k]) * stride +
                                      kCircleX[k]);
        const uint8x16_t b = vld1q_u8(pixel + static_cast<ptrdiff_t>(kCircleY[k + 8]) * stride +
                                      kCircleX[k + 8]);
        const uint8x16_t aInside = vandq_u8(vcgeq_u8(a, lo), vcleq_u8(a, hi));
        const uint8x16_t bInside = vandq_u8(vcgeq_u8(b, lo), vcleq_u8(b, hi));
        rejected = vorrq_u8(rejected, vandq_u8(aInside, bInside));
    }
    // One bit per lane: lane i contributes 1 << (i mod 8) to its half's byte.
    static const uint8_t kLaneBits[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                          1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t bits = vbicq_u8(vld1q_u8(kLaneBits), rejected);
    const unsigned low = vaddv_u8(vget_low_u8(bits));
    const unsigned high = vaddv_u8(vget_high_u8(bits));
    return static_cast<uint16_t>(low | (high << 8));
}

void detectFastCorners(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                       int32_t threshold, int32_t border, cv::Point* corners,
                       uint32_t* scores, uint32_t capacity, uint32_t* count) {
    if (!window || !corners || !scores || !count) return;
    if (stride != 0 && stride < width) return;
    *count = 0;
    if (width > kFastMaxWindowWidth || capacity == 0) return;
    if (stride == 0) stride = width;
    const int32_t b = std::max(border, 3);
    // The pre-test clamps t at 0; a negative threshold would let it reject corners.
    const bool prescreen = threshold >= 0;
    uint32_t found = 0;
    for (int32_t y = b; y < height - b && found < capacity; ++y) {
        const uint8_t* row = window + static_cast<ptrdiff_t>(y) * stride;
        int32_t x = b;
        const int32_t end = width - b;  // first column not tested
        while (x < end && found < capacity) {
            const int32_t span = std::min(end - x, 16);
            // Whole vectors only where all 16 centres and their circles lie inside.
            const uint16_t candidates =
                !prescreen ? static_cast<uint16_t>((1u << span) - 1)
                : span == 16 ? fastRowPrescreen(row + x, threshold, stride)
                             : fastRowPrescreenScalar(row + x, threshold, stride, span);
            for (uint32_t bits = candidates; bits != 0 && found < capacity; bits &= bits - 1) {
                const int32_t i = __builtin_ctz(bits);
                if (isFastCorner(row + x + i, threshold, stride))
                    corners[found++] = cv::Point(x + i, y);
            }
            x += span;
        }
    }
    for (uint32_t i = 0; i < found; ++i) {
        const cv::Point p = corners[i];
        const int32_t s = fastCornerScore(window + static_cast<ptrdiff_t>(p.y) * stride + p.x,
                                          stride);
        scores[i] = static_cast<uint32_t>(std::max(s, 0));
    }
    *count = found;
}

}  // namespace clarivex
