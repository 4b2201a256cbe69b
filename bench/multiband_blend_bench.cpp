// Multi-band blend of three 4000 x 3000 NV21 frames (Y, and VU under 2 x 2 mean weights)
// against the same Burt-Adelson blend written with OpenCV's pyrDown / pyrUp in float,
// one thread. Counters: the blender's bytes at this size (luma + VU, the weights it keeps
// included).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fusion/grid_upsample.h"
#include "fusion/multiband_blend.h"
#include "support/synthetic_bracket.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000, kFrames = 3;

struct Inputs {
    std::vector<cv::Mat> y, vu, weightY, weightVU;
    std::vector<cv::Mat> grid;  // per frame, 4 x 4 blocks, CV_16UC1, summing to 512 per block
};

const Inputs& inputs() {
    static const Inputs in = [] {
        Inputs s;
        const cv::Size size(kWidth, kHeight);
        for (int k = 0; k < kFrames; ++k) {
            const cv::Mat bgr = clarivex::testing::makeTexturedScene(size, 11 + k);
            const clarivex::testing::Nv21Image nv21 = clarivex::testing::bgrToNv21Reference(bgr);
            s.y.push_back(nv21.y);
            s.vu.push_back(nv21.vu);
            // Smooth weights: frame k dominates the k-th vertical band.
            cv::Mat w(size, CV_8UC1, cv::Scalar(10));
            w.colRange(k * kWidth / kFrames, (k + 1) * kWidth / kFrames).setTo(245);
            cv::GaussianBlur(w, w, cv::Size(0, 0), 20.0);
            s.weightY.push_back(w);
            cv::Mat wc;
            clarivex::chromaWeights(w, wc);
            s.weightVU.push_back(wc);
        }
        // Block weights like the quality fusion's selection: summing to 512, all of it one
        // frame's in each third but for smooth transitions about 30 blocks wide.
        const cv::Size blocks(kWidth / 4, kHeight / 4);
        std::vector<cv::Mat> raw;
        cv::Mat total(blocks, CV_32FC1, cv::Scalar(0));
        for (int k = 0; k < kFrames; ++k) {
            cv::Mat w(blocks, CV_32FC1, cv::Scalar(0));
            w.colRange(k * blocks.width / kFrames, (k + 1) * blocks.width / kFrames).setTo(1.0);
            cv::GaussianBlur(w, w, cv::Size(0, 0), 6.0);
            raw.push_back(w);
            total += w;
        }
        cv::Mat rest(blocks, CV_16UC1, cv::Scalar(512));
        for (int k = 0; k < kFrames; ++k) {
            cv::Mat g;
            cv::Mat(raw[k] / total * 512.0).convertTo(g, CV_16UC1);
            if (k + 1 == kFrames) g = rest;
            else rest -= g;
            s.grid.push_back(g);
        }
        return s;
    }();
    return in;
}

void BM_MultibandBlendNV21(benchmark::State& state) {
    cv::setNumThreads(1);
    const Inputs& in = inputs();
    cv::Mat outY, outVU;
    size_t bytes = 0;
    for (auto _ : state) {
        const int detail = static_cast<int>(state.range(0));
        clarivex::MultibandBlender luma(cv::Size(kWidth, kHeight), 1, 0, nullptr, "blend", nullptr, detail);
        clarivex::MultibandBlender chroma(cv::Size(kWidth / 2, kHeight / 2), 2, 0, nullptr, "blend", nullptr, detail);
        luma.blendFrames(in.y, in.weightY, outY);
        chroma.blendFrames(in.vu, in.weightVU, outVU);
        bytes = luma.bytesHeld() + chroma.bytesHeld();
        benchmark::DoNotOptimize(outY.data);
    }
    state.counters["blenderMB"] = static_cast<double>(bytes) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3 / 2 * kFrames);
}
// Argument: the detail levels (1: the quality fusion's).
BENCHMARK(BM_MultibandBlendNV21)->ArgName("detail")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// The quality fusion's use: the weight rows upsampled from the block grid where the
// blender asks for them (luma: 4 x 4 blocks, VU: 2 x 2), rescaled from 512 to 255. (The
// plane weights above are mixed everywhere: the blend's worst case.)
void BM_MultibandBlendGridWeightsNV21(benchmark::State& state) {
    cv::setNumThreads(1);
    const Inputs& in = inputs();
    cv::Mat outY, outVU;
    size_t bytes = 0;
    auto weightsOf = [&](int gridShift, int width) {
        const int roundShift = 9 + 2 * (gridShift + 1);
        return [&in, gridShift, width, roundShift](size_t k, int y, uint8_t* row) {
            const cv::Mat& grid = in.grid[k];
            thread_local std::vector<uint16_t> scratch;  // as the quality fusion keeps it
            scratch.resize(static_cast<size_t>(grid.cols) + 18);
            const clarivex::GridTaps t = clarivex::gridTaps(y, grid.rows, gridShift);
            const clarivex::GridUpsampleRow r{grid.ptr<uint16_t>(t.a), grid.ptr<uint16_t>(t.b), t.wa, t.wb,
                                              grid.cols, gridShift, 255, roundShift};
            clarivex::gridUpsampleRowNeon(r, scratch.data(), row, width);
        };
    };
    for (auto _ : state) {
        const int detail = static_cast<int>(state.range(0));
        clarivex::MultibandBlender luma(cv::Size(kWidth, kHeight), 1, 0, nullptr, "blend", nullptr, detail);
        clarivex::MultibandBlender chroma(cv::Size(kWidth / 2, kHeight / 2), 2, 0, nullptr, "blend", nullptr,
                                          std::max(1, detail - 1));
        luma.blendFrames(in.y, weightsOf(2, kWidth), outY);
        chroma.blendFrames(in.vu, weightsOf(1, kWidth / 2), outVU);
        bytes = luma.bytesHeld() + chroma.bytesHeld();
        benchmark::DoNotOptimize(outY.data);
    }
    state.counters["blenderMB"] = static_cast<double>(bytes) / (1 << 20);
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3 / 2 * kFrames);
}
BENCHMARK(BM_MultibandBlendGridWeightsNV21)->ArgName("detail")->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Float Laplacian pyramids with OpenCV's 5-tap kernels: accumulate weight x level and
// weight per level, normalise, collapse.
void openCvBlend(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, int levels,
                 cv::Mat& out) {
    std::vector<cv::Mat> sum(levels), weightSum(levels);
    for (size_t k = 0; k < images.size(); ++k) {
        cv::Mat g;
        images[k].convertTo(g, CV_32F);
        cv::Mat w;
        weights[k].convertTo(w, CV_32F, 1.0 / 255);
        for (int l = 0; l < levels; ++l) {
            cv::Mat next, nextW, lap;
            if (l < levels - 1) {
                cv::pyrDown(g, next);
                cv::pyrDown(w, nextW);
                cv::pyrUp(next, lap, g.size());
                lap = g - lap;
            } else {
                lap = g;
            }
            cv::Mat wc = w;
            if (lap.channels() == 2) cv::merge(std::vector<cv::Mat>{w, w}, wc);
            if (k == 0) {
                sum[l] = lap.mul(wc);
                weightSum[l] = wc.clone();
            } else {
                sum[l] += lap.mul(wc);
                weightSum[l] += wc;
            }
            g = next;
            w = nextW;
        }
    }
    cv::Mat r;
    for (int l = levels - 1; l >= 0; --l) {
        cv::Mat level = sum[l] / (weightSum[l] + 1e-6f);
        if (l == levels - 1) {
            r = level;
        } else {
            cv::pyrUp(r, r, level.size());
            r += level;
        }
    }
    r.convertTo(out, images[0].depth());
}

void BM_MultibandBlendOpenCvFloatBaseline(benchmark::State& state) {
    cv::setNumThreads(1);
    const Inputs& in = inputs();
    const int levels = clarivex::MultibandBlender::defaultLevels(cv::Size(kWidth, kHeight));
    const int chromaLevels = clarivex::MultibandBlender::defaultLevels(cv::Size(kWidth / 2, kHeight / 2));
    cv::Mat outY, outVU;
    for (auto _ : state) {
        openCvBlend(in.y, in.weightY, levels, outY);
        openCvBlend(in.vu, in.weightVU, chromaLevels, outVU);
        benchmark::DoNotOptimize(outY.data);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(kWidth) * kHeight * 3 / 2 * kFrames);
}
BENCHMARK(BM_MultibandBlendOpenCvFloatBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
