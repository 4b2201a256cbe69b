// The quality mode's depth map at the output's full resolution: per pixel the label of
// the frame chosen there, from the coherent labels of the selection's grid and the
// refined transitions.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// gridLabels: CV_8UC1 on the grid of 2^shift-pixel blocks, a frame index per cell.
// depth: CV_8UC1 at full size; on entry a refined transition's frame index per pixel or
// kNoOverride, on exit labelOf[frame] per pixel. A pixel whose four interpolation cells
// name one frame takes that frame; between frames, the refined transition's frame when
// it is one of those cells', else the frame of the pixel's own cell. Rows run in bands on
// `executor` with the bytes of a serial run.
void qualityDepthMap(const cv::Mat& gridLabels, const std::vector<uint8_t>& labelOf, int shift,
                     const ClarivexExecutor* executor, cv::Mat& depth);

}  // namespace clarivex
