// The quality mode's fusion: registered frames to one all-in-focus frame of the
// reference's full size.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

class Workspace;

// One frame as the caller gave it (not warped), with the homography that maps a
// reference pixel to this frame's pixel. The reference's homography is the identity.
struct QualityFrame {
    cv::Mat y;             // CV_8UC1, height x width (a view of the caller's plane)
    cv::Mat vu;            // CV_8UC2, height/2 x width/2
    cv::Matx33d homography;
    uint8_t label;         // written to the depth map where this frame is chosen
};

struct QualityStageTime {
    const char* name;
    double milliseconds;
};

struct QualityFusionResult {
    bool fused = false;                 // false: the output holds the reference frame
    std::vector<QualityStageTime> stages;
};

// Fuses `frames` (frames[reference] is the reference; at least two entries) into outY
// (CV_8UC1) and outVU (CV_8UC2) of the reference's size. depth and confidence, when not
// null, are CV_8UC1 matrices of the reference's size that receive the chosen frame's
// label and a confidence 0..255 per pixel. Rows run on `executor` (may be null) with the
// bytes of a serial run; buffers come from `workspace` when it is not null.
QualityFusionResult fuseQuality(const std::vector<QualityFrame>& frames, size_t reference,
                                const ClarivexExecutor* executor, Workspace* workspace,
                                cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                cv::Mat* confidence);

}  // namespace clarivex
