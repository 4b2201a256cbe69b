// Focus transitions decided by defocus: where the selection's blocks change frame, a pixel
// belongs to the frame whose blurred versions explain the other frames there. A frame sharp
// at a pixel turns into the others under some blur; a defocused one does not turn into the
// sharp one under any. Unlike a comparison of detail, this is not fooled by the defocused
// frame's spill-over at the boundary (the blur of the sharp side's edges reaching across),
// which holds detail of its own but is still explained as the sharp frame blurred.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

// Integer Gaussian taps of one axis for sigma (radius at most ceil(3 sigma)), summing to 1024.
std::vector<int32_t> defocusTaps(double sigma);

// The blurs tried: sigma 2, 4 and 8 pixels cover the defocus differences of a bracket.
// They are made at reduced resolution, which holds nearly all they carry: sigma 2 and 4
// from the frame's 2 x 2 means (blurs of sigma 0.866 and 1.94 there), sigma 8 from the
// 2 x 2 means of those (sigma 1.94), each upsampled back linearly. Values in Q4 (16 x luma
// levels).
inline constexpr int kDefocusBlurs = 3;

// Per pixel within blocks near a label change (a block whose cells within `reach` name
// another frame; blocks are 2^shift pixels), the candidate frame f (those labels) of the
// least residual
//   r_f = sum over the other candidates j of min over the blurs G of W * (16 Y_j - G Y_f)^2,
// W the 3 x 3 kernel [1 6 1] x [1 6 1] (r in Q4 squared levels x 64), written into
// `overrides` when the next frame's residual exceeds ratio16 / 16 times it plus `margin` and
// leads by more than the frames' noise can make (defocusNoise; where the evidence is weaker,
// the pixel keeps its blend); other pixels keep their value. luma: per frame CV_8UC1 (reference geometry), at most 32 frames; labels:
// CV_8UC1 on the grid; overrides: CV_8UC1 of the luma's size. Only tiles of pixels near a
// label change are worked on, their rows on the executor (the same bytes on any). Integer
// arithmetic: the same bytes everywhere.
void refineByDefocus(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift, int reach,
                     int64_t margin, int ratio16, const ClarivexExecutor* executor, cv::Mat& overrides);

// What noise alone can make of the lead of one residual over another (Q4 squared levels x
// 64), from the noisiest frame's sigma, estimated on a sample of every frame's rows (the
// tenth-percentile tile: the defocused ones): a lead counts when it exceeds `margin` and its
// square exceeds `cross` times the least residual (noise times unexplained detail), each
// once per candidate beyond the first.
struct DefocusNoise {
    int64_t margin;
    double cross;
};
DefocusNoise defocusNoise(const std::vector<cv::Mat>& luma);

// The three blurs of a frame (CV_16UC1, Q4), plane by plane straight from their
// definition, and the residuals r_f at one pixel from them (tests): candidates as given.
std::vector<cv::Mat> defocusReferenceBlurs(const cv::Mat& luma);
std::vector<int64_t> defocusResiduals(const std::vector<cv::Mat>& luma, const std::vector<std::vector<cv::Mat>>& blurs,
                                      const std::vector<int>& candidates, int x, int y);

}  // namespace clarivex
