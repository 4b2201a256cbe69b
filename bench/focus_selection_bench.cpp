// The quality selection at 12 MP with 3 frames (a 1000 x 750 block grid), its default
// weights beside the weights that hold up under a blend with several detail levels
// (context energies, spread of uncertain blocks, the flat-block floor), timed alternately
// in one benchmark so the ratio comes from one run; one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>

#include "fusion/focus_measure.h"
#include "fusion/focus_selection.h"
#include "fusion/quality_fusion_stages.h"
#include "platform/timing.h"
#include "support/synthetic_bracket.h"

namespace {

void BM_SelectFocusWeights(benchmark::State& state) {
    clarivex::testing::BracketOptions options;
    options.size = {4000, 3000};
    options.frames = 3;
    options.reference = 1;
    options.seed = 7;
    static const clarivex::testing::SyntheticBracket bracket = clarivex::testing::makeBracket(options);
    const int shift = clarivex::focusBlockShift(options.size);
    std::vector<cv::Mat> energies(3), means(3), covered(3), work(3);
    for (int i = 0; i < 3; ++i) {
        clarivex::focusEnergy(bracket.nv21[i].y, shift, nullptr, energies[i], means[i]);
        covered[i] = cv::Mat(energies[i].size(), CV_8UC1, cv::Scalar(1));
    }
    const clarivex::SelectionTuning plain;
    const clarivex::SelectionTuning layered = clarivex::layeredBlendTuning().selection;
    std::vector<double> plainMs, layeredMs;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            for (int i = 0; i < 3; ++i) energies[i].copyTo(work[i]);
            const int64_t start = cv::getTickCount();
            const clarivex::FocusSelection s =
                clarivex::selectFocus(work, covered, means, 1, shift, k == 0 ? plain : layered);
            benchmark::DoNotOptimize(s.weights[0].data);
            (k == 0 ? plainMs : layeredMs).push_back(clarivex::millisecondsSince(start));
        }
    }
    auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    state.counters["default_ms"] = median(plainMs);
    state.counters["layered_ms"] = median(layeredMs);
    state.counters["ratio"] = median(layeredMs) / median(plainMs);
}
BENCHMARK(BM_SelectFocusWeights)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
