// Local focus energy: how much fine detail a frame holds around each block of pixels.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// Blocks are 2^shift pixels square: 2 x 2 up to 4 MP, 4 x 4 above, so the selection's
// grid stays near a million cells.
int focusBlockShift(cv::Size size);

// Blocks covering an image of `size` (the last row/column of blocks may be partial).
cv::Size focusBlockGrid(cv::Size size, int shift);

// Per block: the sum over its pixels of the squared Laplacian of the luma smoothed by a
// 3 x 3 binomial (so single-pixel noise counts less than edges), in squared luma levels,
// and the block's mean luma. luma CV_8UC1; energy and mean CV_32FC1 on the grid. Edge
// pixels replicated. shift 0..2.
void focusEnergy(const cv::Mat& luma, int shift, const ClarivexExecutor* executor, cv::Mat& energy,
                 cv::Mat& mean);

// The blocks of one block row from their sums: energy = sum / 256 (the smoothed rows are
// 16 x luma), mean = levels / pixels, where the block row has `rows` rows and blocks are
// `block` pixels wide (the last one up to `width`). Blocks [bx, blocks).
void focusBlockFinishRowScalar(const uint32_t* sums, const uint32_t* levels, int rows, int block, int width,
                               float* energy, float* mean, int bx, int blocks);
void focusBlockFinishRowNeon(const uint32_t* sums, const uint32_t* levels, int rows, int block, int width,
                             float* energy, float* mean, int blocks);

// 16 x the 3 x 3 binomial smoothing of the row between a (above) and c (below), edges
// replicated, as focusSmoothRowScalar (focus_energy_rows.h) defines it, in two passes: the
// vertical sums v = a + 2 b + c once per column into `column` (width + 2 values), then
// v[x - 1] + 2 v[x] + v[x + 1] (the three-row form adds every column three times).
void focusSmoothRowTwoPassNeon(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint16_t* column,
                               int16_t* out, int width);

// Per block: 1 where every pixel of the block has coverage (255), else 0. CV_8UC1.
cv::Mat blockCoverage(const cv::Mat& coverage, int shift);
// The same for the block rows of coverage rows [rows.start, rows.end) into `blocks` (of the
// grid's size); rows.start a multiple of 2^shift, so bands of rows write disjoint block rows.
void blockCoverageRows(const cv::Mat& coverage, int shift, cv::Range rows, cv::Mat& blocks);

}  // namespace clarivex
