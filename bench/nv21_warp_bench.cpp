// Warp of one 4000 x 3000 NV21 frame by a hand-held-bracket homography (small rotation,
// focus-breathing scale, shift, slight perspective) against OpenCV's warpPerspective:
// INTER_LINEAR for Y plus INTER_NEAREST for VU, inverse map, one thread.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/nv21_warp.h"
#include "warp_bench_frame.h"

namespace {

using warp_bench::Frame;
using warp_bench::kHeight;
using warp_bench::kWidth;
using warp_bench::sourceFrame;

// Reference pixel -> frame pixel, as the OpenCV calls and warpMatrixOf take it.
cv::Mat benchHomography() { return cv::Mat(warp_bench::benchHomography()).clone(); }

// The same mapping in half-resolution coordinates.
cv::Mat halfResolution(const cv::Mat& h) {
    // Cloned because copying a cv::Mat header shares its data, and the writes below would then
    // change the caller's full-resolution matrix.
    cv::Mat c = h.clone();
    // A full-resolution coordinate is twice the half-resolution one, so the translation halves: a
    // shift of 12 luma pixels is one of 6 chroma pixels.
    c.at<double>(0, 2) *= 0.5;
    c.at<double>(1, 2) *= 0.5;
    // The perspective terms double so that their product with a halved coordinate keeps its value:
    // 0.00001 * 2000 equals 0.00002 * 1000. The upper-left 2 x 2 terms stay, as the scaling of
    // input and output cancels there.
    c.at<double>(2, 0) *= 2.0;
    c.at<double>(2, 1) *= 2.0;
    return c;
}

using warp_bench::kFrameBytes;

void BM_Nv21Warp(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Mat h = benchHomography();
    // One CV_8UC2 element holds a VU pair, so the chroma plane is 2000 elements wide but still has
    // 4000 bytes of pixels per row.
    cv::Mat outY(kHeight, kWidth, CV_8UC1), outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    cv::Mat hy;
    // Converted to float ahead of the loop, which keeps the conversion out of the measured time.
    h.convertTo(hy, CV_32F);
    for (auto _ : state) {
        clarivex::warpNV21(src.y, src.vu, outY, outVU, hy, cv::Size(0, 0));
        benchmark::DoNotOptimize(outY.data);
        benchmark::DoNotOptimize(outVU.data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_Nv21Warp)->Unit(benchmark::kMillisecond);

void BM_Nv21WarpOpenCvBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Mat h = benchHomography();
    const cv::Mat hc = halfResolution(h);
    cv::Mat outY(kHeight, kWidth, CV_8UC1), outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    for (auto _ : state) {
        // WARP_INVERSE_MAP says that h already leads from output pixel to source pixel; without
        // the flag OpenCV would invert it first and move the frame the opposite way.
        cv::warpPerspective(src.y, outY, h, outY.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT, cv::Scalar(0));
        // Chroma that falls outside the source becomes 128, the neutral value, so that with Y = 0
        // the border is black; a fill of 0 would tint it.
        cv::warpPerspective(src.vu, outVU, hc, outVU.size(),
                            cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                            cv::Scalar(128, 128));
        benchmark::DoNotOptimize(outY.data);
        benchmark::DoNotOptimize(outVU.data);
    }
    state.SetBytesProcessed(state.iterations() * kFrameBytes);
}
BENCHMARK(BM_Nv21WarpOpenCvBaseline)->Unit(benchmark::kMillisecond);

// The planes one at a time: grouped rows against the matching OpenCV call.
clarivex::WarpMatrix warpMatrixOf(const cv::Mat& h) {
    clarivex::WarpMatrix m;
    // Unpacks in row-major order: k = 5 reads row 1, column 2. The matrix must be CV_64F, because
    // at<double> reinterprets the stored bytes and does not convert them.
    for (int k = 0; k < 9; ++k) m.m[k] = static_cast<float>(h.at<double>(k / 3, k % 3));
    return m;
}

void BM_Nv21WarpLumaRows(benchmark::State& state) {
    const Frame& src = sourceFrame();
    const clarivex::WarpMatrix m = warpMatrixOf(benchHomography());
    // step[0] is the distance between rows in bytes, given separately from the width in pixels.
    const clarivex::WarpSource source{src.y.data, src.y.step[0], kWidth, kHeight};
    cv::Mat outY(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        // The rows are called directly on the benchmark's own thread, so this loop times the row
        // function without the set-up of a whole warpNV21 call.
        for (int y = 0; y < kHeight; ++y)
            clarivex::warpLumaRowNeon(source, m, y, outY.ptr<uint8_t>(y), kWidth);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_Nv21WarpLumaRows)->Unit(benchmark::kMillisecond);

// The same rows two at a time, as a warp work item steps them (interleaved, with the
// column products made once per warp).
void BM_Nv21WarpLumaRowPairs(benchmark::State& state) {
    const Frame& src = sourceFrame();
    const clarivex::WarpMatrix m = warpMatrixOf(benchHomography());
    const clarivex::WarpSource source{src.y.data, src.y.step[0], kWidth, kHeight};
    cv::Mat outY(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        const clarivex::WarpColumnTerms columns = clarivex::warpColumnTerms(m, kWidth);
        // Stepping by two needs an even height, since row y + 1 is written as well: with 3000 rows
        // the last pair is 2998 and 2999.
        for (int y = 0; y < kHeight; y += 2)
            clarivex::warpLumaRowPairNeon(source, m, columns, y, outY.ptr<uint8_t>(y),
                                          outY.ptr<uint8_t>(y + 1), kWidth);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_Nv21WarpLumaRowPairs)->Unit(benchmark::kMillisecond);

void BM_Nv21WarpLumaOpenCvBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    const cv::Mat h = benchHomography();
    cv::Mat outY(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        cv::warpPerspective(src.y, outY, h, outY.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT, cv::Scalar(0));
        benchmark::DoNotOptimize(outY.data);
    }
    // Counts luma bytes alone, 12,000,000 per iteration as in the row benchmarks, so the reported
    // rates compare directly.
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_Nv21WarpLumaOpenCvBaseline)->Unit(benchmark::kMillisecond);

void BM_Nv21WarpChromaRows(benchmark::State& state) {
    const Frame& src = sourceFrame();
    // The luma matrix cannot serve as it stands, because the rows and columns below count VU pairs
    // at half resolution.
    const clarivex::WarpMatrix m = clarivex::chromaWarpMatrix(warpMatrixOf(benchHomography()));
    // Width and height are in VU pairs, 2000 x 1500, while the stride remains in bytes.
    const clarivex::WarpSource source{src.vu.data, src.vu.step[0], kWidth / 2, kHeight / 2};
    cv::Mat outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    for (auto _ : state) {
        // As a warp makes them: the column products once per warp.
        const clarivex::WarpColumnTerms columns = clarivex::chromaColumnTerms(m, kWidth / 2);
        for (int y = 0; y < kHeight / 2; ++y)
            clarivex::warpChromaRowNeon(source, m, columns, y, outVU.ptr<uint8_t>(y), kWidth / 2,
                                        clarivex::kChromaFill);
        benchmark::DoNotOptimize(outVU.data);
    }
    // 2000 x 1500 pairs of two bytes are 6,000,000 bytes, which is kWidth * kHeight / 2.
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight / 2);
}
BENCHMARK(BM_Nv21WarpChromaRows)->Unit(benchmark::kMillisecond);

void BM_Nv21WarpChromaOpenCvBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Frame& src = sourceFrame();
    // Rescaled once before timing, so the loop measures only the OpenCV warp.
    const cv::Mat hc = halfResolution(benchHomography());
    cv::Mat outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    for (auto _ : state) {
        cv::warpPerspective(src.vu, outVU, hc, outVU.size(),
                            cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                            cv::Scalar(128, 128));
        benchmark::DoNotOptimize(outVU.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight / 2);
}
BENCHMARK(BM_Nv21WarpChromaOpenCvBaseline)->Unit(benchmark::kMillisecond);

// The single-pixel path with exact division over the whole luma plane: what the grouped
// rows save.
void BM_Nv21WarpLumaExactRows(benchmark::State& state) {
    const Frame& src = sourceFrame();
    const clarivex::WarpMatrix m = warpMatrixOf(benchHomography());
    const clarivex::WarpSource source{src.y.data, src.y.step[0], kWidth, kHeight};
    cv::Mat outY(kHeight, kWidth, CV_8UC1);
    for (auto _ : state) {
        // The arguments 0 and kWidth make the scalar function cover the full row, where the
        // benchmarks above call the Neon versions.
        for (int y = 0; y < kHeight; ++y)
            clarivex::warpLumaRowScalar(source, m, y, outY.ptr<uint8_t>(y), 0, kWidth);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_Nv21WarpLumaExactRows)->Unit(benchmark::kMillisecond);

}  // namespace
