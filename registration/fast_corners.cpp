#include "registration/fast_corners.h"

#include <algorithm>
#include <cstring>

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

namespace {

// One bit per lane of a 0x00 / 0xFF lane mask, lane 0 in bit 0.
inline uint16_t laneBits(uint8x16_t mask) {
    // Narrow to one nibble per lane (0xF or 0), then gather one bit per nibble.
    uint64_t nibbles =
        vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(mask), 4)), 0);
    nibbles &= 0x1111111111111111ull;
    nibbles = (nibbles | (nibbles >> 3)) & 0x0303030303030303ull;
    nibbles = (nibbles | (nibbles >> 6)) & 0x000F000F000F000Full;
    nibbles = (nibbles | (nibbles >> 12)) & 0x000000FF000000FFull;
    nibbles = (nibbles | (nibbles >> 24)) & 0xFFFFull;
    return static_cast<uint16_t>(nibbles);
}

}  // namespace

uint16_t fastRowSegmentTestScalar(const uint8_t* pixel, int32_t threshold, int32_t stride,
                                  int32_t count) {
    const CircleOffsets circle(stride);
    uint16_t corners = 0;
    for (int32_t i = 0; i < std::min(count, 16); ++i)
        if (segmentTest(pixel + i, threshold, circle))
            corners = static_cast<uint16_t>(corners | (1u << i));
    return corners;
}

uint16_t fastRowSegmentTestNeon(const uint8_t* pixel, int32_t threshold, int32_t stride) {
    // Saturated bounds decide like the unsaturated ones only for t in 0..255.
    if (threshold < 0 || threshold > 255)
        return fastRowSegmentTestScalar(pixel, threshold, stride);
    const uint8x16_t t = vdupq_n_u8(static_cast<uint8_t>(threshold));
    const uint8x16_t c = vld1q_u8(pixel);
    // p > c + t cannot hold when c + t > 255, nor p < c - t when c - t < 0, so the
    // saturated bounds give the exact strict comparisons.
    const uint8x16_t high = vqaddq_u8(c, t);
    const uint8x16_t low = vqsubq_u8(c, t);
    uint8x16_t brighter[16], darker[16];
    for (int k = 0; k < 16; ++k) {
        const uint8x16_t p =
            vld1q_u8(pixel + static_cast<ptrdiff_t>(kCircleY[k]) * stride + kCircleX[k]);
        brighter[k] = vcgtq_u8(p, high);
        darker[k] = vcltq_u8(p, low);
    }
    // Lengths of the current runs (a set lane adds one, a clear lane resets), walked
    // once round the circle and 8 more to cover runs that wrap.
    uint8x16_t runB = vdupq_n_u8(0), runD = vdupq_n_u8(0);
    uint8x16_t longestB = runB, longestD = runD;
    for (int k = 0; k < 25; ++k) {
        runB = vandq_u8(vsubq_u8(runB, brighter[k & 15]), brighter[k & 15]);
        runD = vandq_u8(vsubq_u8(runD, darker[k & 15]), darker[k & 15]);
        longestB = vmaxq_u8(longestB, runB);
        longestD = vmaxq_u8(longestD, runD);
    }
    const uint8x16_t nine = vdupq_n_u8(9);
    return laneBits(vorrq_u8(vcgeq_u8(longestB, nine), vcgeq_u8(longestD, nine)));
}

uint16_t fastRowPrescreenNeon(const uint8_t* pixel, int32_t threshold, int32_t stride) {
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
    return laneBits(vcgtq_u8(nearest, t));
}

namespace {

// Row stride of the copied block of a window narrower than one vector: 16 lanes and the
// circle's 3 columns on either side.
constexpr int32_t kBlockStride = 32;

// The corners of a window in raster order at a threshold the visitor may raise as it
// goes: visit(x, y) is called for each candidate that passes the pre-test and the segment
// test at the current threshold, and returns false to stop. Candidates of one group of 16
// were tested at the threshold in force when the group was tested.
template <typename Visit>
void scanFastCorners(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                     const int32_t& threshold, int32_t b, Visit visit) {
    const int32_t end = width - b;  // first column not tested
    // Rows too narrow for one vector are tested on copies in this block, one span per row
    // (the whole row), so the bytes beyond the span stay zero from here on.
    alignas(16) uint8_t block[7][kBlockStride] = {};
    for (int32_t y = b; y < height - b; ++y) {
        const uint8_t* row = window + static_cast<ptrdiff_t>(y) * stride;
        int32_t x = b;
        while (x < end) {
            const int32_t span = std::min(end - x, 16);
            uint32_t candidates;
            // The pre-test clamps t at 0; a negative threshold would let it reject corners.
            if (threshold < 0) {
                candidates = fastRowSegmentTestScalar(row + x, threshold, stride, span);
            } else if (span == 16 || end - b >= 16) {
                // A short tail re-tests the last whole vector of the row and keeps only
                // the lanes not tested yet.
                const uint8_t* vector = span == 16 ? row + x : row + end - 16;
                const int32_t skipped = 16 - span;
                candidates = fastRowPrescreenNeon(vector, threshold, stride) >> skipped;
                if (candidates != 0)
                    candidates &= static_cast<uint32_t>(
                                      fastRowSegmentTestNeon(vector, threshold, stride)) >>
                                  skipped;
            } else {
                // The 7 rows around the span, copied so the vector tests can read 16
                // lanes without leaving the window; only the span's lanes are kept.
                for (int r = 0; r < 7; ++r)
                    std::memcpy(block[r], row + static_cast<ptrdiff_t>(r - 3) * stride + x - 3,
                                static_cast<size_t>(span) + 6);
                const uint8_t* centre = &block[3][3];
                const uint32_t lanes = (1u << span) - 1;
                candidates = fastRowPrescreenNeon(centre, threshold, kBlockStride) & lanes;
                if (candidates != 0)
                    candidates &= fastRowSegmentTestNeon(centre, threshold, kBlockStride);
            }
            for (uint32_t bits = candidates; bits != 0; bits &= bits - 1)
                if (!visit(x + __builtin_ctz(bits), y)) return;
            x += span;
        }
    }
}

bool windowIsScannable(const uint8_t* window, int32_t width, int32_t stride) {
    return window && (stride == 0 || stride >= width) && width <= kFastMaxWindowWidth;
}

}  // namespace

void detectFastCorners(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                       int32_t threshold, int32_t border, cv::Point* corners,
                       uint32_t* scores, uint32_t capacity, uint32_t* count) {
    if (!window || !corners || !scores || !count) return;
    if (stride != 0 && stride < width) return;
    *count = 0;
    if (width > kFastMaxWindowWidth || capacity == 0) return;
    if (stride == 0) stride = width;
    uint32_t found = 0;
    scanFastCorners(window, width, height, stride, threshold, std::max(border, 3),
                    [&](int32_t x, int32_t y) {
                        corners[found++] = cv::Point(x, y);
                        return found < capacity;
                    });
    const CircleOffsets circle(stride);
    for (uint32_t i = 0; i < found; ++i) {
        const cv::Point p = corners[i];
        const int32_t s = cornerScore(window + static_cast<ptrdiff_t>(p.y) * stride + p.x, circle);
        scores[i] = static_cast<uint32_t>(std::max(s, 0));
    }
    *count = found;
}

bool strongestFastCorner(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                         int32_t threshold, int32_t border, cv::Point* corner, uint32_t* score) {
    if (!windowIsScannable(window, width, stride) || !corner || !score) return false;
    if (threshold < 0 || threshold > 255) return false;
    if (stride == 0) stride = width;
    const CircleOffsets circle(stride);
    // A corner passes the test at t exactly when its score is at least t, so once one of
    // score s is kept only corners at s + 1 can replace it: the threshold rises with it.
    int32_t t = threshold;
    uint32_t best = 0;
    scanFastCorners(window, width, height, stride, t, std::max(border, 3),
                    [&](int32_t x, int32_t y) {
                        const int32_t s = cornerScore(window + static_cast<ptrdiff_t>(y) * stride + x, circle);
                        if (s > 0 && static_cast<uint32_t>(s) > best) {
                            best = static_cast<uint32_t>(s);
                            *corner = cv::Point(x, y);
                            t = s + 1;
                        }
                        return t <= 255;
                    });
    if (best == 0) return false;
    *score = best;
    return true;
}

}  // namespace clarivex
