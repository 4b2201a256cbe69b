// The framework path's plausibility check of a registration (isRegistrationPlainlyWrong on
// a 4000 x 3000 pair) beside the block sums it needs taken one byte at a time, in the same
// run, one thread: what the column sums save.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <opencv2/core.hpp>

#include "registration/registration_check.h"

namespace {

struct Pair {
    cv::Mat reference, registered;
};

const Pair& pair4000() {
    static const Pair pair = [] {
        Pair p;
        p.reference.create(3000, 4000, CV_8UC1);
        cv::RNG rng(5);
        rng.fill(p.reference, cv::RNG::UNIFORM, 0, 256);
        p.registered = p.reference.clone();
        return p;
    }();
    return pair;
}

void BM_PlausibilityCheck(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pair& pair = pair4000();
    double correlation = 0;
    bool wrong = false;
    for (auto _ : state) {
        wrong = clarivex::isRegistrationPlainlyWrong(pair.reference, pair.registered,
                                                     cv::Matx33d::eye(), &correlation);
        benchmark::DoNotOptimize(correlation);
    }
    state.counters["wrong"] = wrong;
}
BENCHMARK(BM_PlausibilityCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 62 x 62 block sums of both frames, a byte at a time.
void BM_PlausibilityCheckByteSumsBaseline(benchmark::State& state) {
    const Pair& pair = pair4000();
    const int block = 62;
    for (auto _ : state) {
        uint64_t total = 0;
        for (int by = 0; by + block <= pair.reference.rows - 1; by += block)
            for (int bx = 0; bx + block <= pair.reference.cols - 1; bx += block) {
                uint64_t sa = 0, sb = 0;
                for (int y = by; y < by + block; ++y) {
                    const uint8_t* ra = pair.reference.ptr<uint8_t>(y);
                    const uint8_t* rb = pair.registered.ptr<uint8_t>(y);
                    for (int x = bx; x < bx + block; ++x) {
                        sa += ra[x];
                        sb += rb[x];
                    }
                }
                total += sa ^ sb;
            }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_PlausibilityCheckByteSumsBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
