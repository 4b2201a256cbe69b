/*
 * Checks the matcher that picks one corner per grid cell on an equalized level and looks for its
 * patch in a second image near the place a homography predicts. The grid arithmetic is tested
 * alone; the matching tests mostly go through one helper that sizes the per-cell arrays, runs the
 * task in a pipeline and returns points and flags. Results are compared with an exhaustive corner
 * search, a known shift or an unmasked run. Cells are stored row by row, so index = row * columns
 * + column throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/cell_match.h"
#include "registration/fast_corners.h"
#include "registration/pyramid.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;

// A margin of 3 pixels on each side takes 6 off both dimensions, and the rest is divided by the
// step, rounding up. For 1000 x 750 with step 19, 994 pixels give 53 columns with 994 - 52 * 19 =
// 6 left for the last, and 744 give 40 rows with 744 - 39 * 19 = 3 left.
TEST(ComputeCellGrid, StepColumnsRowsAndLastCells) {
    struct Case {
        int width, height, minCellSize;
        CellGrid expected;  // step, columns, rows, last column width, last row height
    };
    const Case cases[] = {
        {1000, 750, 10, {19, 53, 40, 6, 3}},
        {125, 93, 10, {10, 12, 9, 9, 7}},
        // 1013 - 6 = 53 x 19: no short last column.
        {1013, 750, 10, {19, 53, 40, 19, 3}},
        {250, 187, 10, {10, 25, 19, 4, 1}},
        // Too small for the margin: no cells at all.
        {6, 100, 10, {0, 0, 0, 0, 0}},
        {100, 3, 10, {0, 0, 0, 0, 0}},
        {7, 7, 10, {10, 1, 1, 1, 1}},
        // minCellSize 0 on a tiny level: the formula gives 0, held at 1.
        {10, 10, 0, {1, 4, 4, 1, 1}},
        // A negative minCellSize compares as a huge unsigned side: one cell.
        {500, 300, -1, {0xFFFFFFFFu, 1, 1, 494, 294}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " min "
                                          << c.minCellSize);
        const CellGrid g = computeCellGrid(c.width, c.height, c.minCellSize);
        EXPECT_EQ(g.step, c.expected.step);
        EXPECT_EQ(g.columns, c.expected.columns);
        EXPECT_EQ(g.rows, c.expected.rows);
        EXPECT_EQ(g.lastColumnWidth, c.expected.lastColumnWidth);
        EXPECT_EQ(g.lastRowHeight, c.expected.lastRowHeight);
    }
    EXPECT_EQ(computeCellGrid(1000, 750, 10).cellCount(), 2120u);
}

// Per-cell outputs of one run of the task over one level.
struct CellResults {
    CellGrid grid;
    std::vector<cv::Point2f> reference, source;
    std::vector<uint8_t> flags;
    // Flags are 0 or 1, so their sum is the number of matched cells.
    int matched() const {
        int n = 0;
        for (uint8_t f : flags) n += f;
        return n;
    }
};

// Runs a single matcher with no upstream task, so `equalized` must already be filled. A forced
// grid replaces the computed one, and minCellSize then has no effect.
CellResults matchCells(const cv::Mat& equalized, const cv::Mat& reference, const cv::Mat& source,
                       const cv::Mat& H, int minCellSize = 10, uint32_t threshold = 20,
                       const cv::Mat& mask = cv::Mat(), const CellGrid* forcedGrid = nullptr) {
    CellResults r;
    r.grid = forcedGrid ? *forcedGrid : computeCellGrid(equalized.cols, equalized.rows, minCellSize);
    // The task gets raw pointers into these arrays, so they need their full size, one element per
    // cell, before it is constructed. The preset values, (-1, -1) and flag 0, mark cells that the
    // task leaves alone.
    const size_t n = r.grid.cellCount();
    r.reference.assign(n, cv::Point2f(-1, -1));
    r.source.assign(n, cv::Point2f(-1, -1));
    r.flags.assign(n, 0);
    CellMatchTask task(nullptr, equalized, reference, source, r.reference.data(), r.source.data(),
                       r.flags.data(), H, r.grid, threshold, mask);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
    return r;
}

// The strongest corner of a cell's window by exhaustive search: greatest score, first in
// raster order; (-1, -1) when there is none. In level coordinates.
cv::Point strongestCorner(const cv::Mat& level, const CellGrid& g, uint32_t c, uint32_t r,
                          int threshold, int* cornerCount) {
    // The last column and row may be narrower than the step, so their own sizes bound the search.
    const int w = static_cast<int>(c + 1 == g.columns ? g.lastColumnWidth : g.step);
    const int h = static_cast<int>(r + 1 == g.rows ? g.lastRowHeight : g.step);
    const int x0 = static_cast<int>(c * g.step), y0 = static_cast<int>(r * g.step);
    cv::Point best(-1, -1);
    int bestScore = 0;
    *cornerCount = 0;
    // The offset of 3 leaves room for the radius-3 ring of the corner test, and the windows join
    // without overlap: with step 10, cell 0 covers x 3 to 12 and cell 1 starts at 13. On a level
    // 125 wide the last of 12 columns starts at 110 with width 9, so x ends at 121 and its ring
    // reaches 124, the last pixel.
    for (int y = 3; y <= h + 2; ++y)
        for (int x = 3; x <= w + 2; ++x) {
            const uint8_t* p = level.ptr<uint8_t>(y0 + y) + x0 + x;
            if (!isFastCorner(p, threshold, static_cast<int32_t>(level.step))) continue;
            ++*cornerCount;
            const int s = fastCornerScore(p, static_cast<int32_t>(level.step));
            // The strict comparison keeps the earlier corner on equal scores, which is what gives
            // raster order its priority.
            if (s > bestScore) {
                bestScore = s;
                best = {x0 + x, y0 + y};
            }
        }
    return best;
}

// The seed fixes the content, so two calls with the same size and seed give identical images. The
// upper bound 256 is exclusive, so the whole byte range occurs.
cv::Mat noiseImage(cv::Size size, uint64_t seed) {
    cv::Mat m(size, CV_8UC1);
    cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

TEST(CellMatchTask, PicksTheStrongestCornerOfTheWholeWindowFromTheEqualizedLevel) {
    // Detection runs on `equalized`; patches come from reference == source, so every
    // accepted cell reports its detected corner exactly. Noise with large cells puts
    // far more than 64 corners in a window.
    struct Case {
        const char* name;
        cv::Mat equalized, reference;
        int minCellSize;
    };
    const Case cases[] = {
        {"scene", testing::makeTexturedLuma({320, 240}, 1), testing::makeTexturedLuma({320, 240}, 1), 10},
        {"other detection image", noiseImage({200, 150}, 2), testing::makeTexturedLuma({200, 150}, 3), 10},
        {"crowded windows", noiseImage({200, 150}, 4), noiseImage({200, 150}, 4), 40},
    };
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same image serves as reference and source under an identity homography, so a correct
        // match has no displacement.
        const CellResults r = matchCells(c.equalized, c.reference, c.reference, identity, c.minCellSize);
        int crowded = 0, withCorner = 0;
        for (uint32_t row = 0; row < r.grid.rows; ++row)
            for (uint32_t col = 0; col < r.grid.columns; ++col) {
                const size_t k = row * r.grid.columns + col;
                int count = 0;
                const cv::Point best = strongestCorner(c.equalized, r.grid, col, row, 20, &count);
                crowded += count > 64;
                // A window without a corner must stay unflagged; there is no point to compare.
                if (best.x < 0) {
                    ASSERT_EQ(r.flags[k], 0) << "cell " << col << ", " << row;
                    continue;
                }
                ++withCorner;
                // The matcher may turn down a cell although it has a corner. Such cells are
                // skipped here but still counted in withCorner, which the 80 % check below uses.
                if (!r.flags[k]) continue;
                ASSERT_EQ(r.reference[k], cv::Point2f(best)) << "cell " << col << ", " << row;
                ASSERT_EQ(r.source[k], cv::Point2f(best)) << "cell " << col << ", " << row;
            }
        EXPECT_GT(r.matched(), withCorner * 8 / 10);
        if (c.minCellSize == 40) {
            EXPECT_GT(crowded, 0) << "no window held more than 64 corners";
        }
    }
}

TEST(CellMatchTask, EqualScoresGoToTheFirstCornerInRasterOrder) {
    struct Case {
        cv::Point first, second, expected;
    };
    // Both pixels of a pair lie in the window of cell (1, 1), which spans 13 to 22 in x and y at
    // step 10. They are 5 pixels apart in x, outside each other's radius-3 ring, so on the flat
    // background they score the same.
    const Case cases[] = {
        {{15, 16}, {20, 14}, {20, 14}},  // smaller y wins over smaller x
        {{19, 15}, {14, 15}, {14, 15}},  // same row: smaller x
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        cv::Mat level(40, 60, CV_8UC1, cv::Scalar(50));
        level.at<uint8_t>(c.first) = 200;
        level.at<uint8_t>(c.second) = 200;
        const CellResults r = matchCells(level, level, level, cv::Mat::eye(3, 3, CV_64F));
        // The cell index below and the choice of pixel positions hold only for step 10.
        ASSERT_EQ(r.grid.step, 10u);
        const size_t cell = 1 * r.grid.columns + 1;
        ASSERT_EQ(r.flags[cell], 1);
        EXPECT_EQ(r.reference[cell], cv::Point2f(c.expected));
        // Only this cell reports a match, so the two bright pixels yield one result and not two.
        EXPECT_EQ(r.matched(), 1);
    }
}

TEST(CellMatchTask, FlatLevelProducesNothing) {
    const cv::Mat flat(120, 160, CV_8UC1, cv::Scalar(90));
    const CellResults r = matchCells(flat, flat, flat, cv::Mat::eye(3, 3, CV_64F));
    // Shows that the zero matches below come from the flat content and not from an empty grid.
    EXPECT_GT(r.grid.cellCount(), 100u);
    EXPECT_EQ(r.matched(), 0);
}

TEST(CellMatchTask, PredictionThroughTheHomographyFindsShiftsBeyondTheSearch) {
    // The source is the reference moved by (12, -7), beyond the +-5 search; the same
    // level chain the estimator runs: histogram table, LUT task upstream of the matcher.
    const cv::Mat reference = testing::makeTexturedLuma({320, 240}, 7);
    cv::Mat source;
    // warpAffine takes this as the forward map, so reference pixel (x, y) lands at (x + 12, y - 7)
    // in the source. With a whole-pixel shift, nearest-neighbour sampling copies values unchanged,
    // so true patches agree exactly; replication fills the strip that is left uncovered.
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 12, 0, 1, -7);
    cv::warpAffine(reference, source, shift, reference.size(), cv::INTER_NEAREST,
                   cv::BORDER_REPLICATE);
    cv::Mat table(1, 256, CV_8UC1), histogram = cv::Mat::zeros(8, 256, CV_32S), equalized;
    {
        // The table gets a pipeline of its own so that it is complete before either case below
        // reads it.
        HistogramRowTask tableTask(reference, table, histogram);
        TaskPipeline pipeline;
        pipeline.add(tableTask);
        pipeline.execute();
    }
    struct Case {
        const char* name;
        cv::Mat H;
        bool expectMatches;
    };
    const Case cases[] = {
        {"predicted", (cv::Mat_<double>(3, 3) << 1, 0, 12, 0, 1, -7, 0, 0, 1), true},
        {"identity prediction", cv::Mat::eye(3, 3, CV_64F), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CellGrid grid = computeCellGrid(reference.cols, reference.rows, 10);
        std::vector<cv::Point2f> refPoints(grid.cellCount()), srcPoints(grid.cellCount());
        std::vector<uint8_t> flags(grid.cellCount(), 0);
        // lut must exist before match, which takes its address as the upstream task.
        LutRowTask lut(reference, equalized, table);
        CellMatchTask match(&lut, equalized, reference, source, refPoints.data(), srcPoints.data(),
                            flags.data(), c.H, grid, 20, cv::Mat());
        EXPECT_EQ(lut.downstream, &match);
        // A pipeline row of the matcher is one row of cells, not one row of pixels.
        EXPECT_EQ(match.rowCount, grid.rows);
        EXPECT_EQ(match.stageParam, 2u);
        TaskPipeline pipeline;
        // The pipeline finishes one task before it runs the next, so adding lut first means the
        // equalized level is complete when the matcher reads it.
        pipeline.add(lut);
        pipeline.add(match);
        pipeline.execute();
        int matched = 0, exact = 0;
        for (size_t k = 0; k < flags.size(); ++k) {
            if (!flags[k]) continue;
            ++matched;
            // Counts only displacements equal to the true shift, with no tolerance.
            exact += srcPoints[k] - refPoints[k] == cv::Point2f(12, -7);
        }
        if (c.expectMatches) {
            EXPECT_GT(matched, static_cast<int>(grid.cellCount()) / 2);
            // With 200 matches, at least 190 must have the exact shift.
            EXPECT_GE(exact, matched * 95 / 100);
        } else {
            // From a zero prediction the +-5 search can't reach 12 pixels, so exact hits should be
            // rare. The + 1 lets the check pass when nothing matched at all: 0 < 1.
            EXPECT_LT(exact, matched / 10 + 1);
        }
    }
}

TEST(CellMatchTask, MaskSuppressesCellsWhoseCornerLiesOnZero) {
    const cv::Mat level = testing::makeTexturedLuma({240, 180}, 9);
    const cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
    // The unmasked run is the baseline: it tells which cells match and where their corners lie.
    const CellResults full = matchCells(level, level, level, H);
    struct Case {
        const char* name;
        cv::Size maskSize;
    };
    const Case cases[] = {{"same size", {240, 180}}, {"half size", {120, 90}}, {"odd size", {77, 301}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keep the left 40 % and a band across the bottom.
        cv::Mat mask(c.maskSize, CV_8UC1, cv::Scalar(0));
        // The left part is set to 255 and the bottom band to 1, so the test also shows that any
        // nonzero value keeps a cell.
        mask.colRange(0, c.maskSize.width * 2 / 5).setTo(255);
        mask.rowRange(c.maskSize.height * 3 / 4, c.maskSize.height).setTo(1);
        const CellResults masked = matchCells(level, level, level, H, 10, 20, mask);
        // Corner positions are scaled to the mask's own size and truncated. In the 77 x 301 mask
        // the band starts at row 225: a corner at y 135 maps to 225.75, row 225, and is kept by
        // the band, while y 134 maps to row 224 and is not.
        const float sx = static_cast<float>(c.maskSize.width) / 240.0f;
        const float sy = static_cast<float>(c.maskSize.height) / 180.0f;
        int kept = 0, suppressed = 0;
        for (size_t k = 0; k < full.flags.size(); ++k) {
            // A mask can only take matches away; a cell unmatched without it stays unmatched.
            if (!full.flags[k]) {
                ASSERT_EQ(masked.flags[k], 0);
                continue;
            }
            const cv::Point2f p = full.reference[k];
            const bool inside = mask.at<uint8_t>(static_cast<int>(p.y * sy), static_cast<int>(p.x * sx)) != 0;
            ASSERT_EQ(masked.flags[k], inside ? 1 : 0) << "at " << p;
            kept += inside;
            suppressed += !inside;
        }
        EXPECT_GT(kept, 50);
        EXPECT_GT(suppressed, 50);
    }
}

TEST(CellMatchTask, DegenerateHomographyGivesNoMatchesAndNoCrash) {
    const cv::Mat level = testing::makeTexturedLuma({160, 120}, 10);
    // The zero matrix makes the projective divisor 0 for every point, the second one sends
    // predictions to about 1e30, far outside any level, and the third makes the divisor NaN.
    const cv::Mat cases[] = {
        cv::Mat::zeros(3, 3, CV_64F),
        (cv::Mat_<double>(3, 3) << 1, 0, 1e30, 0, 1, -1e30, 0, 0, 1),
        (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, std::nan("")),
    };
    for (const cv::Mat& H : cases) {
        SCOPED_TRACE(H);
        EXPECT_EQ(matchCells(level, level, level, H).matched(), 0);
    }
}

TEST(CellMatchTask, NoCellGeometryReadsOutsideTheLevel) {
    // Equalized levels flush against an inaccessible page, in the smallest shapes that
    // have cells, and a grid made for a larger level than the one given.
    const cv::Size sizes[] = {{7, 7}, {8, 40}, {40, 8}, {16, 16}, {17, 23}, {61, 9}};
    for (const cv::Size size : sizes)
        for (auto guard : {GuardedBuffer::Guard::Back, GuardedBuffer::Guard::Front}) {
            SCOPED_TRACE(size);
            GuardedBuffer buffer(static_cast<size_t>(size.area()), guard);
            ASSERT_TRUE(buffer.ok());
            // The matrix wraps the buffer without row padding, so its pixels fill the buffer
            // exactly and a step past either end of the level leaves the buffer.
            cv::Mat equalized(size, CV_8UC1, buffer.data());
            cv::RNG(size.area()).fill(equalized, cv::RNG::UNIFORM, 0, 256);
            // Patches are read from an ordinary copy, so the guard page watches only the accesses
            // to the equalized level.
            const cv::Mat copy = equalized.clone();
            for (int minCell : {0, 1, 10}) matchCells(equalized, copy, copy, cv::Mat::eye(3, 3, CV_64F), minCell);
            // This grid is computed for 30 more pixels each way, so some of its cells reach beyond
            // the level. Threshold 0 lowers the bar for corners as far as it goes.
            const CellGrid larger = computeCellGrid(size.width + 30, size.height + 30, 10);
            const CellResults r = matchCells(equalized, copy, copy, cv::Mat::eye(3, 3, CV_64F), 10,
                                             0, cv::Mat(), &larger);
            // The essential check is that the call returned without a fault; matchCells sized the
            // flags from the forced grid.
            EXPECT_EQ(r.flags.size(), larger.cellCount());
        }
}

}  // namespace
}  // namespace clarivex
