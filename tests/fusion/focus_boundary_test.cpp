#include "fusion/focus_boundary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fusion/focus_energy_rows.h"

namespace clarivex {
namespace {

// The transitions' detail along a row: vector and scalar forms agree on random smoothed
// rows and on the extremes (a 4080 / 0 ridge, the largest |Laplacian|, and its negative).
TEST(TransitionDetailKernels, VectorMatchesScalar) {
    const int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 127, 2048};
    std::mt19937 rng(5);
    for (int width : kWidths)
        for (int pattern = 0; pattern < 3; ++pattern) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " pattern " << pattern);
            // Rows with the replicated column at [-1] and [width] (index 0 and width + 1 here).
            std::vector<int16_t> up(width + 2), mid(up.size()), down(up.size());
            for (size_t i = 0; i < up.size(); ++i) {
                const bool odd = (i & 1) != 0;
                if (pattern == 0) {
                    up[i] = static_cast<int16_t>(rng() % 4081);
                    mid[i] = static_cast<int16_t>(rng() % 4081);
                    down[i] = static_cast<int16_t>(rng() % 4081);
                } else {
                    const int16_t high = 4080, low = 0;
                    const bool peak = pattern == 1 ? odd : !odd;
                    mid[i] = pattern == 1 ? (peak ? high : low) : (peak ? low : high);
                    up[i] = down[i] = pattern == 1 ? low : high;
                }
            }
            std::vector<float> vec(width), twin(width);
            transitionDetailRowNeon(up.data() + 1, mid.data() + 1, down.data() + 1, vec.data(), width);
            transitionDetailRowScalar(up.data() + 1, mid.data() + 1, down.data() + 1, twin.data(), 0, width);
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(std::memcmp(&vec[x], &twin[x], sizeof(float)), 0) << "x " << x << ": " << vec[x] << " vs " << twin[x];
        }
}

// The refinement against its definition pixel by pixel (pixelDetail at every candidate of
// the cells around the pixel), on random frames and labels: every span, the frame's edges
// and the first-in-scan-order tie rule.
TEST(RefineTransitions, MatchesThePerPixelDefinition) {
    struct Case {
        int width, height, shift, reach, frames;
        float ratio;  // below 1 the first of tied candidates in scan order wins
    };
    const Case kCases[] = {{67, 45, 1, 1, 3, 1.5f}, {64, 40, 2, 0, 2, 1.5f}, {37, 29, 2, 1, 5, 1.5f},
                           {9, 7, 1, 0, 3, 1.5f},   {67, 45, 1, 1, 4, 0.5f}, {37, 29, 2, 1, 5, 1.0f}};
    std::mt19937 rng(11);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " shift " << c.shift << " reach "
                                          << c.reach << " frames " << c.frames << " ratio " << c.ratio);
        std::vector<cv::Mat> luma;
        for (int f = 0; f < c.frames; ++f) {
            cv::Mat m(c.height, c.width, CV_8UC1);
            // Some flat frames give ties between candidates.
            for (int y = 0; y < c.height; ++y)
                for (int x = 0; x < c.width; ++x) m.at<uint8_t>(y, x) = f == 1 ? 128 : static_cast<uint8_t>(rng());
            luma.push_back(m);
        }
        const int block = 1 << c.shift;
        cv::Mat labels((c.height + block - 1) / block, (c.width + block - 1) / block, CV_8UC1);
        // Areas of one label with a few islands, so runs of one label and mixed runs both occur.
        for (int y = 0; y < labels.rows; ++y)
            for (int x = 0; x < labels.cols; ++x)
                labels.at<uint8_t>(y, x) = rng() % 6 == 0 ? static_cast<uint8_t>(rng() % c.frames)
                                                          : static_cast<uint8_t>((x * 3 / labels.cols) % c.frames);
        const float ratio = c.ratio, floor = 4.0f;
        cv::Mat overrides;
        refineTransitions(luma, labels, c.shift, ratio, floor, c.reach, nullptr, overrides);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                int left, right, above, below;
                interpolationCells(x, labels.cols, c.shift, left, right);
                interpolationCells(y, labels.rows, c.shift, above, below);
                left = std::max(0, left - c.reach);
                right = std::min(labels.cols - 1, right + c.reach);
                above = std::max(0, above - c.reach);
                below = std::min(labels.rows - 1, below + c.reach);
                std::vector<uint8_t> candidates;
                for (int cy = above; cy <= below; ++cy)
                    for (int cx = left; cx <= right; ++cx) {
                        const uint8_t l = labels.at<uint8_t>(cy, cx);
                        if (std::find(candidates.begin(), candidates.end(), l) == candidates.end())
                            candidates.push_back(l);
                    }
                uint8_t expected = kNoOverride;
                if (candidates.size() > 1) {
                    float best = -1.0f, second = 0.0f;
                    uint8_t chosen = kNoOverride;
                    for (uint8_t l : candidates) {
                        const float d = pixelDetail(luma[l], x, y);
                        if (d > best) {
                            second = std::max(second, best);
                            best = d;
                            chosen = l;
                        } else {
                            second = std::max(second, d);
                        }
                    }
                    if (best > floor && best > ratio * second) expected = chosen;
                }
                ASSERT_EQ(overrides.at<uint8_t>(y, x), expected) << "at (" << x << ", " << y << ")";
            }
    }
}

// The blend weights' override rows: vector and scalar forms agree where overrides are
// rare, dense, and where a chroma pair's four luma pixels agree or not; odd luma widths
// clamp the last pair's second column.
TEST(TransitionOverrideKernels, VectorMatchesScalar) {
    const int kLumaWidths[] = {1, 2, 31, 32, 33, 63, 64, 65, 255, 2048};
    std::mt19937 rng(29);
    for (int lumaWidth : kLumaWidths)
        for (int density : {0, 2, 10}) {
            SCOPED_TRACE(::testing::Message() << "luma width " << lumaWidth << " density " << density);
            // Overrides in runs of one frame (so quads agree), or none.
            std::vector<uint8_t> above(lumaWidth), below(lumaWidth);
            for (int x = 0; x < lumaWidth; ++x) {
                const bool set = static_cast<int>(rng() % 10) < density;
                above[x] = set ? static_cast<uint8_t>((x / 6) % 3) : kNoOverride;
                below[x] = rng() % 8 == 0 ? static_cast<uint8_t>(rng() % 3) : above[x];
            }
            for (uint8_t frame : {uint8_t{0}, uint8_t{2}}) {
                std::vector<uint8_t> weights(lumaWidth), twin(lumaWidth);
                for (int x = 0; x < lumaWidth; ++x) weights[x] = twin[x] = static_cast<uint8_t>(rng());
                overrideLumaRowNeon(above.data(), frame, weights.data(), lumaWidth);
                overrideLumaRowScalar(above.data(), frame, twin.data(), 0, lumaWidth);
                ASSERT_EQ(weights, twin) << "luma, frame " << int(frame);
                const int width = (lumaWidth + 1) / 2;
                std::vector<uint8_t> chroma(width), chromaTwin(width);
                for (int x = 0; x < width; ++x) chroma[x] = chromaTwin[x] = static_cast<uint8_t>(rng());
                overrideChromaRowNeon(above.data(), below.data(), lumaWidth, frame, chroma.data(), width);
                overrideChromaRowScalar(above.data(), below.data(), lumaWidth, frame, chromaTwin.data(), 0, width);
                ASSERT_EQ(chroma, chromaTwin) << "chroma, frame " << int(frame);
            }
        }
}

}  // namespace
}  // namespace clarivex
