// Multi-band blending (Burt and Adelson's Laplacian pyramid) of frames under per-pixel
// weights, streaming: frames arrive one at a time and memory is one frame's Gaussian
// pyramids plus the blended pyramid, whatever the frame count.
//
// Formats (all integers, identical on every target):
// - image levels: Gaussian levels G_l in Q4 (16 x the 8-bit level, 0..4080), G_0 = 16 I;
//   Laplacian levels L_l = G_l - E(G_l+1) in Q4, int16; the top level is G_top itself;
// - weight levels in Q3 (8 x the 8-bit weight, 0..2040), W_0 = 8 w;
// - reduce: the 5 x 5 kernel [1 4 6 4 1]^T [1 4 6 4 1] / 256 at even positions, borders
//   mirrored without repeating the edge (reflect-101), G_l+1 = (sum + 128) >> 8 (from the
//   8-bit plane: (sum + 8) >> 4 for images, (sum + 16) >> 5 for weights); level sizes
//   ((w + 1) / 2, (h + 1) / 2);
// - expand: per axis (g[p-1] + 6 g[p] + g[p+1]) at even, 4 (g[p] + g[p+1]) at odd fine
//   positions, E = (sum + 32) >> 6; the coarse grid is mirrored about its first sample
//   and, at the far end, about the fine plane's last sample (reflect-101 for an odd fine
//   size, the edge sample repeated for an even one);
// - blended levels: a running weighted mean per level, R_l (int16, Q4) and the summed
//   weight S_l (uint16, at most 32 frames of 2040). Adding frame k (k frames before it):
//     S' = S + w;  R' = nearbyint(float(R S + w L) / float(S'))          when S' > 0,
//                  R' = nearbyint(float(R k + L) / float(k + 1))        when S' = 0
//   (single precision, ties to even; where no frame has weight the level is the plain
//   mean). R S + w L is R S' exactly when L = R, so identical frames give their own
//   levels back, whatever the weights; the first frame (k = 0, S = 0) gives R' = L, S' = w,
//   and a frame without weight where S > 0 leaves R as it is;
// - collapse: G_l = clamp(E(G_l+1) + R_l, 0, 4080) from the top down, and the output
//   clamp((E(G_1) + R_0 + 8) >> 4, 0, 255).
// Invariants: N identical frames under any weights give the frame exactly; a constant
// image stays constant; far from where any other frame has weight at any level, the
// output is that frame's pixels exactly. Channels of an interleaved plane (VU) are
// blended alike under one weight per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

class Workspace;

class MultibandBlender {
public:
    // A blender for planes of `size` pixels and `channels` (1: luma, 2: interleaved VU)
    // with `levels` levels (0: defaultLevels(size)). Buffers come from `workspace`, named
    // after `name`, when it is not null. Rows run on `executor` (may be null) with the
    // bytes of a serial run.
    MultibandBlender(cv::Size size, int channels, int levels = 0, Workspace* workspace = nullptr,
                     const std::string& name = "blend", const ClarivexExecutor* executor = nullptr);

    // Adds one frame: image CV_8UC(channels) of the blender's size, weight CV_8UC1 of the
    // same size (0..255, any scale: only ratios between frames matter). At most 32 frames.
    void add(const cv::Mat& image, const cv::Mat& weight);

    // The blend as CV_8UC(channels) (created unless it has that size and type). The
    // blender holds the collapsed levels afterwards; add() must not follow.
    void finish(cv::Mat& out);

    // The 8-bit weight row `row` of frame `frame` into out (size().width values). Called
    // from the executor's jobs: it must be safe to call concurrently.
    using WeightRow = std::function<void(size_t frame, int row, uint8_t* out)>;

    // The blend of all `images` at once (on a blender that has had no add()), the bytes of
    // add() for each in turn and finish(): levels 1 and up frame by frame, then level 0
    // in bands of rows that hold every frame's running mean for the band only, so the
    // full-resolution level and a weight plane per frame are never held.
    void blendFrames(const std::vector<cv::Mat>& images, const WeightRow& weightRow, cv::Mat& out);

    int levels() const { return static_cast<int>(sizes_.size()); }
    int framesAdded() const { return frames_; }
    // Bytes of every level this blender holds (blended, weight sums, frame scratch).
    size_t bytesHeld() const;

    // Levels until the smaller side of the top level is at most 16 pixels (and at least 1 level).
    static int defaultLevels(cv::Size size);
    static constexpr int kMaxFrames = 32;

private:
    // Reduces levels 1 and up of a frame and adds levels firstLevel and up to the means.
    void accumulateLevels(const cv::Mat& image, const cv::Mat& weight, int firstLevel);
    // Collapses the means from the top down to level `lowest` (0: into out).
    void collapseLevels(int lowest, cv::Mat& out);
    void takeLevelZero();

    cv::Size size_;
    int channels_;
    const ClarivexExecutor* executor_;
    Workspace* workspace_;
    std::string name_;
    int frames_ = 0;
    std::vector<cv::Size> sizes_;
    std::vector<cv::Mat> blended_;     // R_l, CV_16SC(channels)
    std::vector<cv::Mat> weightSum_;   // S_l, CV_16UC1
    std::vector<cv::Mat> frameLevel_;  // G_l of the frame being added, l >= 1, CV_16UC(channels)
    std::vector<cv::Mat> weightLevel_; // W_l of the frame being added, l >= 1, CV_16UC1
};

// 2 x 2 block means of a luma-resolution weight map (rounded to nearest): the weights at
// the VU plane's sample centres. out is created at (w / 2, h / 2).
void chromaWeights(const cv::Mat& lumaWeights, cv::Mat& out);

// Row kernels. Counts are elements (pixels x channels) unless named pixels; vector forms
// do the whole row, scalar forms start at element (or pixel) i.

// Vertical reduce: out[e] = r0 + 4 r1 + 6 r2 + 4 r3 + r4 (exact: at most 16 x 4080).
void reduceColumnsRowScalar(const uint8_t* const rows[5], uint16_t* out, int i, int count);
void reduceColumnsRowNeon(const uint8_t* const rows[5], uint16_t* out, int count);
void reduceColumnsRowScalar(const uint16_t* const rows[5], uint16_t* out, int i, int count);
void reduceColumnsRowNeon(const uint16_t* const rows[5], uint16_t* out, int count);

// Horizontal reduce of a column-sum row padded by two pixels on each side (`padded`
// points at the first pad): coarse pixel j, channel c from fine pixels 2j-2 .. 2j+2,
// out = (sum + 2^(shift-1)) >> shift. coarsePixels outputs of `channels` elements.
// Shifts 4 and 5 reduce 8-bit planes: their column sums are at most 4080.
void reduceRowScalar(const uint16_t* padded, int channels, int shift, uint16_t* out, int j,
                     int coarsePixels);
void reduceRowNeon(const uint16_t* padded, int channels, int shift, uint16_t* out,
                   int coarsePixels);

// Vertical expand: even fine rows out = above + 6 centre + below, odd fine rows
// out = 4 (centre + below) (`above` unused); values at most 8 x 4080.
void expandColumnsRowScalar(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                            bool odd, uint16_t* out, int i, int count);
void expandColumnsRowNeon(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                          bool odd, uint16_t* out, int count);

// Horizontal expand of a coarse row padded by one pixel on each side (`padded` points at
// the pad) to finePixels fine pixels: (sum + 32) >> 6, at most 4080.
void expandRowScalar(const uint16_t* padded, int channels, uint16_t* out, int j, int finePixels);
void expandRowNeon(const uint16_t* padded, int channels, uint16_t* out, int finePixels);

// Laplacian of a fine row: L = 16 g - e (8-bit plane) or g - e (Q4 level).
void laplacianRowScalar(const uint8_t* g, const uint16_t* e, int16_t* out, int i, int count);
void laplacianRowNeon(const uint8_t* g, const uint16_t* e, int16_t* out, int count);
void laplacianRowScalar(const uint16_t* g, const uint16_t* e, int16_t* out, int i, int count);
void laplacianRowNeon(const uint16_t* g, const uint16_t* e, int16_t* out, int count);

// Level-0 weights to Q3: out = 8 w.
void weightQ3RowScalar(const uint8_t* w, uint16_t* out, int i, int count);
void weightQ3RowNeon(const uint8_t* w, uint16_t* out, int count);

// The running weighted mean of one row (see above): `pixels` pixels of `channels`
// elements in laplacian / blended, one weight and one sum per pixel; previousFrames = k.
void blendAccumulateRowScalar(const int16_t* laplacian, const uint16_t* weight, int channels,
                              int previousFrames, int16_t* blended, uint16_t* weightSum,
                              int i, int pixels);
void blendAccumulateRowNeon(const int16_t* laplacian, const uint16_t* weight, int channels,
                            int previousFrames, int16_t* blended, uint16_t* weightSum,
                            int pixels);

// Collapse of one row in place: level = clamp(e + level, 0, 4080).
void collapseRowScalar(const uint16_t* e, int16_t* level, int i, int count);
void collapseRowNeon(const uint16_t* e, int16_t* level, int count);

// Output row: out = clamp((e + level + 8) >> 4, 0, 255).
void blendOutputRowScalar(const uint16_t* e, const int16_t* level, uint8_t* out, int i, int count);
void blendOutputRowNeon(const uint16_t* e, const int16_t* level, uint8_t* out, int count);

}  // namespace clarivex
