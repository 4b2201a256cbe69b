#include "fusion/focus_measure.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/executor.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// 16 x the 3 x 3 binomial smoothing of luma row r (replicated edges), into out[0, w).
void smoothedRow(const cv::Mat& luma, int r, int32_t* out, int32_t* column) {
    const int w = luma.cols;
    const uint8_t* a = luma.ptr<uint8_t>(clampIndex(r - 1, luma.rows));
    const uint8_t* b = luma.ptr<uint8_t>(clampIndex(r, luma.rows));
    const uint8_t* c = luma.ptr<uint8_t>(clampIndex(r + 1, luma.rows));
    int32_t* v = column + 1;
    for (int x = 0; x < w; ++x) v[x] = a[x] + 2 * b[x] + c[x];
    v[-1] = v[0];
    v[w] = v[w - 1];
    for (int x = 0; x < w; ++x) out[x] = v[x - 1] + 2 * v[x] + v[x + 1];
}

}  // namespace

int focusBlockShift(cv::Size size) { return size.area() > 4000000 ? 2 : 1; }

cv::Size focusBlockGrid(cv::Size size, int shift) {
    const int block = 1 << shift;
    return cv::Size((size.width + block - 1) / block, (size.height + block - 1) / block);
}

void focusEnergy(const cv::Mat& luma, int shift, const ClarivexExecutor* executor, cv::Mat& energy,
                 cv::Mat& mean) {
    const cv::Size grid = focusBlockGrid(luma.size(), shift);
    const int block = 1 << shift;
    energy.create(grid, CV_32FC1);
    mean.create(grid, CV_32FC1);
    const int w = luma.cols, h = luma.rows;
    runRowBands(executor, grid.height, std::max(1, grid.height / 16), [&](int begin, int end) {
        // Smoothed rows in a ring of three (row r at slot r mod 3), with replicated edges.
        std::vector<int32_t> ring(static_cast<size_t>(w + 2) * 3), column(static_cast<size_t>(w) + 2);
        std::vector<int64_t> sums(static_cast<size_t>(grid.width));
        std::vector<int32_t> levels(static_cast<size_t>(grid.width)), counts(static_cast<size_t>(grid.width));
        auto rowOf = [&](int r) { return &ring[static_cast<size_t>((r + 3) % 3) * (w + 2) + 1]; };
        auto smooth = [&](int r) {
            int32_t* row = rowOf(r);
            smoothedRow(luma, r, row, column.data());
            row[-1] = row[0];
            row[w] = row[w - 1];
        };
        const int first = begin * block;
        smooth(first - 1);
        smooth(first);
        for (int by = begin; by < end; ++by) {
            std::fill(sums.begin(), sums.end(), 0);
            std::fill(levels.begin(), levels.end(), 0);
            std::fill(counts.begin(), counts.end(), 0);
            const int rowEnd = std::min((by + 1) * block, h);
            for (int r = by * block; r < rowEnd; ++r) {
                smooth(r + 1);
                const int32_t* up = rowOf(r - 1);
                const int32_t* mid = rowOf(r);
                const int32_t* down = rowOf(r + 1);
                const uint8_t* source = luma.ptr<uint8_t>(r);
                for (int x = 0; x < w; ++x) {
                    const int32_t lap = 4 * mid[x] - mid[x - 1] - mid[x + 1] - up[x] - down[x];
                    sums[x >> shift] += static_cast<int64_t>(lap) * lap;
                    levels[x >> shift] += source[x];
                    counts[x >> shift] += 1;
                }
            }
            float* e = energy.ptr<float>(by);
            float* m = mean.ptr<float>(by);
            // The smoothed rows are 16 x luma: divide the squares by 256.
            for (int bx = 0; bx < grid.width; ++bx) {
                e[bx] = static_cast<float>(static_cast<double>(sums[bx]) / 256.0);
                m[bx] = static_cast<float>(levels[bx]) / static_cast<float>(counts[bx]);
            }
        }
    });
}

cv::Mat blockCoverage(const cv::Mat& coverage, int shift) {
    const cv::Size grid = focusBlockGrid(coverage.size(), shift);
    cv::Mat blocks(grid, CV_8UC1, cv::Scalar(1));
    // Gaps are few (the frame's edges): memchr skips to each one at memory speed.
    const size_t cols = static_cast<size_t>(coverage.cols);
    for (int y = 0; y < coverage.rows; ++y) {
        const uint8_t* c = coverage.ptr<uint8_t>(y);
        uint8_t* b = blocks.ptr<uint8_t>(y >> shift);
        for (const uint8_t* gap = static_cast<const uint8_t*>(std::memchr(c, 0, cols)); gap != nullptr;
             gap = static_cast<const uint8_t*>(std::memchr(gap + 1, 0, cols - static_cast<size_t>(gap + 1 - c))))
            b[(gap - c) >> shift] = 0;
    }
    return blocks;
}

}  // namespace clarivex
