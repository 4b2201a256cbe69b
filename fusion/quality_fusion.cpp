// The quality fusion: every frame resampled into the reference geometry and matched to
// its exposure; a focus energy per 4 x 4 block; a coherent, edge-following choice of
// weights; a multi-band blend of all frames under those weights (luma at full, chroma at
// half resolution); the depth (label) map and its confidence.
#include "fusion/quality_fusion.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "fusion/quality_fusion_stages.h"
#include "fusion/quality_pyramid.h"
#include "pipeline/executor.h"
#include "registration/cubic_warp.h"
#include "pipeline/workspace.h"
#include "platform/timing.h"

namespace clarivex {
namespace {

// Luma pixels per block side, as a power of two.
constexpr int kLumaShift = kFocusBlock == 4 ? 2 : (kFocusBlock == 2 ? 1 : 0);
static_assert((1 << kLumaShift) == kFocusBlock && kLumaShift >= 1, "block side 2 or 4");

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Taps of output position x on the block grid for upsampling by 2^shift with weights in
// units of 1 / (2 * 2^shift): the nearer block centre and its neighbour.
struct UpTap {
    int a, b;    // block indices (clamped)
    int wa, wb;  // weights, wa + wb = 2^(shift + 1)
};

std::vector<UpTap> upTaps(int outputs, int blocks, int shift) {
    const int factor = 1 << shift;
    std::vector<UpTap> taps(static_cast<size_t>(outputs));
    for (int x = 0; x < outputs; ++x) {
        // Block coordinate (x + 0.5) / factor - 0.5, in units of 1 / (2 factor).
        const int t = 2 * x + 1 - factor;
        const int b = t >= 0 ? t / (2 * factor) : -((-t + 2 * factor - 1) / (2 * factor));
        const int frac = t - b * 2 * factor;
        taps[x] = {clampIndex(b, blocks), clampIndex(b + 1, blocks), 2 * factor - frac, frac};
    }
    return taps;
}

void upsampleBlocks(const cv::Mat& blocks, cv::Mat& out, cv::Size size, int shift) {
    out.create(size, CV_16UC1);
    const std::vector<UpTap> tx = upTaps(size.width, blocks.cols, shift);
    const std::vector<UpTap> ty = upTaps(size.height, blocks.rows, shift);
    for (int y = 0; y < size.height; ++y) {
        const uint16_t* ra = blocks.ptr<uint16_t>(ty[y].a);
        const uint16_t* rb = blocks.ptr<uint16_t>(ty[y].b);
        uint16_t* o = out.ptr<uint16_t>(y);
        for (int x = 0; x < size.width; ++x) {
            const UpTap& t = tx[x];
            const uint32_t top = t.wa * ra[t.a] + t.wb * ra[t.b];
            const uint32_t bottom = t.wa * rb[t.a] + t.wb * rb[t.b];
            o[x] = static_cast<uint16_t>(ty[y].wa * top + ty[y].wb * bottom);
        }
    }
}

// Pixels the frame does not reach take the reference's, so the frame's pyramid stays
// continuous there (their weight is zero anyway).
void fillUncovered(const cv::Mat& coverage, const QualityFrame& ref, cv::Mat& y, cv::Mat& vu) {
    for (int r = 0; r < y.rows; ++r) {
        const uint8_t* c = coverage.ptr<uint8_t>(r);
        const uint8_t* s = ref.y.ptr<uint8_t>(r);
        uint8_t* d = y.ptr<uint8_t>(r);
        for (int x = 0; x < y.cols; ++x)
            if (c[x] == 0) d[x] = s[x];
    }
    for (int r = 0; r < vu.rows; ++r) {
        const uint8_t* c0 = coverage.ptr<uint8_t>(2 * r);
        const uint8_t* c1 = coverage.ptr<uint8_t>(std::min(2 * r + 1, coverage.rows - 1));
        const uint8_t* s = ref.vu.ptr<uint8_t>(r);
        uint8_t* d = vu.ptr<uint8_t>(r);
        for (int x = 0; x < vu.cols; ++x) {
            const int lx = std::min(2 * x + 1, coverage.cols - 1);
            if (c0[2 * x] == 0 || c1[lx] == 0) {
                d[2 * x] = s[2 * x];
                d[2 * x + 1] = s[2 * x + 1];
            }
        }
    }
}

// Zero weight where the frame has no pixels (luma coverage; chroma where its 2 x 2 luma is).
void maskWeights(cv::Mat& weights, const cv::Mat& coverage, int step) {
    for (int r = 0; r < weights.rows; ++r) {
        const uint8_t* c0 = coverage.ptr<uint8_t>(std::min(step * r, coverage.rows - 1));
        const uint8_t* c1 = coverage.ptr<uint8_t>(std::min(step * r + step - 1, coverage.rows - 1));
        uint16_t* w = weights.ptr<uint16_t>(r);
        for (int x = 0; x < weights.cols; ++x) {
            const int x0 = std::min(step * x, coverage.cols - 1);
            const int x1 = std::min(step * x + step - 1, coverage.cols - 1);
            if (c0[x0] == 0 || c1[x1] == 0) w[x] = 0;
        }
    }
}

struct StageClock {
    QualityFusionResult& result;
    int64_t start = cv::getTickCount();
    void lap(const char* name) {
        const int64_t now = cv::getTickCount();
        result.stages.push_back({name, millisecondsBetween(start, now)});
        start = now;
    }
};

}  // namespace

void upsampleBlockWeights(const cv::Mat& blocks, cv::Mat& out, cv::Size size, int shift) {
    upsampleBlocks(blocks, out, size, shift);
}

QualityFusionResult fuseQualityTuned(const std::vector<QualityFrame>& frames, size_t reference,
                                     const ClarivexExecutor* executor, Workspace* workspace,
                                     cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                     cv::Mat* confidence, const QualityTuning& tuning) {
    QualityFusionResult result;
    StageClock clock{result};
    const size_t n = frames.size();
    const QualityFrame& ref = frames[reference];
    const cv::Size size = ref.y.size();
    const cv::Size chromaSize = ref.vu.size();

    // Frames in the reference geometry; the reference itself is never resampled.
    std::vector<cv::Mat> ys(n), vus(n), coverage(n);
    for (size_t i = 0; i < n; ++i) {
        if (i == reference) {
            ys[i] = ref.y;
            vus[i] = ref.vu;
            continue;
        }
        const std::string id = std::to_string(i);
        ys[i] = workspaceMat(workspace, "quality.y" + id, size.height, size.width, CV_8UC1);
        vus[i] = workspaceMat(workspace, "quality.vu" + id, chromaSize.height, chromaSize.width, CV_8UC2);
        coverage[i] = workspaceMat(workspace, "quality.coverage" + id, size.height, size.width, CV_8UC1);
        warpNV21Cubic(frames[i].y, frames[i].vu, frames[i].homography, ys[i], vus[i], &coverage[i],
                      executor, size);
    }
    clock.lap("quality warp");
    for (size_t i = 0; i < n; ++i) {
        if (i == reference) continue;
        const ExposureMatch match = fitExposure(ref.y, ref.vu, ys[i], vus[i], coverage[i]);
        applyExposure(match, ys[i], vus[i]);
        fillUncovered(coverage[i], ref, ys[i], vus[i]);
    }
    clock.lap("quality exposure");

    std::vector<cv::Mat> energies(n), covered(n), means(n);
    const cv::Size grid = focusBlockGrid(size);
    for (size_t i = 0; i < n; ++i) {
        energies[i] = focusEnergy(ys[i], executor);
        means[i] = blockMean(ys[i]);
        covered[i] = i == reference ? cv::Mat(grid, CV_8UC1, cv::Scalar(1)) : blockCoverage(coverage[i]);
    }
    clock.lap("quality focus measure");
    const FocusSelection selection =
        selectFocus(energies, covered, means, reference, tuning.selection);
    clock.lap("quality selection");

    const int levels = blendLevelCount(size, tuning.maxBlendLevels);
    PyramidBlendAccumulator luma(size, 1, levels, workspace, "quality.blendY");
    PyramidBlendAccumulator chroma(chromaSize, 2, std::max(1, levels - 1), workspace, "quality.blendVU");
    cv::Mat bestWeight = workspaceMat(workspace, "quality.bestWeight", size.height, size.width, CV_16UC1);
    bestWeight.setTo(0);
    cv::Mat labels = workspaceMat(workspace, "quality.labels", size.height, size.width, CV_8UC1);
    labels.setTo(ref.label);
    cv::Mat weight = workspaceMat(workspace, "quality.weight", size.height, size.width, CV_16UC1);
    cv::Mat chromaWeight = workspaceMat(workspace, "quality.chromaWeight", chromaSize.height,
                                        chromaSize.width, CV_16UC1);
    for (size_t i = 0; i < n; ++i) {
        upsampleBlockWeights(selection.weights[i], weight, size, kLumaShift);
        upsampleBlockWeights(selection.weights[i], chromaWeight, chromaSize, kLumaShift - 1);
        if (i != reference) {
            maskWeights(weight, coverage[i], 1);
            maskWeights(chromaWeight, coverage[i], 2);
        } else {
            // A trace of the reference everywhere keeps every sum of weights positive.
            weight = cv::max(weight, 1);
            chromaWeight = cv::max(chromaWeight, 1);
        }
        for (int r = 0; r < size.height; ++r) {
            const uint16_t* w = weight.ptr<uint16_t>(r);
            uint16_t* b = bestWeight.ptr<uint16_t>(r);
            uint8_t* l = labels.ptr<uint8_t>(r);
            for (int x = 0; x < size.width; ++x)
                if (w[x] > b[x]) { b[x] = w[x]; l[x] = frames[i].label; }
        }
        luma.add(ys[i], weight, executor);
        chroma.add(vus[i], chromaWeight, executor);
    }
    luma.result(outY, executor);
    chroma.result(outVU, executor);
    clock.lap("quality blend");

    if (depth) labels.copyTo(*depth);
    if (confidence) {
        cv::Mat up;
        cv::Mat blocks;
        constexpr int kUnit = (2 << kLumaShift) * (2 << kLumaShift);
        selection.confidence.convertTo(blocks, CV_16U);
        upsampleBlockWeights(blocks, up, size, kLumaShift);
        cv::Mat scaled(size, CV_8UC1);
        for (int r = 0; r < size.height; ++r) {
            const uint16_t* u = up.ptr<uint16_t>(r);
            uint8_t* c = scaled.ptr<uint8_t>(r);
            for (int x = 0; x < size.width; ++x) c[x] = static_cast<uint8_t>((u[x] + kUnit / 2) / kUnit);
        }
        scaled.copyTo(*confidence);
    }
    clock.lap("quality depth");
    result.fused = true;
    return result;
}

QualityFusionResult fuseQuality(const std::vector<QualityFrame>& frames, size_t reference,
                                const ClarivexExecutor* executor, Workspace* workspace,
                                cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                cv::Mat* confidence) {
    return fuseQualityTuned(frames, reference, executor, workspace, outY, outVU, depth, confidence,
                            QualityTuning());
}

}  // namespace clarivex
