// The bicubic restore of a fused crop to its 4000 x 3000 frame (two pixels cut on every
// side, and the 50-pixel cut of the purple-shading finish) beside cv::resize INTER_CUBIC.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "clarivex/clarivex.h"
#include "entry/cubic_resize.h"
#include "entry/output_stage.h"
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

namespace {

// The whole output stage of a type-0 capture at 4000 x 3000: the fused crop (two pixels
// less on every side) scaled back to the frame and written as NV21.
void BM_OutputStage(benchmark::State& state) {
    cv::setNumThreads(1);
    const cv::Mat scene = clarivex::testing::makeTexturedScene({kWidth, kHeight}, 4);
    const clarivex::testing::Nv21Image fused = clarivex::testing::bgrToNv21Reference(scene);
    std::vector<uint8_t> first(size_t{kWidth} * kHeight * 3 / 2), outY(size_t{kWidth} * kHeight),
        outVU(outY.size() / 2);
    const clarivex::OutputPlanes planes = {first.data(), first.data() + outY.size(), outY.data(),
                                           outVU.data(), kWidth, kHeight};
    const clarivex::CropRect crop{2, 2, kWidth - 4, kHeight - 4};
    ClarivexSetLogSink([](int, const char*, const char*, void*) {}, nullptr);
    for (auto _ : state) {
        clarivex::FusedCrop views = clarivex::fusedCropViews(fused.y, fused.vu, crop);
        clarivex::finishFusedCrop(views, static_cast<int>(state.range(0)));
        clarivex::restoreAndWriteOutput(views, {true, true}, planes);
        benchmark::DoNotOptimize(outY.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 / 2);
}

BENCHMARK(BM_OutputStage)->ArgName("type")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
