// Local focus energy: how much fine detail a frame holds around each block of pixels.
#pragma once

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

// Per block: 1 where every pixel of the block has coverage (255), else 0. CV_8UC1.
cv::Mat blockCoverage(const cv::Mat& coverage, int shift);

}  // namespace clarivex
