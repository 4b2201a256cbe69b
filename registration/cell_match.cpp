#include "registration/cell_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "registration/fast_corners.h"
#include "registration/ncc_patch.h"

namespace clarivex {

namespace {

// Pixels taken off each dimension: 3 on every side, the FAST circle's radius.
constexpr int32_t kGridMargin = 6;

// Cells one dimension of the grid has and the size of its last cell.
void splitDimension(int32_t extent, uint32_t step, uint32_t* cells, uint32_t* last) {
    const uint32_t covered = static_cast<uint32_t>(extent - kGridMargin);
    *cells = covered / step;
    const uint32_t remainder = covered - *cells * step;
    if (remainder >= 1) {
        ++*cells;
        *last = remainder;
    } else {
        *last = step;
    }
}

}  // namespace

CellGrid computeCellGrid(int32_t width, int32_t height, int32_t minCellSize) {
    CellGrid grid;
    if (width <= kGridMargin || height <= kGridMargin) return grid;
    const double side =
        std::trunc(std::sqrt(static_cast<double>(width) * height / 2000.0) + 0.5);
    // A negative minCellSize compares as a huge unsigned side: one cell per dimension.
    const uint32_t minimum = static_cast<uint32_t>(minCellSize);
    grid.step = std::max(static_cast<uint32_t>(side), minimum);
    // Tiny levels with minCellSize 0 would otherwise divide by a zero step.
    grid.step = std::max(grid.step, 1u);
    splitDimension(width, grid.step, &grid.columns, &grid.lastColumnWidth);
    splitDimension(height, grid.step, &grid.rows, &grid.lastRowHeight);
    return grid;
}

CellMatchTask::CellMatchTask(RowTask* upstreamTask, const cv::Mat& equalizedLevel,
                             const cv::Mat& referenceLevel, const cv::Mat& sourceLevel,
                             cv::Point2f* referencePointsOut, cv::Point2f* sourcePointsOut,
                             uint8_t* flagsOut, const cv::Mat& h, const CellGrid& grid,
                             uint32_t threshold, const cv::Mat& roiMask)
    : RowTask(grid.rows, 8, 2, upstreamTask),
      equalized(equalizedLevel),
      reference(referenceLevel),
      source(sourceLevel),
      referencePoints(referencePointsOut),
      sourcePoints(sourcePointsOut),
      flags(flagsOut),
      homography(h),
      step(grid.step),
      fastThreshold(threshold),
      mask(roiMask),
      columns(grid.columns),
      rows(grid.rows),
      lastColumnWidth(grid.lastColumnWidth),
      lastRowHeight(grid.lastRowHeight) {
    if (!mask.empty() && mask.data && equalized.cols > 0 && equalized.rows > 0) {
        maskScaleX = static_cast<float>(mask.cols) / static_cast<float>(equalized.cols);
        maskScaleY = static_cast<float>(mask.rows) / static_cast<float>(equalized.rows);
    }
    // Without somewhere to write, no cell row runs.
    if (!referencePoints || !sourcePoints || !flags) rowCount = 0;
}

void CellMatchTask::run(uint32_t row) {
    // The estimate in single precision; anything but a 3x3 double matrix reads as identity.
    float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    if (homography.rows == 3 && homography.cols == 3 && homography.type() == CV_64FC1)
        for (int i = 0; i < 9; ++i)
            H[i] = static_cast<float>(homography.at<double>(i / 3, i % 3));
    if (equalized.type() != CV_8UC1 || equalized.step[0] > static_cast<size_t>(INT32_MAX))
        return;
    const int32_t stride = static_cast<int32_t>(equalized.step[0]);

    for (uint32_t c = 0; c < columns; ++c) {
        const uint64_t x0 = static_cast<uint64_t>(c) * step;
        const uint64_t y0 = static_cast<uint64_t>(row) * step;
        const uint32_t w = c + 1 == columns ? lastColumnWidth : step;
        const uint32_t h = row + 1 == rows ? lastRowHeight : step;
        // A grid that does not belong to this level must not walk off the image.
        if (x0 + w + 6 > static_cast<uint64_t>(equalized.cols) ||
            y0 + h + 6 > static_cast<uint64_t>(equalized.rows))
            continue;
        const uint8_t* window = equalized.ptr<uint8_t>(static_cast<int>(y0)) + x0;
        const int32_t windowWidth = static_cast<int32_t>(w + 6);
        const int32_t windowHeight = static_cast<int32_t>(h + 6);

        // Strongest corner of the window, first in raster order on ties: what detection
        // with the slot's 64-entry buffers, repeated above the best score seen while the
        // buffer fills, ends with, found in one pass.
        int32_t bx = -1, by = -1;
        cv::Point strongest;
        uint32_t strongestScore = 0;
        if (fastThreshold <= 255 &&
            strongestFastCorner(window, windowWidth, windowHeight, stride,
                                static_cast<int32_t>(fastThreshold), 0, &strongest,
                                &strongestScore)) {
            bx = strongest.x;
            by = strongest.y;
        }
        if (bx < 0) continue;

        const float px = static_cast<float>(x0) + static_cast<float>(bx);
        const float py = static_cast<float>(y0) + static_cast<float>(by);
        if (!mask.empty() && mask.data) {
            const int my = std::min(static_cast<int>(py * maskScaleY), mask.rows - 1);
            const int mx = std::min(static_cast<int>(px * maskScaleX), mask.cols - 1);
            if (*(mask.ptr<uint8_t>(my) + static_cast<size_t>(mx) * mask.elemSize()) == 0)
                continue;
        }
        const float d = H[6] * px + H[7] * py + H[8];
        const float qx = (H[0] * px + H[1] * py + H[2]) / d;
        const float qy = (H[3] * px + H[4] * py + H[5]) / d;
        // A degenerate estimate can send the prediction to infinity; no match there.
        if (!std::isfinite(qx) || !std::isfinite(qy)) continue;
        const uint32_t cell = row * columns + c;
        flags[cell] = matchPatch(reference, source, cv::Point2f(qx, qy), &referencePoints[cell],
                                 &sourcePoints[cell], patchSize, searchSize, px, py,
                                 minCorrelation)
                          ? 1
                          : 0;
    }
}

}  // namespace clarivex
