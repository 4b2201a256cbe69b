// The bicubic restore of a fused crop to its 4000 x 3000 frame (two pixels cut on every
// side, and the 50-pixel cut of the purple-shading finish) beside cv::resize INTER_CUBIC.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "entry/cubic_resize.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

const cv::Mat& crop(int margin) {
    static cv::Mat cropped[2];
    cv::Mat& image = cropped[margin == 2 ? 0 : 1];
    if (image.empty())
        image = clarivex::testing::makeTexturedScene({kWidth - 2 * margin, kHeight - 2 * margin}, 4);
    return image;
}

void BM_CubicResize(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat& source = crop(static_cast<int>(state.range(0)));
    cv::Mat ours, theirs;
    // Once, outside the timed loop: the same bytes as OpenCV's build on this host.
    clarivex::resizeCubicBgr(source, ours, {kWidth, kHeight});
    cv::resize(source, theirs, {kWidth, kHeight}, 0, 0, cv::INTER_CUBIC);
    if (cv::norm(ours, theirs, cv::NORM_INF) != 0) state.SetLabel("differs from cv::resize");
    for (auto _ : state) {
        clarivex::resizeCubicBgr(source, ours, {kWidth, kHeight});
        benchmark::DoNotOptimize(ours.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3);
}

void BM_OpenCvCubicResize(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat& source = crop(static_cast<int>(state.range(0)));
    cv::Mat theirs;
    for (auto _ : state) {
        cv::resize(source, theirs, {kWidth, kHeight}, 0, 0, cv::INTER_CUBIC);
        benchmark::DoNotOptimize(theirs.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3);
}

BENCHMARK(BM_CubicResize)->ArgName("margin")->Arg(2)->Arg(52)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvCubicResize)->ArgName("margin")->Arg(2)->Arg(52)->Unit(benchmark::kMillisecond);

}  // namespace
