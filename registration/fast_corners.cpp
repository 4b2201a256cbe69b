#include "registration/fast_corners.h"

#include <algorithm>

#include "platform/simd.h"

namespace clarivex {

namespace {

// The 16 circle pixels of radius 3 in contiguous order, y growing downwards; entries k
// and k + 8 are opposite.
constexpr int kCircleX[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
constexpr int kCircleY[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

// Byte offsets of the circle pixels for a row stride.
struct CircleOffsets {
    explicit CircleOffsets(int32_t stride) {
        for (int k = 0; k < 16; ++k)
            offset[k] = static_cast<ptrdiff_t>(kCircleY[k]) * stride + kCircleX[k];
    }
    ptrdiff_t offset[16];
};

// True when the 16-bit circular mask has a run of at least 9 set bits, wrapping around.
inline bool hasRunOfNine(uint32_t mask) {
    uint32_t run = mask | (mask << 16);
    run &= run >> 1;  // bit i: bits i .. i+1 set
    run &= run >> 2;  // i .. i+3
    run &= run >> 4;  // i .. i+7
    run &= run >> 1;  // i .. i+8
    return (run & 0xFFFFu) != 0;
}

inline bool segmentTest(const uint8_t* pixel, int32_t threshold, const CircleOffsets& circle) {
    // Beyond +-256 every comparison is already decided, so clamping changes nothing
    // and keeps c + t from overflowing.
    const int t = std::min(std::max(threshold, -256), 256);
    const int c = pixel[0];
    const int high = c + t, low = c - t;
    uint32_t brighter = 0, darker = 0;
    for (int k = 0; k < 16; ++k) {
        const int v = pixel[circle.offset[k]];
        brighter |= static_cast<uint32_t>(v > high) << k;
        darker |= static_cast<uint32_t>(v < low) << k;
    }
    return hasRunOfNine(brighter) || hasRunOfNine(darker);
}

inline int32_t cornerScore(const uint8_t* pixel, const CircleOffsets& circle) {
    int v[16];
    for (int k = 0; k < 16; ++k) v[k] = pixel[circle.offset[k]];
    // Minima and maxima of every circular run of 9, by doubling runs of 1, 2, 4, 8.
    int lo2[16], hi2[16], lo4[16], hi4[16];
    for (int i = 0; i < 16; ++i) {
        lo2[i] = std::min(v[i], v[(i + 1) & 15]);
        hi2[i] = std::max(v[i], v[(i + 1) & 15]);
    }
    for (int i = 0; i < 16; ++i) {
        lo4[i] = std::min(lo2[i], lo2[(i + 2) & 15]);
        hi4[i] = std::max(hi2[i], hi2[(i + 2) & 15]);
    }
    int bestRunMin = 0;    // M: largest run minimum
    int bestRunMax = 255;  // m: smallest run maximum
    for (int i = 0; i < 16; ++i) {
        const int runMin = std::min(std::min(lo4[i], lo4[(i + 4) & 15]), v[(i + 8) & 15]);
        const int runMax = std::max(std::max(hi4[i], hi4[(i + 4) & 15]), v[(i + 8) & 15]);
        bestRunMin = std::max(bestRunMin, runMin);
        bestRunMax = std::min(bestRunMax, runMax);
    }
    const int c = pixel[0];
    return std::max(bestRunMin - c, c - bestRunMax) - 1;
}

}  // namespace

bool isFastCorner(const uint8_t* pixel, int32_t threshold, int32_t stride) {
    return segmentTest(pixel, threshold, CircleOffsets(stride));
}

int32_t fastCornerScore(const uint8_t* pixel, int32_t stride) {
    return cornerScore(pixel, CircleOffsets(stride));
}

uint16_t fastRowPrescreenScalar(const uint8_t* pixel, int32_t threshold, int32_t stride,
                                int32_t count) {
    const int t = std::min(std::max(threshold, 0), 255);
    const CircleOffsets circle(stride);
    uint16_t pass = 0;
    for (int32_t i = 0; i < std::min(count, 16); ++i) {
        const uint8_t* p = pixel + i;
        const int c = p[0];
        const int lo = std::max(c - t, 0);
        const int hi = std::min(c + t, 255);
        int values[16];
        for (int k = 0; k < 16; ++k) values[k] = p[circle.offset[k]];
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
    // p lies in [sat(c - t), sat(c + t)] exactly when |p - c| <= t, so a pair lies wholly
    // inside when the larger of its two distances does; track the smallest such value.
    uint8x16_t nearest = vdupq_n_u8(255);
    for (int k = 0; k < 8; ++k) {
        const uint8x16_t a = vld1q_u8(pixel + static_cast<ptrdiff_t>(kCircleY[k]) * stride +
                                      kCircleX[k]);
        const uint8x16_t b = vld1q_u8(pixel + static_cast<ptrdiff_t>(kCircleY[k + 8]) * stride +
                                      kCircleX[k + 8]);
        nearest = vminq_u8(nearest, vmaxq_u8(vabdq_u8(a, c), vabdq_u8(b, c)));
    }
    const uint8x16_t pass = vcgtq_u8(nearest, t);
    // Narrow to one nibble per lane (0xF or 0), then gather one bit per nibble.
    uint64_t nibbles =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(pass), 4)), 0);
    nibbles &= 0x1111111111111111ull;
    nibbles = (nibbles | (nibbles >> 3)) & 0x0303030303030303ull;
    nibbles = (nibbles | (nibbles >> 6)) & 0x000F000F000F000Full;
    nibbles = (nibbles | (nibbles >> 12)) & 0x000000FF000000FFull;
    nibbles = (nibbles | (nibbles >> 24)) & 0xFFFFull;
    return static_cast<uint16_t>(nibbles);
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
    const CircleOffsets circle(stride);
    uint32_t found = 0;
    const int32_t end = width - b;  // first column not tested
    for (int32_t y = b; y < height - b && found < capacity; ++y) {
        const uint8_t* row = window + static_cast<ptrdiff_t>(y) * stride;
        int32_t x = b;
        while (x < end && found < capacity) {
            const int32_t span = std::min(end - x, 16);
            uint32_t candidates;
            if (!prescreen) {
                candidates = (1u << span) - 1;
            } else if (span == 16) {
                candidates = fastRowPrescreen(row + x, threshold, stride);
            } else if (end - b >= 16) {
                // A short tail re-tests the last whole vector of the row and keeps only
                // the lanes not tested yet.
                candidates = static_cast<uint32_t>(
                                 fastRowPrescreen(row + end - 16, threshold, stride)) >>
                             (16 - span);
            } else {
                candidates = fastRowPrescreenScalar(row + x, threshold, stride, span);
            }
            for (uint32_t bits = candidates; bits != 0 && found < capacity; bits &= bits - 1) {
                const int32_t i = __builtin_ctz(bits);
                if (segmentTest(row + x + i, threshold, circle))
                    corners[found++] = cv::Point(x + i, y);
            }
            x += span;
        }
    }
    for (uint32_t i = 0; i < found; ++i) {
        const cv::Point p = corners[i];
        const int32_t s = cornerScore(window + static_cast<ptrdiff_t>(p.y) * stride + p.x, circle);
        scores[i] = static_cast<uint32_t>(std::max(s, 0));
    }
    *count = found;
}

}  // namespace clarivex
