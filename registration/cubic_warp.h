// Bicubic (Catmull-Rom, a = -0.5) warp of an NV21 frame by a homography into the
// reference geometry, with a coverage map. Detail-keeping resampling for the quality
// mode: at half-pixel offsets bilinear interpolation is a [1/2 1/2] blur, Catmull-Rom
// keeps most of the texture and reproduces integer shifts exactly.
//
// Geometry: H maps a reference (output) pixel centre (x, y) to the source pixel position
//   sx = (h00 x + h01 y + h02) / (h20 x + h21 y + h22),  sy likewise with row 1,
// pixel centres at integer coordinates. The VU plane uses the same mapping: the chroma
// sample (u, v) covers luma (2u..2u+1, 2v..2v+1), so its centre (2u + 0.5, 2v + 0.5) is
// mapped and read back in chroma coordinates ((sx - 0.5) / 2, (sy - 0.5) / 2).
//
// Arithmetic, identical on every target (no estimates, no fused multiply-adds):
// - per output row, in double and then rounded to float: rowX = h01 y + h02,
//   rowY = h11 y + h12, rowD = h21 y + h22; per pixel, in float: d = h20 x + rowD,
//   r = 1 / d (IEEE division), sx = (h00 x + rowX) r, sy = (h10 x + rowY) r (h.. as floats);
// - coverage: 255 when 0 <= sx <= Ws - 1 and 0 <= sy <= Hs - 1, else 0 (NaN: 0);
// - the position (NaN taken as 0) is clamped to [-4, Ws + 3] x [-4, Hs + 3] and rounded
//   to 1/256 pixel, ties to even: p = nearbyint(256 s); integer part p >> 8, phase p & 255;
// - Catmull-Rom taps of phase f (t = f / 256) in Q(b), Q13 across and Q14 down, summing
//   to exactly 2^b, from 16-bit products (m below): t = 128 f (Q15), t2 = m(t, t),
//   t3 = m(t2, t), a = t2 - t3, c = t - t2, s = 16 - b, and
//   w0 = -((c - a + 2^(s-1)) >> s), w1 = 2^b - ((2 t2 + 3 a + 2^(s-1)) >> s),
//   w3 = -((a + 2^(s-1)) >> s), w2 = 2^b - w0 - w1 - w3 (phase 0: 0, 2^b, 0, 0);
// - taps at integer part - 1 .. + 2, indices clamped to the plane (replicated border), so
//   pixels outside the coverage hold the nearest edge's extension, not a fill value;
// - products as rounded high halves, m(a, b) = (2 a b + 2^15) >> 16 (the vector
//   instruction's rounding doubling multiply): horizontal h = sum m(256 p, w) in Q6,
//   vertical v = sum m(h, w) in Q5, out = clamp((v + 16) >> 5, 0, 255); every sum fits int16.
// Consequences: a constant plane stays constant, the identity and integer shifts copy
// samples exactly, and every channel of the VU plane is interpolated alike.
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
// m3 * x + rowY, denominator m6 * x + rowD (all single precision).
struct CubicRowMapping {
    float m0, m3, m6;
    float rowX, rowY, rowD;
};

// Row terms of output row y for a plane's homography (see above).
CubicRowMapping cubicRowMapping(const cv::Matx33d& h, int y);

// The chroma plane's homography (chroma output pair -> chroma source pair) for a luma
// homography: S^-1 H S with S mapping a chroma index to its luma centre (2u + 0.5).
cv::Matx33d chromaHomography(const cv::Matx33d& luma);

// The taps of phase f in [0, 256) in Q(bits), bits 13 or 14.
void catmullRomTaps(int32_t f, int bits, int16_t taps[4]);

// Luma output row: out[x..width) and, when coverage is not null, coverage[x..width).
// out and coverage point at column 0 of the row.
void cubicWarpLumaRowScalar(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                            uint8_t* coverage, int32_t x, int32_t width);
void cubicWarpLumaRowNeon(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                          uint8_t* coverage, int32_t width);

// VU output row of `width` pairs, pairs [x, width).
void cubicWarpChromaRowScalar(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                              int32_t x, int32_t width);
void cubicWarpChromaRowNeon(const CubicSource& src, const CubicRowMapping& row, uint8_t* out,
                            int32_t width);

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
