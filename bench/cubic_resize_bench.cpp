// The bicubic restore of a fused crop to its 4000 x 3000 frame (two pixels cut on every
// side, and the 50-pixel cut of the purple-shading finish) beside cv::resize INTER_CUBIC.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <vector>

#include "platform/simd.h"

#include "clarivex/clarivex.h"
#include "entry/cubic_resize.h"
#include "entry/nv21_bgr.h"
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

namespace {

// The stage's steps one at a time over a 4000 x 3000 frame, each on every row it runs on
// in a capture: 0 the NV21 -> planar float conversion of the source rows, 1 their
// horizontal pass, 2 the vertical pass into NV21 of the destination rows (from four
// horizontal rows that stay the same).
void BM_OutputStageStep(benchmark::State& state) {
    const int step = static_cast<int>(state.range(0));
    const cv::Size source(kWidth - 4, kHeight - 4), destination(kWidth, kHeight);
    const clarivex::CubicResizePlan plan = clarivex::planCubicResize(source, destination);
    const clarivex::testing::Nv21Image fused =
        clarivex::testing::bgrToNv21Reference(clarivex::testing::makeTexturedScene(source, 4));
    std::vector<float> planes(3 * static_cast<size_t>(source.width)), horizontal(12 * static_cast<size_t>(kWidth));
    float* const sourcePlanes[3] = {planes.data(), planes.data() + source.width, planes.data() + 2 * source.width};
    const float* taps[3][4];
    for (int k = 0; k < 4; ++k) {
        clarivex::nv21ToPlanarFloatRowNeon(fused.y.ptr<uint8_t>(k), fused.vu.ptr<uint8_t>(k / 2), sourcePlanes,
                                           source.width);
        float* const out[3] = {&horizontal[(3 * k) * size_t{kWidth}], &horizontal[(3 * k + 1) * size_t{kWidth}],
                               &horizontal[(3 * k + 2) * size_t{kWidth}]};
        clarivex::cubicResizePlanarRowHorizontalNeon(plan, sourcePlanes, out);
        for (int c = 0; c < 3; ++c) taps[c][k] = out[c];
    }
    std::vector<uint8_t> y(kWidth), vu(kWidth);
    for (auto _ : state) {
        if (step == 0) {
            for (int r = 0; r < source.height; ++r)
                clarivex::nv21ToPlanarFloatRowNeon(fused.y.ptr<uint8_t>(r), fused.vu.ptr<uint8_t>(r / 2), sourcePlanes,
                                                   source.width);
        } else if (step == 1) {
            for (int r = 0; r < source.height; ++r) {
                float* const out[3] = {&horizontal[(3 * (r & 3)) * size_t{kWidth}],
                                       &horizontal[(3 * (r & 3) + 1) * size_t{kWidth}],
                                       &horizontal[(3 * (r & 3) + 2) * size_t{kWidth}]};
                clarivex::cubicResizePlanarRowHorizontalNeon(plan, sourcePlanes, out);
            }
        } else {
            for (int r = 0; r < destination.height; ++r)
                clarivex::cubicResizePlanarRowVerticalToNv21Neon(taps, &plan.rowWeights[4 * static_cast<size_t>(r)],
                                                                 y.data(), r % 2 ? nullptr : vu.data(), kWidth,
                                                                 plan.floatElements);
        }
        benchmark::DoNotOptimize(planes.data());
        benchmark::DoNotOptimize(horizontal.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 / 2);
}

// Keeps a vector in a register while telling the compiler that it may have changed, so
// that a computation on it is neither hoisted out of a loop nor folded away.
#if defined(__x86_64__)
#define CLARIVEX_OPAQUE(v) __asm__ volatile("" : "+x"(v))
#elif defined(__aarch64__)
#define CLARIVEX_OPAQUE(v) __asm__ volatile("" : "+w"(v))
#else
#define CLARIVEX_OPAQUE(v) benchmark::DoNotOptimize(v)
#endif

// Floors for the resize on this machine: only its float arithmetic at the vector width we
// have. Per four channel values of the 4000 x 3000 frame, the horizontal pass's 4
// multiplies and 3 adds and the vertical pass's 4 multiplies, 3 adds and the rounding add.
// Operands 0: loaded from a buffer in the first-level cache (as the kernels load theirs);
// 1: held in registers (no loads or stores at all: the rate of the arithmetic alone).
void BM_OutputStageArithmeticFloor(benchmark::State& state) {
    const bool inRegisters = state.range(0) == 1;
    alignas(16) float operands[96];
    alignas(16) float results[16];
    for (int i = 0; i < 96; ++i) operands[i] = static_cast<float>(i % 7) * 0.25f;
    const size_t groups = size_t{kWidth} * kHeight * 3 / 4;
    const float32x4_t b0 = vdupq_n_f32(0.1f), b1 = vdupq_n_f32(0.2f), b2 = vdupq_n_f32(0.3f), b3 = vdupq_n_f32(0.4f);
    const float32x4_t magic = vdupq_n_f32(12582912.0f);
    // Both buffers escape, so that every step must load and store them.
    float* operandsSeen = operands;
    float* resultsSeen = results;
    benchmark::DoNotOptimize(operandsSeen);
    benchmark::DoNotOptimize(resultsSeen);
    if (inRegisters) {
        float32x4_t t0 = vld1q_f32(operands), t1 = vld1q_f32(operands + 4), t2 = vld1q_f32(operands + 8),
                    t3 = vld1q_f32(operands + 12);
        for (auto _ : state) {
            for (size_t g = 0; g < groups; g += 2) {
                CLARIVEX_OPAQUE(t0);
                CLARIVEX_OPAQUE(t1);
                CLARIVEX_OPAQUE(t2);
                CLARIVEX_OPAQUE(t3);
                // Two independent groups a step; taps and weights share registers.
                for (int u = 0; u < 2; ++u) {
                    const float32x4_t x = u ? t3 : t0, y = u ? t0 : t3;
                    float32x4_t h = vmulq_f32(x, b0);
                    h = vaddq_f32(h, vmulq_f32(t1, b1));
                    h = vaddq_f32(h, vmulq_f32(t2, b2));
                    h = vaddq_f32(h, vmulq_f32(y, b3));
                    float32x4_t v = vmulq_f32(t1, b3);
                    v = vaddq_f32(vmulq_f32(t2, b2), v);
                    v = vaddq_f32(vmulq_f32(y, b1), v);
                    v = vaddq_f32(vmulq_f32(h, b0), v);
                    float32x4_t rounded = vaddq_f32(v, magic);
                    CLARIVEX_OPAQUE(rounded);
                }
            }
        }
    } else {
        for (auto _ : state) {
            for (size_t g = 0; g < groups; g += 4) {
                // Four independent groups a step, as the kernels have.
                for (int u = 0; u < 4; ++u) {
                    const float* t = operands + 8 * u;
                    float32x4_t h = vmulq_f32(vld1q_f32(t), vld1q_f32(t + 48));
                    h = vaddq_f32(h, vmulq_f32(vld1q_f32(t + 1), vld1q_f32(t + 52)));
                    h = vaddq_f32(h, vmulq_f32(vld1q_f32(t + 2), vld1q_f32(t + 56)));
                    h = vaddq_f32(h, vmulq_f32(vld1q_f32(t + 3), vld1q_f32(t + 60)));
                    float32x4_t v = vmulq_f32(vld1q_f32(t + 4), b3);
                    v = vaddq_f32(vmulq_f32(vld1q_f32(t + 5), b2), v);
                    v = vaddq_f32(vmulq_f32(vld1q_f32(t + 6), b1), v);
                    v = vaddq_f32(vmulq_f32(h, b0), v);
                    vst1q_f32(results + 4 * u, vaddq_f32(v, magic));
                }
                benchmark::ClobberMemory();
            }
            benchmark::DoNotOptimize(results);
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 3 / 2);
}

BENCHMARK(BM_OutputStageStep)->ArgName("step")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutputStageArithmeticFloor)->ArgName("registers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
