// Bicubic warp of one 4000 x 3000 NV21 frame (Y, VU and the coverage map) by a
// hand-held-bracket homography, against OpenCV's warpPerspective of Y and VU with
// INTER_CUBIC (the same kernel, a = -0.75) and INTER_LINEAR (the speed to match), one
// thread. BM_CubicWarpNV21AgainstOpenCvCubic times both in every iteration, so their
// ratio holds on a loaded machine.
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/cubic_warp.h"
#include "warp_bench_frame.h"

namespace {

using warp_bench::benchHomography;
using warp_bench::Frame;
using warp_bench::kFrameBytes;
using warp_bench::kHeight;
using warp_bench::kWidth;
using warp_bench::sourceFrame;

void BM_CubicWarpNV21(benchmark::State& state) {
    // OpenCV's thread count is a process-wide setting, so it also stays in force for benchmarks
    // that run later in the same process.
    cv::setNumThreads(1);
    // Fetched before the loop, so whatever it costs to prepare the frame stays out of the measured
    // time.
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    cv::Mat outY, outVU, coverage;
    for (auto _ : state) {
        clarivex::warpNV21Cubic(src.y, src.vu, h, outY, outVU, &coverage, nullptr);
        benchmark::DoNotOptimize(outY.data);
        benchmark::DoNotOptimize(outVU.data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_CubicWarpNV21)->Unit(benchmark::kMillisecond);

// WARP_INVERSE_MAP makes OpenCV read the matrix as output pixel to source pixel; without the flag
// it would invert the matrix first and warp the other way. Samples that fall outside the source
// take the nearest edge pixel, and no coverage map is made here.
void openCvPair(const Frame& src, const cv::Matx33d& h, int interpolation, cv::Mat& outY,
                cv::Mat& outVU) {
    cv::warpPerspective(src.y, outY, cv::Mat(h), src.y.size(), interpolation | cv::WARP_INVERSE_MAP,
                        cv::BORDER_REPLICATE);
    // The VU plane has its own coarser grid, so h cannot be used as it is: a luma shift of 40 px
    // is only 20 chroma samples at half resolution.
    cv::warpPerspective(src.vu, outVU, cv::Mat(clarivex::chromaHomography(h)), src.vu.size(),
                        interpolation | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
}

void BM_CubicWarpOpenCvCubicBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    // warpPerspective keeps an output buffer whose size and type already fit, so only the first
    // iteration allocates these.
    cv::Mat outY, outVU;
    for (auto _ : state) {
        openCvPair(src, h, cv::INTER_CUBIC, outY, outVU);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_CubicWarpOpenCvCubicBaseline)->Unit(benchmark::kMillisecond);

// Bilinear sampling reads 2 x 2 source pixels per output pixel where the cubic kernel reads 4 x 4,
// which makes this the harder time to match.
void BM_CubicWarpOpenCvBilinearBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    cv::Mat outY, outVU;
    for (auto _ : state) {
        openCvPair(src, h, cv::INTER_LINEAR, outY, outVU);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_CubicWarpOpenCvBilinearBaseline)->Unit(benchmark::kMillisecond);

// The time that the framework reports covers both warps together; the split is found only in the
// counters. Our side also fills the coverage map, which the OpenCV side has no counterpart for.
void BM_CubicWarpNV21AgainstOpenCvCubic(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    cv::Mat outY, outVU, coverage, cvY, cvVU;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        clarivex::warpNV21Cubic(src.y, src.vu, h, outY, outVU, &coverage, nullptr);
        // One reading ends the first interval and starts the second, so no time falls between
        // them.
        const auto t1 = std::chrono::steady_clock::now();
        openCvPair(src, h, cv::INTER_CUBIC, cvY, cvVU);
        const auto t2 = std::chrono::steady_clock::now();
        // Placed after t2, so these calls count towards neither interval.
        benchmark::DoNotOptimize(outY.data);
        benchmark::DoNotOptimize(cvY.data);
        ours += std::chrono::duration<double, std::milli>(t1 - t0).count();
        theirs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["opencv_cubic_ms"] = theirs / n;
    // A ratio of the two sums, so the iteration count cancels out. Below 1 our warp is faster: 30
    // ms against 60 ms gives 0.5.
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_CubicWarpNV21AgainstOpenCvCubic)->Unit(benchmark::kMillisecond);

// The planes apart, to see where the time goes.
void BM_CubicWarpLumaRows(benchmark::State& state) {
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    cv::Mat outY(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        // The row range 0 to kHeight covers the whole plane in one call.
        clarivex::warpLumaCubicRows(src.y, h, outY, nullptr, 0, kHeight);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_CubicWarpLumaRows)->Unit(benchmark::kMillisecond);

void BM_CubicWarpChromaRows(benchmark::State& state) {
    const Frame& src = sourceFrame();
    const cv::Matx33d h = benchHomography();
    // Half the size each way with two bytes per sample: 2000 x 1500 x 2 = 6,000,000 bytes, the
    // same figure as kWidth * kHeight / 2 below.
    cv::Mat outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    for (auto _ : state) {
        clarivex::warpChromaCubicRows(src.vu, h, outVU, 0, kHeight / 2);
        benchmark::DoNotOptimize(outVU.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight / 2);
}
BENCHMARK(BM_CubicWarpChromaRows)->Unit(benchmark::kMillisecond);

}  // namespace
