/*
 * Each row kernel of the selection runs here in its vector and its scalar form on the same input,
 * and the two outputs must have equal bytes. makeRows supplies most of the input and sameBytes
 * compares the results. Kernels that update a row in place get two copies with equal starting
 * contents, one per form. Agreement alone would miss an error common to both forms, so the
 * confidence is also checked against std::lround. The quantile is checked against
 * std::nth_element. Every test seeds its own generator with a constant, so an added or removed
 * draw changes all the inputs after it in that test.
 */
#include "fusion/focus_selection_rows.h"
#include "fusion/focus_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace clarivex {
namespace {

// Lengths on both sides of multiples of 4 and 8, so a loop over groups of that size meets a tail
// alone (1, 3), no tail (4, 8, 1024) and a tail after full groups (9, 17, 127).
const int kWidths[] = {1, 3, 4, 5, 7, 8, 9, 17, 127, 1024};

// Values as the selection meets them: energies over many decades, exact ties, zeros.
struct Rows {
    std::vector<float> a, b, c;
    // One byte per column, 0 for uncovered and 1 for covered.
    std::vector<uint8_t> covered;
};

// The generator is taken by reference, so successive calls give different rows. With edges set,
// the special cases sit at fixed columns and can overlap: column 0 has both a tie and a zero,
// column 9 has a tie and is uncovered.
Rows makeRows(int width, std::mt19937& rng, bool edges) {
    Rows r{std::vector<float>(width), std::vector<float>(width), std::vector<float>(width),
           std::vector<uint8_t>(width)};
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int x = 0; x < width; ++x) {
        // One scale from 0.01 to 100000 is shared by the three values of a column, so they stay
        // comparable while neighbouring columns differ by decades. The cast comes before the
        // subtraction because the unsigned remainder minus 2 would wrap for 0 and 1.
        const float scale = std::pow(10.0f, static_cast<float>(rng() % 8) - 2.0f);
        r.a[x] = unit(rng) * scale;
        r.b[x] = edges && x % 3 == 0 ? r.a[x] : unit(rng) * scale;  // ties
        r.c[x] = edges && x % 5 == 0 ? 0.0f : unit(rng) * scale;
        r.covered[x] = static_cast<uint8_t>(edges ? (x % 4 == 1 ? 0 : 1) : rng() % 2);
    }
    return r;
}

::testing::AssertionResult sameBytes(const void* a, const void* b, size_t size, int width) {
    // The element size follows from the total: 4 for width * sizeof(float) bytes, 1 when size
    // equals width. Width must not be 0 and must divide size exactly.
    const size_t element = size / static_cast<size_t>(width);
    // Comparing bytes is stricter than comparing floats, since 0.0 and -0.0 count as different.
    // Going element by element lets the failure name the column.
    for (int x = 0; x < width; ++x)
        if (std::memcmp(static_cast<const char*>(a) + x * element, static_cast<const char*>(b) + x * element,
                        element) != 0)
            return ::testing::AssertionFailure() << "first difference at x " << x;
    return ::testing::AssertionSuccess();
}

// Every row kernel of the selection: the vector form gives the scalar form's bytes.
TEST(FocusSelectionKernels, VectorMatchesScalar) {
    std::mt19937 rng(17);
    for (int width : kWidths)
        for (bool edges : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << (edges ? " edges" : " random"));
            // The rows stay const and each block below copies what it modifies, so no kernel's
            // output leaks into another block's input.
            const Rows r = makeRows(width, rng, edges);
            const float floor = 0.75f;
            {
                std::vector<float> best(r.b), second(r.c), bestTwin(r.b), secondTwin(r.c);
                // Replaces the copy of r.c so that second <= best holds before the new row r.a
                // comes in. In the edge rows r.a equals the current best at every third column,
                // which tests how a tie is handled.
                for (int x = 0; x < width; ++x) second[x] = secondTwin[x] = std::min(r.b[x], r.c[x]);
                selectionBestRowNeon(r.a.data(), r.covered.data(), floor, best.data(), second.data(), width);
                selectionBestRowScalar(r.a.data(), r.covered.data(), floor, bestTwin.data(), secondTwin.data(), 0,
                                       width);
                EXPECT_TRUE(sameBytes(best.data(), bestTwin.data(), width * sizeof(float), width)) << "best";
                EXPECT_TRUE(sameBytes(second.data(), secondTwin.data(), width * sizeof(float), width)) << "second";
            }
            {
                // best >= floor and second <= best, as the selection has them; values whose
                // confidence lands on exact halves of a level come from second = best (0) and
                // from best = floor + 4 floor x k / 510.
                std::vector<float> best(width), second(width);
                for (int x = 0; x < width; ++x) {
                    // With second at 0 the confidence is (best - floor) / (4 floor), so k / 510
                    // lands on level k / 2. Even columns up to 510 give whole levels; from column
                    // 512 on k is odd, for example 512 % 511 = 1 gives level 0.5. Only the width
                    // of 1024 gets that far.
                    best[x] = edges && x % 2 == 0 ? floor + 4.0f * floor * static_cast<float>(x % 511) / 510.0f
                                                  : floor + r.a[x] * 40.0f;
                    second[x] = edges && x % 2 == 0 ? 0.0f : std::min(best[x], r.b[x] * 40.0f);
                }
                std::vector<uint8_t> out(width), twin(width);
                selectionConfidenceRowNeon(best.data(), second.data(), floor, out.data(), width);
                selectionConfidenceRowScalar(best.data(), second.data(), floor, twin.data(), 0, width);
                EXPECT_TRUE(sameBytes(out.data(), twin.data(), width, width)) << "confidence";

                {
                    // Energies over many decades and zeros; the square root of their product.
                    std::vector<float> energy(r.a), energyTwin(r.a);
                    selectionContextRowNeon(energy.data(), r.c.data(), width);
                    selectionContextRowScalar(energyTwin.data(), r.c.data(), 0, width);
                    EXPECT_TRUE(sameBytes(energy.data(), energyTwin.data(), width * sizeof(float), width)) << "context";
                }

                // The same pair of rows goes through the power kernel and then the agreement
                // kernel, so a difference in the first can show up again as a failure of the
                // second.
                std::vector<float> weight(r.a), weightTwin(r.a);
                selectionPowerRowNeon(weight.data(), best.data(), floor, 4, width);
                selectionPowerRowScalar(weightTwin.data(), best.data(), floor, 4, 0, width);
                EXPECT_TRUE(sameBytes(weight.data(), weightTwin.data(), width * sizeof(float), width)) << "power";

                std::vector<float> mean(width), referenceMean(width);
                for (int x = 0; x < width; ++x) {
                    referenceMean[x] = r.c[x] * 255.0f;
                    // In the edge rows the difference from the reference runs from -4 to 35 in
                    // steps of one, so up to float rounding it meets the limits 8 (column 12) and
                    // 32 (column 36) passed below as well as values on either side. The random
                    // rows start at -20 and have no such upper bound.
                    mean[x] = referenceMean[x] + (edges ? static_cast<float>(x % 40) - 4.0f : r.b[x] * 40.0f - 20.0f);
                }
                selectionAgreementRowNeon(weight.data(), mean.data(), referenceMean.data(), r.covered.data(), 8.0f,
                                          32.0f, width);
                selectionAgreementRowScalar(weightTwin.data(), mean.data(), referenceMean.data(), r.covered.data(),
                                            8.0f, 32.0f, 0, width);
                EXPECT_TRUE(sameBytes(weight.data(), weightTwin.data(), width * sizeof(float), width)) << "agreement";
            }
            {
                // Three frames into the normalisation's sums, then their shares; rows where
                // every frame is 0 (total below the threshold) included.
                std::vector<float> total(width, 0.0f), top(width, -1.0f), totalTwin(total), topTwin(top);
                std::vector<int32_t> argmax(width, 1), argmaxTwin(argmax);
                const std::vector<float>* frames[3] = {&r.a, &r.b, &r.c};
                std::vector<std::vector<float>> q(3);
                for (int f = 0; f < 3; ++f) {
                    q[f] = *frames[f];
                    // Zeroes the same columns (3, 10, 17, ...) in all three frames, which makes
                    // their total exactly 0. Widths 1 and 3 have no such column.
                    for (int x = 0; x < width; ++x)
                        if (edges && x % 7 == 3) q[f][x] = 0.0f;
                    selectionAccumulateRowNeon(q[f].data(), f, total.data(), top.data(), argmax.data(), width);
                    selectionAccumulateRowScalar(q[f].data(), f, totalTwin.data(), topTwin.data(), argmaxTwin.data(), 0,
                                                 width);
                }
                EXPECT_TRUE(sameBytes(total.data(), totalTwin.data(), width * sizeof(float), width)) << "total";
                EXPECT_TRUE(sameBytes(top.data(), topTwin.data(), width * sizeof(float), width)) << "top";
                EXPECT_TRUE(sameBytes(argmax.data(), argmaxTwin.data(), width * sizeof(int32_t), width)) << "argmax";
                std::vector<int32_t> assigned(width, 0), assignedTwin(width, 0);
                // The shares need the finished totals, so this loop cannot be merged with the one
                // above. Both forms read the vector form's total, which keeps a share mismatch
                // separate from an accumulation mismatch. The assigned rows carry over from frame
                // to frame, one per form.
                for (int f = 0; f < 3; ++f) {
                    std::vector<uint16_t> out(width), twin(width);
                    selectionShareRowNeon(q[f].data(), total.data(), 512, out.data(), assigned.data(), width);
                    selectionShareRowScalar(q[f].data(), total.data(), 512, twin.data(), assignedTwin.data(), 0, width);
                    EXPECT_TRUE(sameBytes(out.data(), twin.data(), width * sizeof(uint16_t), width)) << "share " << f;
                }
                EXPECT_TRUE(sameBytes(assigned.data(), assignedTwin.data(), width * sizeof(int32_t), width)) << "assigned";
            }
        }
}

// The confidence rounds as lround does (half away from zero): swept over the ratios that
// land on and next to every half level, where v + 0.5 in float would round up wrongly.
TEST(FocusSelectionKernels, ConfidenceRoundsAsLround) {
    // The damping (8 - 1) / (4 x 1) = 1.75 is clamped to 1, and dividing by 8, a power of two,
    // adds no rounding of its own.
    const float floor = 1.0f, top = 8.0f;  // full damping: c = 1 - second / top
    std::vector<float> best, second;
    for (int level = 0; level < 256; ++level)
        for (int step = -2; step <= 2; ++step) {
            // Solves c x 255 = level + 0.5 for second. Level 0 gives s = 8 x (1 - 0.5 / 255),
            // about 7.9843, which lies on the border between levels 0 and 1.
            float s = top * (1.0f - (static_cast<float>(level) + 0.5f) / 255.0f);
            // Moves s by one or two adjacent floats: towards 0 for negative steps, which raises
            // the confidence, and towards top for positive ones, which lowers it.
            for (int k = 0; k < std::abs(step); ++k) s = std::nextafter(s, step < 0 ? 0.0f : top);
            best.push_back(top);
            // Level 255 would need a confidence above 1 and gives a negative s, so it is clamped
            // to 0 and the expected level is 255.
            second.push_back(std::min(top, std::max(0.0f, s)));
        }
    const int width = static_cast<int>(best.size());
    std::vector<uint8_t> out(width), twin(width);
    selectionConfidenceRowNeon(best.data(), second.data(), floor, out.data(), width);
    selectionConfidenceRowScalar(best.data(), second.data(), floor, twin.data(), 0, width);
    for (int x = 0; x < width; ++x) {
        float c = 1.0f - second[x] / best[x];
        c *= std::min(1.0f, std::max(0.0f, (best[x] - floor) / (4.0f * floor)));
        // The reference is worked out here without either kernel. For the float just below 0.5,
        // lround gives 0, whereas adding 0.5 in float rounds to 1.0 and would give level 1.
        const long expected = std::lround(std::min(1.0f, std::max(0.0f, c)) * 255.0f);
        ASSERT_EQ(out[x], expected) << "x " << x;
        ASSERT_EQ(twin[x], expected) << "x " << x;
    }
}

// The guided filter's rows: coefficients and output, vector against scalar, with and
// without coverage, outputs clamped at both ends.
TEST(FocusSelectionKernels, GuidedRowsVectorMatchesScalar) {
    std::mt19937 rng(37);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int width : kWidths) {
        SCOPED_TRACE(::testing::Message() << "width " << width);
        std::vector<float> a(width), b(width), meanI(width), varI(width);
        for (int x = 0; x < width; ++x) {
            meanI[x] = unit(rng);
            varI[x] = unit(rng) * 0.05f;
            b[x] = unit(rng);
            // A guided filter takes its covariance as the mean of the product minus the product of
            // the means. Built this way, that difference stays within about 0.01 of 0, as a small
            // remainder of two larger numbers.
            a[x] = meanI[x] * b[x] + (unit(rng) - 0.5f) * 0.02f;
        }
        std::vector<float> aTwin(a), bTwin(b);
        // Overwrites a and b with the coefficients, which is why the twins are copied first; the
        // output kernels below then read these results.
        guidedCoefficientsRowNeon(a.data(), b.data(), meanI.data(), varI.data(), 1e-3f, width);
        guidedCoefficientsRowScalar(aTwin.data(), bTwin.data(), meanI.data(), varI.data(), 1e-3f, 0, width);
        EXPECT_TRUE(sameBytes(a.data(), aTwin.data(), width * sizeof(float), width)) << "a";
        EXPECT_TRUE(sameBytes(b.data(), bTwin.data(), width * sizeof(float), width)) << "b";
        std::vector<uint8_t> covered(width);
        for (int x = 0; x < width; ++x) covered[x] = static_cast<uint8_t>(rng() % 3 != 0);
        // A null pointer stands for no coverage row. The casts give both list entries one type,
        // without which the loop's list could not be deduced.
        for (const uint8_t* c : {static_cast<const uint8_t*>(nullptr), static_cast<const uint8_t*>(covered.data())}) {
            // The scaling below works on the shared a and so compounds: 20 times in the null pass,
            // 400 times in the covered one. Both forms read the same a, so the comparison holds.
            std::vector<float> out(width), twin(width);
            // Coefficients scaled up so that some outputs leave 0..1 on either side.
            for (float& v : a) v *= 20.0f;
            guidedOutputRowNeon(a.data(), b.data(), meanI.data(), c, out.data(), width);
            guidedOutputRowScalar(a.data(), b.data(), meanI.data(), c, twin.data(), 0, width);
            EXPECT_TRUE(sameBytes(out.data(), twin.data(), width * sizeof(float), width)) << (c ? "covered" : "all");
        }
    }
}

// The small box windows: column sums over 3 and 5 rows and the window along a row with
// radius 1 and 2, vector against scalar, bytes equal (the tails included).
TEST(FocusSelectionKernels, BoxWindowsVectorMatchesScalar) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int width : kWidths)
        for (int r : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " radius " << r);
            std::vector<std::vector<float>> rows(2 * r + 1, std::vector<float>(width));
            // Values from far below 1 up to 100000 make float sums depend on the order of
            // addition, so a form that adds the rows in another order is likely to differ in its
            // bytes.
            for (auto& row : rows)
                for (float& v : row) v = unit(rng) * std::pow(10.0f, static_cast<float>(rng() % 9) - 3.0f);
            std::vector<const float*> pointers;
            for (const auto& row : rows) pointers.push_back(row.data());
            // Leaves r spare entries on each side, so with data() + r as column 0 the window may
            // read from -r to width + r - 1.
            std::vector<float> column(width + 2 * r), twin(column.size());
            boxColumnSumRowNeon(pointers.data(), 2 * r + 1, column.data() + r, width);
            boxColumnSumRowScalar(pointers.data(), 2 * r + 1, twin.data() + r, 0, width);
            ASSERT_TRUE(sameBytes(column.data() + r, twin.data() + r, width * sizeof(float), width)) << "column sums";
            // Replicates the first and last sums into the margins, which has to happen between the
            // two kernels. For width 4 and radius 2 the sums are at 2..5, entries 0 and 1 copy
            // entry 2, and entries 6 and 7 copy entry 5.
            for (int i = 0; i < r; ++i) {
                column[i] = twin[i] = column[r];
                column[r + width + i] = twin[r + width + i] = column[r + width - 1];
            }
            // One over the number of pixels in the window, 1/9 or 1/25, which turns the sum into a
            // mean.
            const float scale = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
            std::vector<float> out(width), outTwin(width);
            boxWindowRowNeon(column.data() + r, r, scale, out.data(), width);
            boxWindowRowScalar(twin.data() + r, r, scale, outTwin.data(), 0, width);
            ASSERT_TRUE(sameBytes(out.data(), outTwin.data(), width * sizeof(float), width)) << "window";
        }
}

}  // namespace
}  // namespace clarivex

namespace clarivex {
namespace {

// The noise floor's quantile is the k-th smallest value as std::nth_element finds it, on
// maps with ties, zeros, tiny and huge values, and one row or one value.
TEST(FocusSelection, QuantileMatchesNthElement) {
    struct Case {
        int rows, cols;
        int kind;  // 0 uniform, 1 few distinct values, 2 zeros and tiny values, 3 decades
    };
    const Case kCases[] = {{1, 1, 0}, {1, 7, 1}, {37, 53, 0}, {64, 64, 1}, {50, 40, 2}, {30, 90, 3}};
    std::mt19937 rng(43);
    for (const Case& c : kCases)
        for (double q : {0.0, 0.1, 0.5, 0.999}) {
            SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " kind " << c.kind << " q " << q);
            cv::Mat m(c.rows, c.cols, CV_32FC1);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            for (int y = 0; y < c.rows; ++y)
                for (int x = 0; x < c.cols; ++x) {
                    float v = unit(rng);
                    if (c.kind == 1) v = static_cast<float>(rng() % 4);
                    // The product stays below the smallest normal float (about 1.18e-38), so the
                    // nonzero values are subnormal and would be lost if flushed to zero.
                    if (c.kind == 2) v = rng() % 3 == 0 ? 0.0f : v * 1e-38f;
                    if (c.kind == 3) v *= std::pow(10.0f, static_cast<float>(rng() % 12) - 3.0f);
                    m.at<float>(y, x) = v;
                }
            std::vector<float> values(m.begin<float>(), m.end<float>());
            // The rank is q x count rounded down: for 7 values q = 0.5 gives 3, the fourth
            // smallest, and q = 0.999 gives 6, the largest. The limit to the last index would
            // matter for q = 1.
            const size_t k = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
            std::nth_element(values.begin(), values.begin() + k, values.end());
            // Exact equality is meant: the quantile is one of the map's own values, not an
            // interpolation between two. nth_element reorders only the copy, so the map is intact
            // here.
            EXPECT_EQ(nonNegativeQuantile(m, q), values[k]);
        }
}

}  // namespace
}  // namespace clarivex
