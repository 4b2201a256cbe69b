/*
 * Checks the NV21 warp as a chain of comparisons, in which a trusted step of one test is the
 * subject of the next. Vector rows must equal their grouped scalar twins byte for byte; the vector
 * luma row must stay within a few levels of exact division; the exact single-pixel rows must give
 * values worked out by hand. The last tests run whole frames through registerImageNV21 and
 * warpNV21. Buffers are filled with a sentinel before a row is written, and both sides of a
 * comparison start at the same address mod 4, because the grouping of columns depends on it.
 */
#include "registration/nv21_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/log.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;
using testing::LogCapture;

// Serves both as a matrix entry that a caller might pass and, in groupedPositions, as the mark of
// a column that no whole group covers. Test it with std::isnan, since NaN compares unequal to
// itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// True as soon as the variable exists, even with an empty value. It only shrinks the frame of the
// exact-division test, so the row tests do the same work either way.
bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// Takes the entries row by row: m0..m2 give the x numerator, m3..m5 the y numerator and m6..m8 the
// denominator. Output (x, y) reads source ((m0 x + m1 y + m2) / d, (m3 x + m4 y + m5) / d) with d
// = m6 x + m7 y + m8, so the matrix maps output to source and m2 = 10 moves the picture left.
WarpMatrix matrix(float m0, float m1, float m2, float m3, float m4, float m5, float m6,
                  float m7, float m8) {
    return WarpMatrix{{m0, m1, m2, m3, m4, m5, m6, m7, m8}};
}

// Rotation by `degrees` and scale about (cx, cy), plus a mild perspective term.
WarpMatrix similarity(float degrees, float scale, float cx, float cy, float p6 = 0.0f,
                      float p7 = 0.0f) {
    const float a = degrees * 3.14159265f / 180.0f;
    const float c = scale * std::cos(a), s = scale * std::sin(a);
    // The offsets are solved so that (cx, cy) maps to itself: c cx - s cy + (cx - c cx + s cy) =
    // cx. This holds exactly only without the perspective terms. With centre (30, 20), p6 = 1e-4
    // and p7 = -2e-4 the denominator there is 1 + 0.003 - 0.004 = 0.999, which moves the centre
    // slightly.
    return matrix(c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, p6, p7, 1.0f);
}

// The name is printed when a check fails, and the interior-column test also picks its coverage
// expectation by comparing it. Renaming an entry of interiorCases can therefore switch off a check
// without any failure.
struct MatrixCase {
    const char* name;
    WarpMatrix h;
};

// Ordinary motions, denominators that cross zero inside a row, and matrices no
// estimator should produce but a caller might pass.
std::vector<MatrixCase> matrixCases() {
    // Positions are computed as numerator times reciprocal, so the entries stress both factors. In
    // "denominator crosses zero" d = 1 - 0.02 x + 0.001 y vanishes at x = 50 in row 0 and at x =
    // 60 in row 200, inside the 127-column rows, so one row holds huge positions of both signs.
    std::vector<MatrixCase> cases = {
        {"identity", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1)},
        {"translation", matrix(1, 0, 10.3f, 0, 1, -5.7f, 0, 0, 1)},
        {"half-pixel shift", matrix(1, 0, 0.5f, 0, 1, 0.25f, 0, 0, 1)},
        {"similarity", similarity(2.0f, 1.02f, 30.0f, 20.0f)},
        {"perspective", similarity(-1.5f, 0.97f, 30.0f, 20.0f, 1e-4f, -2e-4f)},
        {"zoom out", matrix(3.5f, 0.2f, -40.0f, -0.1f, 3.0f, -30.0f, 0, 0, 1)},
        {"denominator crosses zero", matrix(1, 0, 0, 0, 1, 0, -0.02f, 0.001f, 1)},
        {"negative denominator", matrix(1, 0, 5, 0, 1, 3, 0, 0, -1)},
        {"zero", matrix(0, 0, 0, 0, 0, 0, 0, 0, 0)},
        {"singular rows", matrix(1, 2, 3, 2, 4, 6, 0, 0, 1)},
        {"tiny denominator", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1e-30f)},
        {"denormal denominator", matrix(1, 0, 0, 0, 1, 0, 1e-40f, 0, 1e-39f)},
        {"huge", matrix(1e30f, 1e30f, 1e30f, -1e30f, 1e30f, 1e30f, 0, 0, 1)},
        {"huge denominator", matrix(1, 0, 0, 0, 1, 0, 1e30f, 1e30f, 1e30f)},
        {"NaN offset", matrix(1, 0, kNaN, 0, 1, 0, 0, 0, 1)},
        {"NaN denominator", matrix(1, 0, 0, 0, 1, 0, 0, 0, kNaN)},
        {"infinite", matrix(kInf, 0, 0, 0, 1, 0, 0, 0, 1)},
        {"infinite denominator", matrix(1, 0, 0, 0, 1, 0, 0, -kInf, 1)},
        {"max float", matrix(3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f, 3.4e38f)},
        // The largest and smallest magnitudes for which rows use per-column products, and
        // the first ones beyond them.
        {"largest column-product terms", matrix(0x1p40f, -0x1p40f, 0x1p40f, 0x1p40f, 0x1p-40f, -0x1p40f, 0x1p40f, 0x1p-40f, 0x1p40f)},
        {"smallest column-product terms", matrix(0x1p-40f, 0x1p-40f, -0x1p-40f, 0x1p-40f, 0x1p-40f, 0x1p-40f, 0x1p-40f, -0x1p-40f, 0x1p-40f)},
        {"beyond the largest term", matrix(0x1.000002p40f, 0, 3, 0, 1, 0, 0, 0, 1)},
        {"below the smallest term", matrix(1, 0, 0x1.fffffep-41f, 0, 1, 0, 0, 0, 1)},
        {"near singular", matrix(1.0f, 2.0f, 3.0f, 1.0f, 2.000001f, 3.0f, 0.01f, 0.02f, 0.03f)},
        {"large zoom and shift", matrix(250.0f, -3.0f, -9000.0f, 2.0f, 240.0f, -7000.0f, 0.5f, 0.25f, 1.0f)},
    };
    // The generator is created anew with a fixed seed, so each call returns the same six random
    // matrices and a failing case can be run again. All six share one name, so the trace does not
    // tell them apart.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 6; ++i) {
        WarpMatrix h;
        for (float& v : h.m) v = unit(rng);
        // Entries start in [-1, 1). Offsets grow to about the size of the 61 x 47 test planes, so
        // that output lands both inside and outside them. Perspective terms shrink to at most
        // 0.05, which still changes the denominator by up to 6.35 over 127 columns.
        h.m[2] *= 60.0f;
        h.m[5] *= 60.0f;
        h.m[6] *= 0.05f;
        h.m[7] *= 0.05f;
        cases.push_back({"random", h});
    }
    return cases;
}

// Random bytes show a wrong source address, since neighbours nearly always differ. A plane of 255
// gives the largest weighted sums, where a lane that is too narrow would overflow. Extremes puts 0
// and 255 side by side, the largest differences the interpolation can meet.
enum class Content { Random, Saturated, Extremes };

// The width is in bytes, so VU planes pass twice their pair count. Callers often add two or three
// bytes per row that are not part of the image; these hold ordinary content, so a row that wrongly
// takes them for pixels gives different output. Equal arguments give equal planes.
cv::Mat makePlane(int rows, int bytesPerRow, Content content, uint32_t seed) {
    cv::Mat plane(rows, bytesPerRow, CV_8UC1);
    std::mt19937 rng(seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < bytesPerRow; ++c) {
            uint8_t v = 0;
            switch (content) {
                case Content::Random: v = static_cast<uint8_t>(rng()); break;
                case Content::Saturated: v = 255; break;
                case Content::Extremes: v = (rng() & 1) ? 255 : 0; break;
            }
            plane.at<uint8_t>(r, c) = v;
        }
    return plane;
}

// Borrows the pixels, so the Mat must outlive the result. The width is given separately because it
// counts items, pixels for luma and pairs for VU, and may be less than the row holds: a 64-byte
// row can be a source 61 pixels wide.
WarpSource sourceOf(const cv::Mat& plane, int32_t width) {
    return WarpSource{plane.data, plane.step[0], width, plane.rows};
}

// Output widths: single pixels only, one short of a group, whole groups with and without
// a tail, an odd prime and a real frame width (luma) / half of it (chroma).
const int kLumaWidths[] = {1, 3, 4, 5, 7, 8, 127, 4000};
// Counted in pairs, so a width of 127 writes 254 bytes.
const int kChromaWidths[] = {1, 3, 4, 5, 127, 2000};
const Content kContents[] = {Content::Random, Content::Saturated, Content::Extremes};
// A warped pixel may have this value by chance, so finding it inside a row proves nothing in
// general. Tests that look for it within the image first choose a source whose output cannot be
// 165.
constexpr uint8_t kSentinel = 0xA5;
// Stands for a warp without column products. Having a named object lets tests bind a reference or
// pointer to it instead of to a temporary.
const WarpColumnTerms kNoColumns{};

// Compares two rows that both carry `guard` sentinel bytes after `bytes` bytes.
void expectSameRow(const uint8_t* grouped, const uint8_t* twin, size_t bytes, size_t guard,
                   int y, int bytesPerItem) {
    // Stops at the first difference, since one wrong group would otherwise report thousands of
    // bytes. Both this return and the fatal asserts below leave only this helper, which is why the
    // callers ask HasFailure afterwards. The division turns a byte index into an item: byte 7 of a
    // VU row is pair 3.
    for (size_t i = 0; i < bytes; ++i) {
        if (grouped[i] != twin[i]) {
            ADD_FAILURE() << "first mismatch at (x " << i / bytesPerItem << ", y " << y
                          << "): vector " << int(grouped[i]) << " twin " << int(twin[i]);
            return;
        }
    }
    // The caller must have filled both buffers with the sentinel before the rows were written, and
    // both must reach at least bytes + guard past the pointers given here. The largest luma case
    // uses 3 + 4000 + 16 bytes of 4128.
    for (size_t i = bytes; i < bytes + guard; ++i) {
        ASSERT_EQ(grouped[i], kSentinel) << "vector path wrote past the row end, byte " << i;
        ASSERT_EQ(twin[i], kSentinel) << "twin wrote past the row end, byte " << i;
    }
}

TEST(WarpLumaRow, VectorMatchesGroupedTwinByteForByte) {
    // A small source makes most matrices map both inside and outside it.
    const int kSourceWidth = 61, kSourceHeight = 47;
    // With near-identity matrices these are the first rows, a middle row, the last row of the
    // 47-row plane, which has no row below it to interpolate with, and a row far outside.
    const int rows[] = {0, 1, 22, 46, 200};
    for (Content content : kContents) {
        const cv::Mat plane = makePlane(kSourceHeight, kSourceWidth + 3, content, 5);
        const WarpSource src = sourceOf(plane, kSourceWidth);
        for (const MatrixCase& mc : matrixCases()) {
            for (int width : kLumaWidths) {
                // Every head length: output rows starting at each address mod 4.
                for (int offset = 0; offset < 4; ++offset) {
                    SCOPED_TRACE(::testing::Message() << mc.name << " width " << width
                                 << " offset " << offset << " content " << int(content));
                    // The 16-byte alignment makes `offset` equal to the address mod 4, and so
                    // fixes how many single pixels precede the first group. The twin gets the same
                    // offset: another one would group the columns differently, and its refined
                    // reciprocals could differ in the last bits. Being static keeps the buffers
                    // off the stack.
                    alignas(16) static uint8_t grouped[4096 + 32], twin[4096 + 32];
                    for (int y : rows) {
                        std::memset(grouped, kSentinel, sizeof grouped);
                        std::memset(twin, kSentinel, sizeof twin);
                        warpLumaRowNeon(src, mc.h, y, grouped + offset, width);
                        warpLumaRowGroupedScalar(src, mc.h, y, twin + offset, width);
                        // Both buffers still hold the sentinel before the row start unless one
                        // path writes ahead of its row. With offset 0 this compares no bytes.
                        ASSERT_EQ(std::memcmp(grouped, twin, offset), 0);
                        expectSameRow(grouped + offset, twin + offset, width, 16, y, 1);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(WarpLumaRow, RowPairMatchesGroupedTwinForEveryPairOfAlignments) {
    // The two rows of a work item are stepped in turn; each must come out as on its own,
    // whatever the heads of the two rows (their addresses mod 4), with the column products
    // of the warp or without them.
    const int kSourceWidth = 61, kSourceHeight = 47;
    const cv::Mat plane = makePlane(kSourceHeight, kSourceWidth + 3, Content::Random, 17);
    const WarpSource src = sourceOf(plane, kSourceWidth);
    for (const MatrixCase& mc : matrixCases()) {
        for (int width : {1, 5, 9, 12, 13, 127}) {
            // The products depend on the column and the matrix but not on the output row, so one
            // set serves all rows and alignments below.
            const WarpColumnTerms products = warpColumnTerms(mc.h, width);
            for (bool withProducts : {false, true}) {
                // One branch is a temporary, so the conditional makes a new object, a copy of the
                // products when they are wanted, and the reference keeps it alive for the loop
                // body. It can be empty in both passes: extreme matrices get no products at all,
                // which is why the trace prints columns.empty() rather than the flag.
                const WarpColumnTerms& columns = withProducts ? products : WarpColumnTerms{};
                for (int offset0 = 0; offset0 < 4; ++offset0) {
                    for (int offset1 = 0; offset1 < 4; ++offset1) {
                        SCOPED_TRACE(::testing::Message()
                                     << mc.name << " width " << width << " offsets " << offset0
                                     << ", " << offset1 << " column products "
                                     << !columns.empty());
                        // The second row is y + 1, so 45 pairs an ordinary row with the last row
                        // of the 47-row plane, where near-identity motions have no lower
                        // neighbour. One row of the pair is then valid while the other is not.
                        for (int y : {0, 21, 45, 300}) {
                            alignas(16) uint8_t row0[160], row1[160], twin0[160], twin1[160];
                            std::memset(row0, kSentinel, sizeof row0);
                            std::memset(row1, kSentinel, sizeof row1);
                            std::memset(twin0, kSentinel, sizeof twin0);
                            std::memset(twin1, kSentinel, sizeof twin1);
                            // The pair is judged against two independent single-row calls, so any
                            // state leaking from one row into the other, such as a reciprocal,
                            // shows as a difference.
                            warpLumaRowPairNeon(src, mc.h, columns, y, row0 + offset0,
                                                row1 + offset1, width);
                            warpLumaRowGroupedScalar(src, mc.h, y, twin0 + offset0, width);
                            warpLumaRowGroupedScalar(src, mc.h, y + 1, twin1 + offset1, width);
                            ASSERT_EQ(std::memcmp(row0, twin0, offset0), 0);
                            ASSERT_EQ(std::memcmp(row1, twin1, offset1), 0);
                            expectSameRow(row0 + offset0, twin0 + offset0, width, 16, y, 1);
                            expectSameRow(row1 + offset1, twin1 + offset1, width, 16, y + 1, 1);
                            if (::testing::Test::HasFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

TEST(WarpRows, VuRowSteppedInsideTheLumaLoopMatchesTheGroupedTwins) {
    // The VU row's steps run inside the luma rows' loop, one every other luma step, and
    // its remaining steps after it: VU rows shorter, about half, and longer than the luma
    // rows, each head alignment of the luma rows, with and without column products.
    const int kLumaWidth = 61, kLumaHeight = 47, kPairs = 31, kPairRows = 23;
    const cv::Mat lumaPlane = makePlane(kLumaHeight, kLumaWidth + 3, Content::Random, 21);
    const cv::Mat vuPlane = makePlane(kPairRows, 2 * kPairs + 2, Content::Random, 22);
    const WarpSource luma = sourceOf(lumaPlane, kLumaWidth);
    const WarpSource vu = sourceOf(vuPlane, kPairs);
    struct Widths {
        int luma, vu;
    };
    // Luma pixels, then VU pairs. About half is the usual ratio of a frame; {127, 70} and {24, 40}
    // leave VU steps over once the luma rows are done, while {13, 5} runs out of VU pairs early.
    // The largest rows need 3 + 300 + 16 luma bytes and 300 + 16 VU bytes, which fit in 352.
    const Widths kWidths[] = {{1, 1}, {9, 4}, {13, 5}, {16, 9}, {127, 63}, {127, 70},
                              {24, 40}, {300, 150}};
    for (const MatrixCase& mc : matrixCases()) {
        const WarpMatrix hc = chromaWarpMatrix(mc.h);
        for (const Widths& w : kWidths) {
            const WarpColumnTerms lumaProducts = warpColumnTerms(mc.h, w.luma);
            const WarpColumnTerms vuProducts = chromaColumnTerms(hc, w.vu);
            for (bool withProducts : {false, true}) {
                // Both choices are const objects of the same type, so the reference binds directly
                // and copies nothing. The VU products are passed in both passes.
                const WarpColumnTerms& lumaColumns = withProducts ? lumaProducts : kNoColumns;
                for (int offset = 0; offset < 4; ++offset) {
                    SCOPED_TRACE(::testing::Message()
                                 << mc.name << " widths " << w.luma << ", " << w.vu
                                 << " offset " << offset << " column products "
                                 << !lumaColumns.empty());
                    // The luma row may be odd: 21 goes with VU row 21 / 2 = 10. That is no valid
                    // frame layout, but the row function takes the two row numbers separately and
                    // each output is checked against its own twin.
                    for (int y : {0, 21, 300}) {
                        alignas(16) uint8_t row0[352], row1[352], twin0[352], twin1[352];
                        uint8_t pairs[352], twinPairs[352];
                        // The size must come from an array: inside the loop `b` is a pointer, and
                        // sizeof b would be the size of an address. All four arrays have the same
                        // length.
                        for (uint8_t* b : {row0, row1, twin0, twin1})
                            std::memset(b, kSentinel, sizeof row0);
                        std::memset(pairs, kSentinel, sizeof pairs);
                        std::memset(twinPairs, kSentinel, sizeof twinPairs);
                        // The second luma row starts at 3 - offset, so the two heads always
                        // differ: 0 with 3, 1 with 2, 2 with 1, 3 with 0. Its twin and the checks
                        // below must use the same shift.
                        warpRowsNeon(luma, mc.h, lumaColumns, y, row0 + offset, row1 + 3 - offset,
                                     w.luma, vu, hc, vuProducts, y / 2, pairs, w.vu, kChromaFill);
                        warpLumaRowGroupedScalar(luma, mc.h, y, twin0 + offset, w.luma);
                        warpLumaRowGroupedScalar(luma, mc.h, y + 1, twin1 + 3 - offset, w.luma);
                        warpChromaRowGroupedScalar(vu, hc, y / 2, twinPairs, w.vu, kChromaFill);
                        ASSERT_EQ(std::memcmp(row0, twin0, offset), 0);
                        ASSERT_EQ(std::memcmp(row1, twin1, 3 - offset), 0);
                        expectSameRow(row0 + offset, twin0 + offset, w.luma, 16, y, 1);
                        expectSameRow(row1 + 3 - offset, twin1 + 3 - offset, w.luma, 16, y + 1,
                                      1);
                        expectSameRow(pairs, twinPairs, 2 * size_t(w.vu), 16, y / 2, 2);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

// Motions for the interior steps, whose bounds tests are skipped: hand-held brackets, and
// matrices at the edges of what those steps accept (the denominator changing by almost
// 1e-3 per group of four columns, strong rotation and zoom, mirrored, negative
// denominators, a plane partly covered).
std::vector<MatrixCase> interiorCases(float cx, float cy) {
    // The centre is that of the luma plane; chroma tests convert the matrix afterwards. Over four
    // columns a perspective term of 2.49e-4 changes the denominator by 9.96e-4, and 2.6e-4 changes
    // it by 1.04e-3, just on either side of the limit. Mirroring maps x to 2 cx - x, so positions
    // stay on the plane but fall as x rises.
    return {
        {"hand-held", similarity(0.35f, 1.012f, cx, cy, 1.5e-6f, -1.0e-6f)},
        {"hand-held shifted", matrix(0.9995f, -0.006f, 7.3f, 0.006f, 0.9995f, -4.1f, 0, 0, 1)},
        {"identity", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1)},
        {"rotation 30 degrees", similarity(30.0f, 1.0f, cx, cy)},
        {"zoom in", similarity(-3.0f, 0.5f, cx, cy)},
        {"zoom out", similarity(2.0f, 1.7f, cx, cy)},
        {"zoom out by two", similarity(0.0f, 2.0f, cx, cy)},
        {"mirrored", matrix(-1, 0, 2 * cx, 0, -1, 2 * cy, 0, 0, 1)},
        {"negative denominator", matrix(-1, 0.01f, -3, 0, -1, -2, 0, 0, -1)},
        {"denominator crossing zero in the row", matrix(1, 0, 0, 0, 1, 0, -0.004f, 0, 1)},
        {"strong perspective", similarity(1.0f, 1.0f, cx, cy, 2.4e-4f, 1e-4f)},
        {"perspective at the limit", matrix(1, 0, 0, 0, 1, 0, 2.49e-4f, 0, 1)},
        {"perspective beyond the limit", matrix(1, 0, 0, 0, 1, 0, 2.6e-4f, 0, 1)},
        {"shifted half out", matrix(1.01f, 0.002f, 0.6f * cx, -0.002f, 1.01f, -0.7f * cy, 0, 0, 1)},
    };
}

// The positions the grouped rows compute with column products, from the formulas: per
// column x and head, in source pixels (luma) or pairs (chroma, with the half added).
std::vector<std::pair<float, float>> groupedPositions(const WarpMatrix& h, int32_t y,
                                                      int32_t width, int32_t head,
                                                      bool chroma) {
    // Luma positions are carried in 1/256 pixel and chroma positions in whole pairs. The order of
    // the float operations here matters as much as the formula, because the test wants the rounded
    // positions of the grouped rows and not the ideal ones.
    const float scale = chroma ? 1.0f : 256.0f;
    const float yf = static_cast<float>(y);
    const float rowX = (h.m[1] * yf + h.m[2]) * scale, rowY = (h.m[4] * yf + h.m[5]) * scale;
    const float rowD = h.m[7] * yf + h.m[8];
    // Columns before the head, and those after the last whole group of four, keep NaN. With width
    // 10 and head 1 the groups start at 1 and 5, so columns 0 and 9 have no position.
    std::vector<std::pair<float, float>> positions(width, {kNaN, kNaN});
    float r[4] = {0, 0, 0, 0};
    for (int32_t x0 = head; x0 + 4 <= width; x0 += 4) {
        for (int k = 0; k < 4; ++k) {
            const float xf = static_cast<float>(x0 + k);
            const float d = h.m[6] * xf + rowD;
            // One Newton step towards 1 / d, which squares the relative error. For d = 2 and v =
            // 0.4, which is 20% low, it gives 0.4 + 0.4 * 0.2 = 0.48, 4% low.
            const auto step = [d](float v) { return v + v * (1.0f - d * v); };
            if (x0 == head) {
                uint32_t bits;
                std::memcpy(&bits, &d, 4);
                // Subtracting the bits of a float from a constant gives a rough reciprocal,
                // because the bit pattern grows roughly like a logarithm. Unsigned arithmetic
                // keeps the subtraction defined when it wraps for a negative d, and memcpy reads
                // the bits without breaking the aliasing rules.
                bits = 0x7EF311C3u - bits;
                float v;
                std::memcpy(&v, &bits, 4);
                r[k] = step(step(step(v)));
            } else {
                // Later groups start from the reciprocal four columns back and take a single step,
                // which is enough only while the denominator changes slowly. From d = 1 to 1.001
                // the step gives 0.999 against 0.999001, an error of 1e-6. It also makes each
                // value depend on where the first group began, hence on the head.
                r[k] = step(r[k]);
            }
            float sx = ((h.m[0] * xf) * scale + rowX) * r[k];
            float sy = ((h.m[3] * xf) * scale + rowY) * r[k];
            if (chroma) {
                // With the half added, truncation picks the nearest pair. The VU entry of the test
                // below passes the same 0.5 to interiorColumns, so its bounds apply to the shifted
                // position.
                sx += 0.5f;
                sy += 0.5f;
            }
            positions[x0 + k] = {sx / scale, sy / scale};
        }
    }
    return positions;
}

// Checks interiorColumns against positions recomputed by groupedPositions. Steps inside a span
// skip their bounds tests, so a column wrongly reported as interior could lead to a read outside
// the plane.
TEST(WarpInteriorColumns, HoldOnlyPositionsInsideTheirBounds) {
    // The largest advance in source x per output column that may count as interior. A zoom of 1.7
    // passes, while a zoom of 2 must give an empty span.
    const double kMaxSlope = 1.75;
    // Planes of a 640 x 480 frame; the bounds the luma and VU rows ask for.
    struct Plane {
        const char* name;
        int32_t width, height;
        double offset;
        double loX, hiX, loY, hiY;
        bool chroma;
    };
    // The bounds are both handed to interiorColumns and asserted on its result. They come to x in
    // 0.5..621 and y in 0.5..478.25 for luma, and x in 0.5..303 and y in 0.5..239.25 for VU.
    const Plane kPlanes[] = {{"luma", 640, 480, 0.0, 0.5, 640 - 19, 0.5, 480 - 1.75, false},
                             {"VU", 320, 240, 0.5, 0.5, 320 - 17, 0.5, 240 - 0.75, true}};
    for (const Plane& plane : kPlanes) {
        for (const MatrixCase& mc : interiorCases(320.0f, 240.0f)) {
            const WarpMatrix h = plane.chroma ? chromaWarpMatrix(mc.h) : mc.h;
            long covered = 0;
            for (int32_t y : {0, 1, plane.height / 3, plane.height / 2 + 1, plane.height - 1}) {
                SCOPED_TRACE(::testing::Message() << plane.name << " " << mc.name << " row " << y);
                const WarpColumnSpan span = interiorColumns(h, y, plane.width, plane.offset,
                                                            plane.loX, plane.hiX, plane.loY,
                                                            plane.hiY, kMaxSlope);
                // Both ends are inclusive, so an empty span has first > last and a full one counts
                // last - first + 1 columns. An empty span is a correct answer for any row; whether
                // a motion has too few interior columns is judged after the loop.
                if (span.first > span.last) continue;
                ASSERT_GE(span.first, 0);
                ASSERT_LT(span.last, plane.width);
                covered += span.last - span.first + 1;
                for (int32_t head = 0; head < 4; ++head) {
                    const auto positions = groupedPositions(h, y, plane.width, head, plane.chroma);
                    // A span does not know the head, so it may begin before the first group. Those
                    // columns are written as single pixels and have no grouped position to check.
                    for (int32_t x = std::max(span.first, head); x <= span.last; ++x) {
                        const auto [sx, sy] = positions[x];
                        if (std::isnan(sx)) continue;  // past the row's last whole group
                        // The half unit of slack leaves room for the difference between the float
                        // positions of the rows and the computed bounds. For luma, x may therefore
                        // lie anywhere from 0 to 621.5.
                        ASSERT_TRUE(sx >= plane.loX - 0.5 && sx <= plane.hiX + 0.5 &&
                                    sy >= plane.loY - 0.5 && sy <= plane.hiY + 0.5)
                            << "column " << x << " head " << head << ": " << sx << ", " << sy;
                        // x positions never fall and rise by at most the slope bound.
                        if (x + 1 <= span.last && !std::isnan(positions[x + 1].first)) {
                            const float next = positions[x + 1].first;
                            // Order matters as well as range: if positions never fall and rise by
                            // a bounded amount, the columns of a group read from one short stretch
                            // of a source row. The factor 1.01 allows for rounding and puts the
                            // limit at 1.7675.
                            ASSERT_GE(next, sx) << "column " << x << " head " << head;
                            ASSERT_LE(next - sx, kMaxSlope * 1.01) << "column " << x;
                        }
                    }
                }
            }
            // Ordinary motions keep most columns of the middle rows interior; a
            // perspective beyond the limit, a mirror image and a zoom steeper than the
            // slope bound keep none.
            const std::string name = mc.name;
            if (name == "hand-held" || name == "identity" || name == "zoom in") {
                // The sum runs over the five rows tested. For luma the threshold is 2 * 640 * 8 /
                // 10 = 1024 of 3200 columns, so rows near the plane's edge may have empty spans as
                // long as the others are well covered.
                EXPECT_GT(covered, 2L * plane.width * 8 / 10) << plane.name << " " << name;
            }
            if (name == "perspective beyond the limit" || name == "mirrored" ||
                name == "zoom out by two" || name == "denominator crossing zero in the row") {
                EXPECT_EQ(covered, 0) << plane.name << " " << name;
            }
        }
    }
}

TEST(WarpRows, InteriorStepsOfALargerFrameMatchTheGroupedTwins) {
    // A 640 x 480 frame, where most steps are interior and skip their bounds tests: every
    // row must still come out as its grouped twins write it, for each head of the luma rows.
    // The planes end at an inaccessible page, and one motion reads the last VU row up to
    // its last pair.
    const int kWidth = 640, kHeight = 480;
    // The Mats below only wrap this memory, so the buffers must stay alive as long as the planes
    // are read.
    GuardedBuffer lumaBytes(size_t(kWidth) * kHeight), vuBytes(size_t(kWidth) * kHeight / 2);
    ASSERT_TRUE(lumaBytes.ok() && vuBytes.ok());
    cv::Mat lumaPlane(kHeight, kWidth, CV_8UC1, lumaBytes.data());
    cv::Mat vuPlane(kHeight / 2, kWidth, CV_8UC1, vuBytes.data());
    // copyTo writes into the guarded memory because size and type already match. Assigning the new
    // plane instead would replace the Mat header and leave the reads on ordinary heap memory.
    makePlane(kHeight, kWidth, Content::Random, 31).copyTo(lumaPlane);
    makePlane(kHeight / 2, kWidth, Content::Random, 32).copyTo(vuPlane);
    const WarpSource luma = sourceOf(lumaPlane, kWidth);
    const WarpSource vu = sourceOf(vuPlane, kWidth / 2);
    std::vector<MatrixCase> cases = interiorCases(320.0f, 240.0f);
    // In luma row 472 the VU row is 236, and 236 + 2.6 + 0.5 = 239.1 truncates to 239, the last VU
    // row. In x, output pair 314 gives 314 + 5.2 + 0.5 = 319.7, the last pair, which ends right at
    // the guard page.
    cases.push_back({"towards the last rows", matrix(1, 0, 10.4f, 0, 1, 5.2f, 0, 0, 1)});
    for (const MatrixCase& mc : cases) {
        const WarpMatrix hc = chromaWarpMatrix(mc.h);
        const WarpColumnTerms lumaColumns = warpColumnTerms(mc.h, kWidth);
        const WarpColumnTerms vuColumns = chromaColumnTerms(hc, kWidth / 2);
        ASSERT_FALSE(lumaColumns.empty());
        for (int offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE(::testing::Message() << mc.name << " offset " << offset);
            // All even, so y and y + 1 share VU row y / 2 as they do in a frame. The value 478
            // produces the last two luma rows.
            for (int y : {0, 2, 160, 240, 472, 474, 478}) {
                alignas(16) uint8_t row0[kWidth + 32], row1[kWidth + 32], twin0[kWidth + 32],
                    twin1[kWidth + 32];
                uint8_t pairs[kWidth + 16], twinPairs[kWidth + 16];
                for (uint8_t* b : {row0, row1, twin0, twin1}) std::memset(b, kSentinel, kWidth + 32);
                std::memset(pairs, kSentinel, sizeof pairs);
                std::memset(twinPairs, kSentinel, sizeof twinPairs);
                warpRowsNeon(luma, mc.h, lumaColumns, y, row0 + offset, row1 + 3 - offset, kWidth,
                             vu, hc, vuColumns, y / 2, pairs, kWidth / 2, kChromaFill);
                warpLumaRowGroupedScalar(luma, mc.h, y, twin0 + offset, kWidth);
                warpLumaRowGroupedScalar(luma, mc.h, y + 1, twin1 + 3 - offset, kWidth);
                warpChromaRowGroupedScalar(vu, hc, y / 2, twinPairs, kWidth / 2, kChromaFill);
                expectSameRow(row0 + offset, twin0 + offset, kWidth, 16, y, 1);
                expectSameRow(row1 + 3 - offset, twin1 + 3 - offset, kWidth, 16, y + 1, 1);
                expectSameRow(pairs, twinPairs, kWidth, 16, y / 2, 2);
                // The VU row on its own takes the same interior steps.
                std::memset(pairs, kSentinel, sizeof pairs);
                // twinPairs still holds the scalar result from above. Only the vector output was
                // reset, so this compares the separate VU function with the same expected bytes.
                warpChromaRowNeon(vu, hc, vuColumns, y / 2, pairs, kWidth / 2, kChromaFill);
                expectSameRow(pairs, twinPairs, kWidth, 16, y / 2, 2);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Where the column products apply and where they must not: the bounds of WarpColumnTerms.
TEST(WarpColumnTerms, MadeOnlyForTermsWithoutSubnormalOrOverflowingProducts) {
    struct Case {
        const char* name;
        WarpMatrix h;
        int32_t width;
        bool made;
    };
    // Products are expected when each entry is zero or has a magnitude from 2^-40 to 2^40.
    // 0x1.000002p40 is the next float above the upper bound and 0x1.fffffep-41 the next one below
    // the lower, so the refused cases miss by the smallest possible step.
    const Case kCases[] = {
        {"identity", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1), 4000, true},
        {"bounds", matrix(0x1p40f, -0x1p-40f, 0, 0, 1, 0, 0, 0, 1), 64, true},
        {"too large", matrix(0x1.000002p40f, 0, 0, 0, 1, 0, 0, 0, 1), 64, false},
        {"too small", matrix(1, 0, 0, 0, 1, 0, 0x1.fffffep-41f, 0, 1), 64, false},
        {"NaN", matrix(1, 0, kNaN, 0, 1, 0, 0, 0, 1), 64, false},
        {"infinite", matrix(1, 0, 0, 0, 1, 0, 0, -kInf, 1), 64, false},
        {"no columns", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1), 0, false},
        {"columns beyond 2^22", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1), (1 << 22) + 1, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const WarpColumnTerms t = warpColumnTerms(c.h, c.width);
        ASSERT_EQ(!t.empty(), c.made);
        if (!c.made) continue;
        // The arrays run at least eight entries past the last column, so a four-float load
        // starting at column width - 1, which reaches width + 2, stays inside them.
        ASSERT_GE(t.d.size(), size_t(c.width) + 8);
        for (int32_t x : {0, 1, c.width - 1}) {
            const float xf = static_cast<float>(x);
            // Exact equality is right here: the product is rounded once in both places, and
            // multiplying by 256 changes only the exponent within the accepted range. The x and y
            // terms are in 1/256 pixel, the denominator terms are unscaled.
            EXPECT_EQ(t.d[x], c.h.m[6] * xf);
            EXPECT_EQ(t.x[x], c.h.m[0] * xf * 256.0f);
            EXPECT_EQ(t.y[x], c.h.m[3] * xf * 256.0f);
        }
    }
}

TEST(WarpChromaRow, VectorMatchesGroupedTwinByteForByte) {
    const int kSourcePairs = 31, kSourceRows = 23;
    // The plane has 23 rows, so 22 is its last. Unlike luma, that row is usable, since the nearest
    // pair needs no row below it. Row 100 is outside for near-identity motions and gives fill
    // only.
    const int rows[] = {0, 1, 11, 22, 100};
    const uint8_t fills[] = {128, 0, 255};
    for (Content content : kContents) {
        const cv::Mat plane = makePlane(kSourceRows, 2 * kSourcePairs + 2, content, 9);
        const WarpSource src = sourceOf(plane, kSourcePairs);
        for (const MatrixCase& mc : matrixCases()) {
            const WarpMatrix hc = chromaWarpMatrix(mc.h);
            for (int width : kChromaWidths) {
                for (uint8_t fill : fills) {
                    SCOPED_TRACE(::testing::Message() << mc.name << " width " << width
                                 << " fill " << int(fill) << " content " << int(content));
                    static uint8_t grouped[4096 + 32], twin[4096 + 32];
                    for (int y : rows) {
                        std::memset(grouped, kSentinel, sizeof grouped);
                        std::memset(twin, kSentinel, sizeof twin);
                        // The row starts at an odd address, so pairs are written unaligned. The
                        // scalar result is made once per output row and serves all three vector
                        // calls below: without products, with them, and through the overload that
                        // takes none.
                        warpChromaRowGroupedScalar(src, hc, y, twin + 1, width, fill);
                        // Without and with the warp's column products.
                        const WarpColumnTerms products = chromaColumnTerms(hc, width);
                        // Pointers are used because an initializer list cannot hold references,
                        // and a list of values would copy the products. For extreme matrices the
                        // second set can be empty as well, and both passes then take the same
                        // path.
                        for (const WarpColumnTerms* columns : {&kNoColumns, &products}) {
                            std::memset(grouped, kSentinel, sizeof grouped);
                            warpChromaRowNeon(src, hc, *columns, y, grouped + 1, width, fill);
                            ASSERT_EQ(grouped[0], kSentinel);
                            expectSameRow(grouped + 1, twin + 1, 2 * size_t(width), 16, y, 2);
                            if (::testing::Test::HasFailure()) return;
                        }
                        std::memset(grouped, kSentinel, sizeof grouped);
                        warpChromaRowNeon(src, hc, y, grouped + 1, width, fill);
                        expectSameRow(grouped + 1, twin + 1, 2 * size_t(width), 16, y, 2);
                        if (::testing::Test::HasFailure()) return;
                    }
                }
            }
        }
    }
}

// Pair columns beyond 16 bits (a plane 70000 pairs wide): the eight-pair steps must not
// take the 16-bit lanes of their validity test for the column itself.
TEST(WarpChromaRow, ColumnsBeyondSixteenBitsOfAWidePlane) {
    // More than 65536 pairs are needed so that valid columns exist which 16 bits cannot hold. A
    // column cut to 16 bits would read pair 0 for 65536, which the random content shows as a
    // mismatch.
    const int kSourcePairs = 70000, kSourceRows = 3;
    const cv::Mat plane = makePlane(kSourceRows, 2 * kSourcePairs, Content::Random, 13);
    const WarpSource src = sourceOf(plane, kSourcePairs);
    // Shifts that put the whole row past column 65535, straddle it, and start below it.
    for (float shift : {65530.3f, 65536.0f, 65500.0f, 69900.0f}) {
        SCOPED_TRACE(shift);
        const WarpMatrix hc = matrix(1, 0, shift, 0, 1, 0, 0, 0, 1);
        const int width = 127;
        std::vector<uint8_t> grouped(2 * width), withProducts(2 * width), twin(2 * width);
        warpChromaRowNeon(src, hc, 1, grouped.data(), width, kChromaFill);
        warpChromaRowNeon(src, hc, chromaColumnTerms(hc, width), 1, withProducts.data(), width,
                          kChromaFill);
        warpChromaRowGroupedScalar(src, hc, 1, twin.data(), width, kChromaFill);
        ASSERT_EQ(grouped, twin);
        ASSERT_EQ(withProducts, twin);
        for (int x = 0; x < width; ++x) {
            // Works out the expected pair independently of both row functions, so an error they
            // share would show. With shift 65530.3, x = 0 gives 65530 and x = 6 gives 65536. With
            // 69900, x = 99 reads the last pair, 69999, and x = 100 is past the plane and must be
            // fill.
            const int column = static_cast<int>(x + shift + 0.5f);
            const uint8_t* expected = column < kSourcePairs ? plane.ptr<uint8_t>(1) + 2 * column : nullptr;
            ASSERT_EQ(grouped[2 * x], expected ? expected[0] : kChromaFill) << "pair " << x;
            ASSERT_EQ(grouped[2 * x + 1], expected ? expected[1] : kChromaFill) << "pair " << x;
        }
    }
}

// The refined reciprocal may differ from exact division in the last bits of the source
// position. Thanks to the 255-based weights a position that slips across a whole pixel
// gives the same value, so only the 1/256 steps move: by a few levels, for about one
// pixel in a hundred where the denominator is not 1 (an ulp of a position near 2000 is
// 3% of a 1/256 step). Where
// a position is on the edge of the valid range the two may disagree on validity.
TEST(WarpLumaRow, GroupedPathStaysCloseToExactDivision) {
    const cv::Size size = emulated() ? cv::Size(800, 600) : cv::Size(4000, 3000);
    // Content from 16 up, so a valid pixel is never 0.
    cv::Mat plane = makePlane(size.height, size.width, Content::Random, 3);
    // The lowest content gives 16 * 254 >> 8 = 15 at a whole pixel position, so a zero in the
    // output can be taken to mean "outside the plane".
    cv::max(plane, 16, plane);
    const WarpSource src = sourceOf(plane, size.width);
    const float cx = size.width / 2.0f, cy = size.height / 2.0f;
    const MatrixCase cases[] = {
        {"identity", matrix(1, 0, 0, 0, 1, 0, 0, 0, 1)},
        {"translation", matrix(1, 0, 10.3f, 0, 1, -5.7f, 0, 0, 1)},
        {"similarity", similarity(1.2f, 1.01f, cx, cy)},
        {"perspective", similarity(-0.8f, 0.99f, cx, cy, 2e-6f, -3e-6f)},
    };
    std::vector<uint8_t> grouped(size.width), exact(size.width);
    for (const MatrixCase& mc : cases) {
        SCOPED_TRACE(mc.name);
        long differing = 0, validityDisagreements = 0, total = 0;
        int largest = 0;
        for (int y = 0; y < size.height; y += 7) {
            warpLumaRowNeon(src, mc.h, y, grouped.data(), size.width);
            warpLumaRowScalar(src, mc.h, y, exact.data(), 0, size.width);
            for (int x = 0; x < size.width; ++x) {
                // Pixels that only one path finds valid are counted apart. Their difference would
                // be the whole pixel value and would break the limit of 3 levels, though the
                // positions differ by no more than rounding.
                if ((grouped[x] == 0) != (exact[x] == 0)) {
                    ++validityDisagreements;
                    continue;
                }
                const int diff = std::abs(int(grouped[x]) - int(exact[x]));
                largest = std::max(largest, diff);
                differing += diff != 0;
            }
            total += size.width;
        }
        EXPECT_LE(largest, 3);
        // The limits follow the number of pixels compared. At 4000 x 3000 every seventh row makes
        // 429 rows and 1716000 pixels, so up to 85800 may differ and up to 171 may disagree on
        // validity. The added one keeps the limits above zero for small totals.
        EXPECT_LT(differing, total / 20 + 1);
        EXPECT_LT(validityDisagreements, total / 10000 + 1);
        if (std::string(mc.name) == "identity" || std::string(mc.name) == "translation") {
            // With d = 1 the refined reciprocal must come out as exactly 1, so both paths compute
            // the same position and not even one pixel may differ.
            EXPECT_EQ(differing + validityDisagreements, 0) << "a unit denominator is exact";
        }
    }
}

// The single-pixel path against values worked out by hand from the formulas.
TEST(WarpLumaRow, ExactPathFollowsTheFixedPointFormulas) {
    // 2 x 2 neighbourhood 10 20 / 30 40 at (0, 0); the plane is 3 x 3 so (0, 0) is the
    // only top-left sample with a full neighbourhood besides (1, 0), (0, 1), (1, 1).
    const uint8_t bytes[9] = {10, 20, 90, 30, 40, 90, 90, 90, 90};
    const WarpSource src{bytes, 3, 3, 3};
    struct Case {
        const char* name;
        float sx, sy;  // source position of output (0, 0)
        int expected;
    };
    const Case cases[] = {
        // fx 128 gx 127, fy 64 gy 191: weights 94, 95, 31, 32 -> 5050 >> 8
        {"fraction (0.5, 0.25)", 0.5f, 0.25f, 19},
        // 255-based weights: (255 * 255) >> 8 = 254, 254 * 10 >> 8
        {"integer position", 0.0f, 0.0f, 9},
        // trunc(-0.5) = 0 and a negative fraction counts as 0
        {"just left of the plane", -0.5f, 0.0f, 9},
        {"at -1", -1.0f, 0.0f, 0},
        // ix = 2 = Ws - 1: the last column never serves as the top-left sample
        {"last column", 2.0f, 0.0f, 0},
        {"last row", 0.0f, 2.0f, 0},
        // fx = trunc(1.999 * 256) mod 256 = 255, gx 0: weights 0, 254 -> 20 * 254 >> 8
        {"fraction 255", 0.999f, 0.0f, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pure translation with denominator 1 puts output (0, 0) at exactly (sx, sy), so the
        // expected value depends only on the interpolation weights and the validity rule.
        const WarpMatrix h = matrix(1, 0, c.sx, 0, 1, c.sy, 0, 0, 1);
        uint8_t out[2] = {kSentinel, kSentinel};
        // The last two arguments are a column range whose end is exclusive; the sentinel in out[1]
        // shows that column 1 was left alone.
        warpLumaRowScalar(src, h, 0, out, 0, 1);
        EXPECT_EQ(int(out[0]), c.expected);
        EXPECT_EQ(out[1], kSentinel);
    }
}

TEST(WarpChromaRow, ExactPathRoundsToTheNearestPair) {
    // Pairs (V, U): (1, 2) (3, 4) / (5, 6) (7, 8).
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const WarpSource src{bytes, 4, 2, 2};
    struct Case {
        float sx, sy;
        uint8_t v, u;
    };
    // The column is trunc(sx + 0.5). So 0.49 stays at 0 and 0.5 moves to 1, while -0.6 gives
    // trunc(-0.1) = 0 and is still valid. -1.5 gives -1 and 1.5 gives 2, both outside. The
    // accepted range for two pairs is thus the open interval from -1.5 to 1.5.
    const Case cases[] = {
        {0.0f, 0.0f, 1, 2},    {0.49f, 0.0f, 1, 2},     {0.5f, 0.0f, 3, 4},
        {1.0f, 1.0f, 7, 8},    {-0.6f, 0.0f, 1, 2},     {-1.5f, 0.0f, 128, 128},
        {1.5f, 0.0f, 128, 128}, {0.0f, 1.5f, 128, 128}, {0.0f, -1.5f, 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "(" << c.sx << ", " << c.sy << ")");
        const WarpMatrix h = matrix(1, 0, c.sx, 0, 1, c.sy, 0, 0, 1);
        uint8_t out[3] = {0, 0, kSentinel};
        warpChromaRowScalar(src, h, 0, out, 0, 1, kChromaFill);
        EXPECT_EQ(out[0], c.v);
        EXPECT_EQ(out[1], c.u);
        EXPECT_EQ(out[2], kSentinel);
    }
}

// Chroma coordinates are half the luma ones on both sides of the mapping. Putting x = 2 xc into
// the formula and halving the result leaves the linear terms alone, halves m2 and m5, and doubles
// m6 and m7. Factors of two are exact in float, so the comparison can be exact.
TEST(ChromaWarpMatrix, HalvesOffsetsAndDoublesPerspective) {
    const WarpMatrix c = chromaWarpMatrix(matrix(1, 2, 10, 3, 4, 6, 0.5f, 0.25f, 7));
    const float expected[9] = {1, 2, 5, 3, 4, 3, 1.0f, 0.5f, 7};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(c.m[k], expected[k]) << "element " << k;
}

// Luma has one byte per pixel at full size; the VU plane has one two-channel element per 2 x 2
// luma block, so half the rows and half the columns.
struct Nv21 {
    cv::Mat y, vu;
};

// Needs an even width and height. The VU bytes are drawn as a one-channel plane and then viewed as
// pairs: reshape changes only the header. The next seed keeps the two planes from having the same
// content.
Nv21 makeFrame(cv::Size size, uint32_t seed) {
    Nv21 f;
    f.y = makePlane(size.height, size.width, Content::Random, seed);
    f.vu = makePlane(size.height / 2, size.width, Content::Random, seed + 1)
               .reshape(2, size.height / 2);
    return f;
}

// Expects exactly nine values, row by row, and gives a 3 x 3 CV_64F matrix. The `true` makes the
// Mat copy them, which is needed because the vector is gone at the end of the statement.
cv::Mat homography(std::initializer_list<double> values) {
    return cv::Mat(std::vector<double>(values), true).reshape(1, 3);
}

TEST(RegisterImageNV21, IdentityScalesLumaBy254Over256AndCopiesChroma) {
    const cv::Size size(38, 10);
    Nv21 src = makeFrame(size, 21);
    src.y.at<uint8_t>(0, 0) = 0;
    src.y.at<uint8_t>(0, 1) = 100;
    src.y.at<uint8_t>(0, 2) = 255;
    cv::Mat outY(size, CV_8UC1, cv::Scalar(kSentinel));
    cv::Mat outVU(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(kSentinel, kSentinel));
    // Saved before the call: if the function allocated new planes, the contents would still be
    // right but a caller holding the old buffer would never see them.
    const uchar* yData = outY.data;
    const uchar* vuData = outVU.data;
    registerImageNV21(cv::Mat::eye(3, 3, CV_64F), src.y, src.vu, outY, outVU);
    ASSERT_EQ(outY.data, yData) << "a view of the right size is written in place";
    ASSERT_EQ(outVU.data, vuData);
    EXPECT_EQ(outY.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(outY.at<uint8_t>(0, 1), 99);
    EXPECT_EQ(outY.at<uint8_t>(0, 2), 253);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            // Luma interpolation needs a right and a lower neighbour, so the last row and column
            // are outside even for the identity. Elsewhere the weight is 254 of 256: 100 becomes
            // 25400 >> 8 = 99 and 255 becomes 64770 >> 8 = 253.
            const bool border = r == size.height - 1 || c == size.width - 1;
            const int expected = border ? 0 : (254 * src.y.at<uint8_t>(r, c)) >> 8;
            ASSERT_EQ(int(outY.at<uint8_t>(r, c)), expected) << "at (" << c << ", " << r << ")";
        }
    // Chroma takes the nearest pair and needs no neighbours, so its last row and column are copied
    // too. The norm is the largest single difference, so zero means every byte is equal.
    EXPECT_EQ(cv::norm(outVU, src.vu, cv::NORM_INF), 0.0);
}

TEST(RegisterImageNV21, TranslationZeroesUncoveredColumnsAndFillsChroma) {
    const cv::Size size(40, 8);
    Nv21 src = makeFrame(size, 33);
    // Keep luma nonzero so a zero in the output means "outside".
    src.y.setTo(200);
    cv::Mat outY, outVU;
    registerImageNV21(homography({1, 0, 10, 0, 1, 0, 0, 0, 1}), src.y, src.vu, outY, outVU);
    ASSERT_EQ(outY.size(), size);
    ASSERT_EQ(outVU.size(), cv::Size(size.width / 2, size.height / 2));
    // Output column c reads source column c + 10, and the last usable one is 38, so column 29 = 40
    // - 11 is the first zero. The bottom row is left out because it is zero throughout for want of
    // a row below.
    for (int r = 0; r < size.height - 1; ++r)
        for (int c = 0; c < size.width; ++c)
            ASSERT_EQ(outY.at<uint8_t>(r, c) == 0, c >= size.width - 11)
                << "at (" << c << ", " << r << ")";
    // Chroma offset is 5 pairs: source pair x + 5 from x = W/2 - 5 on is outside.
    for (int r = 0; r < outVU.rows; ++r)
        for (int c = 0; c < outVU.cols; ++c) {
            const cv::Vec2b got = outVU.at<cv::Vec2b>(r, c);
            const cv::Vec2b want = c + 5 >= size.width / 2 ? cv::Vec2b(128, 128)
                                                           : src.vu.at<cv::Vec2b>(r, c + 5);
            ASSERT_EQ(got, want) << "pair (" << c << ", " << r << ")";
        }
}

TEST(RegisterImageNV21, EmptyMatrixMakesViewsOfTheSource) {
    const cv::Size size(16, 8);
    const Nv21 src = makeFrame(size, 41);
    cv::Mat callerY(size, CV_8UC1, cv::Scalar(kSentinel));
    cv::Mat callerVU(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(kSentinel, kSentinel));
    // These headers share the caller's buffers at first. With an empty matrix the call points them
    // at the source planes instead of copying, so a later write through outY would change the
    // source, and a caller that keeps its own buffer must look at the Mat it got back.
    cv::Mat outY = callerY, outVU = callerVU;
    LogCapture log;
    registerImageNV21(cv::Mat(), src.y, src.vu, outY, outVU);
    EXPECT_EQ(outY.data, src.y.data);
    EXPECT_EQ(outVU.data, src.vu.data);
    EXPECT_EQ(cv::countNonZero(callerY != kSentinel), 0) << "caller buffer not written";
    // findPrefix gives the index of a log line, or -1 if none starts with the text. The warp line
    // must be absent as no warp ran, while the total is still logged. The spelling must match the
    // logged text exactly.
    EXPECT_EQ(log.findPrefix("applyHomograhpy_NV21: total "), -1);
    EXPECT_GE(log.findPrefix("registerImageNV21: "), 0);
}

TEST(RegisterImageNV21, LogsWarpTimeThenTotalTime) {
    const Nv21 src = makeFrame(cv::Size(16, 8), 43);
    cv::Mat outY, outVU;
    LogCapture log;
    registerImageNV21(cv::Mat::eye(3, 3, CV_64F), src.y, src.vu, outY, outVU);
    const int warp = log.findPrefix("applyHomograhpy_NV21: total ");
    const int total = log.findPrefix("registerImageNV21: ");
    // These asserts must come before the lookup by index below, since `total` would be -1 if the
    // line were missing. Comparing indices also proves the order of the two lines.
    ASSERT_GE(warp, 0);
    ASSERT_GT(total, warp);
    const std::string& line = log.lines()[total].text;
    EXPECT_EQ(line.substr(line.size() - 4), " ms\n");
    EXPECT_EQ(log.lines()[total].priority, kLogDebug);
    EXPECT_EQ(log.lines()[total].tag, "AF_bracketing_fusion");
}

TEST(WarpNV21, OddOutputHeightLeavesTheLastLumaRowAlone) {
    Nv21 src = makeFrame(cv::Size(12, 8), 51);
    src.y.setTo(255);  // warped luma is then 253 or 0, never the sentinel
    cv::Mat outY(7, 12, CV_8UC1, cv::Scalar(kSentinel));
    cv::Mat outVU(3, 6, CV_8UC2, cv::Scalar(kSentinel, kSentinel));
    const cv::Mat hy = cv::Mat::eye(3, 3, CV_32F);
    // Rows are made in pairs, and 7 / 2 = 3 pairs cover luma rows 0 to 5. Row 6 must keep the
    // caller's bytes, so an odd height needs its last row filled by someone else.
    warpNV21(src.y, src.vu, outY, outVU, hy, cv::Size(12, 7));
    EXPECT_EQ(cv::countNonZero(outY.row(6) != kSentinel), 0);
    EXPECT_EQ(cv::countNonZero(outY.rowRange(0, 6) == kSentinel), 0);

    // One work item covers two luma rows and one VU row, hence three for this output. The task is
    // only constructed here and never run, and the identity can serve as both luma and chroma
    // matrix because it has no offset or perspective to rescale.
    WarpRowTask task(src.y, src.vu, hy, hy, outY, outVU);
    EXPECT_EQ(task.rowCount, 3u);
    EXPECT_EQ(task.slotCount, 32u);
    EXPECT_EQ(task.stageParam, 0u);
    EXPECT_EQ(task.upstream, nullptr);
}

TEST(WarpNV21, EmptyChromaLeavesOutputChromaAsItWas) {
    const Nv21 src = makeFrame(cv::Size(12, 8), 53);
    cv::Mat outY;
    cv::Mat outVU(2, 2, CV_8UC2, cv::Scalar(7, 9));
    // A zero output size means the size of the source. The VU output keeps even its 2 x 2 shape,
    // which does not fit the 12 x 8 luma, so it is neither resized nor written.
    warpNV21(src.y, cv::Mat(), outY, outVU, cv::Mat::eye(3, 3, CV_32F), cv::Size(0, 0));
    EXPECT_EQ(outY.size(), src.y.size());
    EXPECT_EQ(outVU.size(), cv::Size(2, 2));
    EXPECT_EQ(outVU.at<cv::Vec2b>(1, 1), cv::Vec2b(7, 9));
}

TEST(WarpNV21, ExplicitOutputSizeAndStridedViews) {
    // Planes inside larger buffers: strides differ from the widths.
    const Nv21 big = makeFrame(cv::Size(48, 20), 55);
    const cv::Mat srcY = big.y(cv::Rect(4, 2, 30, 16));
    // Covers the same area as the luma view: its origin (4, 2) halves to (2, 1) and its size 30 x
    // 16 to 15 x 8.
    const cv::Mat srcVU = big.vu(cv::Rect(2, 1, 15, 8));
    cv::Mat outBuffer(12, 40, CV_8UC1, cv::Scalar(kSentinel));
    cv::Mat outY = outBuffer(cv::Rect(3, 1, 22, 10));
    cv::Mat outVU;
    warpNV21(srcY, srcVU, outY, outVU, cv::Mat::eye(3, 3, CV_32F), cv::Size(22, 10));
    EXPECT_EQ(outY.size(), cv::Size(22, 10));
    EXPECT_EQ(outVU.size(), cv::Size(11, 5));
    // No zero border is expected here: the output is smaller than the source view, so each pixel
    // has its right and lower neighbours.
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 22; ++c)
            ASSERT_EQ(int(outY.at<uint8_t>(r, c)), (254 * srcY.at<uint8_t>(r, c)) >> 8);
    EXPECT_EQ(cv::norm(outVU, srcVU(cv::Rect(0, 0, 11, 5)), cv::NORM_INF), 0.0);
    // Nothing around the view was touched.
    cv::Mat around = outBuffer.clone();
    // Blanks the view in a copy, so that any byte that still differs from the sentinel was written
    // outside the view, in the margins or between its rows.
    around(cv::Rect(3, 1, 22, 10)).setTo(kSentinel);
    EXPECT_EQ(cv::countNonZero(around != kSentinel), 0);
}

// Planes flush against inaccessible pages: any read or write outside a plane faults.
TEST(WarpNV21, StaysInsideItsBuffersForAnyMatrix) {
    struct Size {
        int srcWidth, srcHeight, outWidth, outHeight;
    };
    const Size sizes[] = {{2, 2, 2, 2},   {4, 2, 2, 4},   {2, 2, 10, 6}, {6, 4, 6, 4},
                          {10, 6, 14, 2}, {64, 8, 18, 4}, {0, 0, 6, 4},
                          // Whole rows of eight-pixel steps whose 16-byte source reads end
                          // at the plane's last byte.
                          {32, 4, 32, 4}, {40, 6, 40, 6}};
    // Back puts the end of the buffer against the inaccessible page and catches reads past the
    // last byte; Front does the same for the first byte. Each size runs with both, as one buffer
    // cannot show both errors.
    const GuardedBuffer::Guard guards[] = {GuardedBuffer::Guard::Back, GuardedBuffer::Guard::Front};
    for (const MatrixCase& mc : matrixCases()) {
        cv::Mat hy(3, 3, CV_32F);
        for (int k = 0; k < 9; ++k) hy.at<float>(k / 3, k % 3) = mc.h.m[k];
        for (const Size& s : sizes) {
            for (GuardedBuffer::Guard guard : guards) {
                SCOPED_TRACE(::testing::Message() << mc.name << " src " << s.srcWidth << "x"
                             << s.srcHeight << " out " << s.outWidth << "x" << s.outHeight);
                GuardedBuffer srcY(size_t(s.srcWidth) * s.srcHeight, guard, 77);
                // One byte per luma column in half the rows: width / 2 pairs of two bytes each.
                // The constants 77 and 99 differ from each other, from the fill 128 and from the
                // sentinel, so an output byte shows where it came from.
                GuardedBuffer srcVU(size_t(s.srcWidth) * (s.srcHeight / 2), guard, 99);
                GuardedBuffer outY(size_t(s.outWidth) * s.outHeight, guard, kSentinel);
                GuardedBuffer outVU(size_t(s.outWidth) * (s.outHeight / 2), guard, kSentinel);
                ASSERT_TRUE(srcY.ok() && srcVU.ok() && outY.ok() && outVU.ok());
                // The 0 x 0 source becomes empty Mats instead of headers over an empty buffer. The
                // luma output must still be written then: the sentinel is 165, so any byte left
                // untouched fails the limit of 77 below.
                const cv::Mat sy = s.srcWidth ? cv::Mat(s.srcHeight, s.srcWidth, CV_8UC1, srcY.data()) : cv::Mat();
                const cv::Mat svu = s.srcWidth ? cv::Mat(s.srcHeight / 2, s.srcWidth / 2, CV_8UC2, srcVU.data()) : cv::Mat();
                cv::Mat oy(s.outHeight, s.outWidth, CV_8UC1, outY.data());
                cv::Mat ovu(s.outHeight / 2, s.outWidth / 2, CV_8UC2, outVU.data());
                warpNV21(sy, svu, oy, ovu, hy, cv::Size(s.outWidth, s.outHeight));
                ASSERT_EQ(oy.data, outY.data());
                // Luma is 0 or a weighted sum of the constant 77 (at most 253 * 77 / 255).
                for (size_t i = 0; i < outY.size(); ++i)
                    ASSERT_LE(outY.data()[i], 77) << "byte " << i;
                // Without source chroma the call leaves the VU output as it was, so its sentinel
                // bytes would not meet the 99-or-128 check.
                if (!svu.empty()) {
                    ASSERT_EQ(ovu.data, outVU.data());
                    for (size_t i = 0; i < outVU.size(); ++i)
                        ASSERT_TRUE(outVU.data()[i] == 99 || outVU.data()[i] == 128) << "byte " << i;
                }
            }
        }
    }
}

TEST(WarpNV21, MatrixThatIsNotThreeByThreeChangesNothing) {
    const Nv21 src = makeFrame(cv::Size(8, 4), 61);
    cv::Mat outY(4, 8, CV_8UC1, cv::Scalar(kSentinel)), outVU;
    // The refusal must come before any output is prepared: outY keeps its contents and the empty
    // outVU is not even allocated. Callers get no return value from this call, so untouched planes
    // are the only sign.
    warpNV21(src.y, src.vu, outY, outVU, cv::Mat::eye(2, 3, CV_32F), cv::Size(0, 0));
    EXPECT_EQ(cv::countNonZero(outY != kSentinel), 0);
    EXPECT_TRUE(outVU.empty());
}

}  // namespace
}  // namespace clarivex
