// The fixed-point NV21/BGR converters at 4000 x 3000 beside OpenCV's own conversions
// (NV21 to BGR; BGR to I420, OpenCV having no BGR to NV21).
#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "entry/nv21_bgr.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// Built on the first call and kept for the rest of the run, so all four benchmarks work from the
// same image.
const clarivex::testing::Nv21Image& frame() {
    static const clarivex::testing::Nv21Image image =
        clarivex::testing::bgrToNv21Reference(clarivex::testing::makeTexturedScene({kWidth, kHeight}, 4));
    return image;
}

void BM_Nv21ToBgr(benchmark::State& state) {
    cv::setNumThreads(1);
    frame();  // built outside the timed loop
    cv::Mat bgr;
    for (auto _ : state) {
        clarivex::nv21ToBgr(frame().y, frame().vu, bgr);
        benchmark::DoNotOptimize(bgr.data);
    }
    // Counts the NV21 input: 4000 x 3000 x 3 / 2 = 18,000,000 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 / 2);
}

void BM_OpenCvNv21ToBgr(benchmark::State& state) {
    cv::setNumThreads(1);
    // cvtColor takes NV21 as one single-channel image, here of 4500 rows: Y in rows 0 to 2999, VU
    // in rows 3000 to 4499.
    cv::Mat packed(kHeight * 3 / 2, kWidth, CV_8UC1), bgr;
    frame().y.copyTo(packed.rowRange(0, kHeight));
    // Copies 6,000,000 bytes in one run, which relies on the VU plane having no padding between
    // its rows.
    std::memcpy(packed.ptr(kHeight), frame().vu.data, size_t{kWidth} * kHeight / 2);
    for (auto _ : state) {
        cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_NV21);
        benchmark::DoNotOptimize(bgr.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 / 2);
}

void BM_BgrToNv21(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat bgr, y, vu;
    // The BGR input is made from the shared frame before timing starts, and the OpenCV counterpart
    // below makes its input the same way.
    clarivex::nv21ToBgr(frame().y, frame().vu, bgr);
    for (auto _ : state) {
        clarivex::bgrToNv21(bgr, y, vu);
        benchmark::DoNotOptimize(y.data);
    }
    // Counts the BGR input, 36,000,000 bytes, so at equal time this direction reports twice the
    // byte rate of NV21 to BGR.
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3);
}

void BM_OpenCvBgrToI420(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat bgr, yuv;
    clarivex::nv21ToBgr(frame().y, frame().vu, bgr);
    for (auto _ : state) {
        cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV_I420);
        benchmark::DoNotOptimize(yuv.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3);
}

BENCHMARK(BM_Nv21ToBgr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvNv21ToBgr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BgrToNv21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBgrToI420)->Unit(benchmark::kMillisecond);

}  // namespace
