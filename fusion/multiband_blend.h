// Multi-band blending (Burt and Adelson's Laplacian pyramid) of frames under per-pixel
// weights. The detail above level K = `detailLevels` is blended under the full-resolution
// weights, the levels from K up under the weights' Gaussian pyramid. K = 1 is the classic
// blend. A larger K keeps a sharp frame's detail up to a focus transition (a smoothed weight
// at a fine level mixes in the defocused frame's attenuated band next to it) while the low
// frequencies, where a step would show as a seam, still blend smoothly; it pays only where
// the weights are right to the pixel at transitions.
//
// Formats (all integers, identical on every target):
// - image levels: Gaussian levels G_l in Q4 (16 x the 8-bit level, 0..4080), G_0 = 16 I;
// - weight levels: W_0 = w (8-bit), W_l in Q3 for l >= 1 (8 x the 8-bit weight, 0..2040);
// - reduce: the 5 x 5 kernel [1 4 6 4 1]^T [1 4 6 4 1] / 256 at even positions, borders
//   mirrored without repeating the edge (reflect-101), G_l+1 = (sum + 128) >> 8 (from the
//   8-bit plane: (sum + 8) >> 4 for images, (sum + 16) >> 5 for weights); level sizes
//   ((w + 1) / 2, (h + 1) / 2);
// - expand E: per axis, rounded after each (columns first), (g[p-1] + 6 g[p] + g[p+1] + 4)
//   >> 3 at even and (g[p] + g[p+1] + 1) >> 1 at odd fine positions; the coarse grid is
//   mirrored about its first sample and, at the far end, about the fine plane's last sample
//   (reflect-101 for an odd fine size, the edge sample repeated for an even one); E^m is m
//   expands in turn;
// - with K = min(detailLevels, top): the detail D = G_0 - E^K(G_K) (int16, Q4), the coarse
//   levels L_l = G_l - E(G_l+1) for K <= l < top and L_top = G_top;
// - blended values, per pixel and element, over the n frames with values x_k and weights
//   w_k (D under W_0, L_l under W_l):
//     R = nearbyint(float(sum w_k x_k) / float(sum w_k))   where sum w_k > 0,
//     R = nearbyint(float(sum x_k) / float(n))             where no frame has weight
//   (single precision, ties to even). Identical frames give their own values back, and a
//   pixel all of whose weight is one frame's gives that frame's value exactly;
// - collapse: C_top = R_top, C_l = clamp(E(C_l+1) + R_l, 0, 4080) down to K, and the output
//   clamp((E^K(C_K) + R_D + 8) >> 4, 0, 255). With one level (top = 0) D = G_0.
// Invariants: N identical frames under any weights give the frame exactly; a constant
// image stays constant; far from where any other frame has weight at a coarse level and
// where it has all the weight at full resolution, the output is that frame's pixels
// exactly. Channels of an interleaved plane (VU) are blended alike under one weight per
// pixel.
//
// Schedule: each frame in turn has its weight rows made (band by band; kept per frame only
// within a budget, none by default), is reduced, and has its levels from K (from 2 when
// K = 1) added to whole-plane sums; it keeps E^(K-s)(G_K) at level s = min(K, 2) (K = 1: its
// levels 1 and 2 and level-1 weights). The coarse sums are collapsed, then the output is
// made in bands of rows: per band the level-1 rows it expands (K = 1: every frame's level 1
// blended and collapsed there, all frames in one pass), then per row every frame's weights
// and vertically expanded low-pass row, and one pass over them all that expands across,
// sums in registers and writes the output row; where one frame holds all the weight of a
// step it takes that frame's values (exactly the mean's). Memory: one frame's pyramid, the
// coarse sums and the planes kept per frame.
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
    // with `levels` levels (0: defaultLevels(size)), the finest `detailLevels` of them
    // blended under the full-resolution weights (see above). Buffers come from
    // `workspace`, named after `name`, when it is not null. Rows run on `executor` (may
    // be null) with the bytes of a serial run.
    MultibandBlender(cv::Size size, int channels, int levels = 0, Workspace* workspace = nullptr,
                     const std::string& name = "blend", const ClarivexExecutor* executor = nullptr,
                     int detailLevels = kDefaultDetailLevels);

    // The 8-bit weight row `row` of frame `frame` into out (size().width values, any
    // scale: only ratios between frames matter). Called from the executor's jobs: it must
    // be safe to call concurrently. Each row is asked for about twice.
    using WeightRow = std::function<void(size_t frame, int row, uint8_t* out)>;

    // The blend of `images` (1 to kMaxFrames, CV_8UC(channels) of the blender's size)
    // into out (created unless it has that size and type).
    void blendFrames(const std::vector<cv::Mat>& images, const WeightRow& weightRow, cv::Mat& out);
    // The same with the weights as CV_8UC1 planes.
    void blendFrames(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, cv::Mat& out);

    // The weight rows are kept between the two passes while all frames' take at most
    // `bytes`, else made twice (the same bytes either way). The default keeps none: made
    // in cache where a band needs them, they cost less than full planes written and read.
    void keepWeightsUpTo(size_t bytes) { weightBudget_ = bytes; }

    int levels() const { return static_cast<int>(sizes_.size()); }
    int detailLevels() const { return detail_; }
    // Bytes of every plane this blender holds, the last blend's per-frame planes included.
    size_t bytesHeld() const;

    // Levels until the smaller side of the top level is at most 16 pixels (and at least 1 level).
    static int defaultLevels(cv::Size size);
    static constexpr int kMaxFrames = 32;
    // Level 0 alone. More detail levels follow the weights more closely at transitions:
    // under exact weights a sigma-4 defocus bracket gains 0.9 dB with 3 and 3.3 dB with 5,
    // but weights that are off by a few pixels there then cost as much (1 dB with the
    // quality fusion's selection today), since their error is no longer smoothed.
    static constexpr int kDefaultDetailLevels = 1;

private:
    // Reduces one frame's pyramid (level 1 from the image and its weight rows).
    void reduceFrame(const cv::Mat& image, size_t frame, const WeightRow& weightRow);
    // Adds the frame's coarse levels to the sums and keeps its low-pass plane.
    void accumulateCoarse(int frame);
    // Means of the coarse sums, collapsed down to level K and expanded to level s.
    void collapseCoarse(int frames);
    // The level-0 pass over all frames, in bands of rows.
    void blendDetail(const std::vector<cv::Mat>& images, const WeightRow& weightRow, cv::Mat& out);
    // `from` at level `l` expanded to level l - 1 into `to` (whole planes).
    void expandPlane(const cv::Mat& from, cv::Mat& to, int l);

    cv::Size size_;
    int channels_;
    int detail_ = 0;      // K
    int lowLevel_ = 0;    // s = min(K, 2): the level of the planes kept per frame
    int coarseStart_ = 0; // the first level summed frame by frame (K, or 2 when K = 1)
    const ClarivexExecutor* executor_;
    Workspace* workspace_;
    std::string name_;
    std::vector<cv::Size> sizes_;
    std::vector<cv::Mat> frameLevel_;  // G_l of the frame being reduced, l >= 1, CV_16UC(channels)
    std::vector<cv::Mat> weightLevel_; // W_l of the frame being reduced, l >= 1, CV_16UC1
    std::vector<cv::Mat> numerator_;   // sum w L, l >= K, CV_32SC(channels)
    std::vector<cv::Mat> plainSum_;    // sum L, l >= K, CV_32SC(channels)
    std::vector<cv::Mat> weightSum_;   // sum w, l >= K, CV_16UC1
    std::vector<cv::Mat> collapsed_;   // R_l, then C_l, l >= K, CV_16SC(channels)
    std::vector<cv::Mat> low_;         // per frame E^(K-s)(G_K) at level s, CV_16UC(channels)
    cv::Mat collapsedLow_;             // E^(K-s)(C_K) at level s
    std::vector<cv::Mat> weights_;     // per frame the 8-bit weights, when they fit the budget
    std::vector<cv::Mat> weight1_;     // K = 1: per frame W_1
    std::vector<cv::Mat> level2_;      // K = 1: per frame G_2 (when level 2 exists)
    size_t weightBudget_ = 0;
    size_t lastBytes_ = 0;             // bytesHeld() at the end of the last blend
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

// Vertical expand: even fine rows out = (above + 6 centre + below + 4) >> 3, odd fine rows
// out = (centre + below + 1) >> 1 (`above` unused); values at most 4080.
void expandColumnsRowScalar(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                            bool odd, uint16_t* out, int i, int count);
void expandColumnsRowNeon(const uint16_t* above, const uint16_t* centre, const uint16_t* below,
                          bool odd, uint16_t* out, int count);

// Horizontal expand of a coarse row padded by one pixel on each side (`padded` points at
// the pad) to finePixels fine pixels, the same taps as the vertical one (at most 4080).
void expandRowScalar(const uint16_t* padded, int channels, uint16_t* out, int j, int finePixels);
void expandRowNeon(const uint16_t* padded, int channels, uint16_t* out, int finePixels);

// The full-resolution blend of one row over `frames` frames (1 to kMaxFrames): per element
// the detail d_k = 16 g_k - e_k of frame k (8-bit image row g_k, its expanded low-pass row
// e_k) under the 8-bit weight w_k of its pixel, R = the blended value (see above: the plain
// mean where no frame has weight), and out = clamp((base + R + 8) >> 4, 0, 255). e_k and base
// are expanded across on the way: columns[k] and baseColumns are the coarse rows' vertical
// expands padded by one pixel on each side (as expandRowNeon takes them).
void blendDetailExpandRowScalar(const uint8_t* const g[], const uint16_t* const columns[], const uint8_t* const w[],
                                int frames, const uint16_t* baseColumns, int channels, uint8_t* out, int i,
                                int pixels);
void blendDetailExpandRowNeon(const uint8_t* const g[], const uint16_t* const columns[], const uint8_t* const w[],
                              int frames, const uint16_t* baseColumns, int channels, uint8_t* out, int pixels);
// One row of a level over `frames` frames: per element x_k = g_k - e_k (Q4 level, its
// expanded coarser level) under the Q3 weight w_k of its pixel, R the blended value, and
// out = clamp(base + R, 0, 4080) (the collapse), or R where base is null.
void blendLevelRowScalar(const uint16_t* const g[], const uint16_t* const e[], const uint16_t* const w[],
                         int frames, const uint16_t* base, int channels, int16_t* out, int i, int pixels);
void blendLevelRowNeon(const uint16_t* const g[], const uint16_t* const e[], const uint16_t* const w[], int frames,
                       const uint16_t* base, int channels, int16_t* out, int pixels);
// A coarse level: with x = g - e (Q4 level, Q3 weights), numerator += w x, plain += x per
// element and weightSum += w per pixel.
void accumulateLevelRowScalar(const uint16_t* g, const uint16_t* e, const uint16_t* w, int channels,
                              int32_t* numerator, int32_t* plain, uint16_t* weightSum, int i,
                              int pixels);
void accumulateLevelRowNeon(const uint16_t* g, const uint16_t* e, const uint16_t* w, int channels,
                            int32_t* numerator, int32_t* plain, uint16_t* weightSum, int pixels);

// The blended value of each element from the sums of `frames` frames (see above).
void blendMeanRowScalar(const int32_t* numerator, const int32_t* plain, const uint16_t* weightSum,
                        int channels, int frames, int16_t* out, int i, int pixels);
void blendMeanRowNeon(const int32_t* numerator, const int32_t* plain, const uint16_t* weightSum,
                      int channels, int frames, int16_t* out, int pixels);

// Collapse of one row in place: level = clamp(e + level, 0, 4080).
void collapseRowScalar(const uint16_t* e, int16_t* level, int i, int count);
void collapseRowNeon(const uint16_t* e, int16_t* level, int count);

// Output row: out = clamp((e + level + 8) >> 4, 0, 255).
void blendOutputRowScalar(const uint16_t* e, const int16_t* level, uint8_t* out, int i, int count);
void blendOutputRowNeon(const uint16_t* e, const int16_t* level, uint8_t* out, int count);

}  // namespace clarivex
