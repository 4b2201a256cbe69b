// The validation of one registration (checkRegistration on the pyramids of a 4000 x 3000
// pair, with the true homography) beside the fit it validates (the coarse search and the
// robust coarse-to-fine fit on the same pyramids), in the same run, one thread: the
// check's cost as a part of the registration's.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "registration/direct_alignment.h"
#include "registration/registration_check.h"
#include "support/synthetic_bracket.h"

namespace {

// A hand-held bracket with complementary defocus (sigma 3 outside each frame's sharp half).
struct CheckPair {
    clarivex::RegistrationPyramid reference, frame;
    cv::Matx33d toFrame;
};

const CheckPair& pair4000() {
    static const CheckPair pair = [] {
        clarivex::testing::BracketOptions options;
        options.size = cv::Size(4000, 3000);
        options.shiftPixels = 40;
        options.scalePercent = 2;
        options.rotationDegrees = 0.3;
        options.blurSigma = 3.0;
        const clarivex::testing::SyntheticBracket bracket = clarivex::testing::makeBracket(options);
        return CheckPair{clarivex::buildRegistrationPyramid(bracket.nv21[0].y),
                         clarivex::buildRegistrationPyramid(bracket.nv21[1].y), bracket.toFrame[1]};
    }();
    return pair;
}

void BM_RegistrationCheck(benchmark::State& state) {
    cv::setNumThreads(1);
    const CheckPair& pair = pair4000();
    clarivex::RegistrationVerdict verdict;
    for (auto _ : state) {
        verdict = clarivex::checkRegistration(pair.reference, pair.frame, pair.toFrame);
        benchmark::DoNotOptimize(verdict.agreeingCells);
    }
    state.counters["accepted"] = verdict.accepted;
    state.counters["agreeing"] = verdict.agreeingCells;
    state.counters["matched"] = verdict.matchedCells;
}
BENCHMARK(BM_RegistrationCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistrationCheckFitBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const CheckPair& pair = pair4000();
    clarivex::DirectFit fit;
    for (auto _ : state) {
        fit = clarivex::refineDirect(pair.reference, pair.frame,
                                     clarivex::coarseTranslation(pair.reference, pair.frame), -1);
        benchmark::DoNotOptimize(fit.toFrame.val);
    }
    state.counters["converged"] = fit.converged;
}
BENCHMARK(BM_RegistrationCheckFitBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
