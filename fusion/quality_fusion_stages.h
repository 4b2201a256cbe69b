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

}  // namespace clarivex
