#include "fusion/focus_measure.h"
#include "fusion/focus_energy_rows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace clarivex {
namespace {

// The block row's energies and means: vector and scalar forms give the same bytes, for
// whole and partial last blocks and at the largest sums (four rows of 4 x 16320^2).
TEST(FocusMeasureKernels, BlockFinishTwins) {
    struct Case {
        int width, block, rows;
    };
    const Case kCases[] = {{1, 2, 1}, {7, 2, 2}, {16, 4, 4}, {17, 4, 3}, {31, 2, 2}, {4000, 4, 4}, {2047, 2, 1}};
    std::mt19937 rng(31);
    for (const Case& c : kCases)
        for (bool extreme : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << c.width << " block " << c.block << " rows " << c.rows
                                              << (extreme ? " extreme" : " random"));
            const int blocks = (c.width + c.block - 1) / c.block;
            std::vector<uint32_t> sums(blocks), levels(blocks);
            for (int b = 0; b < blocks; ++b) {
                const uint32_t largest = static_cast<uint32_t>(c.rows * c.block) * 16320u * 16320u;
                sums[b] = extreme ? largest - static_cast<uint32_t>(b % 3) : rng() % (largest + 1u);
                levels[b] = extreme ? 255u * c.rows * c.block : rng() % (255u * c.rows * c.block + 1u);
            }
            std::vector<float> e(blocks), m(blocks), eTwin(blocks), mTwin(blocks);
            focusBlockFinishRowNeon(sums.data(), levels.data(), c.rows, c.block, c.width, e.data(), m.data(), blocks);
            focusBlockFinishRowScalar(sums.data(), levels.data(), c.rows, c.block, c.width, eTwin.data(), mTwin.data(),
                                      0, blocks);
            for (int b = 0; b < blocks; ++b) {
                ASSERT_EQ(std::memcmp(&e[b], &eTwin[b], sizeof(float)), 0) << "energy at block " << b;
                ASSERT_EQ(std::memcmp(&m[b], &mTwin[b], sizeof(float)), 0) << "mean at block " << b;
            }
        }
}

// The two-pass smoothing gives the smoothing's scalar definition exactly: random rows,
// the extremes (255 between 0, the largest sums), widths around one vector.
TEST(FocusMeasureKernels, TwoPassSmoothingMatchesTheScalarForm) {
    const int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 33, 127, 4000};
    std::mt19937 rng(47);
    for (int width : kWidths)
        for (bool extreme : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << (extreme ? " extreme" : " random"));
            std::vector<uint8_t> a(width), b(width), c(width);
            for (int x = 0; x < width; ++x) {
                a[x] = extreme ? static_cast<uint8_t>((x & 1) * 255) : static_cast<uint8_t>(rng());
                b[x] = extreme ? 255 : static_cast<uint8_t>(rng());
                c[x] = extreme ? static_cast<uint8_t>(255 - a[x]) : static_cast<uint8_t>(rng());
            }
            std::vector<uint16_t> column(width + 2);
            std::vector<int16_t> out(width), twin(width);
            focusSmoothRowTwoPassNeon(a.data(), b.data(), c.data(), column.data(), out.data(), width);
            focusSmoothRowScalar(a.data(), b.data(), c.data(), twin.data(), 0, width);
            ASSERT_EQ(out, twin);
        }
}


// Block coverage: a block counts as covered only when every one of its pixels is, whether
// made whole or in bands of 4-row units (as the quality fusion schedules it), for blocks
// of 2 and 4 pixels, sizes with partial last blocks and gaps of every shape.
TEST(FocusMeasure, BlockCoverageInBandsMarksBlocksWithAnyGap) {
    struct Case {
        const char* name;
        cv::Size size;
        int shift;
    };
    const Case kCases[] = {{"4 x 4 blocks", {321, 243}, 2}, {"2 x 2 blocks", {160, 121}, 1}, {"one row", {37, 1}, 2}};
    std::mt19937 rng(23);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat coverage(c.size, CV_8UC1, cv::Scalar(255));
        coverage.colRange(0, std::min(5, c.size.width)).setTo(0);  // a frame edge
        for (int k = 0; k < 40; ++k) {
            const int y = static_cast<int>(rng() % c.size.height), x = static_cast<int>(rng() % c.size.width);
            coverage.row(y).colRange(x, std::min(c.size.width, x + 1 + static_cast<int>(rng() % 9))).setTo(0);
        }
        const cv::Mat whole = blockCoverage(coverage, c.shift);
        const cv::Size grid = focusBlockGrid(c.size, c.shift);
        ASSERT_EQ(whole.size(), grid);
        cv::Mat banded(grid, CV_8UC1, cv::Scalar(7));
        const int units = (c.size.height + 3) / 4;
        for (int begin = 0; begin < units; begin += 3)
            blockCoverageRows(coverage, c.shift, cv::Range(4 * begin, std::min(4 * (begin + 3), c.size.height)), banded);
        const int block = 1 << c.shift;
        for (int by = 0; by < grid.height; ++by)
            for (int bx = 0; bx < grid.width; ++bx) {
                bool covered = true;
                for (int y = by * block; y < std::min(c.size.height, (by + 1) * block); ++y)
                    for (int x = bx * block; x < std::min(c.size.width, (bx + 1) * block); ++x)
                        covered = covered && coverage.at<uint8_t>(y, x) != 0;
                ASSERT_EQ(whole.at<uint8_t>(by, bx), covered ? 1 : 0) << "block (" << bx << ", " << by << ")";
                ASSERT_EQ(banded.at<uint8_t>(by, bx), covered ? 1 : 0) << "banded, block (" << bx << ", " << by << ")";
            }
    }
}

}  // namespace
}  // namespace clarivex
