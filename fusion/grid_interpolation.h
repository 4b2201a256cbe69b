// Weights on the selection's block grid interpolated to pixel resolution, in exact units
// so that the frames' weights keep one constant sum at every pixel.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "fusion/grid_upsample.h"

namespace clarivex {

// Pyramid levels for an image of this size: halve until the smaller side would drop
// below about 8 pixels, at most `maxLevels`.
int blendLevelCount(cv::Size size, int maxLevels = 8);

// Bilinear interpolation of a CV_16UC1 grid to 2^shift times its resolution (shift 0..2)
// in exact units of 1 / 2^(shift + 1) per axis: out = 4^(shift + 1) x the interpolated
// value, so weights that sum to S over frames sum to S * 4^(shift + 1) at every pixel.
// Grid cell c covers pixels [c 2^shift, (c + 1) 2^shift); edge cells are replicated.
class GridRowInterpolator {
public:
    GridRowInterpolator(int gridCols, int shift, int width);
    // Row y of the upsampled map, columns [0, width).
    void row(const cv::Mat& grid, int y, uint32_t* out) const;
    // One value of row y.
    uint32_t at(const cv::Mat& grid, int y, int x) const;

private:
    using Tap = GridTaps;
    int shift_;
    std::vector<Tap> columns_;
};

// Row y of the upsampled map, columns [0, width) (one row, taps computed for it).
void upsampleGridRow(const cv::Mat& grid, int shift, int y, int width, uint32_t* out);

}  // namespace clarivex
