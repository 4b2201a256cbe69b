// Multi-band (Laplacian pyramid) blending of frames added one at a time, in integers.
// Weights come as one map on a coarse block grid (a pyramid level of their own) whose
// values sum to one constant over the frames at every cell. Levels at and above the grid's
// resolution interpolate it with exact units, so their weights keep a constant
// power-of-two sum and the blend is a shift; coarser levels accumulate sum(w * L) and
// sum(w) and divide with rounding. Either way blending identical frames returns them
// exactly, whatever the weights.
#pragma once

#include <string>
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
    // channels: 1 (luma) or 2 (interleaved VU). gridLevel: the pyramid level whose
    // resolution the weight grid has (0..2; level k is the image halved k times).
    // weightSum: the frames' weights' sum at every grid cell (a power of two).
    PyramidBlendAccumulator(cv::Size size, int channels, int levels, int gridLevel, int weightSum,
                            Workspace* workspace, const char* name);

    // image: CV_8UC(channels) of `size`; weights: CV_16UC1 on the grid
    // (ceil(size / 2^gridLevel)).
    void add(const cv::Mat& image, const cv::Mat& weights, const ClarivexExecutor* executor);

    // The blended image, CV_8UC(channels), written in place when `out` has that size/type.
    void result(cv::Mat& out, const ClarivexExecutor* executor);

    size_t bytesHeld() const;

private:
    cv::Size size_;
    int channels_;
    int levels_;
    int gridLevel_;
    int weightShift_;  // log2(weightSum)
    Workspace* workspace_;
    std::string name_;
    std::vector<cv::Size> sizes_;
    std::vector<cv::Mat> sums_;     // CV_32SC(channels): sum of weight * band
    std::vector<cv::Mat> weights_;  // CV_32SC1, coarse levels only: sum of weight
};

// Integer pyramid steps shared with tests: 5-tap binomial [1 4 6 4 1] / 16 per axis,
// edge samples replicated, rounded half up (floor for negative values).
// down: src CV_8UC(n), CV_16SC(n) or CV_16UC1 -> dst (CV_16S, or CV_16U for CV_16U) of
// ((cols + 1) / 2, (rows + 1) / 2).
void pyramidDown(const cv::Mat& src, cv::Mat& dst, const ClarivexExecutor* executor);
// One row of the finer level from the coarser (CV_16SC(n)) level: even positions
// (1 6 1) / 8, odd (4 4) / 8 per axis. out has `width` x n values.
void pyramidUpRow(const cv::Mat& src, int y, int width, int16_t* out, int32_t* scratch);

// Bilinear interpolation of a grid of weights to 2^shift times its resolution (shift
// 0..2) in exact units of 1 / 2^(shift + 1) per axis: out = sum of 4^(shift + 1) x the
// interpolated value, so weights that sum to S over frames sum to S * 4^(shift + 1).
// Row y of the upsampled map, columns [0, width).
void upsampleGridRow(const cv::Mat& grid, int shift, int y, int width, uint32_t* out);

// The same with the column taps computed once for many rows.
class GridRowInterpolator {
public:
    GridRowInterpolator(int gridCols, int shift, int width);
    void row(const cv::Mat& grid, int y, uint32_t* out) const;
    // One value of row y (its row taps given by rowTaps).
    uint32_t at(const cv::Mat& grid, int y, int x) const;

private:
    struct Tap {
        int a, b;
        uint32_t wa, wb;
    };
    static Tap tapOf(int v, int cells, int shift);
    int shift_;
    std::vector<Tap> columns_;
};

}  // namespace clarivex
