// Warp of an NV21 frame into the reference geometry by a homography (inverse mapping),
// and the rectangle inscribed in a rectangle mapped through a homography.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/row_task.h"

namespace clarivex {

// H (3x3 CV_64F) maps an output (reference) pixel to its position in the source frame.
// Fills outY / outVU; views that already have the source's size and type are written in
// place. An empty H makes outY / outVU header copies of srcY / srcVU (no pixel copy);
// so does any H that is not a 3x3 one-channel matrix. Logs its timings.
void registerImageNV21(const cv::Mat& H, const cv::Mat& srcY, const cv::Mat& srcVU,
                       cv::Mat& outY, cv::Mat& outVU);

// The warp proper. Hy: 3x3 CV_32F (a CV_64F matrix is converted). outSize (0, 0) means
// the size of srcY. outY is created (cv::Mat::create) at outSize with srcY's type; when
// srcVU is not empty outVU is created at half outSize with srcVU's type and the chroma
// matrix derived, otherwise outVU is left as it was. An odd last luma row is not written.
// Luma 0 and chroma (128, 128) wherever the source position is outside the source.
void warpNV21(const cv::Mat& srcY, const cv::Mat& srcVU, cv::Mat& outY, cv::Mat& outVU,
              const cv::Mat& Hy, cv::Size outSize);

// Mapping of an output pixel (x, y) to the source: m[0..8] row-major, single precision.
struct WarpMatrix {
    float m[9];
};

// Chroma matrix: the same mapping in half-resolution coordinates
// (m2, m5 halved; m6, m7 doubled).
WarpMatrix chromaWarpMatrix(const WarpMatrix& luma);

// A source plane as the row kernels read it. width/height in samples (luma) or VU pairs
// (chroma); stride in bytes.
struct WarpSource {
    const uint8_t* data;
    size_t stride;
    int32_t width;
    int32_t height;
};

// Chroma value written where the source position is outside the VU plane.
inline constexpr uint8_t kChromaFill = 128;

// Luma output row y, columns [x, width): bilinear, 8-bit weights from 255 - fraction,
// exact division per pixel. out points at column 0 of the output row.
void warpLumaRowScalar(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                       int32_t x, int32_t width);
// Whole luma row, grouped: single pixels up to the first 4-byte-aligned output address,
// then groups of four using a refined reciprocal estimate, then single pixels.
void warpLumaRowNeon(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out,
                     int32_t width);
// Rows y and y + 1 (out0, out1), each exactly as warpLumaRowNeon writes it; the two
// rows' steps are interleaved.
void warpLumaRowPairNeon(const WarpSource& src, const WarpMatrix& h, int32_t y, uint8_t* out0,
                         uint8_t* out1, int32_t width);
// The column products of a luma row, the same for every row of a warp: fl(m6 x),
// 256 fl(m0 x) and 256 fl(m3 x) for x in [0, width). Only made for matrices whose
// entries are 0 or of magnitude in [2^-40, 2^40] (with output rows and columns below
// 2^22): there no sum or product of the position formulas can be subnormal or
// overflow, so scaling by 256 before the reciprocal is exact and the positions come out
// as the grouped rows compute them. Empty otherwise.
struct WarpColumnTerms {
    std::vector<float> d, x, y;
    bool empty() const { return d.empty(); }
};
WarpColumnTerms warpColumnTerms(const WarpMatrix& h, int32_t width);
// Rows y and y + 1 with the column products of `columns` (made for h and at least
// `width` columns; an empty one falls back to the form above): byte-identical to
// warpLumaRowPairNeon.
void warpLumaRowPairNeon(const WarpSource& src, const WarpMatrix& h,
                         const WarpColumnTerms& columns, int32_t y, uint8_t* out0,
                         uint8_t* out1, int32_t width);
// Scalar twin of warpLumaRowNeon: the same partition and the same reciprocal steps in
// plain float arithmetic; byte-identical to it.
void warpLumaRowGroupedScalar(const WarpSource& src, const WarpMatrix& h, int32_t y,
                              uint8_t* out, int32_t width);

// VU output row y, pairs [x, width): nearest neighbour, `fill` outside the source.
void warpChromaRowScalar(const WarpSource& src, const WarpMatrix& hc, int32_t y,
                         uint8_t* out, int32_t x, int32_t width, uint8_t fill);
// Whole VU row: groups of four pairs from pair 0, then single pairs.
void warpChromaRowNeon(const WarpSource& src, const WarpMatrix& hc, int32_t y, uint8_t* out,
                       int32_t width, uint8_t fill);
// The column products of a VU row, unscaled: fl(m6 x), fl(m0 x), fl(m3 x) of hc for x in
// [0, width), exactly the products the row computes; empty for widths beyond 2^22.
WarpColumnTerms chromaColumnTerms(const WarpMatrix& hc, int32_t width);
// The same row with the column products of `columns` (made for hc and at least `width`
// pairs; an empty one falls back to the form above).
void warpChromaRowNeon(const WarpSource& src, const WarpMatrix& hc,
                       const WarpColumnTerms& columns, int32_t y, uint8_t* out, int32_t width,
                       uint8_t fill);
// Scalar twin of warpChromaRowNeon.
void warpChromaRowGroupedScalar(const WarpSource& src, const WarpMatrix& hc, int32_t y,
                                uint8_t* out, int32_t width, uint8_t fill);

// Luma rows y and y + 1 as warpLumaRowPairNeon writes them and VU row chromaY as
// warpChromaRowNeon writes it (each with its column products); where both planes take
// their grouped paths with column products, the VU row's steps run inside the luma rows'
// loop (one more independent reciprocal chain).
void warpRowsNeon(const WarpSource& luma, const WarpMatrix& h, const WarpColumnTerms& columns,
                  int32_t y, uint8_t* out0, uint8_t* out1, int32_t width,
                  const WarpSource& chroma, const WarpMatrix& hc,
                  const WarpColumnTerms& chromaColumns, int32_t chromaY, uint8_t* outVU,
                  int32_t chromaWidth, uint8_t fill);

// Output columns [first, last] of row y (of `width`) whose source positions (N / D +
// offset per coordinate), as the grouped rows compute them with column products, lie
// within [loX - 0.5, hiX + 0.5] x [loY - 0.5, hiY + 0.5], whatever the row's head, and
// whose x positions never decrease from one column to the next and grow by at most
// maxSlope per column (plus rounding); their steps skip the bounds tests. Empty
// (first > last) where that cannot be promised.
struct WarpColumnSpan {
    int32_t first, last;
};
WarpColumnSpan interiorColumns(const WarpMatrix& h, int32_t y, int32_t width, double offset,
                               double loX, double hiX, double loY, double hiY,
                               double maxSlope);

// One work item per pair of output luma rows (and the VU row between them).
class WarpRowTask : public RowTask {
public:
    WarpRowTask(const cv::Mat& srcY, const cv::Mat& srcVU, const cv::Mat& hy,
                const cv::Mat& hc, const cv::Mat& outY, const cv::Mat& outVU);
    void run(uint32_t row) override;

private:
    cv::Mat srcY_;
    cv::Mat srcVU_;
    cv::Mat hy_;
    cv::Mat hc_;
    cv::Mat outY_;
    cv::Mat outVU_;
    WarpColumnTerms lumaColumns_;
    WarpColumnTerms chromaColumns_;
};

}  // namespace clarivex
