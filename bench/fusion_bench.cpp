// Fusion of three registered 4000 x 3000 NV21 frames: RunClarivex per fusion type, and the
// type-0 luma/chroma composition against OpenCV's masked copies of the same one-hot masks.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "fusion/all_focus.h"
#include "fusion/weighted_average.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000, kFrames = 3;

// Drops every message, so that writing log output does not add to the timings.
void quietLog(int, const char*, const char*, void*) {}

// The vectors run in parallel: index k is the same frame in all three.
struct Bracket {
    std::vector<cv::Mat> y, vu, masks;
};

// Built once, on the first call, and then shared read-only by the benchmarks here. Each of them
// calls it before its loop, so the slow construction is not timed.
const Bracket& bracket() {
    static const Bracket b = [] {
        Bracket out;
        for (int k = 0; k < kFrames; ++k) {
            const auto image = clarivex::testing::bgrToNv21Reference(
                clarivex::testing::makeTexturedScene({kWidth, kHeight}, 30 + k));
            out.y.push_back(image.y);
            out.vu.push_back(image.vu);
        }
        // A depth map of frame bands with ragged edges, as fusion sees in practice.
        cv::Mat depth(kHeight, kWidth, CV_8UC1);
        // The fixed seed gives the same ragged edges, and so the same masks, in every run.
        cv::RNG rng(4);
        // Bands are about 1333 columns wide, and the jitter of 0 to 199 moves a pixel's label up
        // early: x = 1200 gives 3600 / 4000 = 0 without jitter but 4197 / 4000 = 1 with 199. Near
        // the right edge the quotient can reach 3, as for 3999 + 199, and % 3 wraps it to frame 0
        // so that labels stay within 0 to 2.
        for (int r = 0; r < kHeight; ++r)
            for (int x = 0; x < kWidth; ++x)
                depth.at<uint8_t>(r, x) = static_cast<uint8_t>(((x + rng.uniform(0, 200)) * 3 / kWidth) % 3);
        out.masks = clarivex::buildBinaryMasks(depth, kFrames);
        return out;
    }();
    return b;
}

// Input bytes only: 12,000,000 of Y plus half as much VU per frame, 54,000,000 for the three
// frames.
int64_t bytesPerFusion() {
    return int64_t(kFrames) * kWidth * kHeight * 3 / 2;
}

void BM_RunClarivex3Frames(benchmark::State& state) {
    cv::setNumThreads(1);
    const Bracket& b = bracket();
    const int type = static_cast<int>(state.range(0));
    std::vector<const uint8_t*> yPlanes, vuPlanes;
    std::vector<const double*> homographies;
    // The vector holds only pointers, all to this one row-major 3 x 3 matrix, so the array must
    // outlive the calls.
    static const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int k = 0; k < kFrames; ++k) {
        yPlanes.push_back(b.y[k].data);
        vuPlanes.push_back(b.vu[k].data);
        homographies.push_back(identity);
    }
    std::vector<uint8_t> depth(size_t(4576) * 4576), outY(size_t(kWidth) * kHeight),
        outVU(size_t(kWidth) * kHeight / 2);
    uint32_t cx, cy, cw, ch, dw, dh;
    ClarivexSetLogSink(quietLog, nullptr);
    for (auto _ : state) {
        // Registered frames with identity homographies; type 2 skips the crop as the entry
        // point does for it.
        RunClarivex(yPlanes.data(), vuPlanes.data(), kFrames, kWidth, kWidth, kWidth, kHeight,
                    homographies.data(), depth.data(), 4576, cx, cy, cw, ch, dw, dh, outY.data(),
                    outVU.data(), kWidth, kWidth, type == 2, type, 1200, 900, 300, 300, 2600, 800,
                    250, 250, 100, 140);
        benchmark::DoNotOptimize(outY.data());
    }
    ClarivexSetLogSink(nullptr, nullptr);
    state.SetBytesProcessed(state.iterations() * bytesPerFusion());
}
BENCHMARK(BM_RunClarivex3Frames)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Times the composition alone, on masks built beforehand.
void BM_WeightedAverageType0(benchmark::State& state) {
    cv::setNumThreads(1);
    const Bracket& b = bracket();
    cv::Mat outY(kHeight, kWidth, CV_8UC1), outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    ClarivexSetLogSink(quietLog, nullptr);
    for (auto _ : state) {
        clarivex::computeWeightedAverageImageFAST_Qtr_Neon(b.y, b.vu, b.masks, outY, outVU, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 0);
        benchmark::DoNotOptimize(outY.data);
    }
    ClarivexSetLogSink(nullptr, nullptr);
    state.SetBytesProcessed(state.iterations() * bytesPerFusion());
}
BENCHMARK(BM_WeightedAverageType0)->Unit(benchmark::kMillisecond);

// Baseline: each frame copied under its mask; chroma under the mask sampled at the top-left
// pixel of every 2 x 2 block, as the fusion does.
void BM_OpenCvMaskedCopyType0(benchmark::State& state) {
    cv::setNumThreads(1);
    const Bracket& b = bracket();
    cv::Mat outY(kHeight, kWidth, CV_8UC1), outVU(kHeight / 2, kWidth / 2, CV_8UC2);
    cv::Mat halfMask;
    for (auto _ : state) {
        // A masked copy writes only where the mask is non-zero, so the result of the last
        // iteration is cleared first, to black and neutral chroma. This clearing is part of the
        // measured time.
        outY.setTo(0);
        outVU.setTo(cv::Scalar(128, 128));
        for (int k = 0; k < kFrames; ++k) {
            b.y[k].copyTo(outY, b.masks[k]);
            // At exactly half size, nearest sampling takes chroma (10, 7) from mask pixel (20,
            // 14). It also creates no in-between values, which the copy below would treat as set.
            cv::resize(b.masks[k], halfMask, outVU.size(), 0, 0, cv::INTER_NEAREST);
            // outVU already has the right size and type, so copyTo does not reallocate it and the
            // pixels copied from earlier frames remain.
            b.vu[k].copyTo(outVU, halfMask);
        }
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * bytesPerFusion());
}
BENCHMARK(BM_OpenCvMaskedCopyType0)->Unit(benchmark::kMillisecond);

}  // namespace
