// The quality fusion: every frame resampled into the reference geometry and matched to
// its exposure; a focus energy per 4 x 4 block; a coherent, edge-following choice of
// weights; a multi-band blend of all frames under those weights (luma at full, chroma at
// half resolution, by the shared streaming blender); the depth (label) map and its confidence.
#include "fusion/quality_fusion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fusion/exposure_match.h"
#include "fusion/focus_boundary.h"
#include "fusion/focus_measure.h"
#include "fusion/multiband_blend.h"
#include "fusion/quality_depth.h"
#include "fusion/quality_fusion_stages.h"
#include "fusion/transition_refinement.h"
#include "fusion/grid_interpolation.h"
#include "fusion/grid_upsample.h"
#include "pipeline/executor.h"
#include "registration/cubic_warp.h"
#include "pipeline/workspace.h"
#include "platform/timing.h"

namespace clarivex {
namespace {

// The next gap (zero) of a coverage row at or after x, or `width`. Gaps are few (the
// frame's edges): memchr skips to each one at memory speed.
int nextGap(const uint8_t* c, int x, int width) {
    if (x >= width) return width;
    const void* gap = std::memchr(c + x, 0, static_cast<size_t>(width - x));
    return gap == nullptr ? width : static_cast<int>(static_cast<const uint8_t*>(gap) - c);
}

// The end of the gap that starts at x: the next covered pixel, or `width`.
int gapEnd(const uint8_t* c, int x, int width) {
    while (x < width && c[x] == 0) ++x;
    return x;
}

// Pixels the frame does not reach take the reference's: its pyramid stays continuous
// there, and whatever weight the frame gets there is the reference's content.
void fillUncovered(const cv::Mat& coverage, const QualityFrame& ref, cv::Mat& y, cv::Mat& vu, cv::Range lumaRows,
                   cv::Range chromaRows) {
    const int width = coverage.cols;
    for (int r = lumaRows.start; r < lumaRows.end; ++r) {
        const uint8_t* c = coverage.ptr<uint8_t>(r);
        const uint8_t* s = ref.y.ptr<uint8_t>(r);
        uint8_t* d = y.ptr<uint8_t>(r);
        for (int x = nextGap(c, 0, width); x < width;) {
            const int end = gapEnd(c, x, width);
            std::memcpy(d + x, s + x, static_cast<size_t>(end - x));
            x = nextGap(c, end, width);
        }
    }
    for (int r = chromaRows.start; r < chromaRows.end; ++r) {
        const uint8_t* c0 = coverage.ptr<uint8_t>(2 * r);
        const uint8_t* c1 = coverage.ptr<uint8_t>(std::min(2 * r + 1, coverage.rows - 1));
        const uint8_t* s = ref.vu.ptr<uint8_t>(r);
        uint8_t* d = vu.ptr<uint8_t>(r);
        // A pair takes the reference's where luma (2x, r0) or (2x + 1 or the last column, r1)
        // is a gap: over a gap [begin, end) of r0 the pairs of its even columns, of r1 those
        // of its odd columns and of the last column.
        auto copyPairs = [&](int first, int last) {  // pairs [first, last)
            last = std::min(last, vu.cols);
            if (last > first) std::memcpy(d + 2 * first, s + 2 * first, static_cast<size_t>(2 * (last - first)));
        };
        for (int k = 0; k < 2; ++k) {
            const uint8_t* c = k == 0 ? c0 : c1;
            for (int begin = nextGap(c, 0, width); begin < width;) {
                const int end = gapEnd(c, begin, width);
                if (k == 0) {
                    copyPairs((begin + 1) / 2, (end + 1) / 2);
                } else {
                    copyPairs(begin / 2, end / 2);
                    // The last column stands for the pair's second column when the width is odd.
                    if (width % 2 == 1 && end == width) copyPairs((width - 1) / 2, (width + 1) / 2);
                }
                begin = nextGap(c, end, width);
            }
        }
    }
}

// A grid (CV_16UC1, values at most 1023) upsampled by 2^gridShift into out (CV_8UC1),
// scaled by multiplier / 2^roundShift with rounding.
void upsampleGrid(const cv::Mat& grid, int gridShift, uint32_t multiplier, int roundShift,
                  const ClarivexExecutor* executor, cv::Mat& out) {
    runRowBands(executor, out.rows, std::max(1, out.rows / 32), [&](int begin, int end) {
        std::vector<uint16_t> scratch(static_cast<size_t>(grid.cols) + 18);
        for (int y = begin; y < end; ++y) {
            const GridTaps t = gridTaps(y, grid.rows, gridShift);
            const GridUpsampleRow row{grid.ptr<uint16_t>(t.a), grid.ptr<uint16_t>(t.b), t.wa, t.wb,
                                      grid.cols, gridShift, multiplier, roundShift};
            gridUpsampleRowNeon(row, scratch.data(), out.ptr<uint8_t>(y), out.cols);
        }
    });
}

// Transitions rows in chunks of 64 pixels: which of them hold refined pixels (1) and which
// do not (0), eight bytes at a time. Refined pixels are few (a few percent at 12 MP) but
// spread over most rows.
constexpr int kRefinedChunk = 64;

void markRefinedChunks(const uint8_t* t, int width, uint8_t* chunks) {
    for (int c = 0, x = 0; x < width; ++c, x += kRefinedChunk) {
        const int end = std::min(width, x + kRefinedChunk);
        int p = x;
        for (uint64_t word; p + 8 <= end; p += 8) {
            std::memcpy(&word, t + p, sizeof word);
            if (word != ~uint64_t{0}) break;  // kNoOverride in every byte: none refined
        }
        while (p < end && t[p] == kNoOverride) ++p;
        chunks[c] = p < end ? 1 : 0;
    }
}

// Weight row y of `frame` where a transition was refined: 255 on its own pixels, 0 on
// the others'. The row is luma-size or chroma-size (a pair when its four luma pixels
// agree); `chunks` marks each luma row's chunks that hold refined pixels.
void overrideTransitionRow(const cv::Mat& transitions, const std::vector<uint8_t>& chunks, uint8_t frame, int y,
                           uint8_t* row, int width) {
    const int perRow = (transitions.cols + kRefinedChunk - 1) / kRefinedChunk;
    if (width == transitions.cols) {
        const uint8_t* marked = chunks.data() + static_cast<size_t>(y) * perRow;
        for (int c = 0; c < perRow; ++c)
            if (marked[c]) {
                const int x = c * kRefinedChunk;
                overrideLumaRowNeon(transitions.ptr<uint8_t>(y) + x, frame, row + x, std::min(kRefinedChunk, width - x));
            }
        return;
    }
    // A chroma pair of chunk c reads luma chunk c of rows 2y and 2y + 1 (or the last).
    const int below = std::min(2 * y + 1, transitions.rows - 1);
    const uint8_t* first = chunks.data() + static_cast<size_t>(2 * y) * perRow;
    const uint8_t* second = chunks.data() + static_cast<size_t>(below) * perRow;
    constexpr int pairs = kRefinedChunk / 2;
    for (int c = 0; c < perRow && c * pairs < width; ++c)
        if (first[c] | second[c]) {
            const int x = c * kRefinedChunk;
            overrideChromaRowNeon(transitions.ptr<uint8_t>(2 * y) + x, transitions.ptr<uint8_t>(below) + x,
                                  transitions.cols - x, frame, row + c * pairs, std::min(pairs, width - c * pairs));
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

QualityFusionResult fuseQualityTuned(const std::vector<QualityFrame>& frames, size_t reference,
                                     const ClarivexExecutor* executor, Workspace* workspace,
                                     cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                     cv::Mat* confidence, const QualityTuning& tuning) {
    QualityFusionResult result;
    StageClock clock{result};
    // The stages below take their grid maps from the same workspace and run their rows on
    // the same executor.
    const WorkspaceScope scope(workspace);
    const ExecutorScope executorScope(executor);
    const size_t n = frames.size();
    const QualityFrame& ref = frames[reference];
    const cv::Size size = ref.y.size();
    const cv::Size chromaSize = ref.vu.size();

    // Frames in the reference geometry; the reference itself is never resampled. The
    // coverage is needed only until the frame is filled and its blocks marked, so one
    // buffer serves every frame.
    const int shift = focusBlockShift(size);
    const cv::Size grid = focusBlockGrid(size, shift);
    std::vector<cv::Mat> ys(n), vus(n), covered(n);
    cv::Mat coverage = workspaceMat(workspace, "quality.coverage", size.height, size.width, CV_8UC1);
    double warpMs = 0.0;
    const ExposureReference exposureRef = exposureReference(ref.y, ref.vu);
    for (size_t i = 0; i < n; ++i) {
        if (i == reference) {
            ys[i] = ref.y;
            vus[i] = ref.vu;
            covered[i] = workspaceMat(workspace, "quality.referenceCovered", grid.height, grid.width, CV_8UC1);
            covered[i].setTo(1);
            continue;
        }
        const std::string id = std::to_string(i);
        ys[i] = workspaceMat(workspace, "quality.y" + id, size.height, size.width, CV_8UC1);
        vus[i] = workspaceMat(workspace, "quality.vu" + id, chromaSize.height, chromaSize.width, CV_8UC2);
        const int64_t start = cv::getTickCount();
        warpNV21Cubic(frames[i].y, frames[i].vu, frames[i].homography, ys[i], vus[i], &coverage,
                      executor, size);
        warpMs += millisecondsSince(start);
        const PreparedExposure exposure = prepareExposure(fitExposure(exposureRef, ys[i], vus[i], coverage));
        // Bands of whole 4-row units: a band's rows are still in cache when their gaps are
        // filled and their blocks marked.
        covered[i].create(grid, CV_8UC1);
        const int units = (size.height + 3) / 4;
        runRowBands(executor, units, std::max(1, units / 16), [&](int begin, int end) {
            const cv::Range lumaRows(4 * begin, std::min(4 * end, size.height));
            const cv::Range chromaRows(std::min(2 * begin, chromaSize.height), std::min(2 * end, chromaSize.height));
            applyExposureRows(exposure, ys[i], vus[i], lumaRows, chromaRows);
            fillUncovered(coverage, ref, ys[i], vus[i], lumaRows, chromaRows);
            blockCoverageRows(coverage, shift, lumaRows, covered[i]);
        });
    }
    coverage.release();
    result.stages.push_back({"quality warp", warpMs});
    clock.lap("quality exposure");
    result.stages.back().milliseconds -= warpMs;

    std::vector<cv::Mat> energies(n), means(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        energies[i] = workspaceMat(workspace, "quality.energy" + id, grid.height, grid.width, CV_32FC1);
        means[i] = workspaceMat(workspace, "quality.mean" + id, grid.height, grid.width, CV_32FC1);
        focusEnergy(ys[i], shift, executor, energies[i], means[i]);
    }
    clock.lap("quality focus measure");
    FocusSelection selection =
        selectFocus(energies, covered, means, reference, shift, tuning.selection);
    clock.lap("quality selection");

    // Pixels between blocks of different frames take, where it is clear, the frame of the
    // strongest fine detail at the pixel. The map lives in the depth output when there is one.
    cv::Mat gridLabel = workspaceMat(workspace, "quality.gridLabel", grid.height, grid.width, CV_8UC1);
    gridArgmax(selection.weights, gridLabel);
    cv::Mat transitions = depth != nullptr ? (depth->create(size, CV_8UC1), *depth)
                                           : workspaceMat(workspace, "quality.transitions", size.height,
                                                          size.width, CV_8UC1);
    if (tuning.transitionRatio > 0.0)
        refineTransitions(ys, gridLabel, shift, static_cast<float>(tuning.transitionRatio),
                          static_cast<float>(tuning.transitionFloor), tuning.transitionReach, executor,
                          transitions);
    else
        transitions.setTo(kNoOverride);
    if (tuning.defocusMargin >= 0)
        refineByDefocus(ys, gridLabel, shift, tuning.defocusReach, tuning.defocusMargin, tuning.defocusRatio16, executor,
                        transitions);
    clock.lap("quality transitions");

    const int levels = blendLevelCount(size, tuning.maxBlendLevels);
    energies.clear();
    means.clear();
    // The shared streaming blender takes 8-bit weights per pixel: the grid interpolated
    // to luma and to chroma resolution, rescaled from the grid's constant sum to 255; a
    // pixel of a refined transition is all one frame's (a chroma pair when its four luma
    // pixels agree).
    // The grid's weights sum to kSelectionOne = 2^9 and interpolate in units of
    // 4^(gridShift + 1): the 8-bit weight is (u * 255 + total / 2) / total, a rounding shift.
    // Luma first, then chroma: only one blender's levels are held at a time; the weight
    // rows are made from the grid where the blender needs them.
    const bool refined = tuning.transitionRatio > 0.0 || tuning.defocusMargin >= 0;
    const int chunksPerRow = (size.width + kRefinedChunk - 1) / kRefinedChunk;
    std::vector<uint8_t> chunks(refined ? static_cast<size_t>(size.height) * chunksPerRow : 0);
    if (refined)
        runRowBands(executor, size.height, std::max(1, size.height / 64), [&](int begin, int end) {
            for (int y = begin; y < end; ++y)
                markRefinedChunks(transitions.ptr<uint8_t>(y), size.width, chunks.data() + static_cast<size_t>(y) * chunksPerRow);
        });
    auto blendPlanes = [&](const std::vector<cv::Mat>& planes, int channels, int planeLevels,
                           int detailLevels, int gridShift, const char* name, cv::Mat& out) {
        const cv::Size planeSize = planes[0].size();
        MultibandBlender blender(planeSize, channels, planeLevels, workspace, name, executor, detailLevels);
        // The VU weights are kept between the blender's passes: the luma blend's planes, the
        // peak, are gone by then.
        if (channels == 2) blender.keepWeightsUpTo(SIZE_MAX);
        const int roundShift = 9 + 2 * (gridShift + 1);
        blender.blendFrames(planes, [&](size_t i, int y, uint8_t* row) {
            const cv::Mat& grid = selection.weights[i];
            thread_local std::vector<uint16_t> scratch;  // asked for about twice per row and frame
            scratch.resize(static_cast<size_t>(grid.cols) + 18);
            const GridTaps t = gridTaps(y, grid.rows, gridShift);
            const GridUpsampleRow weights{grid.ptr<uint16_t>(t.a), grid.ptr<uint16_t>(t.b), t.wa, t.wb,
                                          grid.cols, gridShift, 255, roundShift};
            gridUpsampleRowNeon(weights, scratch.data(), row, planeSize.width);
            if (refined) overrideTransitionRow(transitions, chunks, static_cast<uint8_t>(i), y, row, planeSize.width);
        }, out);
    };
    // Chroma's level l is luma's level l + 1.
    blendPlanes(ys, 1, levels, tuning.detailLevels, shift, "quality.blendY", outY);
    blendPlanes(vus, 2, std::max(1, levels - 1), std::max(1, tuning.detailLevels - 1), shift - 1,
                "quality.blendVU", outVU);
    clock.lap("quality blend");

    // The depth map names the refined transition's frame, elsewhere the frame of the
    // largest interpolated weight (ties: the lower index); the confidence is interpolated
    // the same way.
    if (confidence != nullptr) {
        confidence->create(size, CV_8UC1);
        cv::Mat confidenceGrid = workspaceMat(workspace, "quality.confidenceGrid", grid.height, grid.width, CV_16UC1);
        selection.confidence.convertTo(confidenceGrid, CV_16U);
        // The confidence is interpolated in units of 4^(shift + 1), rounded to nearest.
        upsampleGrid(confidenceGrid, shift, 1, 2 * (shift + 1), executor, *confidence);
    }
    if (depth != nullptr) {
        // Coherent labels for the depth: flat blocks take their surroundings' frame.
        cv::Mat depthLabel = workspaceMat(workspace, "quality.depthLabel", grid.height, grid.width, CV_8UC1);
        coherentLabels(gridLabel, selection.confidence, covered, reference,
                       std::max(1, tuning.depthRadius >> shift), tuning.depthConfidence, depthLabel);
        std::vector<uint8_t> labelOf(n);
        for (size_t i = 0; i < n; ++i) labelOf[i] = frames[i].label;
        qualityDepthMap(depthLabel, labelOf, shift, executor, *depth);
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
