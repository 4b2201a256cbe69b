/*
 * Checks conversion between NV21 (a luma plane plus one V,U pair per 2x2 block) and BGR, both row
 * by row and on whole images. The row tests feed generated bytes to a scalar and a Neon version
 * and demand equal results, which makes the scalar version the reference for the vector one. The
 * whole-image tests compare against worked pixels, a floating-point reference and the scalar row
 * function, and also cover grey round trips, views with padding and empty input. Sentinel values
 * and guard pages expose accesses outside a row. The final test runs the row tasks by hand to
 * check their row counts and their hold on the source.
 */
#include "entry/nv21_bgr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;

enum class Fill { Random, Zero, Full, Alternating, RandomExtremes };

// The output depends only on count, fill and seed, so a failing case repeats exactly. Callers add
// the width to the seed to vary the random bytes between widths, and use different constants for
// luma and chroma so that the two planes are not copies of each other.
std::vector<uint8_t> makeBytes(size_t count, Fill fill, uint32_t seed) {
    std::vector<uint8_t> bytes(count);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count; ++i) {
        switch (fill) {
            case Fill::Random: bytes[i] = static_cast<uint8_t>(rng()); break;
            case Fill::Zero: bytes[i] = 0; break;
            case Fill::Full: bytes[i] = 255; break;
            // With i = 3q + r the sum is 4q + r, so its parity is that of r and the bytes run 0,
            // 255, 0 over and over. Read as packed BGR that is the same green in each pixel, while
            // luma and V,U rows change from sample to sample.
            case Fill::Alternating: bytes[i] = ((i / 3 + i) & 1) ? 255 : 0; break;
            // About half the bytes are 255 and the rest lie in 0..7, which pushes sums towards
            // both clamping limits while still varying the low bits.
            case Fill::RandomExtremes: bytes[i] = (rng() & 1) ? 255 : static_cast<uint8_t>(rng() & 7); break;
        }
    }
    return bytes;
}

// Widths around the 16-pixel vector step, an odd prime and a real frame width.
const int kWidths[] = {1, 2, 15, 16, 17, 31, 33, 127, 4000};
const Fill kFills[] = {Fill::Random, Fill::Zero, Fill::Full, Fill::Alternating, Fill::RandomExtremes};
constexpr int kRows = 6;

// Walks the length of a, so b must be at least as long. A return of 0 is a real mismatch at the
// first byte; only -1 means equal.
int firstMismatch(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<int>(i);
    return -1;
}

TEST(Nv21ToBgrRow, NeonMatchesScalarByteForByte) {
    for (int width : kWidths) {
        for (Fill fill : kFills) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " fill " << static_cast<int>(fill));
            // Bytes of chroma in a row: width 17 has 8 whole pairs, so 16 bytes, and width 1 has
            // none.
            const int pairBytes = 2 * (width / 2);
            const auto y = makeBytes(static_cast<size_t>(width) * kRows, fill, 7u + width);
            // The extra byte keeps the vector from being empty at width 1, where pairBytes is 0.
            const auto vu = makeBytes(static_cast<size_t>(pairBytes) * kRows + 1, fill, 11u + width);
            for (int row = 0; row < kRows; ++row) {
                // Sentinels show that the odd last column stays unwritten on both paths.
                std::vector<uint8_t> scalar(3 * width, 0xA5), neon(3 * width, 0xA5);
                nv21ToBgrRowScalar(y.data() + row * width, vu.data() + row * pairBytes,
                                   scalar.data(), width);
                nv21ToBgrRowNeon(y.data() + row * width, vu.data() + row * pairBytes, neon.data(),
                                 width);
                // The index counts bytes of packed BGR, so the message divides by 3 to get the
                // pixel column: byte 50 is in pixel 16.
                const int at = firstMismatch(scalar, neon);
                ASSERT_EQ(at, -1) << "first mismatch at x " << at / 3 << ", y " << row;
            }
        }
    }
}

TEST(BgrToNv21Row, NeonMatchesScalarByteForByte) {
    for (int width : kWidths) {
        for (Fill fill : kFills) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " fill " << static_cast<int>(fill));
            const auto bgr = makeBytes(static_cast<size_t>(3) * width * kRows, fill, 5u + width);
            for (int row = 0; row < kRows; ++row) {
                for (bool withChroma : {true, false}) {
                    std::vector<uint8_t> yScalar(width, 0xA5), yNeon(width, 0xA5);
                    // One byte per column is more than an odd width needs: at width 17 the pairs
                    // fill 16 bytes and the last keeps its sentinel, so a stray write by one path
                    // alone shows up in the comparison.
                    std::vector<uint8_t> vuScalar(width, 0xA5), vuNeon(width, 0xA5);
                    const uint8_t* source = bgr.data() + 3 * row * width;
                    // A null chroma pointer asks for luma only, as for the second row of a 2x2
                    // block. Neither chroma buffer is handed over then, so both keep their
                    // sentinels.
                    bgrToNv21RowScalar(source, yScalar.data(), withChroma ? vuScalar.data() : nullptr, width);
                    bgrToNv21RowNeon(source, yNeon.data(), withChroma ? vuNeon.data() : nullptr, width);
                    int at = firstMismatch(yScalar, yNeon);
                    ASSERT_EQ(at, -1) << "luma mismatch at x " << at << ", y " << row;
                    at = firstMismatch(vuScalar, vuNeon);
                    ASSERT_EQ(at, -1) << "chroma mismatch at x " << at << ", y " << row;
                }
            }
        }
    }
}

// The planar float rows the resize reads: the vector path equals the scalar one, and both
// equal the packed bytes of nv21ToBgrRow (the odd last column unwritten as there).
TEST(Nv21ToPlanarFloatRow, NeonMatchesScalarAndThePackedRow) {
    for (int width : kWidths) {
        for (Fill fill : kFills) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " fill " << static_cast<int>(fill));
            const int pairBytes = 2 * (width / 2);
            const auto y = makeBytes(static_cast<size_t>(width) * kRows, fill, 3u + width);
            const auto vu = makeBytes(static_cast<size_t>(pairBytes) * kRows + 1, fill, 13u + width);
            for (int row = 0; row < kRows; ++row) {
                const uint8_t* luma = y.data() + row * width;
                const uint8_t* chroma = vu.data() + row * pairBytes;
                // No byte converts to -1, so an element that was never written cannot pass for a
                // converted sample.
                std::vector<float> scalar(3 * width, -1.f), neon(3 * width, -1.f);
                float* const scalarPlanes[3] = {&scalar[0], &scalar[width], &scalar[2 * width]};
                float* const neonPlanes[3] = {&neon[0], &neon[width], &neon[2 * width]};
                nv21ToPlanarFloatRowScalar(luma, chroma, scalarPlanes, width);
                nv21ToPlanarFloatRowNeon(luma, chroma, neonPlanes, width);
                std::vector<uint8_t> packed(3 * width, 0xA5);
                nv21ToBgrRowScalar(luma, chroma, packed.data(), width);
                // Here pairBytes serves as a pixel count: one V,U pair is two bytes and covers two
                // columns, so the number of converted columns is the same.
                for (int x = 0; x < pairBytes; ++x)
                    for (int c = 0; c < 3; ++c) {
                        ASSERT_EQ(scalar[c * width + x], neon[c * width + x]) << "x " << x << " plane " << c;
                        ASSERT_EQ(scalar[c * width + x], packed[3 * x + c]) << "x " << x << " plane " << c;
                    }
                // Runs only for odd widths and looks at plane 0 of the vector output; at width 17
                // it checks element 16.
                for (int x = pairBytes; x < width; ++x) ASSERT_EQ(neon[x], -1.f) << "x " << x;
            }
        }
    }
}

// Every sample of a row placed flush against a guard page: the vector loads and stores
// stay inside the row for every width, including tails shorter than one vector.
TEST(NvBgrRows, StayInsideTheirBuffers) {
    for (int width : {1, 2, 14, 15, 16, 17, 18, 33}) {
        SCOPED_TRACE(width);
        const int pairBytes = 2 * (width / 2);
        GuardedBuffer y(width, GuardedBuffer::Guard::Back, 200);
        GuardedBuffer vu(pairBytes, GuardedBuffer::Guard::Back, 60);
        GuardedBuffer bgr(3 * width, GuardedBuffer::Guard::Back, 90);
        ASSERT_TRUE(y.ok() && vu.ok() && bgr.ok());
        nv21ToBgrRowNeon(y.data(), vu.data(), bgr.data(), width);
        GuardedBuffer yOut(width), vuOut(pairBytes);
        // Width 1 has no chroma pairs, so it takes the luma-only form instead of passing a buffer
        // of zero bytes.
        bgrToNv21RowNeon(bgr.data(), yOut.data(), pairBytes ? vuOut.data() : nullptr, width);
        bgrToNv21RowNeon(bgr.data(), yOut.data(), nullptr, width);
    }
}

// Fields follow memory order, V before U and B before G and R, so each table row reads like the
// planes it fills.
struct PixelCase {
    const char* name;
    uint8_t y, v, u;
    uint8_t b, g, r;
};

// Chroma 128 is neutral and leaves B, G and R equal to the luma. In the red case R is about 128 +
// 1.402 * 127 = 306 and B about 128 - 1.772 * 128 = -99, so they clamp to 255 and 0 while G stays
// in range.
const PixelCase kPixelCases[] = {
    {"black", 0, 128, 128, 0, 0, 0},
    {"white", 255, 128, 128, 255, 255, 255},
    {"strong red chroma clamps blue and red", 128, 255, 0, 0, 81, 255},
    {"mid grey", 128, 128, 128, 128, 128, 128},
};

TEST(Nv21ToBgr, KnownPixels) {
    for (const auto& c : kPixelCases) {
        SCOPED_TRACE(c.name);
        cv::Mat y(2, 2, CV_8UC1, cv::Scalar(c.y));
        // A single pair serves all four luma samples, so each pixel of the 2x2 output must come
        // out the same.
        cv::Mat vu(1, 1, CV_8UC2, cv::Scalar(c.v, c.u));
        cv::Mat bgr;
        nv21ToBgr(y, vu, bgr);
        ASSERT_EQ(bgr.type(), CV_8UC3);
        ASSERT_EQ(bgr.size(), cv::Size(2, 2));
        for (int i = 0; i < 4; ++i) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(i / 2, i % 2);
            EXPECT_EQ(p, cv::Vec3b(c.b, c.g, c.r)) << "pixel " << i;
        }
    }
}

TEST(BgrToNv21, WhiteIsFullLumaAndNeutralChroma) {
    cv::Mat white(2, 2, CV_8UC3, cv::Scalar(255, 255, 255)), y, vu;
    bgrToNv21(white, y, vu);
    EXPECT_EQ(cv::countNonZero(y != 255), 0);
    EXPECT_EQ(vu.at<cv::Vec2b>(0, 0), cv::Vec2b(128, 128));
}

// The four colours average to a neutral grey, so a converter that averaged the block would give
// chroma near 128, 128, far from the pair expected here.
TEST(BgrToNv21, ChromaComesFromTheTopLeftPixelOfEachBlock) {
    cv::Mat bgr(2, 2, CV_8UC3);
    bgr.at<cv::Vec3b>(0, 0) = cv::Vec3b(0, 0, 255);  // red
    bgr.at<cv::Vec3b>(0, 1) = cv::Vec3b(255, 0, 0);  // blue
    bgr.at<cv::Vec3b>(1, 0) = cv::Vec3b(0, 255, 0);  // green
    bgr.at<cv::Vec3b>(1, 1) = cv::Vec3b(255, 255, 255);
    cv::Mat y, vu;
    bgrToNv21(bgr, y, vu);
    // Red alone: V = (128*255 + 32896) >> 8 = 255 (limited), U = (-43*255 + 32896) >> 8 = 85.
    EXPECT_EQ(vu.at<cv::Vec2b>(0, 0), cv::Vec2b(255, 85));
    // Same rounding as for green below: (77 * 255 + 128) >> 8 = 77 for red and (29 * 255 + 128) >>
    // 8 = 29 for blue. The weights 77, 150 and 29 add up to 256, which is why white reaches
    // exactly 255.
    EXPECT_EQ(y.at<uint8_t>(0, 0), 77);
    EXPECT_EQ(y.at<uint8_t>(0, 1), 29);
    EXPECT_EQ(y.at<uint8_t>(1, 0), 149);  // (150 * 255 + 128) >> 8
    EXPECT_EQ(y.at<uint8_t>(1, 1), 255);
}

TEST(NvBgrConversion, NeutralGreyRoundTripsExactly) {
    for (int value = 0; value < 256; ++value) {
        // A width of 34 is two 16-pixel vector steps plus a tail of two pixels, so both kinds of
        // column take part in the round trip.
        cv::Mat grey(4, 34, CV_8UC3, cv::Scalar::all(value)), y, vu, back;
        bgrToNv21(grey, y, vu);
        nv21ToBgr(y, vu, back);
        ASSERT_EQ(cv::norm(grey, back, cv::NORM_INF), 0) << "grey " << value;
    }
}

// The fixed-point coefficients stay within a couple of levels of the exact full-range
// transform (catches a swapped or mistyped factor, which is off by tens).
TEST(NvBgrConversion, CloseToFloatingPointReference) {
    // Constant 2x2 blocks: the reference averages a block, the converter samples one pixel.
    cv::Mat scene;
    cv::resize(testing::makeTexturedScene({161, 123}, 3), scene, {322, 246}, 0, 0, cv::INTER_NEAREST);
    cv::Mat y, vu;
    bgrToNv21(scene, y, vu);
    const testing::Nv21Image reference = testing::bgrToNv21Reference(scene);
    EXPECT_LE(cv::norm(y, reference.y, cv::NORM_INF), 1);
    EXPECT_LE(cv::norm(vu, reference.vu, cv::NORM_INF), 2);
    cv::Mat bgr;
    // Decodes the reference planes, not the y and vu made above, so the error of the first
    // direction does not add to that of the second.
    nv21ToBgr(reference.y, reference.vu, bgr);
    EXPECT_LE(cv::norm(bgr, testing::nv21ToBgrReference(reference), cv::NORM_INF), 2);
}

// Views with strides larger than their rows: the converters follow each view's step and
// write nothing outside the view.
TEST(NvBgrConversion, RespectsViewStridesAndOddSizes) {
    cv::Mat yFull(9, 40, CV_8UC1), vuFull(5, 20, CV_8UC2);
    cv::randu(yFull, 0, 256);
    cv::randu(vuFull, 0, 256);
    const cv::Mat y = yFull(cv::Rect(3, 1, 33, 7));      // odd width and height
    // 16 pairs by 3 rows cover 32 columns and 6 rows of the 33x7 luma view, which leaves column 32
    // and row 6 without chroma.
    const cv::Mat vu = vuFull(cv::Rect(1, 1, 16, 3));
    cv::Mat outFull(7, 40, CV_8UC3, cv::Scalar::all(7));
    cv::Mat out = outFull(cv::Rect(2, 0, 33, 7));
    nv21ToBgr(y, vu, out);
    // The view starts 2 pixels in, at 3 bytes each, hence 6. Had the converter allocated a new
    // image, the checks on outFull below would see only the old fill.
    ASSERT_EQ(out.data, outFull.data + 6) << "a matching view keeps its memory";
    for (int r = 0; r < 7; ++r) {
        const int chromaRow = r / 2;
        // Starts at the fill value of outFull, so whatever the scalar call leaves alone is
        // expected to be unchanged: column 32 in each row, and the whole of row 6, whose chroma
        // row 3 does not exist.
        std::vector<uint8_t> expected(3 * 33, 7);
        if (chromaRow < vu.rows)
            nv21ToBgrRowScalar(y.ptr(r), vu.ptr(chromaRow), expected.data(), 32);
        for (int x = 0; x < 40; ++x) {
            const cv::Vec3b got = outFull.at<cv::Vec3b>(r, x);
            const int col = x - 2;
            const bool inside = col >= 0 && col < 33;
            for (int k = 0; k < 3; ++k) {
                const uint8_t want = inside ? expected[3 * col + k] : 7;
                ASSERT_EQ(got[k], want) << "x " << x << ", y " << r;
            }
        }
    }

    // Odd rows: the last luma row has no chroma pair row and is not written.
    cv::Mat bgr = outFull(cv::Rect(0, 0, 33, 7)).clone(), outY(7, 33, CV_8UC1, cv::Scalar(9)), outVU;
    // outY already has the right size and type, and its fill of 9 must survive in row 6. outVU
    // starts empty and is sized by the call to 33 / 2 by 7 / 2.
    bgrToNv21(bgr, outY, outVU);
    EXPECT_EQ(outVU.size(), cv::Size(16, 3));
    EXPECT_EQ(cv::countNonZero(outY.row(6) != 9), 0);
}

TEST(NvBgrConversion, EmptyImagesRunNoRows) {
    cv::Mat y, vu, bgr;
    nv21ToBgr(y, vu, bgr);
    EXPECT_TRUE(bgr.empty());
    cv::Mat outY, outVU;
    // Zero rows but a width of 8, unlike the default-constructed images above, which have neither.
    bgrToNv21(cv::Mat(0, 8, CV_8UC3), outY, outVU);
    EXPECT_TRUE(outY.empty());
    EXPECT_TRUE(outVU.empty());
}

// The task holds its own reference: the source survives the caller dropping its handle.
TEST(NvBgrConversion, TaskKeepsItsSourceAlive) {
    cv::Mat y(4, 18, CV_8UC1, cv::Scalar(200)), vu(2, 9, CV_8UC2, cv::Scalar(128, 128));
    cv::Mat out(4, 18, CV_8UC3);
    Nv21ToBgrTask task(y, vu, out);
    EXPECT_EQ(task.rowCount, 4u);
    EXPECT_EQ(task.slotCount, 8u);
    EXPECT_EQ(task.stageParam, 0u);
    // From here on the task holds the only reference to the source pixels, so running its rows
    // reads memory that the test no longer owns.
    y.release();
    vu.release();
    for (uint32_t r = 0; r < task.rowCount; ++r) task.run(r);
    EXPECT_EQ(cv::norm(out, cv::Mat(4, 18, CV_8UC3, cv::Scalar::all(200)), cv::NORM_INF), 0);

    cv::Mat bgr(5, 6, CV_8UC3, cv::Scalar::all(10)), outY(5, 6, CV_8UC1), outVU(2, 3, CV_8UC2);
    BgrToNv21Task back(bgr, outY, outVU);
    // This task counts pairs of luma rows, where the other direction counts single ones: 5 rows
    // give 5 / 2 = 2, one for each chroma row, and the fifth belongs to none.
    EXPECT_EQ(back.rowCount, 2u);
}

}  // namespace
}  // namespace clarivex
