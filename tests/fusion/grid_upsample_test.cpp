/*
 * Checks that the vector and scalar forms of the grid row upsampler give the bytes of the general
 * interpolator followed by an explicit scale, round and clamp. One random engine fills a 16-bit
 * grid for each combination of shape, scaling, value range and fill. For an output row, gridTaps
 * picks two grid rows and their weights, both forms write the row, and the interpolator computes
 * the same row unscaled. The scalar form is checked against that reference first, then the vector
 * form against the scalar one.
 */
#include "fusion/grid_upsample.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "fusion/grid_interpolation.h"

namespace clarivex {
namespace {

// The scalings the quality fusion uses: blend weights (grid sum 512 to 255) and the
// confidence (plain rounding of the interpolated units).
struct Scaling {
    uint32_t multiplier;
    int roundShiftBase;  // roundShift = base + 2 (shift + 1)
};
// With shift 2 the first entry gets roundShift 9 + 6 = 15 and the second 0 + 6 = 6. Leaving the
// interpolation part aside, 512 x 255 >> 9 is 255, the top of the byte range.
const Scaling kScalings[] = {{255, 9}, {1, 0}};

struct Case {
    int gridCols, gridRows, shift;
    int widthCut;  // the plane is gridCols * 2^shift - widthCut pixels wide (a partial last cell)
};
// The cut narrows the last cell: {33, 4, 2, 3} is 33 x 4 - 3 = 129 pixels wide, one past a
// multiple of 16.
const Case kCases[] = {
    {1, 1, 2, 0}, {1, 3, 1, 1}, {2, 2, 2, 3}, {7, 3, 2, 0}, {8, 4, 2, 1}, {9, 5, 1, 0},
    {16, 3, 1, 1}, {17, 6, 2, 2}, {33, 4, 2, 3}, {100, 5, 1, 0}, {1000, 3, 2, 0}, {13, 4, 0, 0},
};

// Grid rows upsampled by the kernels (vector and scalar twin) against the interpolator
// every other grid consumer uses, then scaled: the three agree byte for byte.
TEST(GridUpsample, TwinsMatchTheInterpolator) {
    std::mt19937 rng(5);
    for (const Case& c : kCases)
        for (const Scaling& s : kScalings)
            for (int maxValue : {512, 1023}) {
                for (bool saturate : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << "cols " << c.gridCols << " rows " << c.gridRows << " shift "
                                                      << c.shift << " cut " << c.widthCut << " multiplier "
                                                      << s.multiplier << " max " << maxValue
                                                      << (saturate ? " saturated" : " random"));
                    cv::Mat grid(c.gridRows, c.gridCols, CV_16UC1);
                    // Values above 512 exercise the clamp: 1023 x 255 / 512 is about 509, which
                    // must come out as 255.
                    std::uniform_int_distribution<int> pick(0, maxValue);
                    for (int y = 0; y < grid.rows; ++y)
                        for (int x = 0; x < grid.cols; ++x)
                            grid.at<uint16_t>(y, x) =
                                static_cast<uint16_t>(saturate ? ((rng() & 1) ? maxValue : 0) : pick(rng));
                    const int factor = 1 << c.shift;
                    const int width = std::max(1, c.gridCols * factor - c.widthCut);
                    const int height = c.gridRows * factor;
                    const int roundShift = s.roundShiftBase + 2 * (c.shift + 1);
                    const GridRowInterpolator interpolate(grid.cols, c.shift, width);
                    std::vector<uint32_t> reference(static_cast<size_t>(width));
                    std::vector<uint16_t> scratch(static_cast<size_t>(grid.cols) + 18);
                    // The outputs have 64 spare bytes past the width, and the comparison below
                    // stops at the width.
                    std::vector<uint8_t> vec(static_cast<size_t>(width) + 64), twin(vec.size());
                    for (int y = 0; y < height; ++y) {
                        const GridTaps t = gridTaps(y, grid.rows, c.shift);
                        const GridUpsampleRow row{grid.ptr<uint16_t>(t.a), grid.ptr<uint16_t>(t.b), t.wa, t.wb,
                                                  grid.cols, c.shift, s.multiplier, roundShift};
                        gridUpsampleRowNeon(row, scratch.data(), vec.data(), width);
                        gridUpsampleRowScalar(row, twin.data(), 0, width);
                        interpolate.row(grid, y, reference.data());
                        for (int x = 0; x < width; ++x) {
                            // Adding half the divisor before the shift rounds halves up. The
                            // 64-bit product cannot wrap before the clamp sees it.
                            const uint64_t scaled =
                                (static_cast<uint64_t>(reference[x]) * s.multiplier + (1u << (roundShift - 1))) >>
                                roundShift;
                            const int expected = static_cast<int>(std::min<uint64_t>(255, scaled));
                            ASSERT_EQ(twin[x], expected) << "scalar differs from the interpolator at (" << x << ", " << y << ")";
                            ASSERT_EQ(vec[x], twin[x]) << "vector differs from scalar at (" << x << ", " << y << ")";
                        }
                    }
                }
            }
}

}  // namespace
}  // namespace clarivex
