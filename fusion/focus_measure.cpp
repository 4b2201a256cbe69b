#include "fusion/focus_measure.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pipeline/executor.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// 16 x the 3 x 3 binomial smoothing of luma row r (replicated edges).
void smoothedRow(const cv::Mat& luma, int r, int32_t* out) {
    const int w = luma.cols;
    const uint8_t* a = luma.ptr<uint8_t>(clampIndex(r - 1, luma.rows));
    const uint8_t* b = luma.ptr<uint8_t>(clampIndex(r, luma.rows));
    const uint8_t* c = luma.ptr<uint8_t>(clampIndex(r + 1, luma.rows));
    for (int x = 0; x < w; ++x) {
        const int l = clampIndex(x - 1, w), m = x, rr = clampIndex(x + 1, w);
        const int32_t v0 = a[l] + 2 * b[l] + c[l];
        const int32_t v1 = a[m] + 2 * b[m] + c[m];
        const int32_t v2 = a[rr] + 2 * b[rr] + c[rr];
        out[x] = v0 + 2 * v1 + v2;
    }
}

}  // namespace

cv::Size focusBlockGrid(cv::Size size) {
    return cv::Size((size.width + kFocusBlock - 1) / kFocusBlock,
                    (size.height + kFocusBlock - 1) / kFocusBlock);
}

cv::Mat focusEnergy(const cv::Mat& luma, const ClarivexExecutor* executor) {
    const cv::Size grid = focusBlockGrid(luma.size());
    cv::Mat energy(grid, CV_32FC1);
    const int w = luma.cols, h = luma.rows;
    runRowBands(executor, grid.height, std::max(1, grid.height / 16), [&](int begin, int end) {
        // Smoothed rows [4 * begin - 1, 4 * end + 1) in a ring of three.
        std::vector<int32_t> ring(static_cast<size_t>(w) * 3);
        std::vector<int64_t> blockSums(static_cast<size_t>(grid.width));
        auto rowOf = [&](int r) { return &ring[static_cast<size_t>(((r % 3) + 3) % 3) * w]; };
        const int first = begin * kFocusBlock;
        const int last = std::min(end * kFocusBlock, h);
        smoothedRow(luma, first - 1, rowOf(first - 1));
        smoothedRow(luma, first, rowOf(first));
        for (int by = begin; by < end; ++by) {
            std::fill(blockSums.begin(), blockSums.end(), 0);
            const int rowEnd = std::min((by + 1) * kFocusBlock, last);
            for (int r = by * kFocusBlock; r < rowEnd; ++r) {
                smoothedRow(luma, r + 1, rowOf(r + 1));
                const int32_t* up = rowOf(r - 1);
                const int32_t* mid = rowOf(r);
                const int32_t* down = rowOf(r + 1);
                for (int x = 0; x < w; ++x) {
                    const int32_t lap = 4 * mid[x] - mid[clampIndex(x - 1, w)] -
                                        mid[clampIndex(x + 1, w)] - up[x] - down[x];
                    blockSums[x / kFocusBlock] += static_cast<int64_t>(lap) * lap;
                }
            }
            float* out = energy.ptr<float>(by);
            // The smoothed rows are 16 x luma: divide the squares by 256.
            for (int bx = 0; bx < grid.width; ++bx)
                out[bx] = static_cast<float>(static_cast<double>(blockSums[bx]) / 256.0);
        }
    });
    return energy;
}

cv::Mat blockCoverage(const cv::Mat& coverage) {
    const cv::Size grid = focusBlockGrid(coverage.size());
    cv::Mat blocks(grid, CV_8UC1, cv::Scalar(1));
    for (int y = 0; y < coverage.rows; ++y) {
        const uint8_t* c = coverage.ptr<uint8_t>(y);
        uint8_t* b = blocks.ptr<uint8_t>(y / kFocusBlock);
        for (int x = 0; x < coverage.cols; ++x)
            if (c[x] == 0) b[x / kFocusBlock] = 0;
    }
    return blocks;
}

cv::Mat blockMean(const cv::Mat& luma) {
    const cv::Size grid = focusBlockGrid(luma.size());
    cv::Mat sums(grid, CV_32SC1, cv::Scalar(0)), counts(grid, CV_32SC1, cv::Scalar(0));
    for (int y = 0; y < luma.rows; ++y) {
        const uint8_t* l = luma.ptr<uint8_t>(y);
        int32_t* s = sums.ptr<int32_t>(y / kFocusBlock);
        int32_t* n = counts.ptr<int32_t>(y / kFocusBlock);
        for (int x = 0; x < luma.cols; ++x) {
            s[x / kFocusBlock] += l[x];
            n[x / kFocusBlock] += 1;
        }
    }
    cv::Mat mean(grid, CV_32FC1);
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x)
            mean.at<float>(y, x) =
                static_cast<float>(sums.at<int32_t>(y, x)) / static_cast<float>(counts.at<int32_t>(y, x));
    return mean;
}

}  // namespace clarivex
