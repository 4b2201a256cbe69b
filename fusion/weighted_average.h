// Weighted-average fusion of registered crops under per-frame 8-bit masks, for the three
// fusion types (0: all-in-focus, 1: purple shading, 2: two subjects).
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// Writes every sample of outY (R x C, 8UC1) and outVU (R/2 x C/2, 8UC2). Outputs that are
// empty on entry are allocated at frame 0's plane sizes. The masks of a pixel must sum
// to at most 255 (one-hot 0/255 masks in practice).
void computeWeightedAverageImageFAST_Qtr_Neon(
    const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
    const std::vector<cv::Mat>& weightMasks, cv::Mat& outY, cv::Mat& outVU,
    int32_t flag_AFBTYPE, int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
    int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1);

// The same fusion with the masks that buildBinaryMasks(depth, lumaList.size()) gives made
// row by row from the 8-bit focus-index map, and, when frame1Offset is not null, frame 1's
// luma moved by that many levels (saturated, as brightnessNormalization does) as it is
// read: the same bytes and log lines, without whole masks or an adjusted copy.
void computeWeightedAverageFromDepth(
    const std::vector<cv::Mat>& lumaList, const std::vector<cv::Mat>& vuList,
    const cv::Mat& depth, const int* frame1Offset, cv::Mat& outY, cv::Mat& outVU,
    int32_t flag_AFBTYPE, int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
    int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1);

// Purple-shading edge map of frame 0's luma: non-zero exactly where a Canny edge of the
// dark (<= 100) regions lies within the 5 x 5 window around the pixel.
cv::Mat buildPurpleShadingEdgeMap(const cv::Mat& y0);

// Row kernels. `lumaRows`/`maskRows` hold `frames` row pointers. `edgeRow` is null for
// type 0; where it is non-zero frame 0's sample alone is taken (type 1).
// Luma: out(x) = high byte of the 16-bit sum of Y_k(x) * M_k(x).
void weightedLumaRowScalar(const uint8_t* const* lumaRows, const uint8_t* const* maskRows,
                           int frames, const uint8_t* edgeRow, uint8_t* out, int x, int width);
void weightedLumaRowNeon(const uint8_t* const* lumaRows, const uint8_t* const* maskRows,
                         int frames, const uint8_t* edgeRow, uint8_t* out, int width);

// Chroma over `pairs` VU pairs: vuRows are interleaved VU rows, maskRows and edgeRow the
// luma-resolution rows 2r (pair j reads byte 2j). Output byte = 128 + floor((acc + 128) / 256)
// of the 16-bit sum of (c - 128) * m.
void weightedChromaRowScalar(const uint8_t* const* vuRows, const uint8_t* const* maskRows,
                             int frames, const uint8_t* edgeRow, uint8_t* out, int pair,
                             int pairs);
void weightedChromaRowNeon(const uint8_t* const* vuRows, const uint8_t* const* maskRows,
                           int frames, const uint8_t* edgeRow, uint8_t* out, int pairs);

// The same rows with the weights made from a row of the focus-index map (two or three
// frames): the masks are one-hot, so the 16-bit sums reduce to the one selected sample.
// Pixel x takes frame depthRow[x] (two frames: frame 0 where it is 0, frame 1 elsewhere;
// three frames: none where it is above 2), frame 0 where edgeRow (may be null) is
// non-zero; frame 1's luma is first moved by frame1Levels, saturated. Luma: the selected
// sample s gives (255 s) >> 8 = s - 1 (0 stays 0), no frame 0. Chroma over `pairs`: pair
// j reads depthRow[2j] and edgeRow[2j] of the luma-resolution row; each byte c of the
// selected pair gives max(c, 1), no frame 128.
void depthSelectLumaRowScalar(const uint8_t* const* lumaRows, const uint8_t* depthRow,
                              int frames, int frame1Levels, const uint8_t* edgeRow,
                              uint8_t* out, int x, int width);
void depthSelectLumaRowNeon(const uint8_t* const* lumaRows, const uint8_t* depthRow, int frames,
                            int frame1Levels, const uint8_t* edgeRow, uint8_t* out, int width);
void depthSelectChromaRowScalar(const uint8_t* const* vuRows, const uint8_t* depthRow,
                                int frames, const uint8_t* edgeRow, uint8_t* out, int pair,
                                int pairs);
void depthSelectChromaRowNeon(const uint8_t* const* vuRows, const uint8_t* depthRow, int frames,
                              const uint8_t* edgeRow, uint8_t* out, int pairs);

}  // namespace clarivex
