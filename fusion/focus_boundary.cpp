#include "fusion/focus_boundary.h"

#include <algorithm>

#include "pipeline/executor.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

void gridArgmax(const std::vector<cv::Mat>& weights, cv::Mat& labels) {
    const cv::Size grid = weights[0].size();
    labels.create(grid, CV_8UC1);
    for (int y = 0; y < grid.height; ++y) {
        uint8_t* l = labels.ptr<uint8_t>(y);
        for (int x = 0; x < grid.width; ++x) {
            size_t best = 0;
            for (size_t i = 1; i < weights.size(); ++i)
                if (weights[i].ptr<uint16_t>(y)[x] > weights[best].ptr<uint16_t>(y)[x]) best = i;
            l[x] = static_cast<uint8_t>(best);
        }
    }
}

void interpolationCells(int v, int cells, int shift, int& before, int& after) {
    // Grid coordinate (v + 0.5) / 2^shift - 0.5, as the weight interpolation has it.
    const int factor = 1 << shift;
    const int t = 2 * v + 1 - factor;
    const int cell = t >= 0 ? t / (2 * factor) : -1;
    before = clampIndex(cell, cells);
    after = clampIndex(cell + 1, cells);
}

float pixelDetail(const cv::Mat& luma, int x, int y) {
    // 16 x the smoothed luma at (px, py).
    auto smooth = [&](int px, int py) {
        int32_t sum = 0;
        static const int32_t k[3] = {1, 2, 1};
        for (int j = -1; j <= 1; ++j) {
            const uint8_t* row = luma.ptr<uint8_t>(clampIndex(py + j, luma.rows));
            for (int i = -1; i <= 1; ++i) sum += k[j + 1] * k[i + 1] * row[clampIndex(px + i, luma.cols)];
        }
        return sum;
    };
    const int xl = clampIndex(x - 1, luma.cols), xr = clampIndex(x + 1, luma.cols);
    const int yu = clampIndex(y - 1, luma.rows), yd = clampIndex(y + 1, luma.rows);
    const int32_t lap = 4 * smooth(x, y) - smooth(xl, y) - smooth(xr, y) - smooth(x, yu) - smooth(x, yd);
    return static_cast<float>(static_cast<double>(lap) * lap / 256.0);
}

void refineTransitions(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift,
                       float ratio, float floor, int reach, const ClarivexExecutor* executor,
                       cv::Mat& overrides) {
    const cv::Size size = luma[0].size();
    overrides.create(size, CV_8UC1);
    std::vector<int> left(static_cast<size_t>(size.width)), right(left.size());
    for (int x = 0; x < size.width; ++x) {
        interpolationCells(x, labels.cols, shift, left[x], right[x]);
        left[x] = std::max(0, left[x] - reach);
        right[x] = std::min(labels.cols - 1, right[x] + reach);
    }
    runRowBands(executor, size.height, std::max(1, size.height / 32), [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            int above, below;
            interpolationCells(y, labels.rows, shift, above, below);
            above = std::max(0, above - reach);
            below = std::min(labels.rows - 1, below + reach);
            uint8_t* o = overrides.ptr<uint8_t>(y);
            for (int x = 0; x < size.width; ++x) {
                // The distinct labels of the cells around, in scan order.
                uint8_t candidates[64];
                int count = 0;
                for (int cy = above; cy <= below; ++cy) {
                    const uint8_t* l = labels.ptr<uint8_t>(cy);
                    for (int cx = left[x]; cx <= right[x]; ++cx) {
                        bool seen = false;
                        for (int j = 0; j < count && !seen; ++j) seen = candidates[j] == l[cx];
                        if (!seen) candidates[count++] = l[cx];
                    }
                }
                if (count == 1) {
                    o[x] = kNoOverride;
                    continue;
                }
                float best = -1.0f, second = 0.0f;
                uint8_t chosen = kNoOverride;
                for (int k = 0; k < count; ++k) {
                    const float d = pixelDetail(luma[candidates[k]], x, y);
                    if (d > best) {
                        second = std::max(second, best);
                        best = d;
                        chosen = candidates[k];
                    } else {
                        second = std::max(second, d);
                    }
                }
                o[x] = (best > floor && best > ratio * second) ? chosen : kNoOverride;
            }
        }
    });
}

}  // namespace clarivex
