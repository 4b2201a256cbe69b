#include "registration/cell_match.h"

namespace clarivex {

CellGrid computeCellGrid(int32_t, int32_t, int32_t) { return CellGrid{}; }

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
      lastRowHeight(grid.lastRowHeight) {}

void CellMatchTask::run(uint32_t) {}

}  // namespace clarivex
