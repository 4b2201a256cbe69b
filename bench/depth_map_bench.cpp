// Depth map of three 4000 x 3000 luma planes against the bandwidth floor, a plain copy
// of the same three planes. Reports the peak bytes of matrices allocated during the call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "fusion/depth_map.h"
#include "matrix_bytes.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;


std::vector<cv::Mat> threeFrames() {
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(clarivex::testing::makeTexturedLuma({kWidth, kHeight}, 10 + k));
    return frames;
}

void quietLog(int, const char*, const char*, void*) {}

void BM_DepthMap3Frames(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::vector<cv::Mat> frames = threeFrames();
    cv::Mat map(kHeight, kWidth, CV_8UC1);
    ClarivexSetLogSink(quietLog, nullptr);
    static clarivex::bench::CountingAllocator counter;
    cv::MatAllocator* previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&counter);
    counter.resetPeak();
    const size_t before = counter.current();
    for (auto _ : state) {
        clarivex::computeDepthMap(frames, map);
        benchmark::DoNotOptimize(map.data);
    }
    cv::Mat::setDefaultAllocator(previous);
    ClarivexSetLogSink(nullptr, nullptr);
    state.counters["peak_matrix_bytes"] = static_cast<double>(counter.peak() - before);
    state.SetBytesProcessed(state.iterations() * int64_t(3) * kWidth * kHeight);
}
BENCHMARK(BM_DepthMap3Frames)->Unit(benchmark::kMillisecond);

// Floor: read the three planes once and write them once.
void BM_CopyThreeLumaPlanes(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::vector<cv::Mat> frames = threeFrames();
    std::vector<cv::Mat> copies(3);
    for (cv::Mat& c : copies) c.create(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) frames[k].copyTo(copies[k]);
        benchmark::DoNotOptimize(copies[2].data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(3) * kWidth * kHeight);
}
BENCHMARK(BM_CopyThreeLumaPlanes)->Unit(benchmark::kMillisecond);

}  // namespace
