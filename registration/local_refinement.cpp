/*
 * Improves a homography by re-measuring where its inlier points land at full resolution. Each
 * inlier is moved to the strongest nearby corner in R, projected into F through the incoming H,
 * and matched there by patch correlation; the surviving pairs feed one least-squares fit that
 * replaces H. The scalar and vector corner kernels differ only in how they form gradient products:
 * argument checks and the choice of the winning cell are shared, so equal products give equal
 * results. Nothing is kept between calls.
 */
#include "registration/local_refinement.h"

#include <cstddef>

#include "platform/simd.h"
#include "registration/homography_fit.h"
#include "registration/ncc_patch.h"

namespace clarivex {
namespace {

// 9 x 9 gradient support around (x, y); rows and columns run from -4 to +4.
constexpr int kGradientSide = 9;
// Five candidates per axis, each under a five-wide window, span 5 + 5 - 1 = 9 gradients, which is
// kGradientSide. Changing one size means changing the others.
constexpr int kCellSide = 5;
constexpr int32_t kBinomial[5] = {1, 4, 6, 4, 1};

// Entry [r][c] belongs to pixel (x - 4 + c, y - 4 + r).
struct GradientProducts {
    int32_t xx[kGradientSide][kGradientSide];
    int32_t yy[kGradientSide][kGradientSide];
    int32_t xy[kGradientSide][kGradientSide];
};

// The stride is a reference so that the default for 0 reaches the caller's pixel addressing. The
// bounds follow from the reads: gradients reach four pixels out and their differences one more, so
// columns x - 5 to x + 5 must exist, hence x >= 5 and x + 6 <= width.
bool validArguments(const uint8_t* data, uint32_t width, uint32_t height, uint32_t& stride,
                    uint32_t x, uint32_t y, const uint32_t* cornerX, const uint32_t* cornerY,
                    const int32_t* response) {
    if (!data || width == 0 || height == 0 || !cornerX || !cornerY || !response) return false;
    if (stride == 0) stride = width;
    if (stride < width) return false;
    // Widened: x + 6 must not wrap for positions near the top of the 32-bit range.
    return x >= 5 && y >= 5 && uint64_t{x} + 6 <= width && uint64_t{y} + 6 <= height;
}

// Binomial-weighted tensor sums over the 5 x 5 cells and the best Harris response.
// Every sum is exact in 32 bits: a gradient square is at most 128^2 and the weights
// total 256, so no sum exceeds 2^22.
bool pickStrongestCell(const GradientProducts& p, uint32_t x, uint32_t y, uint32_t* cornerX,
                       uint32_t* cornerY, int32_t* response) {
    // The 5 x 5 weighting is separable: rows are summed first for all nine rows, then columns, so
    // each cell costs five more terms instead of 25.
    int32_t rowXX[kGradientSide][kCellSide], rowYY[kGradientSide][kCellSide],
        rowXY[kGradientSide][kCellSide];
    for (int r = 0; r < kGradientSide; ++r) {
        for (int k = 0; k < kCellSide; ++k) {
            int32_t sxx = 0, syy = 0, sxy = 0;
            for (int j = 0; j < 5; ++j) {
                sxx += kBinomial[j] * p.xx[r][k + j];
                syy += kBinomial[j] * p.yy[r][k + j];
                sxy += kBinomial[j] * p.xy[r][k + j];
            }
            rowXX[r][k] = sxx;
            rowYY[r][k] = syy;
            rowXY[r][k] = sxy;
        }
    }
    bool found = false;
    int32_t best = 0;
    uint32_t bestX = 0, bestY = 0;
    for (int cr = 0; cr < kCellSide; ++cr) {
        for (int k = 0; k < kCellSide; ++k) {
            int32_t sxx = 0, syy = 0, sxy = 0;
            for (int i = 0; i < 5; ++i) {
                sxx += kBinomial[i] * rowXX[cr + i][k];
                syy += kBinomial[i] * rowYY[cr + i][k];
                sxy += kBinomial[i] * rowXY[cr + i][k];
            }
            // The shift by 8 divides by the weight total 256, giving weighted means. A uniform
            // edge with gx = 16 and gy = 0 gives a = 256, b = s = 0 and a response of -(65536 >>
            // 4) = -4096.
            const int32_t a = sxx >> 8, b = syy >> 8, s = sxy >> 8;
            // a, b <= 2^14, so (a + b)^2 <= 2^30 and the response fits in 32 bits.
            const int32_t harris = a * b - s * s - (((a + b) * (a + b)) >> 4);
            // The first cell is taken whatever its sign; after that the comparison is strict, so
            // the earliest cell in row order wins a tie.
            if (!found || harris > best) {
                found = true;
                best = harris;
                bestX = x - 2 + static_cast<uint32_t>(k);
                bestY = y - 2 + static_cast<uint32_t>(cr);
            }
        }
    }
    // Edge-like surroundings are refused here, but a response of 0 passes: a completely flat area
    // reports its first cell, (x - 2, y - 2). The outputs stay untouched on failure.
    if (best < 0) return false;
    *cornerX = bestX;
    *cornerY = bestY;
    *response = best;
    return true;
}

// Truncation toward zero; negative (and NaN) positions become 0, which refineCorner
// then refuses for lack of support.
uint32_t truncateToUnsigned(float v) {
    if (!(v > 0.f)) return 0;
    // As a float this constant is 2^32, and converting a value that large to 32 bits is undefined.
    // The saturated result then fails the width check.
    if (v >= 4294967295.f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

// Keeps the largest index at 65534, within uint16_t.
constexpr size_t kMaxFitPoints = 65535;

// Left minus right (top minus bottom), halved with the sign: floor(d / 2).
inline int32_t halfDifference(int32_t a, int32_t b) { return (a - b) >> 1; }

}  // namespace

bool refineCornerScalar(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                        uint32_t x, uint32_t y, uint32_t* cornerX, uint32_t* cornerY,
                        int32_t* response) {
    if (!validArguments(data, width, height, stride, x, y, cornerX, cornerY, response))
        return false;
    // The row offset is widened before multiplying, so a large image cannot wrap it in 32 bits.
    auto pixel = [&](uint32_t c, uint32_t r) { return int32_t{data[size_t{r} * stride + c]}; };
    GradientProducts p;
    for (int r = 0; r < kGradientSide; ++r) {
        const uint32_t row = y - 4 + static_cast<uint32_t>(r);
        for (int c = 0; c < kGradientSide; ++c) {
            const uint32_t col = x - 4 + static_cast<uint32_t>(c);
            // The order of operands matters because the shift floors: 10 and 13 give -2, while 13
            // and 10 give 1. The vector kernel must subtract the same way round.
            const int32_t gx = halfDifference(pixel(col - 1, row), pixel(col + 1, row));
            const int32_t gy = halfDifference(pixel(col, row - 1), pixel(col, row + 1));
            p.xx[r][c] = gx * gx;
            p.yy[r][c] = gy * gy;
            p.xy[r][c] = gx * gy;
        }
    }
    return pickStrongestCell(p, x, y, cornerX, cornerY, response);
}

// Handles eight of the nine columns per row in vectors and the last one in scalar code, then hands
// over to the shared selection.
bool refineCornerNeon(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                      uint32_t x, uint32_t y, uint32_t* cornerX, uint32_t* cornerY,
                      int32_t* response) {
    if (!validArguments(data, width, height, stride, x, y, cornerX, cornerY, response))
        return false;
    GradientProducts p;
    for (int r = 0; r < kGradientSide; ++r) {
        const uint8_t* row = data + size_t{y - 4 + static_cast<uint32_t>(r)} * stride + (x - 4);
        // Columns x-4 .. x+3 in 16-bit lanes; |gradient| <= 128 so the lanes cannot wrap.
        const int16x8_t left = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(row - 1)));
        const int16x8_t right = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(row + 1)));
        const int16x8_t up = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(row - stride)));
        const int16x8_t down = vreinterpretq_s16_u16(vmovl_u8(vld1_u8(row + stride)));
        // An arithmetic shift, so it floors negative differences exactly as halfDifference does.
        const int16x8_t gx = vshrq_n_s16(vsubq_s16(left, right), 1);
        const int16x8_t gy = vshrq_n_s16(vsubq_s16(up, down), 1);
        // Products widen to 32 bits: a square reaches 16384 and the sums 16 times that.
        vst1q_s32(&p.xx[r][0], vmull_s16(vget_low_s16(gx), vget_low_s16(gx)));
        vst1q_s32(&p.xx[r][4], vmull_s16(vget_high_s16(gx), vget_high_s16(gx)));
        vst1q_s32(&p.yy[r][0], vmull_s16(vget_low_s16(gy), vget_low_s16(gy)));
        vst1q_s32(&p.yy[r][4], vmull_s16(vget_high_s16(gy), vget_high_s16(gy)));
        vst1q_s32(&p.xy[r][0], vmull_s16(vget_low_s16(gx), vget_low_s16(gy)));
        vst1q_s32(&p.xy[r][4], vmull_s16(vget_high_s16(gx), vget_high_s16(gy)));
        // The ninth column, x+4.
        const int32_t gx8 = halfDifference(row[7], row[9]);
        // The cast keeps the index signed; 8 - stride in unsigned arithmetic would wrap to a huge
        // positive offset.
        const int32_t gy8 = halfDifference(row[8 - static_cast<ptrdiff_t>(stride)], row[8 + stride]);
        p.xx[r][8] = gx8 * gx8;
        p.yy[r][8] = gy8 * gy8;
        p.xy[r][8] = gx8 * gy8;
    }
    return pickStrongestCell(p, x, y, cornerX, cornerY, response);
}

// A point can drop out at the corner step or at the matching step, so corners and predicted stay
// parallel to each other but not to inlierPoints. H is last read before Hout is written, which is
// what lets them be the same matrix.
void localizeHomography(const cv::Mat& R, const cv::Mat& F, const cv::Mat& H,
                        const std::vector<cv::Point2f>& inlierPoints, cv::Mat& Hout) {
    std::vector<cv::Point2f> corners;
    corners.reserve(inlierPoints.size());
    for (const cv::Point2f& point : inlierPoints) {
        uint32_t cornerX = 0, cornerY = 0;
        int32_t response = 0;
        if (refineCorner(R.data, static_cast<uint32_t>(R.cols), static_cast<uint32_t>(R.rows),
                         static_cast<uint32_t>(R.step), truncateToUnsigned(point.x),
                         truncateToUnsigned(point.y), &cornerX, &cornerY, &response))
            corners.emplace_back(static_cast<float>(cornerX), static_cast<float>(cornerY));
    }
    std::vector<cv::Point2f> predicted;
    if (!corners.empty()) cv::perspectiveTransform(corners, predicted, H);

    // The fit takes 16-bit indices; the grid gives about 2000 inliers, far below that.
    std::vector<cv::Point2f> matchedA, matchedB;
    for (size_t i = 0; i < corners.size() && matchedA.size() < kMaxFitPoints; ++i) {
        cv::Point2f pointA, pointB;
        // An 8 x 8 patch in an 18 x 18 area leaves 18 - 8 + 1 = 11 positions per axis, so a match
        // lies within five pixels of the rounded prediction. Matches scoring under 0.5 are
        // dropped.
        if (matchPatch(R, F, predicted[i], &pointA, &pointB, cv::Size(8, 8), cv::Size(18, 18),
                       corners[i].x, corners[i].y, 0.5)) {
            matchedA.push_back(pointA);
            matchedB.push_back(pointB);
        }
    }
    std::vector<uint16_t> indices(matchedA.size());
    for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint16_t>(i);
    HomographyFitInput input{};
    // Point2f holds x and y as adjacent floats, hence the stride of 2. The vectors must not grow
    // from here on, as the fit borrows their storage.
    input.pointsA = matchedA.empty() ? nullptr : &matchedA[0].x;
    input.pointsB = matchedB.empty() ? nullptr : &matchedB[0].x;
    input.strideA = 2;
    input.strideB = 2;
    input.pointCount = static_cast<uint32_t>(matchedA.size());
    input.indices = indices.data();
    input.indexCount = static_cast<uint32_t>(indices.size());
    float h[9];
    fitHomography(input, h);
    // The header only wraps the local array; convertTo copies the values into Hout as doubles, so
    // nothing refers to h after the return.
    cv::Mat(3, 3, CV_32F, h).convertTo(Hout, CV_64F);
}

}  // namespace clarivex
