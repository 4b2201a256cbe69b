// Robust homography from correspondences with mismatches: deterministic RANSAC over
// four-point samples, refitted on the best consensus.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "registration/homography_fit.h"

namespace clarivex {

// Tests the listed correspondences of input against h (9 floats, A -> B): k is an
// inlier when its squared reprojection error times w^2 is below threshold * w^2.
// Writes the inlier indices in list order to outList (room for indexCount entries) and
// their number to *outCount. Returns 0 when every listed pair is an inlier, else -1.
// The vector kernel (countHomographyInliersNeon) does the work.
int32_t countHomographyInliersNeon(const HomographyFitInput& input, const float h[9],
                                   uint16_t* outList, uint32_t* outCount, float threshold);

// The one-at-a-time reference of the Neon kernel (same fused multiply-adds).
int32_t countHomographyInliersScalar(const HomographyFitInput& input, const float h[9],
                                     uint16_t* outList, uint32_t* outCount, float threshold);

inline int32_t countHomographyInliers(const HomographyFitInput& input, const float h[9],
                                      uint16_t* outList, uint32_t* outCount, float threshold) {
    return countHomographyInliersNeon(input, h, outList, outCount, threshold);
}

// The multiply-with-carry generator of cv::RNG, started from its default state; drawn
// values are the low 32 bits of the state.
struct MultiplyWithCarry {
    uint64_t state = 0xFFFFFFFFu;
    uint32_t next() {
        state = (state & 0xFFFFFFFFu) * 4164903690u + (state >> 32);
        return static_cast<uint32_t>(state);
    }
};

// Iterations needed for 99 % confidence of one all-inlier four-point sample when total
// of n pairs agree: trunc(ln 0.01 / ln(1 - max(total / n, 0.2)^4)); 0 when all agree.
int32_t ransacIterationLimit(uint32_t total, uint32_t n);

// 3x3 CV_64F homography mapping referencePoints onto sourcePoints, or an empty matrix
// (fewer than four pairs, mismatched sizes, more than 65535 pairs, or no sample
// survives). threshold bounds the squared reprojection error in pixels^2. mask becomes
// n x 1 CV_8U, 1 for the consensus the result is refitted on; untouched when n < 4.
cv::Mat findHomographyRansac(const std::vector<cv::Point2f>& referencePoints,
                             const std::vector<cv::Point2f>& sourcePoints, cv::Mat& mask,
                             double threshold);

}  // namespace clarivex
