// The quality fusion's per-pixel stages other than the warp and the blend, one at a time
// on a 4000 x 3000 frame warped into the reference geometry, one thread. Each benchmark
// times the stage and an OpenCV pipeline doing the same job in every iteration, so the
// ratio holds on a loaded machine:
// - the focus energy (3 x 3 binomial, Laplacian, squares summed per 4 x 4 block) against
//   GaussianBlur, Laplacian, a square and an area resize to the block grid;
// - the exposure fit (block sums of a frame on the covered blocks, the robust fits) and
//   its application against the area resizes of the frame's planes to 16 x 16 block means
//   and a LUT over both planes (the reference's side made once, outside the timing).
#include <benchmark/benchmark.h>

#include <chrono>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "registration/cubic_warp.h"
#include "warp_bench_frame.h"

namespace {

using warp_bench::benchHomography;
using warp_bench::Frame;
using warp_bench::kHeight;
using warp_bench::kWidth;
using warp_bench::sourceFrame;

struct Warped {
    cv::Mat y, vu, coverage;
};

// The bench frame warped as the quality fusion warps a non-reference frame, darker by a
// few levels so the exposure fit has a gain to find.
const Warped& warpedFrame() {
    static const Warped warped = [] {
        Warped w;
        const Frame& src = sourceFrame();
        clarivex::warpNV21Cubic(src.y, src.vu, benchHomography(), w.y, w.vu, &w.coverage, nullptr);
        w.y.convertTo(w.y, CV_8U, 0.94, -3.0);
        return w;
    }();
    return warped;
}

double msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_FocusEnergyAgainstOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const Warped& w = warpedFrame();
    const int shift = clarivex::focusBlockShift(w.y.size());
    const cv::Size grid = clarivex::focusBlockGrid(w.y.size(), shift);
    cv::Mat energy, mean, smooth, laplacian, squared, cvEnergy;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        clarivex::focusEnergy(w.y, shift, nullptr, energy, mean);
        ours += msSince(t0);
        t0 = std::chrono::steady_clock::now();
        cv::GaussianBlur(w.y, smooth, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE);
        cv::Laplacian(smooth, laplacian, CV_16S, 1, 1, 0, cv::BORDER_REPLICATE);
        laplacian.convertTo(squared, CV_32F);
        cv::multiply(squared, squared, squared);
        cv::resize(squared, cvEnergy, grid, 0, 0, cv::INTER_AREA);
        theirs += msSince(t0);
        benchmark::DoNotOptimize(energy.data);
        benchmark::DoNotOptimize(cvEnergy.data);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["opencv_ms"] = theirs / n;
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_FocusEnergyAgainstOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExposureAgainstOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& ref = sourceFrame();
    const Warped& w = warpedFrame();
    const clarivex::ExposureReference reference = clarivex::exposureReference(ref.y, ref.vu);
    cv::Mat y, vu, means[3], lut(1, 256, CV_8UC1);
    // The reference's side is made once per capture on both sides.
    cv::resize(ref.y, means[0], cv::Size(kWidth / 16, kHeight / 16), 0, 0, cv::INTER_AREA);
    for (int v = 0; v < 256; ++v) lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(v * 1.06 + 3);
    double fit = 0, apply = 0, theirs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        w.y.copyTo(y);
        w.vu.copyTo(vu);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        const clarivex::ExposureMatch match = clarivex::fitExposure(reference, y, vu, w.coverage);
        fit += msSince(t0);
        t0 = std::chrono::steady_clock::now();
        clarivex::applyExposure(match, y, vu);
        apply += msSince(t0);
        t0 = std::chrono::steady_clock::now();
        cv::resize(w.y, means[1], cv::Size(kWidth / 16, kHeight / 16), 0, 0, cv::INTER_AREA);
        cv::resize(w.vu, means[2], cv::Size(kWidth / 16, kHeight / 16), 0, 0, cv::INTER_AREA);
        cv::LUT(y, lut, y);
        cv::LUT(vu, lut, vu);
        theirs += msSince(t0);
        benchmark::DoNotOptimize(y.data);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["fit_ms"] = fit / n;
    state.counters["apply_ms"] = apply / n;
    state.counters["opencv_ms"] = theirs / n;
    state.counters["ratio"] = (fit + apply) / theirs;
}
BENCHMARK(BM_ExposureAgainstOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
