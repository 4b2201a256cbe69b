// Multi-band (Laplacian pyramid) blending of frames added one at a time, in integers:
// every level accumulates sum(w * L) and sum(w), the result divides them with rounding
// and collapses the pyramid, so blending identical frames returns them exactly whatever
// the weights.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

class Workspace;

// Pyramid levels for an image of this size: halve until the smaller side would drop
// below about 8 pixels, at most `maxLevels`.
int blendLevelCount(cv::Size size, int maxLevels = 8);

class PyramidBlendAccumulator {
public:
    // channels: 1 (luma) or 2 (interleaved VU). Buffers come from `workspace` (may be
    // null) under names that start with `name`.
    PyramidBlendAccumulator(cv::Size size, int channels, int levels, Workspace* workspace,
                            const char* name);

    // image: CV_8UC(channels); weight: CV_16UC1 of the same size (0 = not used there).
    void add(const cv::Mat& image, const cv::Mat& weight, const ClarivexExecutor* executor);

    // The blended image, CV_8UC(channels), written in place when `out` has that size/type.
    void result(cv::Mat& out, const ClarivexExecutor* executor);

private:
    cv::Size size_;
    int channels_;
    int levels_;
    Workspace* workspace_;
    std::string name_;
    std::vector<cv::Mat> sums_;     // CV_32SC(channels): sum of weight * band
    std::vector<cv::Mat> weights_;  // CV_32SC1: sum of weight
};

// Integer pyramid steps shared with tests: 5-tap binomial [1 4 6 4 1] / 16 per axis,
// edge samples replicated, rounded half up (floor for negative values).
// down: src CV_16SC(n) or CV_16UC1 -> dst of ((cols + 1) / 2, (rows + 1) / 2).
void pyramidDown(const cv::Mat& src, cv::Mat& dst, const ClarivexExecutor* executor);
// up: src CV_16SC(n) -> dst CV_16SC(n) of `size` (the finer level's size).
void pyramidUp(const cv::Mat& src, cv::Mat& dst, cv::Size size,
               const ClarivexExecutor* executor);

}  // namespace clarivex
