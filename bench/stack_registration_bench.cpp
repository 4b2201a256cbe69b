// Registration of one 4000 x 3000 frame to a reference for the quality mode (pyramids of
// both frames, coarse search, robust fit, validation) against the framework path's
// estimator (computeHomographyLum) on the same pair, in the same run, one thread.
// corner_px is the largest corner displacement against the true motion.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/homography_pipeline.h"
#include "registration/stack_registration.h"
#include "hand_held_pair.h"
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
