// Full-resolution refinement of a global homography from Harris-refined corners.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// Strongest Harris response (k = 1/16, binomial 5x5 window) among the 25 pixels within
// two of (x, y). Needs five pixels of support left/up and right/down of (x, y); stride 0
// means width. False when the arguments are invalid or every response is negative.
// The vector kernel (refineCornerNeon) does the work.
bool refineCornerNeon(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                      uint32_t x, uint32_t y, uint32_t* cornerX, uint32_t* cornerY,
                      int32_t* response);

// The reference written straight from the formulas; the Neon kernel must agree with it.
bool refineCornerScalar(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                        uint32_t x, uint32_t y, uint32_t* cornerX, uint32_t* cornerY,
                        int32_t* response);

inline bool refineCorner(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                         uint32_t x, uint32_t y, uint32_t* cornerX, uint32_t* cornerY,
                         int32_t* response) {
    return refineCornerNeon(data, width, height, stride, x, y, cornerX, cornerY, response);
}

// Re-fits H (3x3 double, reference -> frame) on fresh 8x8 NCC matches around the refined
// corners of inlierPoints. Hout becomes the zero matrix with fewer than four matches.
// H and Hout may be the same matrix.
void localizeHomography(const cv::Mat& R, const cv::Mat& F, const cv::Mat& H,
                        const std::vector<cv::Point2f>& inlierPoints, cv::Mat& Hout);

}  // namespace clarivex
