// The transition refinement by defocus at 12 MP beside the detail-ratio refinement it
// would join (refineTransitions), on the same frames and labels, timed alternately in one
// benchmark so the ratio comes from one run; one thread. Labels: organic regions of three
// frames (a smooth random field, equal areas; its features every 16 blocks, a dense worst
// case, or every 64, regions about as large as the evaluation's brackets), blocks as the
// quality fusion makes them (4 x 4 pixels at 12 MP, 2 x 2 at 3 MP, the real stacks' size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fusion/focus_boundary.h"
#include "fusion/focus_measure.h"
#include "fusion/transition_refinement.h"
#include "platform/timing.h"

namespace {

void BM_RefineByDefocus(benchmark::State& state) {
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const int frames = static_cast<int>(state.range(2)), reach = static_cast<int>(state.range(3));
    const int regionCells = static_cast<int>(state.range(4));
    const int shift = clarivex::focusBlockShift(size);  // as the quality fusion picks it
    cv::RNG rng(3);
    cv::Mat scene(size, CV_8UC1);
    rng.fill(scene, cv::RNG::UNIFORM, 20, 236);
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 1.0);
    std::vector<cv::Mat> luma;
    for (int f = 0; f < frames; ++f) {
        cv::Mat b;
        cv::GaussianBlur(scene, b, cv::Size(0, 0), 0.5 + 1.5 * f);
        luma.push_back(b);
    }
    const cv::Size grid = clarivex::focusBlockGrid(size, shift);
    cv::Mat field(grid.height / regionCells + 2, grid.width / regionCells + 2, CV_32F), smooth;
    rng.fill(field, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::resize(field, smooth, grid, 0, 0, cv::INTER_CUBIC);
    std::vector<float> sorted(smooth.begin<float>(), smooth.end<float>());
    std::sort(sorted.begin(), sorted.end());
    cv::Mat labels(grid, CV_8UC1, cv::Scalar(0));
    for (int l = 1; l < frames; ++l) labels += (smooth > sorted[sorted.size() * l / frames]) / 255;
    cv::Mat overrides(size, CV_8UC1);
    double defocusMs = 0, detailMs = 0;
    for (auto _ : state) {
        int64_t start = cv::getTickCount();
        clarivex::refineTransitions(luma, labels, shift, 1.5f, 4.0f, 1, nullptr, overrides);
        detailMs += clarivex::millisecondsSince(start);
        start = cv::getTickCount();
        clarivex::refineByDefocus(luma, labels, shift, reach, 8192, 16, nullptr, overrides);
        defocusMs += clarivex::millisecondsSince(start);
        benchmark::DoNotOptimize(overrides.data);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["defocus ms"] = defocusMs / runs;
    state.counters["detail ratio ms"] = detailMs / runs;
    state.counters["ratio"] = defocusMs / detailMs;
}

BENCHMARK(BM_RefineByDefocus)->Args({4000, 3000, 3, 2, 16})->Args({4000, 3000, 3, 2, 64})
    ->Args({2048, 1536, 3, 2, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
