// The quality fusion's stages and tuning, for tests and the evaluation tool.
#pragma once

#include "fusion/focus_selection.h"
#include "fusion/quality_fusion.h"

namespace clarivex {

struct QualityTuning {
    SelectionTuning selection;
    int maxBlendLevels = 8;
};

QualityFusionResult fuseQualityTuned(const std::vector<QualityFrame>& frames, size_t reference,
                                     const ClarivexExecutor* executor, Workspace* workspace,
                                     cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                     cv::Mat* confidence, const QualityTuning& tuning);

// Block-grid weights (sum kSelectionOne per block) to per-pixel weights, upsampled by
// 2^shift (shift 0..2) by bilinear interpolation in exact units of 1 / 2^(shift + 1) per
// axis, so the frames' weights sum to kSelectionOne * 4^(shift + 1) at every pixel.
void upsampleBlockWeights(const cv::Mat& blocks, cv::Mat& out, cv::Size size, int shift);

}  // namespace clarivex
