// Placeholder until the quality fusion lands: the reference frame, unfused.
#include "fusion/quality_fusion.h"

namespace clarivex {

QualityFusionResult fuseQuality(const std::vector<QualityFrame>& frames, size_t reference,
                                const ClarivexExecutor*, Workspace*, cv::Mat& outY,
                                cv::Mat& outVU, cv::Mat* depth, cv::Mat* confidence) {
    QualityFusionResult result;
    frames[reference].y.copyTo(outY);
    frames[reference].vu.copyTo(outVU);
    if (depth) depth->setTo(frames[reference].label);
    if (confidence) confidence->setTo(0);
    return result;
}

}  // namespace clarivex
