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

// Picks the best candidate from per-candidate numerators and window variances (both
// row-major over the (2h + 1)^2 candidates) and forms the score. One definition of the
// selection and score arithmetic for both forms of the kernel.
int32_t selectBest(const int32_t* numerators, const uint32_t* windowVariance, int h, uint16_t cx,
                   uint16_t cy, const PatchStats& patch, uint16_t* bestX, uint16_t* bestY,
                   int32_t* score) {
    const int side = 2 * h + 1;
    bool found = false;
    int32_t bestNum = 0;
    uint32_t bestVar = 0;
    int bestDx = 0, bestDy = 0;
    for (int dy = -h; dy <= h; ++dy) {
        for (int dx = -h; dx <= h; ++dx) {
            const int k = (dy + h) * side + (dx + h);
            const int32_t num = numerators[k];
            if (num <= 0) continue;
            const uint32_t var = windowVariance[k];
            // Compares num^2 / var without dividing; strict, so the first of equals wins.
            const float numF = static_cast<float>(num);
            const float bestF = static_cast<float>(bestNum);
            if (!found || numF * numF * static_cast<float>(bestVar) >
                              bestF * bestF * static_cast<float>(var)) {
                found = true;
                bestNum = num;
                bestVar = var;
                bestDx = dx;
                bestDy = dy;
            }
        }
    }
    if (!found) return kNccNoPositiveMatch;
    const uint32_t varP = patch.sumSquares - (patch.sum * patch.sum) / 64u;
    const float denom = std::sqrt(static_cast<float>(varP) * static_cast<float>(bestVar));
    const float value = 128.0f * static_cast<float>(bestNum) / denom;
    *bestX = static_cast<uint16_t>(cx + bestDx);
    *bestY = static_cast<uint16_t>(cy + bestDy);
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
    return selectBest(numerators, variances, h, cx, cy, ps, bestX, bestY, score);
}

int32_t NccPatchOnSquare8x8u8Neon(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                  uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n, uint16_t* bestX,
                                  uint16_t* bestY, int32_t* score) {
    int r = 0;
    const int32_t status = validate(patch, image, stride, rows, cx, cy, n, bestX, bestY, score, &r);
    if (status != kNccOk) return status;
    const int h = r - 4;
    const int side = 2 * h + 1;
    const int area = 2 * r;  // search area side in pixels
    const uint8_t* origin = image + (cy - r) * stride + (cx - r);

    // Integral images of the search area, (area + 1)^2 entries, zero first row and column.
    uint32_t sums[kMaxTable][kMaxTable];
    uint32_t squares[kMaxTable][kMaxTable];
    for (int x = 0; x <= area; ++x) {
        sums[0][x] = 0;
        squares[0][x] = 0;
    }
    for (int y = 0; y < area; ++y) {
        const uint8_t* row = origin + y * stride;
        uint32_t rowSum = 0, rowSquares = 0;
        sums[y + 1][0] = 0;
        squares[y + 1][0] = 0;
        for (int x = 0; x < area; ++x) {
            rowSum += row[x];
            rowSquares += static_cast<uint32_t>(row[x]) * row[x];
            sums[y + 1][x + 1] = sums[y][x + 1] + rowSum;
            squares[y + 1][x + 1] = squares[y][x + 1] + rowSquares;
        }
    }

    const PatchStats ps = patchStats(patch);
    uint8x8_t p[kPatchSide];
    for (int y = 0; y < kPatchSide; ++y) p[y] = vld1_u8(patch + y * kPatchSide);

    int32_t numerators[kMaxTable * kMaxTable];
    uint32_t variances[kMaxTable * kMaxTable];
    for (int wy = 0; wy < side; ++wy) {
        for (int wx = 0; wx < side; ++wx) {
            // Window top-left in search-area coordinates is (wx, wy): r - 4 == h.
            const uint8_t* window = origin + wy * stride + wx;
            uint32x4_t acc = vdupq_n_u32(0);
            for (int y = 0; y < kPatchSide; ++y) {
                // 8-bit products fit 16 bits; pairs are summed into 32-bit lanes.
                acc = vpadalq_u16(acc, vmull_u8(p[y], vld1_u8(window + y * stride)));
            }
            const uint32_t cross = vaddvq_u32(acc);
            const uint32_t sum =
                sums[wy + 8][wx + 8] - sums[wy][wx + 8] - sums[wy + 8][wx] + sums[wy][wx];
            const uint32_t sumSquares = squares[wy + 8][wx + 8] - squares[wy][wx + 8] -
                                        squares[wy + 8][wx] + squares[wy][wx];
            const int k = wy * side + wx;
            const int32_t num = numeratorOf(cross, ps.sum, sum);
            numerators[k] = num > 0 ? num : 0;
            variances[k] = sumSquares - (sum * sum) / 64u;
        }
    }
    return selectBest(numerators, variances, h, cx, cy, ps, bestX, bestY, score);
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
