// Coarse-to-fine global motion between two luma images: per-cell corner matches on
// four pyramid levels, translation, similarity, then a RANSAC homography.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// Reduction of pyramid level 0 against the input (1, 2 or 4) for an image of
// rows x cols: 4 when the smaller side exceeds 1199, 2 from 301, else 1.
int32_t baseScale(int32_t rows, int32_t cols);

// S * H * S^-1 with S = diag(s, s, 1): the same mapping in coordinates s times larger.
cv::Mat rescaleHomography(const cv::Mat& H, double s);

// Integer median of displacements through a histogram of unit bins starting at
// trunc(min): the first bin whose running count reaches n / 2. 0 for an empty list.
double medianDisplacement(const std::vector<float>& displacements);

// Homography (3x3 double) mapping full-resolution reference coordinates to source
// coordinates; the identity when no level yields a model. The pyramids are resized to
// four levels and filled; inlierPoints receives the level-0 RANSAC inliers scaled to
// full resolution (empty when that fit did not run). mask may be empty.
cv::Mat estimateGlobalMotion(const cv::Mat& reference, const cv::Mat& source,
                             std::vector<cv::Mat>& pyramidA, std::vector<cv::Mat>& pyramidB,
                             std::vector<cv::Point2f>& inlierPoints, int32_t minCellSize,
                             int32_t fastThreshold, const cv::Mat& mask, bool ransacAllLevels,
                             double ransacThreshold);

}  // namespace clarivex
