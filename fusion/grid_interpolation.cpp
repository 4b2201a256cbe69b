/*
 * Turns block-grid weights into per-pixel integers by separable bilinear interpolation: column
 * taps are computed once at construction and reused by each row, row taps per call. Nothing is
 * divided or rounded here, so results keep the 4^(shift + 1) factor.
 */
#include "fusion/grid_interpolation.h"

#include <algorithm>

namespace clarivex {

int blendLevelCount(cv::Size size, int maxLevels) {
    int levels = 1;
    int side = std::min(size.width, size.height);
    // Halving rounds up: a smaller side of 100 goes 50, 25, 13 and stops at 4 levels, since 13 / 2
    // is below 8.
    while (levels < maxLevels && side / 2 >= 8) {
        side = (side + 1) / 2;
        ++levels;
    }
    return levels;
}

GridRowInterpolator::GridRowInterpolator(int gridCols, int shift, int width) : shift_(shift) {
    columns_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) columns_[x] = gridTaps(x, gridCols, shift);
}

void GridRowInterpolator::row(const cv::Mat& grid, int y, uint32_t* out) const {
    const Tap ty = gridTaps(y, grid.rows, shift_);
    const uint16_t* ra = grid.ptr<uint16_t>(ty.a);
    const uint16_t* rb = grid.ptr<uint16_t>(ty.b);
    const int width = static_cast<int>(columns_.size());
    for (int x = 0; x < width; ++x) {
        const Tap& t = columns_[x];
        const uint32_t top = t.wa * ra[t.a] + t.wb * ra[t.b];
        const uint32_t bottom = t.wa * rb[t.a] + t.wb * rb[t.b];
        // The four weight products total at most 64 (shift 2), so even cells of 65535 give
        // 4194240, well within 32 bits.
        out[x] = ty.wa * top + ty.wb * bottom;
    }
}

// Same sum as row() for one pixel; x indexes columns_ directly, so it must lie in [0, width).
uint32_t GridRowInterpolator::at(const cv::Mat& grid, int y, int x) const {
    const Tap ty = gridTaps(y, grid.rows, shift_);
    const Tap& t = columns_[x];
    const uint16_t* ra = grid.ptr<uint16_t>(ty.a);
    const uint16_t* rb = grid.ptr<uint16_t>(ty.b);
    return ty.wa * (t.wa * ra[t.a] + t.wb * ra[t.b]) + ty.wb * (t.wa * rb[t.a] + t.wb * rb[t.b]);
}

void upsampleGridRow(const cv::Mat& grid, int shift, int y, int width, uint32_t* out) {
    GridRowInterpolator(grid.cols, shift, width).row(grid, y, out);
}

}  // namespace clarivex
