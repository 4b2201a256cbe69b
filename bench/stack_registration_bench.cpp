// Registration of one 4000 x 3000 frame to a reference for the quality mode (pyramids of
// both frames, coarse search, robust fit, validation) against the framework path's
// estimator (computeHomographyLum) on the same pair, in the same run, one thread.
// corner_px is the largest corner displacement against the true motion.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#ifdef CLARIVEX_BENCH_IMAGES
#include <opencv2/imgcodecs.hpp>
#endif

#include "registration/homography_pipeline.h"
#include "registration/stack_registration.h"
#include "hand_held_pair.h"
#include "support/shared_data.h"
#include "support/synthetic_bracket.h"

namespace {

// The hand-held pair with defocus sigma 3.
const clarivex::testing::SyntheticBracket& pair4000() {
    static const clarivex::testing::SyntheticBracket bracket = makeHandHeldPair4000(3.0);
    return bracket;
}

// The same with defocus sigma 16: at the fit's finest level (an eighth of the frame) the
// blurred half is blurred by two of its pixels, so the sharpness matching runs several
// passes of its blur there.
const clarivex::testing::SyntheticBracket& stronglyDefocusedPair4000() {
    static const clarivex::testing::SyntheticBracket bracket = makeHandHeldPair4000(16.0);
    return bracket;
}

void BM_StackRegistrationExact(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& bracket = pair4000();
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat H;
    for (auto _ : state) {
        H.release();
        benchmark::DoNotOptimize(
            clarivex::computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, identity, H));
    }
    state.counters["corner_px"] =
        H.empty() ? -1
                  : clarivex::testing::cornerError(cv::Matx33d(H), bracket.toFrame[1],
                                                   bracket.truthLuma.size());
}
BENCHMARK(BM_StackRegistrationExact)->Unit(benchmark::kMillisecond)->UseRealTime();

// The quality registration of the pair's second frame to its first.
void runQualityRegistration(benchmark::State& state, const clarivex::testing::SyntheticBracket& bracket) {
    cv::setNumThreads(1);
    std::vector<clarivex::FrameRegistration> result;
    for (auto _ : state) {
        result = clarivex::registerStack({bracket.nv21[0].y, bracket.nv21[1].y}, 0);
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["corner_px"] =
        clarivex::testing::cornerError(result[1].toFrame, bracket.toFrame[1], bracket.truthLuma.size());
    state.counters["accepted"] = result[1].state == clarivex::FrameRegistrationState::Registered;
}

void BM_StackRegistrationQuality(benchmark::State& state) { runQualityRegistration(state, pair4000()); }
BENCHMARK(BM_StackRegistrationQuality)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StackRegistrationQualityStrongDefocus(benchmark::State& state) {
    runQualityRegistration(state, stronglyDefocusedPair4000());
}
BENCHMARK(BM_StackRegistrationQualityStrongDefocus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#ifdef CLARIVEX_BENCH_IMAGES
namespace {

// Luma of pcb_00N of the real focus stack (2048 x 1536); empty when the shared data is absent.
cv::Mat pcbLuma(int n) {
    const std::string path =
        clarivex::testing::sharedDataFolder() + "/pcb-focus-stack/pcb_00" + std::to_string(n) + ".jpg";
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    return clarivex::testing::bgrToNv21Reference(bgr).y;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The quality registration of the whole real stack (7 frames, chained towards 004),
// timed alternately with the exact registration of the 3-frame bracket of the same size
// (001 and 007 against 004), one thread. Counters: both times (per iteration), their
// ratio and how many frames validation accepted.
void BM_StackRegistrationSevenPcbFrames(benchmark::State& state) {
    cv::setNumThreads(1);
    std::vector<cv::Mat> lumas;
    for (int n = 1; n <= 7; ++n) lumas.push_back(pcbLuma(n));
    for (const cv::Mat& luma : lumas)
        if (luma.empty()) {
            state.SkipWithError("no ../shared/data/pcb-focus-stack");
            return;
        }
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    std::vector<clarivex::FrameRegistration> result;
    double quality = 0, exact = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        result = clarivex::registerStack(lumas, 3);
        benchmark::DoNotOptimize(result.data());
        quality += millisecondsSince(start);
        start = std::chrono::steady_clock::now();
        for (int i : {0, 6}) {
            cv::Mat H;
            benchmark::DoNotOptimize(clarivex::computeHomographyLum(lumas[3], lumas[i], identity, H));
        }
        exact += millisecondsSince(start);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["quality_ms"] = quality / iterations;
    state.counters["exact3_ms"] = exact / iterations;
    state.counters["ratio"] = exact > 0 ? quality / exact : 0;
    int accepted = 0;
    for (const auto& frame : result) accepted += frame.state == clarivex::FrameRegistrationState::Registered;
    state.counters["accepted"] = accepted;
}
BENCHMARK(BM_StackRegistrationSevenPcbFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
#endif
