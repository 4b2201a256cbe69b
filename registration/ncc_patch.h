// Patch search by normalized cross-correlation: an 8x8 patch of one luma image looked
// up in a small window of another around a predicted position.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>

namespace clarivex {

// Kernel status codes.
enum NccStatus : int32_t {
    kNccOk = 0,
    kNccTooManyCandidates = 1,  // n > 19
    kNccOutsideWindow = 2,      // search area leaves the addressable rows/stride, or too large
    kNccNoPositiveMatch = 3,    // no candidate correlates positively with the patch
    kNccInvalidArgument = 6,    // null pointer, stride, rows or n of 0
};

// Finds the 8x8 patch of A centred near (ax, ay) in a searchSize window of B centred near
// predictedB. True when a match scores at least minScore (NCC in [-1, 1]); only then are
// *pointA (the patch centre in A) and *pointB (the matching centre in B) written.
// Square windows of side 8..18 (even) take the integer kernel, others cv::matchTemplate.
bool matchPatch(const cv::Mat& imageA, const cv::Mat& imageB, cv::Point2f predictedB,
                cv::Point2f* pointA, cv::Point2f* pointB, cv::Size patchSize, cv::Size searchSize,
                float ax, float ay, double minScore);

// Integer NCC search of a continuous 8x8 patch (64 bytes, row-major) over the candidate
// centres within n / 2 of (cx, cy) (so n and n + 1 search alike when n is even) in the
// window starting at image, rows addressable rows of stride bytes. The searched area must
// leave one addressable column and row beyond it. On status 0, (bestX, bestY) is the best
// centre in window coordinates and score the NCC times 128, rounded half away from zero
// (128 is a perfect match); the first of equal candidates in row-major order wins.
// Allocates nothing. NccPatchOnSquare8x8u8 (below) runs the vector kernel.
int32_t NccPatchOnSquare8x8u8Neon(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                  uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n,
                                  uint16_t* bestX, uint16_t* bestY, int32_t* score);

// The reference written straight from the formulas (window sums re-summed per candidate);
// the Neon kernel must agree with it in status and every output.
int32_t NccPatchOnSquare8x8u8Scalar(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                    uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n,
                                    uint16_t* bestX, uint16_t* bestY, int32_t* score);

inline int32_t NccPatchOnSquare8x8u8(const uint8_t* patch, const uint8_t* image, uint16_t stride,
                                     uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n,
                                     uint16_t* bestX, uint16_t* bestY, int32_t* score) {
    return NccPatchOnSquare8x8u8Neon(patch, image, stride, rows, cx, cy, n, bestX, bestY, score);
}

}  // namespace clarivex
