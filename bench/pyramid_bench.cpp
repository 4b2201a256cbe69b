#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/cell_match.h"
#include "registration/fast_corners.h"
#include "registration/pyramid.h"
#include "support/synthetic_bracket.h"

namespace {

using namespace clarivex;

// One 4000 x 3000 luma pair, made once: the reference and the same scene moved a little.
struct Pair {
    cv::Mat a, b;
};
const Pair& framePair() {
    static const Pair pair = [] {
        Pair p;
        const cv::Size size(4000, 3000);
        p.a = testing::makeTexturedLuma(size, 1);
        p.b = testing::warpToFrame(p.a, testing::similarityAboutCentre(size, 12, -7, 1.01, 0.2));
        return p;
    }();
    return pair;
}

int64_t pairBytes() { return 2 * int64_t{4000} * 3000; }

// The build the global motion estimator runs for a 4000 x 3000 pair: level 0 a quarter
// of the input, levels 1 to 3 and the four equalization tables of A.
void BM_PyramidBuild_Clarivex(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pair& p = framePair();
    for (auto _ : state) {
        std::vector<cv::Mat> pyramidA(4), pyramidB(4), tables(4);
        QuarterPyramidTask first(p.a, p.b, pyramidA[0], pyramidB[0], tables[0]);
        buildPyramidLevels(first, pyramidA, pyramidB, tables);
        benchmark::DoNotOptimize(tables[3].data);
    }
    state.SetBytesProcessed(state.iterations() * pairBytes());
}
BENCHMARK(BM_PyramidBuild_Clarivex)->Unit(benchmark::kMillisecond);

// The same levels by OpenCV's area resize, and histogram equalization of A's levels
// (equalizeHist also applies its table, which the build above leaves to a later task).
void BM_PyramidBuild_OpenCvAreaEqualizeHist(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pair& p = framePair();
    for (auto _ : state) {
        cv::Mat a[4], b[4], equalized[4];
        for (int i = 0; i < 2; ++i) {
            const cv::Mat& src = i == 0 ? p.a : p.b;
            cv::Mat* level = i == 0 ? a : b;
            cv::resize(src, level[0], {1000, 750}, 0, 0, cv::INTER_AREA);
            cv::resize(level[0], level[1], {500, 375}, 0, 0, cv::INTER_AREA);
            cv::resize(level[0], level[2], {250, 187}, 0, 0, cv::INTER_AREA);
            cv::resize(level[1], level[3], {125, 93}, 0, 0, cv::INTER_AREA);
        }
        for (int l = 0; l < 4; ++l) cv::equalizeHist(a[l], equalized[l]);
        benchmark::DoNotOptimize(equalized[3].data);
    }
    state.SetBytesProcessed(state.iterations() * pairBytes());
}
BENCHMARK(BM_PyramidBuild_OpenCvAreaEqualizeHist)->Unit(benchmark::kMillisecond);

// Baseline of the Gaussian kind: pyrDown twice to level 0, then once per level.
void BM_PyramidBuild_OpenCvPyrDownEqualizeHist(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pair& p = framePair();
    for (auto _ : state) {
        cv::Mat half, a[4], b[4], equalized[4];
        for (int i = 0; i < 2; ++i) {
            const cv::Mat& src = i == 0 ? p.a : p.b;
            cv::Mat* level = i == 0 ? a : b;
            cv::pyrDown(src, half);
            cv::pyrDown(half, level[0]);
            for (int l = 1; l < 4; ++l) cv::pyrDown(level[l - 1], level[l]);
        }
        for (int l = 0; l < 4; ++l) cv::equalizeHist(a[l], equalized[l]);
        benchmark::DoNotOptimize(equalized[3].data);
    }
    state.SetBytesProcessed(state.iterations() * pairBytes());
}
BENCHMARK(BM_PyramidBuild_OpenCvPyrDownEqualizeHist)->Unit(benchmark::kMillisecond);

// The row kernels alone over all rows of one 4000 x 3000 frame: vector against twin.
template <bool kVector>
void BM_Downsample4x4Rows(benchmark::State& state) {
    const cv::Mat& a = framePair().a;
    cv::Mat out(750, 1000, CV_8UC1);
    for (auto _ : state) {
        for (int i = 0; i < out.rows; ++i) {
            const uint8_t* r = a.ptr<uint8_t>(4 * i);
            const size_t s = a.step;
            if (kVector)
                downsampleRows4x4Neon(r, r + s, r + 2 * s, r + 3 * s, a.cols, out.ptr<uint8_t>(i), out.cols);
            else
                downsampleRows4x4Scalar(r, r + s, r + 2 * s, r + 3 * s, a.cols, out.ptr<uint8_t>(i),
                                        out.cols);
        }
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{4000} * 3000);
}
BENCHMARK_TEMPLATE(BM_Downsample4x4Rows, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Downsample4x4Rows, false)->Unit(benchmark::kMicrosecond);

template <bool kVector>
void BM_Downsample2x2Rows(benchmark::State& state) {
    const cv::Mat& a = framePair().a;
    cv::Mat out(1500, 2000, CV_8UC1);
    for (auto _ : state) {
        for (int i = 0; i < out.rows; ++i) {
            const uint8_t* r = a.ptr<uint8_t>(2 * i);
            if (kVector)
                downsampleRows2x2Neon(r, r + a.step, a.cols, out.ptr<uint8_t>(i), out.cols);
            else
                downsampleRows2x2Scalar(r, r + a.step, a.cols, out.ptr<uint8_t>(i), out.cols);
        }
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{4000} * 3000);
}
BENCHMARK_TEMPLATE(BM_Downsample2x2Rows, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Downsample2x2Rows, false)->Unit(benchmark::kMicrosecond);

// Level 0 of the pair (1000 x 750) and its equalized reference, as the estimator sees it.
struct Level {
    cv::Mat a, b, equalized;
};
const Level& level0() {
    static const Level level = [] {
        Level l;
        std::vector<cv::Mat> pa(4), pb(4), tables(4);
        QuarterPyramidTask first(framePair().a, framePair().b, pa[0], pb[0], tables[0]);
        buildPyramidLevels(first, pa, pb, tables);
        l.a = pa[0];
        l.b = pb[0];
        cv::LUT(l.a, tables[0], l.equalized);
        return l;
    }();
    return level;
}

// Every FAST-9 corner of the equalized level 0 at threshold 20, no suppression.
void BM_FastCorners_Clarivex(benchmark::State& state) {
    const cv::Mat& e = level0().equalized;
    std::vector<cv::Point> corners(e.total());
    std::vector<uint32_t> scores(e.total());
    uint32_t count = 0;
    for (auto _ : state) {
        detectFastCorners(e.data, e.cols, e.rows, static_cast<int32_t>(e.step), 20, 0,
                          corners.data(), scores.data(), static_cast<uint32_t>(corners.size()),
                          &count);
        benchmark::DoNotOptimize(count);
    }
    state.counters["corners"] = count;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.total()));
}
BENCHMARK(BM_FastCorners_Clarivex)->Unit(benchmark::kMicrosecond);

// cv::FAST finds the same set; it does not score every corner without suppression.
void BM_FastCorners_OpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat& e = level0().equalized;
    std::vector<cv::KeyPoint> keypoints;
    for (auto _ : state) {
        cv::FAST(e, keypoints, 20, false, cv::FastFeatureDetector::TYPE_9_16);
        benchmark::DoNotOptimize(keypoints.data());
    }
    state.counters["corners"] = static_cast<double>(keypoints.size());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.total()));
}
BENCHMARK(BM_FastCorners_OpenCv)->Unit(benchmark::kMicrosecond);

// One level-0 pass of the per-cell matcher (2120 cells) with the true motion as prediction.
void BM_CellMatchLevel0(benchmark::State& state) {
    cv::setNumThreads(1);
    const Level& l = level0();
    const CellGrid grid = computeCellGrid(l.a.cols, l.a.rows, 10);
    std::vector<cv::Point2f> ref(grid.cellCount()), src(grid.cellCount());
    std::vector<uint8_t> flags(grid.cellCount());
    // The full-resolution motion expressed in level-0 coordinates (a quarter).
    cv::Mat H(testing::similarityAboutCentre({4000, 3000}, 12, -7, 1.01, 0.2));
    H.at<double>(0, 2) /= 4;
    H.at<double>(1, 2) /= 4;
    H.at<double>(2, 0) *= 4;
    H.at<double>(2, 1) *= 4;
    int matched = 0;
    for (auto _ : state) {
        std::fill(flags.begin(), flags.end(), 0);
        CellMatchTask task(nullptr, l.equalized, l.a, l.b, ref.data(), src.data(), flags.data(), H,
                           grid, 20, cv::Mat());
        TaskPipeline pipeline;
        pipeline.add(task);
        pipeline.execute();
        matched = 0;
        for (uint8_t f : flags) matched += f;
    }
    state.counters["cells"] = grid.cellCount();
    state.counters["matched"] = matched;
    state.SetItemsProcessed(state.iterations() * grid.cellCount());
}
BENCHMARK(BM_CellMatchLevel0)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The 16-pixel segment test over every full vector of the equalized level 0, vector
// against its scalar twin, after the pre-test as the detector runs it.
template <bool kVector>
void BM_FastRowSegmentTest(benchmark::State& state) {
    const cv::Mat& e = level0().equalized;
    const int32_t stride = static_cast<int32_t>(e.step);
    uint32_t corners = 0;
    for (auto _ : state) {
        corners = 0;
        for (int y = 3; y < e.rows - 3; ++y)
            for (int x = 3; x + 19 <= e.cols; x += 16) {
                const uint8_t* p = e.ptr<uint8_t>(y) + x;
                if (fastRowPrescreenNeon(p, 20, stride) == 0) continue;
                const uint16_t bits = kVector ? fastRowSegmentTestNeon(p, 20, stride)
                                              : fastRowSegmentTestScalar(p, 20, stride);
                corners += static_cast<uint32_t>(__builtin_popcount(bits));
            }
        benchmark::DoNotOptimize(corners);
    }
    state.counters["corners"] = corners;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(e.total()));
}
BENCHMARK_TEMPLATE(BM_FastRowSegmentTest, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_FastRowSegmentTest, false)->Unit(benchmark::kMicrosecond);

}  // namespace
