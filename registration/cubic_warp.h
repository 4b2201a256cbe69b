// The quality mode's resampler: a bicubic warp (Keys' cubic convolution, a = -0.75,
// 4 x 4 taps, separable) of an NV21 frame by a homography into the reference geometry,
// with a coverage map. Chosen by measurement over Catmull-Rom (a = -0.5, which softens
// every resampled frame) and Lanczos-3: on the real stacks it gives the sharpest
// fusions but one, with the least speckle, and on the ground-truth brackets it gains
// on noise-free ones without losing on noisy ones. Integer shifts are copied exactly;
// an ideal step rings by up to 11 % of its height, a camera's edge hardly at all.
//
// Geometry: H maps a reference (output) pixel centre (x, y) to the source pixel position
//   sx = (h00 x + h01 y + h02) / (h20 x + h21 y + h22),  sy likewise with row 1,
// pixel centres at integer coordinates. The VU plane uses the same mapping: the chroma
// sample (u, v) covers luma (2u..2u+1, 2v..2v+1), so its centre (2u + 0.5, 2v + 0.5) is
// mapped and read back in chroma coordinates ((sx - 0.5) / 2, (sy - 0.5) / 2).
//
// Two passes per output row. A homography maps the output row y to a straight source
// line sy = a + b sx. The vertical pass resamples every source column c the row needs
// at sy_c = a + b c; the horizontal pass resamples that row of columns at each output
// pixel's sx. Against a direct 4 x 4 sum this tilts the kernel's footprint by b (the
// rotation, a few thousandths on a bracket: under 0.02 px at the outer taps).
//
// Arithmetic, identical on every target (no estimates, no fused multiply-adds):
// - per output row, in double and then rounded to float: rowX = h01 y + h02,
//   rowY = h11 y + h12, rowD = h21 y + h22; per pixel, in float: d = h20 x + rowD,
//   r = 1 / d (IEEE division), sx = (h00 x + rowX) r, sy = (h10 x + rowY) r (h.. as floats);
// - coverage: 255 when 0 <= sx <= Ws - 1 and 0 <= sy <= Hs - 1, else 0 (NaN: 0);
// - a position (NaN taken as 0) is clamped to [-4, min(size, 16380) + 3] and rounded to
//   1/256 pixel, ties to even: P = nearbyint(256 s); integer part P >> 8, phase P & 255;
// - on an anchored row (denominator at least 1/4 and positions within [-1024, 16000] over
//   the row, and a curvature that keeps a chord over 8 pixels within 1/1024 pixel of the
//   curve: every bracket's row) only pixels x = 8j are mapped so, unclamped: A_j =
//   nearbyint(256 s); pixel 8j + k takes P = A_j + (((A_(j+1) - A_j) k + 4) >> 3) (for x
//   and y), coverage compares P with 0 and 256 (size - 1), and P is clamped as above;
// - the row's line, in double: p = H (0, y, 1), l = p x (h00, h10, h20) (the line through
//   the images of x = 0 and x = 1), b = -l0 / l1, a = -l2 / l1, then both to float;
//   sy_c = a + b c in float, where c is the column itself or, on a nearly level line
//   (|b| <= 1/128, a rotation under 0.45 degrees), the centre (c & ~7) + 3.5 of its aligned
//   group of eight (off by at most 3.5 |b| < 0.03 px, and the group shares its taps).
//   A row whose line is not finite, has |b| > 1/8 or |a| > 2^20 (no bracket gives one)
//   is sampled directly: the vertical pass runs at each pixel's own sy, for that pixel;
// - taps of phase f: Keys' kernel at distances d = i - 1 - f/256 (i = 0..3, columns or rows
//   integer part - 1 .. + 2), rounded to Q14 with the largest tap taking the remainder so
//   that they sum to exactly 16384 (phase 0: 0, 16384, 0, 0); indices clamped to the
//   plane (replicated border);
// - products as rounded high halves, m(a, b) = (2 a b + 2^15) >> 16 (the vector
//   instruction's rounding doubling multiply): vertical V(c) = sum_j m(128 S(c, row_j), w_j)
//   in Q6, horizontal v = sum_i m(V(col_i), w_i) in Q5, out = clamp((v + 16) >> 5, 0, 255);
//   every product stays below 2^14 and every sum fits int16.
// Consequences: a constant plane stays constant, the identity and integer shifts copy
// samples exactly, and both channels of the VU plane are interpolated alike.
// Planes up to 16380 samples (luma) or pairs (chroma) per side.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// A source plane: width in samples (luma) or VU pairs (chroma), stride in bytes.
struct CubicSource {
    const uint8_t* data;
    size_t stride;
    int32_t width;
    int32_t height;
};

// The mapping of one output row: source x numerator m0 * x + rowX, y numerator
// m3 * x + rowY, denominator m6 * x + rowD (all single precision); anchored: positions
// from chords between every eighth pixel's (see above).
struct CubicRowMapping {
    float m0, m3, m6;
    float rowX, rowY, rowD;
    bool anchored;
};

// Row terms of output row y of `width` pixels for a plane's homography (see above).
CubicRowMapping cubicRowMapping(const cv::Matx33d& h, int y, int32_t width);

// The source line of output row y, sy = a + b sx; usable false where the row is sampled
// directly (see above).
struct SourceLine {
    float a, b;
    bool usable;
    bool grouped;  // |b| <= 1/128: columns share their group's position
};
SourceLine sourceLine(const cv::Matx33d& h, int y);

// The chroma plane's homography (chroma output pair -> chroma source pair) for a luma
// homography: S^-1 H S with S mapping a chroma index to its luma centre (2u + 0.5).
cv::Matx33d chromaHomography(const cv::Matx33d& luma);

// The taps of phase f in [0, 256) as eight Q14 values {0, w0, w1, w2, w3, 0, 0, 0},
// followed in memory by the next phase's (phase 255 by eight zeros), so that the eight
// values from entry + 1 are w0..w3 and zeros and the eight from entry are 0, w0..w3 and
// zeros.
const int16_t* cubicTapEntry(int32_t f);

// Fixed source x positions P (1/256 pixel, clamped; see above) of output pixels
// [x, width) and, when coverage is not null, their coverage. Both point at column 0.
// srcWidth / srcHeight: the source plane's size (at least 1). Returns the least and the
// largest position written (INT32_MAX, INT32_MIN for none).
struct PositionRange {
    int32_t lowest, highest;
};
PositionRange warpPositionsRowScalar(const CubicRowMapping& row, int32_t srcWidth, int32_t srcHeight,
                                     int32_t* fixedX, uint8_t* coverage, int32_t x, int32_t width);
PositionRange warpPositionsRowNeon(const CubicRowMapping& row, int32_t srcWidth, int32_t srcHeight,
                                   int32_t* fixedX, uint8_t* coverage, int32_t width);

// Vertical pass along a usable line: columns [c, end) of the source into Q6 values,
// columns[c] for column c (luma), or two planar arrays for the VU plane's channels.
void verticalPassLumaRowScalar(const CubicSource& src, const SourceLine& line, int16_t* columns,
                               int32_t c, int32_t end);
void verticalPassLumaRowNeon(const CubicSource& src, const SourceLine& line, int16_t* columns,
                             int32_t begin, int32_t end);
void verticalPassChromaRowScalar(const CubicSource& src, const SourceLine& line, int16_t* columnsV,
                                 int16_t* columnsU, int32_t c, int32_t end);
void verticalPassChromaRowNeon(const CubicSource& src, const SourceLine& line, int16_t* columnsV,
                               int16_t* columnsU, int32_t begin, int32_t end);

// Horizontal pass: output pixels [x, width) from the vertical pass's values at the fixed
// positions. `columns` points at column 0 and must be readable over every position's
// integer part - 1 .. + 2; out is one byte per pixel (luma) or a VU pair (chroma).
void horizontalPassLumaRowScalar(const int16_t* columns, const int32_t* fixedX, uint8_t* out,
                                 int32_t x, int32_t width);
void horizontalPassLumaRowNeon(const int16_t* columns, const int32_t* fixedX, uint8_t* out,
                               int32_t width);
void horizontalPassChromaRowScalar(const int16_t* columnsV, const int16_t* columnsU,
                                   const int32_t* fixedX, uint8_t* out, int32_t x, int32_t width);
void horizontalPassChromaRowNeon(const int16_t* columnsV, const int16_t* columnsU,
                                 const int32_t* fixedX, uint8_t* out, int32_t width);

// Rows [rowBegin, rowEnd) of a luma plane warped into `out` (CV_8UC1, allocated by the
// caller at the reference size; its size sets the output geometry). coverage, when not
// null, is CV_8UC1 of out's size. src is CV_8UC1. Any partition of the rows gives the
// bytes of one whole call.
void warpLumaCubicRows(const cv::Mat& src, const cv::Matx33d& h, cv::Mat& out,
                       cv::Mat* coverage, int rowBegin, int rowEnd);

// Rows [rowBegin, rowEnd) of a VU plane (CV_8UC2) into outVU (CV_8UC2, allocated by the
// caller). `lumaH` is the frame's luma homography; the chroma mapping is derived from it.
void warpChromaCubicRows(const cv::Mat& srcVU, const cv::Matx33d& lumaH, cv::Mat& outVU,
                         int rowBegin, int rowEnd);

// The whole frame: outY (outSize), outVU (outSize / 2) and, when not null, the luma
// coverage (outSize) are created unless they already have that size and type (so
// workspace buffers are written in place). outSize (0, 0) means the source's size.
// Rows run in bands on `executor` (may be null) with the bytes of a serial run.
void warpNV21Cubic(const cv::Mat& srcY, const cv::Mat& srcVU, const cv::Matx33d& h,
                   cv::Mat& outY, cv::Mat& outVU, cv::Mat* coverage,
                   const ClarivexExecutor* executor, cv::Size outSize = cv::Size());

}  // namespace clarivex
