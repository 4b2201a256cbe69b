/*
 * Checks the row kernels, the equalization table and the row tasks that turn an image pair into a
 * four-level grey pyramid. The vector kernels are first compared with the scalar ones, then with
 * hand-worked values, and run on buffers that end at a guard page. Table tests either call the
 * builder on a hand-filled histogram of eight partial rows or run a histogram task through a
 * pipeline. The pyramid tests construct the task that yields level 0, pass it to the level builder
 * together with vectors of four entries, and compare the results with plain per-pixel reductions
 * written here. Later tests cover undersized inputs, table lookup and the linking of tasks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/pyramid.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;

// The fixture scene at any size (it is generated at even sizes only).
cv::Mat texture(cv::Size size, uint64_t seed) {
    // Adding 1 and clearing the lowest bit rounds up to even, so 101 becomes 102 and 50 stays 50.
    // The crop then restores the requested size, and the clone gives the result its own storage
    // without the padding column in its stride.
    const cv::Size even((size.width + 1) & ~1, (size.height + 1) & ~1);
    return testing::makeTexturedLuma(even, seed)(cv::Rect({0, 0}, size)).clone();
}

// Saturated exposes sums that overflow their lane, and Zero exposes a rounding term that leaks
// into the result. Alternating really has period three, so successive pixel pairs are (255, 0),
// (0, 255) and (0, 0).
enum class Fill { Random, Saturated, Zero, Alternating };

// Only Random draws from rng, so the contents of a random row depend on how many random rows were
// filled before it. The fixed seeds in the callers keep the sequence repeatable.
void fillRow(std::vector<uint8_t>& row, Fill fill, cv::RNG& rng) {
    for (size_t i = 0; i < row.size(); ++i) {
        switch (fill) {
            case Fill::Random: row[i] = static_cast<uint8_t>(rng.uniform(0, 256)); break;
            case Fill::Saturated: row[i] = 255; break;
            case Fill::Zero: row[i] = 0; break;
            case Fill::Alternating: row[i] = (i % 3 == 0) ? 255 : 0; break;
        }
    }
}

// Output widths 1, one lane short of a vector, a vector, one more, 127 and the level-0
// width of a 4000-wide frame; source widths with and without an unused odd column.
const int kOutputWidths[] = {1, 15, 16, 17, 127, 1000};
const Fill kFills[] = {Fill::Random, Fill::Saturated, Fill::Zero, Fill::Alternating};

// The scalar kernel acts as the reference for every combination of width, odd column and fill.
// Equality has to be exact, because both kernels must drop and round fractions at the same steps.
TEST(DownsampleRows2x2, VectorMatchesScalarByteForByte) {
    cv::RNG rng(7);
    for (int outWidth : kOutputWidths)
        for (int extra : {0, 1})
            for (Fill fill : kFills) {
                const int sourceWidth = 2 * outWidth + extra;
                SCOPED_TRACE(::testing::Message() << "outWidth " << outWidth << " source "
                                                  << sourceWidth << " fill " << int(fill));
                std::vector<uint8_t> r0(sourceWidth), r1(sourceWidth);
                fillRow(r0, fill, rng);
                // With the alternating fill the second row is random, so the two rows differ and a
                // kernel that read one of them twice would be likely to show up.
                fillRow(r1, fill == Fill::Alternating ? Fill::Random : fill, rng);
                // The two outputs start with different bytes, so a pixel that neither kernel
                // writes compares 0xAB with 0xCD and fails instead of passing by accident.
                std::vector<uint8_t> vec(outWidth, 0xAB), ref(outWidth, 0xCD);
                downsampleRows2x2Neon(r0.data(), r1.data(), sourceWidth, vec.data(), outWidth);
                downsampleRows2x2Scalar(r0.data(), r1.data(), sourceWidth, ref.data(), outWidth);
                for (int x = 0; x < outWidth; ++x)
                    ASSERT_EQ(vec[x], ref[x]) << "first mismatch at x = " << x;
            }
}

// Same comparison for the 4x4 kernels. Up to three source columns can be left over after the last
// complete block, hence the extras 1 and 3, and neither kernel may let them alter the output.
TEST(DownsampleRows4x4, VectorMatchesScalarByteForByte) {
    cv::RNG rng(11);
    for (int outWidth : kOutputWidths)
        for (int extra : {0, 1, 3})
            for (Fill fill : kFills) {
                const int sourceWidth = 4 * outWidth + extra;
                SCOPED_TRACE(::testing::Message() << "outWidth " << outWidth << " source "
                                                  << sourceWidth << " fill " << int(fill));
                std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(sourceWidth));
                for (auto& r : rows) fillRow(r, fill, rng);
                std::vector<uint8_t> vec(outWidth, 0xAB), ref(outWidth, 0xCD);
                downsampleRows4x4Neon(rows[0].data(), rows[1].data(), rows[2].data(),
                                      rows[3].data(), sourceWidth, vec.data(), outWidth);
                downsampleRows4x4Scalar(rows[0].data(), rows[1].data(), rows[2].data(),
                                        rows[3].data(), sourceWidth, ref.data(), outWidth);
                for (int x = 0; x < outWidth; ++x)
                    ASSERT_EQ(vec[x], ref[x]) << "first mismatch at x = " << x;
            }
}

// Pins the arithmetic to literal values, which the comparison of the two kernels cannot do if both
// share a mistake. In the first block the pixels 1, 2, 3, 4 average 2.5; rounding once would give
// 3, while the pair averages 1 and 3 give 2.
TEST(DownsampleRows, RoundingOfTheFormulas) {
    // Pair averages drop their fraction, their mean rounds half up.
    const uint8_t top[] = {1, 2, 255, 255, 0, 1};
    const uint8_t bottom[] = {3, 4, 255, 254, 0, 0};
    uint8_t out[3];
    downsampleRows2x2Neon(top, bottom, 6, out, 3);
    EXPECT_EQ(out[0], 2);    // (1 + 3 + 1) >> 1
    EXPECT_EQ(out[1], 255);  // (255 + 254 + 1) >> 1
    EXPECT_EQ(out[2], 0);    // (0 + 0 + 1) >> 1
    // Sixteen pixels summing to 31 give 1 (fraction dropped); sixteen 255s give 255.
    uint8_t r[4][8] = {};
    // The value 31 separates truncation from rounding: 31 >> 4 is 1, whereas (31 + 8) >> 4 would
    // be 2. The neighbouring block sums to 4080, which needs more than eight bits before the
    // shift.
    r[0][0] = 31;
    for (auto& row : r)
        for (int x = 4; x < 8; ++x) row[x] = 255;
    uint8_t quarter[2];
    downsampleRows4x4Neon(r[0], r[1], r[2], r[3], 8, quarter, 2);
    EXPECT_EQ(quarter[0], 1);
    EXPECT_EQ(quarter[1], 255);
}

TEST(DownsampleRows, ReadsNothingPastTheRowsOrTheCompletedBlocks) {
    // Rows end flush against an inaccessible page; an output width larger than the
    // source allows is cut to the completed blocks.
    for (int outWidth : {1, 15, 16, 17, 33}) {
        SCOPED_TRACE(outWidth);
        // Each row holds exactly 2 * outWidth bytes, so there is no slack behind the last complete
        // pair.
        GuardedBuffer a(2 * outWidth, GuardedBuffer::Guard::Back, 200);
        GuardedBuffer b(2 * outWidth, GuardedBuffer::Guard::Back, 100);
        GuardedBuffer out(outWidth);
        ASSERT_TRUE(a.ok() && b.ok() && out.ok());
        // The width passed is one more than the buffer holds. The odd last column belongs to no
        // complete pair and must not be touched. The constant rows give (200 + 100 + 1) >> 1 =
        // 150.
        downsampleRows2x2Neon(a.data(), b.data(), 2 * outWidth + 1, out.data(), outWidth);
        EXPECT_EQ(out.data()[outWidth - 1], 150);
        // Here the output width asks for 20 pixels more than the source has pairs for. The kernel
        // has to stop after outWidth pixels, since both the rows and the output end there.
        downsampleRows2x2Neon(a.data(), b.data(), 2 * outWidth, out.data(), outWidth + 20);
        std::vector<GuardedBuffer*> rows;
        GuardedBuffer q0(4 * outWidth, GuardedBuffer::Guard::Back, 16);
        GuardedBuffer q1(4 * outWidth, GuardedBuffer::Guard::Back, 16);
        GuardedBuffer q2(4 * outWidth, GuardedBuffer::Guard::Back, 16);
        GuardedBuffer q3(4 * outWidth + 3, GuardedBuffer::Guard::Back, 16);
        // The output width is again too large, by 5, and must be cut to 4 * outWidth / 4. Sixteen
        // pixels of 16 sum to 256, one more than a byte can hold, so a sum kept in eight bits
        // would give 0 instead of 16.
        downsampleRows4x4Neon(q0.data(), q1.data(), q2.data(), q3.data(), 4 * outWidth, out.data(),
                              outWidth + 5);
        EXPECT_EQ(out.data()[outWidth - 1], 16);
    }
}

// The equalization table of one image through the histogram task.
std::vector<uint8_t> equalizationTable(const cv::Mat& image) {
    cv::Mat table(1, 256, CV_8UC1, cv::Scalar(0));
    // One row per slot, so that each slot can count into its own 256 bins; the rows are added up
    // when the table is built. They must start at zero because the counts are accumulated.
    cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32S);
    HistogramRowTask task(image, table, histogram);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
    // The table is copied only after execute() returns, as the builder needs the counts of every
    // image row before it can fill the table.
    return std::vector<uint8_t>(table.ptr<uint8_t>(), table.ptr<uint8_t>() + 256);
}

// With one grey the cumulative count jumps from nothing to all 117 pixels at that grey. Grey 0 is
// the delicate case: entry 0 is truncated, not rounded, so a normalised value even slightly below
// 255 would come out as 254.
TEST(BuildEqualizationLut, UniformImageMapsItsGreyAndAboveTo255) {
    for (int grey : {0, 1, 100, 254, 255}) {
        SCOPED_TRACE(grey);
        const std::vector<uint8_t> table = equalizationTable(cv::Mat(13, 9, CV_8UC1, grey));
        for (int g = 0; g < 256; ++g) ASSERT_EQ(table[g], g >= grey ? 255 : 0) << "g = " << g;
    }
}

// Greys 1 to 254 have no pixels, so the cumulative value stays at 127.5 throughout. Entry 0
// truncates it to 127, while the others compute floor(127.5 + 0.5) = 128.
TEST(BuildEqualizationLut, EntryZeroTruncatesTheOthersRoundHalfUp) {
    // 32 pixels of 0 and 32 of 255: normalised[0] = 127.5.
    cv::Mat image(8, 8, CV_8UC1, cv::Scalar(0));
    image.rowRange(4, 8).setTo(255);
    const std::vector<uint8_t> table = equalizationTable(image);
    EXPECT_EQ(table[0], 127);
    for (int g = 1; g < 255; ++g) ASSERT_EQ(table[g], 128) << "g = " << g;
    EXPECT_EQ(table[255], 255);
}

TEST(BuildEqualizationLut, SumsAllEightPartialHistogramsAndFillsTheFloatArrays) {
    cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32S);
    // 10 pixels of grey 3 spread over the slots, 30 of grey 200.
    for (int r = 0; r < 8; ++r) histogram.at<int32_t>(r, 200) = r < 6 ? 5 : 0;
    // Grey 3 is counted only in the last slot, so a sum that stopped before slot 7 would lose it
    // entirely. Slots 0 to 5 hold the 30 pixels of grey 200, which makes 40 in total and matches
    // the 8 x 5 size passed below.
    histogram.at<int32_t>(7, 3) = 10;
    float normalised[256], cumulative[256];
    uint8_t table[256];
    buildEqualizationLut(histogram, 8, 5, normalised, cumulative, table);
    // A normalised entry is count * 255 / pixels, here 63.75. The cumulative array keeps that
    // value across the empty greys up to 199 and reaches 255 once grey 200 is added.
    EXPECT_FLOAT_EQ(normalised[3], 10 * 255.0f / 40);
    EXPECT_FLOAT_EQ(cumulative[199], 10 * 255.0f / 40);
    EXPECT_FLOAT_EQ(cumulative[255], 255.0f);
    EXPECT_EQ(table[2], 0);
    EXPECT_EQ(table[3], 64);  // floor(63.75 + 0.5)
    EXPECT_EQ(table[200], 255);
}

TEST(BuildEqualizationLut, EmptyImageGivesZeroTableInsteadOfDividingByZero) {
    cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32S);
    float normalised[256], cumulative[256];
    uint8_t table[256];
    // The non-zero prefill proves that the zeros checked below were written by the builder and not
    // simply left in place.
    std::memset(table, 7, sizeof table);
    buildEqualizationLut(histogram, 0, 75, normalised, cumulative, table);
    for (int g = 0; g < 256; ++g) ASSERT_EQ(table[g], 0);
    EXPECT_EQ(cumulative[255], 0.0f);
}

// Independent 4x4 / 2x2 reductions written per pixel.
cv::Mat boxReduce(const cv::Mat& src, int factor) {
    cv::Mat out(src.rows / factor, src.cols / factor, CV_8UC1);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x) {
            if (factor == 4) {
                int sum = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) sum += src.at<uint8_t>(4 * y + j, 4 * x + i);
                out.at<uint8_t>(y, x) = static_cast<uint8_t>(sum / 16);
            } else {
                // Truncating each horizontal pair before the vertical average mirrors the kernel's
                // two-step rounding; a single division of the four-pixel sum would differ by one
                // for some blocks.
                const int t = (src.at<uint8_t>(2 * y, 2 * x) + src.at<uint8_t>(2 * y, 2 * x + 1)) / 2;
                const int b =
                    (src.at<uint8_t>(2 * y + 1, 2 * x) + src.at<uint8_t>(2 * y + 1, 2 * x + 1)) / 2;
                out.at<uint8_t>(y, x) = static_cast<uint8_t>((t + b + 1) / 2);
            }
        }
    return out;
}

// Table from a per-pixel count, independent of the task's slot layout.
std::vector<uint8_t> tableOf(const cv::Mat& level) {
    cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32S);
    for (int y = 0; y < level.rows; ++y)
        for (int x = 0; x < level.cols; ++x) ++histogram.at<int32_t>(0, level.at<uint8_t>(y, x));
    float n[256], c[256];
    uint8_t t[256];
    buildEqualizationLut(histogram, level.cols, level.rows, n, c, t);
    return std::vector<uint8_t>(t, t + 256);
}

// Size and type are compared first because cv::norm rejects arrays that differ in either. The
// infinity norm is the largest absolute difference, so zero means that every pixel matches.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Each level halves the one before and rounds down, for example 101x75, 50x37, 25x18, 12x9. The
// first three cases reach the same level 0 from different base scales, and the last one shrinks
// until level 3 is empty.
struct PyramidCase {
    int baseScale;
    cv::Size input;        // width x height of A and B
    cv::Size levels[4];    // expected width x height of each level
};

const PyramidCase kPyramidCases[] = {
    {1, {101, 75}, {{101, 75}, {50, 37}, {25, 18}, {12, 9}}},
    {2, {202, 151}, {{101, 75}, {50, 37}, {25, 18}, {12, 9}}},
    {4, {405, 303}, {{101, 75}, {50, 37}, {25, 18}, {12, 9}}},
    {4, {4000, 3000}, {{1000, 750}, {500, 375}, {250, 187}, {125, 93}}},
    {1, {7, 5}, {{7, 5}, {3, 2}, {1, 1}, {0, 0}}},
};

TEST(BuildPyramidLevels, LevelsTablesAndSizesForEveryBaseScale) {
    // Only the presence of the variable counts; an empty value also skips the large case.
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    for (const PyramidCase& c : kPyramidCases) {
        if (emulated && c.input.width > 1000) continue;  // the full frame is slow under qemu
        SCOPED_TRACE(::testing::Message() << "baseScale " << c.baseScale << " input "
                                          << c.input);
        // A view with a row stride wider than its width, and a different image for B.
        cv::Mat bigA = texture({c.input.width + 9, c.input.height}, 3);
        // Starting at column 5 leaves four unused columns on the right, so code that stepped by
        // width instead of by row stride would read the wrong pixels.
        const cv::Mat A = bigA(cv::Rect(5, 0, c.input.width, c.input.height));
        const cv::Mat B = texture(c.input, 4);
        // Sized before any task is constructed, because the constructors below are handed element
        // 0 of these vectors.
        std::vector<cv::Mat> pyramidA(4), pyramidB(4), tables(4);
        if (c.baseScale == 1) {
            // At base scale 1 nothing is reduced for level 0. The entries are headers on the input
            // pixels, and the test supplies the table and the slot histogram itself, whereas the
            // other two tasks start from empty outputs.
            pyramidA[0] = A;
            pyramidB[0] = B;
            tables[0].create(1, 256, CV_8UC1);
            cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32S);
            HistogramRowTask first(pyramidA[0], tables[0], histogram);
            buildPyramidLevels(first, pyramidA, pyramidB, tables);
            EXPECT_EQ(pyramidA[0].data, A.data) << "level 0 shares the input";
        } else if (c.baseScale == 2) {
            HalfPyramidTask first(A, B, pyramidA[0], pyramidB[0], tables[0]);
            buildPyramidLevels(first, pyramidA, pyramidB, tables);
            EXPECT_TRUE(sameBytes(pyramidA[0], boxReduce(A, 2)));
            EXPECT_TRUE(sameBytes(pyramidB[0], boxReduce(B, 2)));
        } else {
            QuarterPyramidTask first(A, B, pyramidA[0], pyramidB[0], tables[0]);
            buildPyramidLevels(first, pyramidA, pyramidB, tables);
            EXPECT_TRUE(sameBytes(pyramidA[0], boxReduce(A, 4)));
            EXPECT_TRUE(sameBytes(pyramidB[0], boxReduce(B, 4)));
        }
        ASSERT_EQ(pyramidA.size(), 4u);
        for (int l = 0; l < 4; ++l) {
            SCOPED_TRACE(l);
            EXPECT_EQ(pyramidA[l].size(), c.levels[l]);
            EXPECT_EQ(pyramidB[l].size(), c.levels[l]);
            EXPECT_EQ(tables[l].size(), cv::Size(256, 1));
            // Tables describe image A only, so each is compared with a recount of the matching
            // level of pyramid A. For the empty level of the last case, both sides must be all
            // zeros.
            EXPECT_EQ(tableOf(pyramidA[l]),
                      std::vector<uint8_t>(tables[l].ptr<uint8_t>(), tables[l].ptr<uint8_t>() + 256));
        }
        // Level 2 is the 4x4 box of level 0, level 3 the 4x4 box of level 1.
        EXPECT_TRUE(sameBytes(pyramidA[1], boxReduce(pyramidA[0], 2)));
        // Halving level 1 again would not give the same bytes. A 4x4 block holding a single 31
        // becomes 8 and then 2 in two halvings, but 31 / 16 = 1 in one step.
        EXPECT_TRUE(sameBytes(pyramidA[2], boxReduce(pyramidA[0], 4)));
        EXPECT_TRUE(sameBytes(pyramidA[3], boxReduce(pyramidA[1], 4)));
        EXPECT_TRUE(sameBytes(pyramidB[1], boxReduce(pyramidB[0], 2)));
        EXPECT_TRUE(sameBytes(pyramidB[2], boxReduce(pyramidB[0], 4)));
        EXPECT_TRUE(sameBytes(pyramidB[3], boxReduce(pyramidB[1], 4)));
    }
}

TEST(BuildPyramidLevels, ReusesEntriesOfTheRightSize) {
    const cv::Mat A = texture({404, 300}, 5);
    // Mat takes rows before columns, so the first two entries already have the expected 101x75 and
    // 50x37 sizes. The third has a wrong size and the fourth is empty, so both need new storage.
    std::vector<cv::Mat> pyramidA = {cv::Mat(75, 101, CV_8UC1), cv::Mat(37, 50, CV_8UC1),
                                     cv::Mat(3, 3, CV_8UC1), cv::Mat()};
    std::vector<cv::Mat> pyramidB(4), tables(4);
    // The addresses are taken before the build; finding them unchanged afterwards shows that the
    // pixels were written into the existing storage.
    const uint8_t* level0 = pyramidA[0].data;
    const uint8_t* level1 = pyramidA[1].data;
    QuarterPyramidTask first(A, A, pyramidA[0], pyramidB[0], tables[0]);
    buildPyramidLevels(first, pyramidA, pyramidB, tables);
    EXPECT_EQ(pyramidA[0].data, level0);
    EXPECT_EQ(pyramidA[1].data, level1);
    EXPECT_EQ(pyramidA[2].size(), cv::Size(25, 18));
    // Both pyramids come from the same image, so reused and freshly allocated entries must end in
    // identical bytes.
    EXPECT_TRUE(sameBytes(pyramidA[3], pyramidB[3]));
}

TEST(BuildPyramidLevels, SmallerSourceImageIsNeverReadPastItsEnd) {
    // The tasks assume B at least as large as A; a smaller B must still stay in bounds.
    const cv::Mat A = texture({160, 120}, 6);
    const cv::Mat B = texture({90, 50}, 7);
    std::vector<cv::Mat> pyramidA(4), pyramidB(4), tables(4);
    // Halving A gives 60 rows, but B has only 25 complete row pairs. The later rows must therefore
    // leave B alone, and B's levels take their sizes from B: 45x25, 22x12, 11x6 and 5x3.
    HalfPyramidTask first(A, B, pyramidA[0], pyramidB[0], tables[0]);
    buildPyramidLevels(first, pyramidA, pyramidB, tables);
    EXPECT_EQ(pyramidB[0].size(), cv::Size(45, 25));
    EXPECT_TRUE(sameBytes(pyramidB[0], boxReduce(B, 2)));
    EXPECT_EQ(pyramidA[3].size(), cv::Size(10, 7));
    EXPECT_EQ(pyramidB[3].size(), cv::Size(5, 3));
}

TEST(LutRowTask, AppliesTheTableToEveryPixelOfAView) {
    const cv::Mat big = texture({64, 40}, 8);
    const cv::Mat source = big(cv::Rect(3, 2, 37, 21));
    cv::Mat table(1, 256, CV_8UC1);
    // The table maps g to 255 - g, which for eight-bit pixels equals flipping every bit, so
    // bitwise_not provides an independent expected image.
    for (int g = 0; g < 256; ++g) table.at<uint8_t>(0, g) = static_cast<uint8_t>(255 - g);
    cv::Mat output;
    LutRowTask task(source, output, table);
    EXPECT_EQ(task.rowCount, 21u);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
    cv::Mat expected;
    cv::bitwise_not(source, expected);
    EXPECT_TRUE(sameBytes(output, expected));
}

TEST(LutRowTask, ShortTableIsNeverIndexedPastItsEnd) {
    const cv::Mat source = texture({31, 9}, 9);
    const cv::Mat shortTable(1, 16, CV_8UC1, cv::Scalar(0));
    cv::Mat output;
    LutRowTask task(source, output, shortTable);
    TaskPipeline pipeline;
    pipeline.add(task);
    pipeline.execute();
    // The short table contains only zeros, so applying it would blacken pixels. Equality with the
    // source shows that a table without 256 entries is bypassed altogether, even for greys below
    // 16.
    EXPECT_TRUE(sameBytes(output, source));
}

// The tasks are only constructed here and never executed, which is why the table and the outputs
// can stay empty. Row counts follow the output height: 75 / 2 = 37 and 75 / 4 = 18, with the
// remainder dropped.
TEST(PyramidTasks, RowCountsAndConstantsOfTheKinds) {
    const cv::Mat A(75, 101, CV_8UC1, cv::Scalar(1));
    cv::Mat dA, dB, t, h = cv::Mat::zeros(8, 256, CV_32S), e;
    HistogramRowTask histogram(A, t, h);
    // The last argument names the preceding task, and construction sets that task's downstream
    // pointer to the new one, so the predecessor must already exist.
    HalfPyramidTask half(A, A, dA, dB, t, &histogram);
    QuarterPyramidTask quarter(A, A, dA, dB, t, &half);
    LutRowTask lut(A, e, t, &quarter);
    EXPECT_EQ(histogram.rowCount, 75u);
    EXPECT_EQ(half.rowCount, 37u);
    EXPECT_EQ(quarter.rowCount, 18u);
    EXPECT_EQ(lut.rowCount, 75u);
    EXPECT_EQ(histogram.stageParam, 0u);
    EXPECT_EQ(half.stageParam, 1u);
    EXPECT_EQ(quarter.stageParam, 1u);
    EXPECT_EQ(lut.stageParam, 0u);
    // The casts give the braced list a single element type, which the loop needs in order to
    // deduce it from four different task classes.
    for (const RowTask* task : {static_cast<RowTask*>(&histogram), static_cast<RowTask*>(&half),
                                static_cast<RowTask*>(&quarter), static_cast<RowTask*>(&lut)})
        EXPECT_EQ(task->slotCount, 8u);
    EXPECT_EQ(histogram.downstream, &half);
    EXPECT_EQ(quarter.downstream, &lut);
}

}  // namespace
}  // namespace clarivex
