// The quality fusion: every frame resampled into the reference geometry and matched to
// its exposure; a focus energy per 4 x 4 block; a coherent, edge-following choice of
// weights; a multi-band blend of all frames under those weights (luma at full, chroma at
// half resolution, by the shared streaming blender); the depth (label) map and its confidence.
#include "fusion/quality_fusion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "fusion/multiband_blend.h"
#include "fusion/quality_fusion_stages.h"
#include "fusion/grid_interpolation.h"
#include "fusion/grid_upsample.h"
#include "pipeline/executor.h"
#include "registration/cubic_warp.h"
#include "pipeline/workspace.h"
#include "platform/timing.h"

namespace clarivex {
namespace {

// Pixels the frame does not reach take the reference's: its pyramid stays continuous
// there, and whatever weight the frame gets there is the reference's content.
// The next gap (zero) of a coverage row at or after x, or `width`. Gaps are few (the
// frame's edges): memchr skips to each one at memory speed.
int nextGap(const uint8_t* c, int x, int width) {
    if (x >= width) return width;
    const void* gap = std::memchr(c + x, 0, static_cast<size_t>(width - x));
    return gap == nullptr ? width : static_cast<int>(static_cast<const uint8_t*>(gap) - c);
}

// Pixels the frame does not reach take the reference's: its pyramid stays continuous
// there, and whatever weight the frame gets there is the reference's content.
void fillUncovered(const cv::Mat& coverage, const QualityFrame& ref, cv::Mat& y, cv::Mat& vu) {
    const int width = coverage.cols;
    for (int r = 0; r < y.rows; ++r) {
        const uint8_t* c = coverage.ptr<uint8_t>(r);
        const uint8_t* s = ref.y.ptr<uint8_t>(r);
        uint8_t* d = y.ptr<uint8_t>(r);
        for (int x = nextGap(c, 0, width); x < width; x = nextGap(c, x + 1, width)) d[x] = s[x];
    }
    for (int r = 0; r < vu.rows; ++r) {
        const uint8_t* c0 = coverage.ptr<uint8_t>(2 * r);
        const uint8_t* c1 = coverage.ptr<uint8_t>(std::min(2 * r + 1, coverage.rows - 1));
        const uint8_t* s = ref.vu.ptr<uint8_t>(r);
        uint8_t* d = vu.ptr<uint8_t>(r);
        // A pair takes the reference's where luma (2x, r0), (2x + 1 or the last column, r1) is a gap.
        for (int k = 0; k < 2; ++k) {
            const uint8_t* c = k == 0 ? c0 : c1;
            for (int lx = nextGap(c, 0, width); lx < width; lx = nextGap(c, lx + 1, width)) {
                const int x = lx / 2;
                const bool hit = k == 0 ? (lx % 2 == 0) : (lx == std::min(2 * x + 1, width - 1));
                if (x < vu.cols && hit) {
                    d[2 * x] = s[2 * x];
                    d[2 * x + 1] = s[2 * x + 1];
                }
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
    // The stages below take their grid maps from the same workspace.
    const WorkspaceScope scope(workspace);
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
        const ExposureMatch match = fitExposure(ref.y, ref.vu, ys[i], vus[i], coverage);
        applyExposure(match, ys[i], vus[i]);
        fillUncovered(coverage, ref, ys[i], vus[i]);
        covered[i] = blockCoverage(coverage, shift);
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

    const int levels = blendLevelCount(size, tuning.maxBlendLevels);
    energies.clear();
    means.clear();
    // The shared streaming blender takes 8-bit weights per pixel: the grid interpolated
    // to luma and to chroma resolution, rescaled from the grid's constant sum to 255.
    // The grid's weights sum to kSelectionOne = 2^9 and interpolate in units of
    // 4^(gridShift + 1): the 8-bit weight is (u * 255 + total / 2) / total, a rounding shift.
    // Luma first, then chroma: only one blender's levels are held at a time; the weight
    // rows are made from the grid where the blender needs them.
    auto blendPlanes = [&](const std::vector<cv::Mat>& planes, int channels, int planeLevels,
                           int gridShift, const char* name, cv::Mat& out) {
        const cv::Size planeSize = planes[0].size();
        MultibandBlender blender(planeSize, channels, planeLevels, workspace, name, executor);
        const int roundShift = 9 + 2 * (gridShift + 1);
        blender.blendFrames(planes, [&](size_t i, int y, uint8_t* row) {
            const cv::Mat& grid = selection.weights[i];
            std::vector<uint16_t> scratch(static_cast<size_t>(grid.cols) + 18);
            const GridTaps t = gridTaps(y, grid.rows, gridShift);
            const GridUpsampleRow weights{grid.ptr<uint16_t>(t.a), grid.ptr<uint16_t>(t.b), t.wa, t.wb,
                                          grid.cols, gridShift, 255, roundShift};
            gridUpsampleRowNeon(weights, scratch.data(), row, planeSize.width);
        }, out);
    };
    blendPlanes(ys, 1, levels, shift, "quality.blendY", outY);
    blendPlanes(vus, 2, std::max(1, levels - 1), shift - 1, "quality.blendVU", outVU);
    clock.lap("quality blend");

    // The depth map names the frame of the largest interpolated weight (ties: the lower
    // index); the confidence is interpolated the same way.
    if (depth != nullptr) depth->create(size, CV_8UC1);
    if (confidence != nullptr) confidence->create(size, CV_8UC1);
    if (depth != nullptr || confidence != nullptr) {
        cv::Mat confidenceGrid = workspaceMat(workspace, "quality.confidenceGrid", grid.height, grid.width, CV_16UC1);
        selection.confidence.convertTo(confidenceGrid, CV_16U);
        // The grid's own argmax: where the four cells around a pixel agree, so does the
        // interpolated argmax, and only the pixels between differing cells need all frames.
        cv::Mat gridLabel = workspaceMat(workspace, "quality.gridLabel", grid.height, grid.width, CV_8UC1);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                size_t best = 0;
                for (size_t i = 1; i < n; ++i)
                    if (selection.weights[i].ptr<uint16_t>(y)[x] > selection.weights[best].ptr<uint16_t>(y)[x])
                        best = i;
                gridLabel.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(best);
            }
        // Grid cells left and right of every column: coordinate (x + 0.5) / 2^shift - 0.5.
        const int factor = 1 << shift;
        auto cellOf = [&](int v) {
            const int t = 2 * v + 1 - factor;
            return t >= 0 ? t / (2 * factor) : -1;
        };
        // Columns in runs that share their two grid cells (left, right).
        struct ColumnRun {
            int begin, end, left, right;
        };
        std::vector<ColumnRun> runs;
        for (int x = 0; x < size.width; ++x) {
            const int l = std::max(0, cellOf(x)), r = std::min(grid.width - 1, cellOf(x) + 1);
            if (runs.empty() || runs.back().left != l || runs.back().right != r) runs.push_back({x, x, l, r});
            runs.back().end = x + 1;
        }
        // The confidence is interpolated in units of 4^(shift + 1), rounded to nearest.
        if (confidence != nullptr)
            upsampleGrid(confidenceGrid, shift, 1, 2 * (shift + 1), executor, *confidence);
        if (depth != nullptr)
            runRowBands(executor, size.height, std::max(1, size.height / 32), [&](int begin, int end) {
                std::vector<const uint16_t*> above(n), below(n);
                for (int y = begin; y < end; ++y) {
                    uint8_t* d = depth->ptr<uint8_t>(y);
                    const int cy = cellOf(y);
                    const uint8_t* la = gridLabel.ptr<uint8_t>(std::max(0, cy));
                    const uint8_t* lb = gridLabel.ptr<uint8_t>(std::min(grid.height - 1, cy + 1));
                    const GridTaps ty = gridTaps(y, grid.height, shift);
                    for (size_t i = 0; i < n; ++i) {
                        above[i] = selection.weights[i].ptr<uint16_t>(ty.a);
                        below[i] = selection.weights[i].ptr<uint16_t>(ty.b);
                    }
                    for (const ColumnRun& run : runs) {
                        const uint8_t l = la[run.left];
                        if (la[run.right] == l && lb[run.left] == l && lb[run.right] == l) {
                            std::memset(d + run.begin, frames[l].label, static_cast<size_t>(run.end - run.begin));
                            continue;
                        }
                        // Between differing cells: the largest interpolated weight (GridRowInterpolator's
                        // value), ties to the lower index.
                        for (int x = run.begin; x < run.end; ++x) {
                            const GridTaps tx = gridTaps(x, grid.width, shift);
                            uint32_t top = 0;
                            size_t chosen = 0;
                            for (size_t i = 0; i < n; ++i) {
                                const uint32_t v = ty.wa * (tx.wa * above[i][tx.a] + tx.wb * above[i][tx.b]) +
                                                   ty.wb * (tx.wa * below[i][tx.a] + tx.wb * below[i][tx.b]);
                                if (i == 0 || v > top) {
                                    top = v;
                                    chosen = i;
                                }
                            }
                            d[x] = frames[chosen].label;
                        }
                    }
                }
            });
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
