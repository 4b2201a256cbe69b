#include "registration/ncc_patch.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "platform/simd.h"

namespace clarivex {
namespace {

constexpr int kPatchSide = 8;
constexpr int kPatchBytes = kPatchSide * kPatchSide;
constexpr int kMaxTable = 19;  // integral-image side for the largest search area (2r + 1)

struct PatchStats {
    uint32_t sum;
    uint32_t sumSquares;
};

PatchStats patchStats(const uint8_t* patch) {
    PatchStats s{0, 0};
    for (int i = 0; i < kPatchBytes; ++i) {
        s.sum += patch[i];
        s.sumSquares += static_cast<uint32_t>(patch[i]) * patch[i];
    }
    return s;
}

// Argument checks shared by both forms; on success *radius is the half side of the
// search area (its pixels are cx - r .. cx + r - 1, likewise for y).
int32_t validate(const uint8_t* patch, const uint8_t* image, uint16_t stride, uint16_t rows,
                 uint16_t cx, uint16_t cy, uint16_t n, uint16_t* bestX, uint16_t* bestY,
                 int32_t* score, int* radius) {
    if (!patch || !image || !bestX || !bestY || !score || stride == 0 || rows == 0 || n == 0)
        return kNccInvalidArgument;
    *bestX = 0;
    *bestY = 0;
    *score = 0;
    if (n > 19) return kNccTooManyCandidates;
    const int r = (n >> 1) + 4;
    if (r > cx || static_cast<int>(stride) - r <= cx || r > cy ||
        static_cast<int>(rows) - r <= cy || 2 * r + 1 > kMaxTable)
        return kNccOutsideWindow;
    *radius = r;
    return kNccOk;
}

// Picks the best candidate from per-candidate numerators (clamped at 0) and window
// variances, candidate (dx, dy) at index (dy + h) * pitch + (dx + h), and forms the score.
// One definition of the selection and score arithmetic for both forms of the kernel.
int32_t selectBest(const int32_t* numerators, const uint32_t* windowVariance, int pitch, int h,
                   uint16_t cx, uint16_t cy, const PatchStats& patch, uint16_t* bestX,
                   uint16_t* bestY, int32_t* score) {
    const int side = 2 * h + 1;
    // The first candidate with a positive numerator starts the search.
    int bestRow = -1, bestColumn = 0;
    for (int row = 0; row < side && bestRow < 0; ++row) {
        for (int column = 0; column < side; ++column) {
            if (numerators[row * pitch + column] > 0) {
                bestRow = row;
                bestColumn = column;
                break;
            }
        }
    }
    if (bestRow < 0) return kNccNoPositiveMatch;
    int32_t bestNum = numerators[bestRow * pitch + bestColumn];
    uint32_t bestVar = windowVariance[bestRow * pitch + bestColumn];
    float bestNumSquared = static_cast<float>(bestNum) * static_cast<float>(bestNum);
    float bestVarF = static_cast<float>(bestVar);
    for (int row = bestRow; row < side; ++row) {
        for (int column = row == bestRow ? bestColumn + 1 : 0; column < side; ++column) {
            const int k = row * pitch + column;
            const float numF = static_cast<float>(numerators[k]);
            // Compares num^2 / var without dividing; strict, so the first of equals wins. A
            // numerator of 0 never wins: the best's num^2 is positive and var >= 0. Written
            // without a test of the numerator's sign, whose branch would be a coin toss.
            if (numF * numF * bestVarF > bestNumSquared * static_cast<float>(windowVariance[k])) {
                bestNum = numerators[k];
                bestVar = windowVariance[k];
                bestNumSquared = numF * numF;
                bestVarF = static_cast<float>(bestVar);
                bestRow = row;
                bestColumn = column;
            }
        }
    }
    const uint32_t varP = patch.sumSquares - (patch.sum * patch.sum) / 64u;
    const float denom = std::sqrt(static_cast<float>(varP) * static_cast<float>(bestVar));
    const float value = 128.0f * static_cast<float>(bestNum) / denom;
    *bestX = static_cast<uint16_t>(cx + bestColumn - h);
    *bestY = static_cast<uint16_t>(cy + bestRow - h);
    *score = static_cast<int16_t>(std::round(value));  // half away from zero
    return kNccOk;
}

int32_t numeratorOf(uint32_t cross, uint32_t patchSum, uint32_t windowSum) {
    return static_cast<int32_t>(cross) - static_cast<int32_t>((patchSum * windowSum) / 64u);
}

// Rounds half to even; false when v is not finite or too large for pixel geometry.
bool roundToPixel(float v, int64_t* out) {
    if (!(std::fabs(v) < 1.0e9f)) return false;
    *out = static_cast<int64_t>(std::nearbyint(v));
    return true;
}

// (x0, y0, w, h) intersected with [0, cols) x [0, rows); empty gives (0, 0, 0, 0).
cv::Rect clipToImage(int64_t x0, int64_t y0, int64_t w, int64_t h, int cols, int rows) {
    const int64_t left = std::max<int64_t>(x0, 0);
    const int64_t top = std::max<int64_t>(y0, 0);
    const int64_t right = std::min<int64_t>(cols, x0 + w);
    const int64_t bottom = std::min<int64_t>(rows, y0 + h);
    if (right <= left || bottom <= top) return cv::Rect(0, 0, 0, 0);
    return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                    static_cast<int>(bottom - top));
}

}  // namespace

int32_t NccPatchOnSquare8x8u8Scalar(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                    uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n,
                                    uint16_t* bestX, uint16_t* bestY, int32_t* score) {
    int r = 0;
    const int32_t status = validate(patch, image, stride, rows, cx, cy, n, bestX, bestY, score, &r);
    if (status != kNccOk) return status;
    const int h = r - 4;
    const int side = 2 * h + 1;
    const PatchStats ps = patchStats(patch);
    int32_t numerators[kMaxTable * kMaxTable];
    uint32_t variances[kMaxTable * kMaxTable];
    for (int dy = -h; dy <= h; ++dy) {
        for (int dx = -h; dx <= h; ++dx) {
            const uint8_t* window = image + (cy + dy - 4) * stride + (cx + dx - 4);
            uint32_t cross = 0, sum = 0, sumSquares = 0;
            for (int y = 0; y < kPatchSide; ++y) {
                for (int x = 0; x < kPatchSide; ++x) {
                    const uint32_t p = patch[y * kPatchSide + x];
                    const uint32_t w = window[y * stride + x];
                    cross += p * w;
                    sum += w;
                    sumSquares += w * w;
                }
            }
            const int k = (dy + h) * side + (dx + h);
            const int32_t num = numeratorOf(cross, ps.sum, sum);
            numerators[k] = num > 0 ? num : 0;
            variances[k] = sumSquares - (sum * sum) / 64u;
        }
    }
    return selectBest(numerators, variances, side, h, cx, cy, ps, bestX, bestY, score);
}

namespace {

constexpr int kMaxArea = 18;    // search area side for the largest legal n (2r <= 18)
constexpr int kTableCols = 24;  // a window-table row: the area plus room for the last group
constexpr int kGroupPitch = 12; // candidates per row as the vector kernel lays them out

// 8 bytes of the image as w - 128 in 16-bit lanes.
inline int16x8_t centredBytes(const uint8_t* bytes) {
    return vmovl_s8(vreinterpret_s8_u8(veor_u8(vld1_u8(bytes), vdup_n_u8(0x80))));
}

// Columns [8c, area) of a row as w - 128, zero beyond the area: the last `rem` bytes
// before rowEnd (rem in 2, 4, 6), read without touching anything past rowEnd.
inline int16x8_t centredTail(const uint8_t* rowEnd, int rem) {
    const int16x8_t v = centredBytes(rowEnd - 8);
    const int16x8_t zero = vdupq_n_s16(0);
    switch (rem) {
        case 2: return vextq_s16(v, zero, 6);
        case 4: return vextq_s16(v, zero, 4);
        case 6: return vextq_s16(v, zero, 2);
        default: return zero;
    }
}

// Sums of 8 consecutive lanes of a 24-lane row (c0, c1, c2) for starts 0..11, in three
// groups of four 32-bit lanes. Pair, quad and octet sums by doubling; 16-bit lanes hold
// the sums of centred values (|sum| <= 8192).
inline void octetSums16(int16x8_t c0, int16x8_t c1, int16x8_t c2, int32x4_t out[3]) {
    const int16x8_t p0 = vaddq_s16(c0, vextq_s16(c0, c1, 1));
    const int16x8_t p1 = vaddq_s16(c1, vextq_s16(c1, c2, 1));
    const int16x8_t p2 = vaddq_s16(c2, vextq_s16(c2, c2, 1));
    const int16x8_t q0 = vaddq_s16(p0, vextq_s16(p0, p1, 2));
    const int16x8_t q1 = vaddq_s16(p1, vextq_s16(p1, p2, 2));
    const int16x8_t o0 = vaddq_s16(q0, vextq_s16(q0, q1, 4));
    const int16x8_t o1 = vaddq_s16(q1, vextq_s16(q1, q1, 4));
    out[0] = vmovl_s16(vget_low_s16(o0));
    out[1] = vmovl_s16(vget_high_s16(o0));
    out[2] = vmovl_s16(vget_low_s16(o1));
}

// The same over 20 lanes of 32 bits (b[0..4]), starts 0..11.
inline void octetSums32(const int32x4_t b[5], int32x4_t out[3]) {
    int32x4_t p[5], q[4];
    for (int i = 0; i < 4; ++i) p[i] = vaddq_s32(b[i], vextq_s32(b[i], b[i + 1], 1));
    p[4] = vaddq_s32(b[4], vextq_s32(b[4], b[4], 1));
    for (int i = 0; i < 4; ++i) q[i] = vaddq_s32(p[i], vextq_s32(p[i], p[i + 1], 2));
    for (int g = 0; g < 3; ++g) out[g] = vaddq_s32(q[g], q[g + 1]);
}

// Adds one table row's values and squares to the column sums and removes another's.
inline void slideColumns(const int16_t* add, const int16_t* remove, int16x8_t columnSums[3],
                         int32x4_t columnSquares[6]) {
    for (int c = 0; c < 3; ++c) {
        const int16x8_t a = vld1q_s16(add + 8 * c);
        const int16x8_t r = vld1q_s16(remove + 8 * c);
        columnSums[c] = vaddq_s16(columnSums[c], vsubq_s16(a, r));
        // Squares of centred values are at most 16384, so their difference fits 16 bits.
        const int16x8_t d = vsubq_s16(vmulq_s16(a, a), vmulq_s16(r, r));
        columnSquares[2 * c] = vaddw_s16(columnSquares[2 * c], vget_low_s16(d));
        columnSquares[2 * c + 1] = vaddw_s16(columnSquares[2 * c + 1], vget_high_s16(d));
    }
}

}  // namespace

int32_t NccPatchOnSquare8x8u8Neon(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                  uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n, uint16_t* bestX,
                                  uint16_t* bestY, int32_t* score) {
    int r = 0;
    const int32_t status = validate(patch, image, stride, rows, cx, cy, n, bestX, bestY, score, &r);
    if (status != kNccOk) return status;
    const int h = r - 4;
    const int side = 2 * h + 1;
    const int area = 2 * r;  // search area side in pixels, 8..18
    const uint8_t* origin = image + (cy - r) * stride + (cx - r);

    // The search area as w - 128 in 16-bit lanes, zero past its last column; only bytes of
    // the area itself are read.
    int16_t window[kMaxArea][kTableCols];
    for (int y = 0; y < area; ++y) {
        const uint8_t* row = origin + y * stride;
        int16_t* out = window[y];
        vst1q_s16(out, centredBytes(row));
        vst1q_s16(out + 8, area >= 16 ? centredBytes(row + 8) : centredTail(row + area, area - 8));
        vst1q_s16(out + 16, area > 16 ? centredTail(row + area, area - 16) : vdupq_n_s16(0));
    }

    // Patch as p - 127: products (p - 127)(w - 128) lie in [-16384, 16256], so two of
    // them still fit 16 bits before the pairwise widening add.
    const PatchStats ps = patchStats(patch);
    int16x8_t p[kPatchSide];
    for (int y = 0; y < kPatchSide; ++y)
        p[y] = vreinterpretq_s16_u16(
            vsubq_u16(vmovl_u8(vld1_u8(patch + y * kPatchSide)), vdupq_n_u16(127)));
    // With S the sum of centred window values and C' the centred cross sum:
    // C = C' + 127 S + 128 Sp, Sw = S + 8192, SSw = Q + 256 S + 1048576 (Q the sum of
    // centred squares), all exact.
    const int32x4_t crossOffset = vdupq_n_s32(static_cast<int32_t>(128 * ps.sum));
    const int32x4_t patchSum = vdupq_n_s32(static_cast<int32_t>(ps.sum));

    // Column sums of the 8 table rows of the current candidate row.
    int16x8_t columnSums[3] = {vdupq_n_s16(0), vdupq_n_s16(0), vdupq_n_s16(0)};
    int32x4_t columnSquares[6];
    for (auto& c : columnSquares) c = vdupq_n_s32(0);
    static const int16_t kZeroRow[kTableCols] = {};
    for (int y = 0; y < kPatchSide; ++y) slideColumns(window[y], kZeroRow, columnSums, columnSquares);

    int32_t numerators[kMaxTable * kGroupPitch];
    uint32_t variances[kMaxTable * kGroupPitch];
    for (int wy = 0; wy < side; ++wy) {
        if (wy > 0) slideColumns(window[wy + 7], window[wy - 1], columnSums, columnSquares);
        int32x4_t windowSums[3], centredSquares[3];
        octetSums16(columnSums[0], columnSums[1], columnSums[2], windowSums);
        octetSums32(columnSquares, centredSquares);
        for (int g = 0; 4 * g < side; ++g) {
            const int wx = 4 * g;
            int32x4_t acc[4];
            for (int k = 0; k < 4; ++k) {
                // Candidates past the last one read the zero padding; they are never used.
                const int16_t* w = &window[wy][wx + k];
                int32x4_t a = vdupq_n_s32(0);
                for (int y = 0; y < kPatchSide; y += 2) {
                    const int16x8_t pair =
                        vaddq_s16(vmulq_s16(p[y], vld1q_s16(w + y * kTableCols)),
                                  vmulq_s16(p[y + 1], vld1q_s16(w + (y + 1) * kTableCols)));
                    a = vpadalq_s16(a, pair);
                }
                acc[k] = a;
            }
            const int32x4_t centredCross =
                vpaddq_s32(vpaddq_s32(acc[0], acc[1]), vpaddq_s32(acc[2], acc[3]));
            const int32x4_t s = windowSums[g];
            const int32x4_t sum = vaddq_s32(s, vdupq_n_s32(8192));
            const int32x4_t sumSquares = vaddq_s32(vaddq_s32(centredSquares[g], vshlq_n_s32(s, 8)),
                                                   vdupq_n_s32(1048576));
            const int32x4_t cross = vaddq_s32(
                vaddq_s32(centredCross, vsubq_s32(vshlq_n_s32(s, 7), s)), crossOffset);
            // floor(Sp Sw / 64) and floor(Sw^2 / 64): the products stay below 2^31.
            const int32x4_t num = vsubq_s32(
                cross, vreinterpretq_s32_u32(vshrq_n_u32(
                           vreinterpretq_u32_s32(vmulq_s32(patchSum, sum)), 6)));
            const int32x4_t var = vsubq_s32(
                sumSquares,
                vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(vmulq_s32(sum, sum)), 6)));
            vst1q_s32(numerators + wy * kGroupPitch + wx, vmaxq_s32(num, vdupq_n_s32(0)));
            vst1q_u32(variances + wy * kGroupPitch + wx, vreinterpretq_u32_s32(var));
        }
    }
    return selectBest(numerators, variances, kGroupPitch, h, cx, cy, ps, bestX, bestY, score);
}

bool matchPatch(const cv::Mat& imageA, const cv::Mat& imageB, cv::Point2f predictedB,
                cv::Point2f* pointA, cv::Point2f* pointB, cv::Size patchSize, cv::Size searchSize,
                float ax, float ay, double minScore) {
    if (!pointA || !pointB || imageA.empty() || imageB.empty() || imageA.type() != CV_8UC1 ||
        imageB.type() != CV_8UC1 || imageA.dims != 2 || imageB.dims != 2 || patchSize.width <= 0 ||
        patchSize.height <= 0 || searchSize.width <= 0 || searchSize.height <= 0)
        return false;

    int64_t x0 = 0, y0 = 0;
    if (!roundToPixel(ax - static_cast<float>(patchSize.width / 2), &x0) ||
        !roundToPixel(ay - static_cast<float>(patchSize.height / 2), &y0))
        return false;
    const cv::Rect patchRect =
        clipToImage(x0, y0, patchSize.width, patchSize.height, imageA.cols, imageA.rows);
    if (patchRect.size() != patchSize) return false;
    const cv::Mat patch = imageA(patchRect).clone();

    int64_t sx0 = 0, sy0 = 0;
    if (!roundToPixel(predictedB.x - static_cast<float>(searchSize.width / 2), &sx0) ||
        !roundToPixel(predictedB.y - static_cast<float>(searchSize.height / 2), &sy0))
        return false;
    const cv::Rect searchRect =
        clipToImage(sx0, sy0, searchSize.width, searchSize.height, imageB.cols, imageB.rows);
    if (searchRect.width < patchSize.width || searchRect.height < patchSize.height) return false;
    const cv::Mat window = imageB(searchRect);

    cv::Point offset;
    const int side = searchRect.width;
    const bool kernelPath = patchSize == cv::Size(kPatchSide, kPatchSide) &&
                            searchRect.height == side && (side - 8) % 2 == 0 && side - 8 <= 11 &&
                            window.step[0] <= std::numeric_limits<uint16_t>::max();
    if (kernelPath) {
        uint16_t bestX = 0, bestY = 0;
        int32_t score = 0;
        const uint16_t centre = static_cast<uint16_t>((side - 8) / 2 + 4);
        const int32_t status = NccPatchOnSquare8x8u8(
            patch.ptr<uint8_t>(), window.ptr<uint8_t>(), static_cast<uint16_t>(window.step[0]),
            static_cast<uint16_t>(side + 1), centre, centre, static_cast<uint16_t>(side - 7),
            &bestX, &bestY, &score);
        // Written as "not at least" so that a NaN minimum rejects every match.
        if (status != kNccOk || score > 128 || !(score >= minScore * 128.0)) return false;
        offset = cv::Point(bestX - 4, bestY - 4);
    } else {
        // OpenCV scores a constant template as a perfect match everywhere; the patch
        // carries no position, so it is refused here as the kernel refuses it.
        double patchMin = 0.0, patchMax = 0.0;
        cv::minMaxLoc(patch, &patchMin, &patchMax);
        if (patchMin == patchMax) return false;
        cv::Mat result;
        cv::matchTemplate(window, patch, result, cv::TM_CCOEFF_NORMED);
        double maxValue = 0.0;
        cv::minMaxLoc(result, nullptr, &maxValue, nullptr, &offset);
        if (!(maxValue >= minScore)) return false;
    }

    *pointA = cv::Point2f(static_cast<float>(patchRect.x + patchSize.width / 2),
                          static_cast<float>(patchRect.y + patchSize.height / 2));
    *pointB = cv::Point2f(static_cast<float>(searchRect.x + offset.x + patchSize.width / 2),
                          static_cast<float>(searchRect.y + offset.y + patchSize.height / 2));
    return true;
}

}  // namespace clarivex
