// NV21 <-> packed BGR conversion in fixed point, full-range (JFIF) BT.601.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "pipeline/row_task.h"

namespace clarivex {

// out = BGR (8UC3) of the NV21 image (y: 8UC1, vu: 8UC2 at half size, V first). out gets
// the rows and columns of y; an image of that size and type keeps its memory. With an
// odd number of columns the last column of each row is left unwritten; rows or pairs
// that have no chroma in vu are left unwritten too (nothing outside the views is read).
void nv21ToBgr(const cv::Mat& y, const cv::Mat& vu, cv::Mat& out);

// outY (8UC1, rows x cols of bgr) and outVU (8UC2, rows/2 x cols/2) of a BGR image.
// Chroma comes from the top-left pixel of each 2x2 block. An odd row count leaves the
// last Y row unwritten.
void bgrToNv21(const cv::Mat& bgr, cv::Mat& outY, cv::Mat& outVU);

// Converts output row `row` (chroma row row/2).
class Nv21ToBgrTask : public RowTask {
public:
    Nv21ToBgrTask(const cv::Mat& y, const cv::Mat& vu, const cv::Mat& out);
    void run(uint32_t row) override;

private:
    cv::Mat y_;
    cv::Mat vu_;
    cv::Mat out_;
};

// Converts BGR rows 2i and 2i + 1 into Y rows 2i and 2i + 1 and VU row i.
class BgrToNv21Task : public RowTask {
public:
    BgrToNv21Task(const cv::Mat& bgr, const cv::Mat& outY, const cv::Mat& outVU);
    void run(uint32_t pairRow) override;

private:
    cv::Mat bgr_;
    cv::Mat y_;
    cv::Mat vu_;
};

// The converter's formulas for one pixel (B, G, R bytes in; luma, and the V and U of a
// block's top-left pixel, out).
inline uint8_t lumaOfBgr(int b, int g, int r) {
    const int y = (29 * b + 150 * g + 77 * r + 128) >> 8;
    return static_cast<uint8_t>(y < 255 ? y : 255);
}
inline uint8_t chromaVOfBgr(int b, int g, int r) {
    const int v = (128 * r - 107 * g - 21 * b + 32768 + 128) >> 8;
    return static_cast<uint8_t>(v < 255 ? v : 255);
}
inline uint8_t chromaUOfBgr(int b, int g, int r) {
    const int u = (128 * b - 43 * r - 85 * g + 32768 + 128) >> 8;
    return static_cast<uint8_t>(u < 255 ? u : 255);
}

// Row kernels. `width` is the number of luma pixels; both versions start at column x
// (the vector one hands its tail to the scalar one). vu holds width/2 V,U pairs; only
// even columns x with x + 2 <= width are converted.
void nv21ToBgrRowScalar(const uint8_t* y, const uint8_t* vu, uint8_t* bgr, int width, int x = 0);
void nv21ToBgrRowNeon(const uint8_t* y, const uint8_t* vu, uint8_t* bgr, int width);

// Luma of every column of one BGR row; when vu is not null also the chroma of this row's
// even columns (width/2 pairs).
void bgrToNv21RowScalar(const uint8_t* bgr, uint8_t* y, uint8_t* vu, int width, int x = 0);
void bgrToNv21RowNeon(const uint8_t* bgr, uint8_t* y, uint8_t* vu, int width);

// nv21ToBgrRow with the three channels in float rows of their own (bgr[0] blue, bgr[1]
// green, bgr[2] red; values 0..255), the form the planar resize reads.
void nv21ToPlanarFloatRowScalar(const uint8_t* y, const uint8_t* vu, float* const bgr[3], int width,
                                int x = 0);
void nv21ToPlanarFloatRowNeon(const uint8_t* y, const uint8_t* vu, float* const bgr[3], int width);

}  // namespace clarivex
