// Two-subject (dual-face) fusion: frame 0's luma sharpened around two face rectangles,
// blended in under soft rectangular weights.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// Which rectangles buildFaceWeight marks.
enum FaceWeightSelection : int {
    kFaceWeightBoth = 0,
    kFaceWeightBackground = 1,
    kFaceWeightForeground = 2,
};

// An 8-bit rows x cols map: 255 inside the selected rectangles (clipped to the image),
// 0 elsewhere, softened by a 111 x 111 box filter.
cv::Mat buildFaceWeight(int rows, int cols, const cv::Rect& foreground,
                        const cv::Rect& background, int selection);

// out = (a * (255 - w) + b * w) / 255 per sample, truncated; out gets a's size and type.
// a, b and w are 8-bit with the same size; w has one channel per sample of a.
void fusion_by_weight(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& out);

// Row kernels of fusion_by_weight over `count` samples, from sample `x` on.
void fuseByWeightRowScalar(const uint8_t* a, const uint8_t* b, const uint8_t* w, uint8_t* out,
                           int x, int count);
void fuseByWeightRowNeon(const uint8_t* a, const uint8_t* b, const uint8_t* w, uint8_t* out,
                         int count);

// The face rectangles after enlargement, clamping to a cols x rows image and the
// fall-backs. Arithmetic is done in 64 bits, so any 32-bit input gives a rectangle
// inside the image (for images larger than 96 x 96).
cv::Rect enlargeForegroundFace(int32_t x, int32_t y, int32_t w, int32_t h, int cols, int rows);
cv::Rect enlargeBackgroundFace(int32_t x, int32_t y, int32_t w, int32_t h, int cols, int rows);

// The two-subject luma image of y0 (8-bit, one channel), with the preparation's log lines.
cv::Mat buildTwoSubjectLuma(const cv::Mat& y0, int32_t x0, int32_t y0Face, int32_t w0,
                            int32_t h0, int32_t x1, int32_t y1, int32_t w1, int32_t h1,
                            int32_t af_lens_p0, int32_t af_lens_p1);

}  // namespace clarivex
