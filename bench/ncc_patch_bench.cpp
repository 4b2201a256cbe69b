// The 8x8 NCC search over an 18x18 window (the call every corner match makes) against
// OpenCV's normalized template matching plus its maximum search on the same data.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "registration/ncc_patch.h"
#include "support/synthetic_bracket.h"

namespace {

struct NccScene {
    cv::Mat a, b;
    std::vector<cv::Point> corners;  // window top-left corners in b
    std::vector<cv::Mat> patches;    // 8x8 continuous patches of a
};

// Patches and windows spread over a pair of the given width (4:3): 4000 makes every call
// fetch its rows from memory, as the matcher's calls over a frame do; 256 keeps them in
// cache and shows the arithmetic alone.
NccScene makeScene(int width) {
    NccScene n;
    const int height = width * 3 / 4;
    n.a = clarivex::testing::makeTexturedLuma({width, height}, 7);
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, -2);
    cv::warpAffine(n.a, n.b, shift, n.a.size());
    cv::RNG rng(3);
    for (int i = 0; i < 1024; ++i) {
        const int x = rng.uniform(20, width - 40), y = rng.uniform(20, height - 40);
        n.corners.emplace_back(x - 9 + 3, y - 9 - 2);
        n.patches.push_back(n.a(cv::Rect(x - 4, y - 4, 8, 8)).clone());
    }
    return n;
}

const NccScene& scene(int width) {
    static const NccScene large = makeScene(4000);
    static const NccScene small = makeScene(256);
    return width == 4000 ? large : small;
}

constexpr int64_t kBytesPerSearch = 18 * 18 + 64;

template <typename Kernel>
void runKernel(benchmark::State& state, Kernel kernel) {
    const NccScene& s = scene(static_cast<int>(state.range(0)));
    const auto stride = static_cast<uint16_t>(s.b.step[0]);
    size_t i = 0;
    for (auto _ : state) {
        uint16_t x, y;
        int32_t score;
        const cv::Point c = s.corners[i];
        const int32_t status = kernel(s.patches[i].ptr<uint8_t>(), s.b.ptr<uint8_t>(c.y, c.x),
                                      stride, 19, 9, 9, 11, &x, &y, &score);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(score);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBytesPerSearch);
}

void BM_NccPatchKernel(benchmark::State& state) {
    runKernel(state, clarivex::NccPatchOnSquare8x8u8Neon);
}
BENCHMARK(BM_NccPatchKernel)->Arg(4000)->Arg(256);

void BM_NccPatchKernelScalar(benchmark::State& state) {
    runKernel(state, clarivex::NccPatchOnSquare8x8u8Scalar);
}
BENCHMARK(BM_NccPatchKernelScalar)->Arg(4000)->Arg(256);

// The baseline: TM_CCOEFF_NORMED over the same window, then the maximum and its place.
void BM_NccPatchOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const NccScene& s = scene(static_cast<int>(state.range(0)));
    cv::Mat result;
    size_t i = 0;
    for (auto _ : state) {
        const cv::Point c = s.corners[i];
        cv::matchTemplate(s.b(cv::Rect(c.x, c.y, 18, 18)), s.patches[i], result,
                          cv::TM_CCOEFF_NORMED);
        double maxValue;
        cv::Point maxLoc;
        cv::minMaxLoc(result, nullptr, &maxValue, nullptr, &maxLoc);
        benchmark::DoNotOptimize(maxValue);
        benchmark::DoNotOptimize(maxLoc);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBytesPerSearch);
}
BENCHMARK(BM_NccPatchOpenCv)->Arg(4000)->Arg(256);

// The whole call a corner match makes: patch copy, window clipping and the kernel.
void BM_MatchPatch(benchmark::State& state) {
    const NccScene& s = scene(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const cv::Point c = s.corners[i];
        cv::Point2f pa, pb;
        const bool ok = clarivex::matchPatch(s.a, s.b, cv::Point2f(c.x + 9.f, c.y + 9.f), &pa, &pb,
                                             {8, 8}, {18, 18}, c.x + 9.f - 3, c.y + 9.f + 2, 0.5);
        benchmark::DoNotOptimize(ok);
        i = (i + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kBytesPerSearch);
}
BENCHMARK(BM_MatchPatch)->Arg(4000)->Arg(256);

}  // namespace
