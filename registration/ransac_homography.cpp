/*
 * Estimates a homography from point pairs by drawing random four-pair samples, fitting each one
 * and keeping the largest set of pairs that agrees with a fit. The search passes one input struct
 * to both the fit and the inlier count, and re-aims its index list before each call. Counting runs
 * in groups of four, and a scalar loop finishes the rest, appending to the same output list. A
 * larger consensus lowers the iteration limit, and the winning list drives the final fit.
 */
#include "registration/ransac_homography.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/simd.h"
#include "registration/inlier_count_kernel.h"

namespace clarivex {
namespace {

#if !CLARIVEX_NATIVE_NEON && defined(__x86_64__) && !defined(__FMA__)
// Set for x86-64 builds compiled without FMA, where the choice of kernel has to wait until run
// time.
#define CLARIVEX_FMA_DISPATCH 1
#else
#define CLARIVEX_FMA_DISPATCH 0
#endif

constexpr int32_t kInitialIterations = 2876;  // the limit for a 0.2 ratio, rounded up
constexpr double kLogOneMinusConfidence = -4.605170185988091;  // ln 0.01

// The inlier test of one pair: projected reference minus w times source, squared,
// against threshold times w^2; no division, so the sign of w does not matter.
__attribute__((always_inline)) inline bool isInlier(const float h[9], float x, float y, float u,
                                                    float v, float threshold) {
    const float w = std::fma(h[7], y, std::fma(h[6], x, h[8]));
    const float px = std::fma(h[1], y, std::fma(h[0], x, h[2]));
    const float py = std::fma(h[4], y, std::fma(h[3], x, h[5]));
    const float ex = std::fma(-w, u, px);
    const float ey = std::fma(-w, v, py);
    const float error = std::fma(ey, ey, ex * ex);
    // The strict comparison rejects a pair whose w is 0, since the right side is then 0 and the
    // squared error cannot be below it; a NaN fails as well.
    return error < threshold * (w * w);
}

bool usable(const HomographyFitInput& in, const float* h, const uint16_t* outList,
            const uint32_t* outCount) {
    // An empty list needs no arrays, which the search relies on when n is 4 and no pairs remain
    // outside the sample.
    return h && outCount &&
           (in.indexCount == 0 || (in.pointsA && in.pointsB && in.indices && outList));
}

// Appends after the *outCount entries already in outList, so on entry that count must cover
// exactly the pairs before start. The return value compares the whole list, not just the part
// scanned here.
int32_t countScalarFrom(const HomographyFitInput& in, const float h[9], uint16_t* outList,
                        uint32_t* outCount, float threshold, uint32_t start) {
    uint32_t count = *outCount;
    for (uint32_t k = start; k < in.indexCount; ++k) {
        const uint16_t i = in.indices[k];
        const float* a = in.pointsA + static_cast<size_t>(in.strideA) * i;
        const float* b = in.pointsB + static_cast<size_t>(in.strideB) * i;
        if (isInlier(h, a[0], a[1], b[0], b[1], threshold)) outList[count++] = i;
    }
    *outCount = count;
    return count == in.indexCount ? 0 : -1;
}

}  // namespace

int32_t countHomographyInliersScalar(const HomographyFitInput& input, const float h[9],
                                     uint16_t* outList, uint32_t* outCount, float threshold) {
    if (outCount) *outCount = 0;
    if (!usable(input, h, outList, outCount)) return -1;
    return countScalarFrom(input, h, outList, outCount, threshold, 0);
}

namespace {

}  // namespace

#if CLARIVEX_FMA_DISPATCH
// inlier_count_fma.cpp: the same groups built for FMA hardware.
uint32_t countInlierGroupsOfFourFma(const HomographyFitInput& input, const float h[9],
                                    uint16_t* outList, uint32_t* outCount, float threshold);
#endif

int32_t countHomographyInliersNeon(const HomographyFitInput& input, const float h[9], uint16_t* outList,
                                   uint32_t* outCount, float threshold) {
    if (outCount) *outCount = 0;
    if (!usable(input, h, outList, outCount)) return -1;
#if CLARIVEX_FMA_DISPATCH
    // The processor is queried once, on the first call, and the answer is kept for later ones.
    static const bool hasFma = __builtin_cpu_supports("fma");
    const uint32_t tail =
        hasFma ? countInlierGroupsOfFourFma(input, h, outList, outCount, threshold)
               : countInlierGroupsOfFour(input, h, outList, outCount, threshold);
#else
    const uint32_t tail = countInlierGroupsOfFour(input, h, outList, outCount, threshold);
#endif
    // Resumes at the index the group kernel returned, so the list keeps its order across the seam.
    return countScalarFrom(input, h, outList, outCount, threshold, tail);
}

int32_t ransacIterationLimit(uint32_t total, uint32_t n) {
    const double ratio = static_cast<double>(total) / static_cast<double>(n);
    // The 0.2 floor also keeps the logarithm away from 0, so the quotient fits an int32_t. For 50
    // of 100 pairs, p is 0.0625 and the limit is 71.
    const double p = std::pow(std::max(ratio, 0.2), 4.0);
    // ratio 1: ln 0 is minus infinity and the quotient is (minus) zero.
    return static_cast<int32_t>(std::trunc(kLogOneMinusConfidence / std::log(1.0 - p)));
}

cv::Mat findHomographyRansac(const std::vector<cv::Point2f>& referencePoints,
                             const std::vector<cv::Point2f>& sourcePoints, cv::Mat& mask,
                             double threshold) {
    const size_t n = referencePoints.size();
    // Indices are 16-bit; pairs must pair up.
    if (n < 4 || sourcePoints.size() != n || n > std::numeric_limits<uint16_t>::max())
        return cv::Mat();
    const uint32_t count = static_cast<uint32_t>(n);

    HomographyFitInput input{reinterpret_cast<const float*>(referencePoints.data()),
                             reinterpret_cast<const float*>(sourcePoints.data()),
                             2,
                             2,
                             count,
                             nullptr,
                             0};
    std::vector<uint16_t> permutation(n);
    std::iota(permutation.begin(), permutation.end(), uint16_t{0});
    std::vector<uint16_t> listA(n, 0), listB(n, 0);
    uint16_t* current = listA.data();
    uint16_t* best = listB.data();
    uint32_t bestCount = 0;
    const float limit = static_cast<float>(threshold);
    MultiplyWithCarry random;
    int32_t iterations = kInitialIterations;
    float h[9];

    int32_t iteration = 0;
    do {
        for (uint32_t j = 0; j < 4; ++j) {
            // A partial shuffle: r lies in j..count-1, so the four picks are distinct and the
            // other pairs stay behind them. The array remains a permutation, so it needs no reset
            // between iterations.
            const uint32_t r = j + random.next() % (count - j);
            std::swap(permutation[j], permutation[r]);
        }
        input.indices = permutation.data();
        input.indexCount = 4;
        fitHomography(input, h);
        uint32_t sampleCount = 0;
        // A sample its own fit does not reproduce is degenerate.
        if (countHomographyInliers(input, h, current, &sampleCount, limit) != 0) continue;
        input.indices = permutation.data() + 4;
        input.indexCount = count - 4;
        uint32_t consensus = 0;
        // The sample already fills current[0..3], so writing from current + 4 leaves one
        // contiguous list. The return value only tells whether every pair agreed, so it is not
        // needed.
        countHomographyInliers(input, h, current + 4, &consensus, limit);
        const uint32_t total = consensus + 4;
        if (total > bestCount) {
            // Swapping pointers keeps the winner without copying; the old list becomes scratch
            // space. On a tie the earlier sample stays.
            std::swap(current, best);
            bestCount = total;
            iterations = ransacIterationLimit(total, count);
        }
    } while (++iteration < iterations);

    mask = cv::Mat::zeros(static_cast<int>(n), 1, CV_8U);
    if (bestCount == 0) return cv::Mat();
    for (uint32_t k = 0; k < bestCount; ++k) mask.at<uint8_t>(best[k]) = 1;
    input.indices = best;
    input.indexCount = bestCount;
    fitHomography(input, h);
    cv::Mat result(3, 3, CV_64F);
    for (int k = 0; k < 9; ++k) result.at<double>(k / 3, k % 3) = h[k];
    return result;
}

}  // namespace clarivex
