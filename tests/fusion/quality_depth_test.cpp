/*
 * Checks the depth map pixel by pixel against a plain restatement of its rule. Each case builds a
 * random grid of frame labels and a per-pixel map of transitions, then runs qualityDepthMap once
 * on a copy of that map. The expected frame is worked out from the four cells that
 * interpolationCells gives for the pixel, and its label must match exactly.
 */
#include "fusion/quality_depth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fusion/focus_boundary.h"

namespace clarivex {
namespace {

// The depth map against its per-pixel definition, for blocks of 2 and 4 pixels, sizes
// with partial blocks, label regions with straight and ragged borders, refined
// transitions that name a frame around the pixel, one that is not, and none.
TEST(QualityDepth, EveryPixelFollowsItsCellsAndTransitions) {
    struct Case {
        const char* name;
        cv::Size size;
        int shift, frames;
    };
    const Case kCases[] = {{"4 x 4 blocks, 3 frames", {203, 150}, 2, 3},
                           {"2 x 2 blocks, 2 frames", {97, 61}, 1, 2},
                           {"4 x 4 blocks, 7 frames", {64, 64}, 2, 7}};
    // The fixed seed makes runs repeatable. The cases share the generator, so adding or reordering
    // one changes the data of those after it.
    std::mt19937 rng(31);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int block = 1 << c.shift;
        const cv::Size grid((c.size.width + block - 1) / block, (c.size.height + block - 1) / block);
        cv::Mat labels(grid, CV_8UC1);
        // Odd groups of three rows shift the border one cell left. With 51 columns and 3 frames, x
        // = 50 then gives 51 * 3 / 51 = 3, which the min brings back to frame 2.
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                // Bands of frames with a ragged border, and a few stray cells.
                int frame = std::min(c.frames - 1, (x + (y / 3) % 2) * c.frames / grid.width);
                if (rng() % 23 == 0) frame = static_cast<int>(rng() % c.frames);
                labels.at<uint8_t>(y, x) = static_cast<uint8_t>(frame);
            }
        cv::Mat transitions(c.size, CV_8UC1);
        for (int y = 0; y < c.size.height; ++y)
            for (int x = 0; x < c.size.width; ++x) {
                const uint32_t r = rng() % 8;
                transitions.at<uint8_t>(y, x) = r < 5 ? kNoOverride : static_cast<uint8_t>(rng() % c.frames);
            }
        std::vector<uint8_t> labelOf;
        // Labels differ from frame indices (frame 2 becomes 46), so an index written without the
        // lookup fails.
        for (int i = 0; i < c.frames; ++i) labelOf.push_back(static_cast<uint8_t>(40 + 3 * i));
        // The call takes the transitions in depth and overwrites them with labels; the clone keeps
        // the originals for the check below.
        cv::Mat depth = transitions.clone();
        qualityDepthMap(labels, labelOf, c.shift, nullptr, depth);
        for (int y = 0; y < c.size.height; ++y)
            for (int x = 0; x < c.size.width; ++x) {
                int above, below, left, right;
                interpolationCells(y, grid.height, c.shift, above, below);
                interpolationCells(x, grid.width, c.shift, left, right);
                const uint8_t cells[4] = {labels.at<uint8_t>(above, left), labels.at<uint8_t>(above, right),
                                          labels.at<uint8_t>(below, left), labels.at<uint8_t>(below, right)};
                uint8_t frame;
                // Where all four cells agree, the transition is ignored, even if it names another
                // frame.
                if (cells[0] == cells[1] && cells[0] == cells[2] && cells[0] == cells[3]) {
                    frame = cells[0];
                } else {
                    const uint8_t t = transitions.at<uint8_t>(y, x);
                    const bool around = t == cells[0] || t == cells[1] || t == cells[2] || t == cells[3];
                    frame = (t != kNoOverride && around)
                                ? t
                                : labels.at<uint8_t>(std::min(grid.height - 1, y >> c.shift), std::min(grid.width - 1, x >> c.shift));
                }
                ASSERT_EQ(depth.at<uint8_t>(y, x), labelOf[frame]) << "x " << x << ", y " << y;
            }
    }
}

}  // namespace
}  // namespace clarivex
