// Local focus energy: how much fine detail a frame holds around each 4 x 4 block.
#pragma once

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// Side of the square pixel blocks the focus measure and the selection work on.
inline constexpr int kFocusBlock = 2;

// Blocks covering an image of `size` (the last row/column of blocks may be partial).
cv::Size focusBlockGrid(cv::Size size);

// Per block: the sum over its pixels of the squared Laplacian of the luma smoothed by a
// 3 x 3 binomial (so single-pixel noise counts less than edges), in squared luma levels.
// luma CV_8UC1; result CV_32FC1 on focusBlockGrid(luma.size()). Edge pixels replicated.
cv::Mat focusEnergy(const cv::Mat& luma, const ClarivexExecutor* executor);

// Per block: 1 where every pixel of the block has coverage (255), else 0. CV_8UC1.
cv::Mat blockCoverage(const cv::Mat& coverage);

// Per block: the mean luma, CV_32FC1 (guide image of the selection).
cv::Mat blockMean(const cv::Mat& luma);

}  // namespace clarivex
