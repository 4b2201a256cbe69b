// The quality fusion's stages and tuning, for tests and the evaluation tool.
#pragma once

#include "fusion/focus_selection.h"
#include "fusion/multiband_blend.h"
#include "fusion/quality_fusion.h"

namespace clarivex {

struct QualityTuning {
    SelectionTuning selection;
    int maxBlendLevels = 8;
    // Blend levels under the full-resolution weights (the multi-band blender's detailLevels).
    int detailLevels = MultibandBlender::kDefaultDetailLevels;
    // Pixels between blocks of different frames: the frame of the clearly strongest detail
    // (ratio to every other candidate, floor in squared luma levels); ratio 0 turns it off.
    double transitionRatio = 1.5;
    double transitionFloor = 4.0;
    // Depth map: blocks under this confidence take their confident surroundings' label
    // (within the radius, in pixels), or the reference's.
    int depthConfidence = 64;
    int depthRadius = 32;
    // Pixels near a label change decided by which frame's blurs explain the others (off
    // when negative): the margin in Q4 squared levels x 64 and the factor, the reach in cells.
    int64_t defocusMargin = -1;
    int defocusRatio16 = 16;   // the least residual's lead as a factor, in sixteenths
    int defocusReach = 2;
    int transitionReach = 1;      // cells beyond the interpolation's four that widen the band
};

// The tuning of a blend with several detail levels: detail up to level 5 under the
// full-resolution weights, transitions refined by defocus, and the weights that hold up
// there (energy in context, uncertain blocks spread from confident ones, flat blocks
// counted up to a tenth of the median detail). Not the default: the refinement is slow
// still, and its pixel-exact transitions then cut the halo of a defocused highlight with a
// hard edge (half bokeh discs beside a sharp stem), which one detail level hides.
inline QualityTuning layeredBlendTuning() {
    QualityTuning t;
    t.detailLevels = 5;
    t.defocusMargin = 8192;
    t.selection.contextReach = 16;
    t.selection.spreadRadius = 2;
    t.selection.flatFloorQuantile = 0.5;
    t.selection.flatFloorScale = 0.1;
    return t;
}

QualityFusionResult fuseQualityTuned(const std::vector<QualityFrame>& frames, size_t reference,
                                     const ClarivexExecutor* executor, Workspace* workspace,
                                     cv::Mat& outY, cv::Mat& outVU, cv::Mat* depth,
                                     cv::Mat* confidence, const QualityTuning& tuning);

}  // namespace clarivex
