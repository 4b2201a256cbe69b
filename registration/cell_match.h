// One corner correspondence per grid cell of a pyramid level: the strongest FAST-9
// corner of the equalized reference level, predicted into the source level by the
// current homography and confirmed by NCC patch search.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "pipeline/row_task.h"

namespace clarivex {

// Square cells of side `step` over the level less a 6-pixel margin; the last column and
// row take the remainder when there is one.
struct CellGrid {
    uint32_t step = 0;
    uint32_t columns = 0;  // ncx
    uint32_t rows = 0;     // ncy
    uint32_t lastColumnWidth = 0;
    uint32_t lastRowHeight = 0;
    uint32_t cellCount() const { return columns * rows; }
};

// Grid of a width x height level aiming at about 2000 cells, side at least minCellSize
// (compared unsigned). Levels of 6 pixels or less in either direction have no cells.
CellGrid computeCellGrid(int32_t width, int32_t height, int32_t minCellSize);

// Row task over the rows of cells. Cell k = r * columns + c writes only
// referencePoints[k], sourcePoints[k] and flags[k] (1 when it produced a match); the
// caller zero-fills flags. The homography (3x3 CV_64F, reference level to source level)
// is shared, not copied, and read in single precision. mask may be empty; otherwise it is
// indexed through the ratios of its size to the level's.
class CellMatchTask final : public RowTask {
public:
    CellMatchTask(RowTask* upstream, const cv::Mat& equalized, const cv::Mat& reference,
                  const cv::Mat& source, cv::Point2f* referencePoints,
                  cv::Point2f* sourcePoints, uint8_t* flags, const cv::Mat& homography,
                  const CellGrid& grid, uint32_t fastThreshold, const cv::Mat& mask);
    void run(uint32_t row) override;

    static constexpr uint32_t kSlots = 8;
    static constexpr uint32_t kCornerCapacity = 64;

    cv::Mat equalized;
    cv::Mat reference;
    cv::Mat source;
    cv::Point2f* referencePoints;
    cv::Point2f* sourcePoints;
    uint8_t* flags;
    cv::Size patchSize{8, 8};
    cv::Size searchSize{18, 18};
    cv::Mat homography;
    uint32_t step;
    uint32_t fastThreshold;
    cv::Mat mask;
    float maskScaleX = 0.0f;
    float maskScaleY = 0.0f;
    uint32_t targetCellCount = 2000;
    uint32_t cornerCapacity = kCornerCapacity;
    double minCorrelation = 0.5;
    uint32_t columns;
    uint32_t rows;
    uint32_t lastColumnWidth;
    uint32_t lastRowHeight;
    cv::Point corners[kSlots][kCornerCapacity];
    uint32_t scores[kSlots][kCornerCapacity];
};

}  // namespace clarivex
