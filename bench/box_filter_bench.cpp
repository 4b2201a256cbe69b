// fastBoxBlur against cv::blur (reflect-101 border, one thread) on 4000 x 3000 images.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fusion/box_filter.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

cv::Mat benchImage(int channels) {
    cv::Mat luma = clarivex::testing::makeTexturedLuma({kWidth, kHeight}, 21);
    if (channels == 1) return luma;
    std::vector<cv::Mat> planes(channels, luma);
    for (int c = 1; c < channels; ++c) cv::flip(luma, planes[c], c - 1);
    cv::Mat merged;
    cv::merge(planes, merged);
    return merged;
}

// Arguments: window side, channels.
void BM_FastBoxBlur(benchmark::State& state) {
    // Limits OpenCV to one thread, so that its own parallelism does not enter the comparison.
    cv::setNumThreads(1);
    const int side = static_cast<int>(state.range(0));
    const cv::Mat src = benchImage(static_cast<int>(state.range(1)));
    cv::Mat dst;
    for (auto _ : state) {
        clarivex::fastBoxBlur(src, dst, cv::Size(side, side));
        benchmark::DoNotOptimize(dst.data);
    }
    // elemSize covers all channels, so a three-channel image counts three times the bytes of a
    // one-channel image. The window side does not enter: a lower rate at 111 than at 5 shows the
    // cost of the larger window.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.total() * src.elemSize()));
}

// As the fusion calls it: source and destination the same matrix.
void BM_FastBoxBlurInPlace(benchmark::State& state) {
    cv::setNumThreads(1);
    const int side = static_cast<int>(state.range(0));
    cv::Mat image = benchImage(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        // Each iteration blurs the result of the one before, so the image grows smoother during
        // the run and its content depends on the iteration count.
        clarivex::fastBoxBlur(image, image, cv::Size(side, side));
        benchmark::DoNotOptimize(image.data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.total() * image.elemSize()));
}

void BM_OpenCvBlur(benchmark::State& state) {
    cv::setNumThreads(1);
    const int side = static_cast<int>(state.range(0));
    const cv::Mat src = benchImage(static_cast<int>(state.range(1)));
    cv::Mat dst;
    for (auto _ : state) {
        // The anchor (-1, -1) centres the window. Reflect-101 does not repeat the edge pixel: at
        // column 0 a window of 5 reads columns 2, 1, 0, 1, 2.
        cv::blur(src, dst, cv::Size(side, side), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        benchmark::DoNotOptimize(dst.data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.total() * src.elemSize()));
}

// One list for both out-of-place benchmarks keeps their rows comparable pair by pair. It starts
// with an arrow because it continues the pointer that BENCHMARK yields.
#define CLARIVEX_BOX_ARGS ->Args({5, 1})->Args({111, 1})->Args({5, 3})->Args({111, 3})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_FastBoxBlur) CLARIVEX_BOX_ARGS;
BENCHMARK(BM_OpenCvBlur) CLARIVEX_BOX_ARGS;
BENCHMARK(BM_FastBoxBlurInPlace)->Args({5, 1})->Args({111, 1})->Unit(benchmark::kMillisecond);

}  // namespace
