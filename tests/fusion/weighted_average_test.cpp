/*
 * Exercises weighted frame fusion at two levels. The kernel tests draw seeded random rows for the
 * NEON and scalar forms and demand equal bytes, and the depth-selected kernels must also match the
 * general weighted kernels given equivalent masks. The fusion tests build small constant or random
 * planes with constantFrames, run them through fuse, and compare pixels or log lines with values
 * worked out by hand or with a second run. Rows, masks and edges share an index or column
 * convention throughout: entry k belongs to frame k, and masks are at luma resolution.
 */
#include "fusion/weighted_average.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/guard_buffer.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;
using testing::LogCapture;

enum class Fill { Random, Saturated, Zero, OneHot };

// Rows placed against a guard page, so a kernel that reads past its width faults.
struct GuardedRows {
    // Held by pointer, so growing the vector never moves a GuardedBuffer object while rows handed
    // out earlier are in use.
    std::vector<std::unique_ptr<GuardedBuffer>> buffers;
    // Entry k views the row added k-th, so data() can be passed straight to a kernel as its array
    // of frame rows.
    std::vector<const uint8_t*> pointers;
    uint8_t* add(int bytes) {
        buffers.push_back(std::make_unique<GuardedBuffer>(static_cast<size_t>(bytes)));
        pointers.push_back(buffers.back()->data());
        return buffers.back()->data();
    }
};

void fill(uint8_t* row, int bytes, Fill kind, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < bytes; ++i) {
        switch (kind) {
            case Fill::Random: row[i] = static_cast<uint8_t>(byte(rng)); break;
            // The low bit of the draw picks 255 or 0, so both extremes turn up about equally
            // often.
            case Fill::Saturated: row[i] = (byte(rng) & 1) ? 255 : 0; break;
            case Fill::Zero: row[i] = 0; break;
            // A single row cannot know which frame owns a pixel, so this only writes 255
            // everywhere. Exclusive masks come from makeOneHot, and the kernel tests pass Zero
            // here first.
            case Fill::OneHot: row[i] = 255; break;
        }
    }
}

// One-hot masks: a random frame owns every pixel.
void makeOneHot(std::vector<uint8_t*>& masks, int bytes, std::mt19937& rng) {
    // Both bounds are inclusive, hence the minus one. The list must not be empty, or the range
    // would be 0 to -1.
    std::uniform_int_distribution<int> owner(0, static_cast<int>(masks.size()) - 1);
    for (int i = 0; i < bytes; ++i) {
        const int k = owner(rng);
        // Every row is written at every position, so the weights there sum to exactly 255 whatever
        // the rows held before.
        for (size_t f = 0; f < masks.size(); ++f) masks[f][i] = (static_cast<int>(f) == k) ? 255 : 0;
    }
}

struct TwinCase {
    int width;  // pixels (luma) or pairs (chroma)
    int frames;
    Fill samples;
    Fill masks;
    bool edges;
};

// Widths 15, 16 and 17 straddle one 16-byte vector, and 127 and 4001 leave a tail after many full
// ones. With two saturated masks and samples the sum is 2 * 255 * 255 = 130050, which wraps to
// 64514 in 16 bits and leaves high byte 252.
const TwinCase kTwinCases[] = {
    {1, 2, Fill::Random, Fill::OneHot, false},
    {15, 3, Fill::Random, Fill::OneHot, false},
    {16, 2, Fill::Random, Fill::Random, false},   // sums above 255: 16-bit wrap must agree
    {17, 3, Fill::Saturated, Fill::Saturated, false},
    {127, 3, Fill::Random, Fill::OneHot, true},
    {127, 2, Fill::Saturated, Fill::OneHot, true},
    {7, 1, Fill::Random, Fill::Random, true},
    {4000, 3, Fill::Random, Fill::OneHot, true},
    {4000, 3, Fill::Random, Fill::Random, true},
    {4001, 2, Fill::Zero, Fill::OneHot, false},
};

// The fills print as their enumerator numbers, so reordering Fill changes what a failure trace
// means.
std::string describe(const TwinCase& c) {
    return "width " + std::to_string(c.width) + " frames " + std::to_string(c.frames) +
           " samples " + std::to_string(static_cast<int>(c.samples)) + " masks " +
           std::to_string(static_cast<int>(c.masks)) + (c.edges ? " edges" : "");
}

TEST(WeightedAverageKernels, LumaNeonMatchesScalarByteForByte) {
    std::mt19937 rng(11);
    for (const TwinCase& c : kTwinCases) {
        SCOPED_TRACE(describe(c));
        // The generator runs on between rows, so each of the four passes sees fresh data while the
        // fixed seed keeps a failure repeatable.
        for (int row = 0; row < 4; ++row) {
            GuardedRows luma, masks, edge;
            std::vector<uint8_t*> maskWritable;
            for (int k = 0; k < c.frames; ++k) {
                fill(luma.add(c.width), c.width, c.samples, rng);
                maskWritable.push_back(masks.add(c.width));
                // One-hot masks need all frames' rows to exist, so they start at zero here and are
                // filled in after the loop.
                fill(maskWritable.back(), c.width, c.masks == Fill::OneHot ? Fill::Zero : c.masks, rng);
            }
            if (c.masks == Fill::OneHot) makeOneHot(maskWritable, c.width, rng);
            // A null edge row stands for fusion without an edge map.
            uint8_t* edgeRow = nullptr;
            if (c.edges) {
                edgeRow = edge.add(c.width);
                fill(edgeRow, c.width, Fill::Saturated, rng);
            }
            GuardedBuffer scalar(c.width), neon(c.width);
            weightedLumaRowScalar(luma.pointers.data(), masks.pointers.data(), c.frames, edgeRow,
                                  scalar.data(), 0, c.width);
            weightedLumaRowNeon(luma.pointers.data(), masks.pointers.data(), c.frames, edgeRow,
                                neon.data(), c.width);
            // ASSERT leaves the test at the first difference, so a broken kernel does not print
            // thousands of lines for the 4000-pixel cases.
            for (int x = 0; x < c.width; ++x)
                ASSERT_EQ(scalar.data()[x], neon.data()[x]) << "first mismatch at (" << x << ", " << row << ")";
        }
    }
}

TEST(WeightedAverageKernels, ChromaNeonMatchesScalarByteForByte) {
    std::mt19937 rng(12);
    for (const TwinCase& c : kTwinCases) {
        SCOPED_TRACE(describe(c));
        // A pair is two interleaved bytes, and the mask and edge rows are just as long because one
        // pair spans two luma columns. Width 17 therefore means 34 bytes in every row.
        const int bytes = 2 * c.width;
        for (int row = 0; row < 4; ++row) {
            GuardedRows vu, masks, edge;
            std::vector<uint8_t*> maskWritable;
            for (int k = 0; k < c.frames; ++k) {
                fill(vu.add(bytes), bytes, c.samples, rng);
                maskWritable.push_back(masks.add(bytes));
                fill(maskWritable.back(), bytes, c.masks == Fill::OneHot ? Fill::Zero : c.masks, rng);
            }
            if (c.masks == Fill::OneHot) makeOneHot(maskWritable, bytes, rng);
            uint8_t* edgeRow = nullptr;
            if (c.edges) {
                edgeRow = edge.add(bytes);
                fill(edgeRow, bytes, Fill::Saturated, rng);
            }
            GuardedBuffer scalar(bytes), neon(bytes);
            // The kernels count in pairs, so c.width is passed and not bytes; the byte count would
            // run them past the end of the rows.
            weightedChromaRowScalar(vu.pointers.data(), masks.pointers.data(), c.frames, edgeRow,
                                    scalar.data(), 0, c.width);
            weightedChromaRowNeon(vu.pointers.data(), masks.pointers.data(), c.frames, edgeRow,
                                  neon.data(), c.width);
            for (int x = 0; x < bytes; ++x)
                ASSERT_EQ(scalar.data()[x], neon.data()[x])
                    << "first mismatch at (" << x << ", " << row << ")";
        }
    }
}

// The rows weighted by a focus-index row: vector and scalar forms byte for byte, and the
// scalar form against the masks the index map stands for (frame 1 moved by the offset,
// saturated) under the general weighted kernels, so both give the bytes of the mask path.
TEST(WeightedAverageKernels, DepthSelectedRowsMatchTheMaskWeightedRows) {
    struct Case {
        int width;  // pixels (luma) or pairs (chroma)
        int frames;
        // Added to frame 1's luma only. Values such as 300 and -300 push every sample to 255 or 0,
        // whatever it was.
        int levels;
        bool edges;
        bool anyDepth;  // depth bytes 0..255 instead of 0..frames-1
    };
    const Case kCases[] = {
        {1, 2, 0, false, false},   {15, 3, 7, false, true},   {16, 2, -40, true, false},
        {17, 3, 255, true, true},  {33, 2, -300, false, true}, {127, 3, 300, true, false},
        {4000, 2, 12, true, true}, {4001, 3, -3, false, false}, {9, 1, 5, true, true},
        {40, 4, -9, true, true},
    };
    std::mt19937 rng(31);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "width " << c.width << " frames " << c.frames
                                          << " levels " << c.levels << " edges " << c.edges
                                          << " any depth " << c.anyDepth);
        const int bytes = 2 * c.width;  // luma rows use the first `width`
        std::uniform_int_distribution<int> index(0, c.frames - 1);
        GuardedRows samples, vu;
        for (int k = 0; k < c.frames; ++k) {
            fill(samples.add(bytes), bytes, Fill::Random, rng);
            fill(vu.add(bytes), bytes, Fill::Random, rng);
        }
        // Samples at the saturation limits, where the offset clamps.
        const_cast<uint8_t*>(samples.pointers[0])[0] = 0;
        if (c.frames > 1) const_cast<uint8_t*>(samples.pointers[1])[bytes - 1] = 255;
        GuardedRows depthRow, edge;
        uint8_t* depth = depthRow.add(bytes);
        // With anyDepth the map also holds values at or above the frame count, so the out-of-range
        // choice is compared too.
        for (int i = 0; i < bytes; ++i) depth[i] = static_cast<uint8_t>(c.anyDepth ? byte(rng) : index(rng));
        const uint8_t* edgeRow = nullptr;
        if (c.edges) {
            uint8_t* e = edge.add(bytes);
            fill(e, bytes, Fill::Saturated, rng);
            edgeRow = e;
        }

        // The masks buildBinaryMasks makes from the map, and frame 1 offset as a copy.
        std::vector<std::vector<uint8_t>> masks(c.frames, std::vector<uint8_t>(bytes));
        // With two frames any nonzero depth selects frame 1, so depth 7 gives masks 0 and 255.
        // With other counts depth must equal k, so depth 7 among three frames leaves all masks at
        // 0 and no frame contributes.
        for (int i = 0; i < bytes; ++i)
            for (int k = 0; k < c.frames; ++k)
                masks[k][i] = (c.frames == 2 ? (k == 0) == (depth[i] == 0) : depth[i] == k) ? 255 : 0;
        // Starts as a copy of the sample pointers; only entry 1 is redirected below, to the offset
        // copy.
        std::vector<const uint8_t*> maskRows, lumaRows(samples.pointers);
        for (const auto& m : masks) maskRows.push_back(m.data());
        std::vector<uint8_t> offsetFrame1(bytes);
        if (c.frames > 1) {
            // The sum is done in int before clamping: 250 + 12 = 262 becomes 255, and 5 - 40 = -35
            // becomes 0.
            for (int i = 0; i < bytes; ++i)
                offsetFrame1[i] = static_cast<uint8_t>(std::min(255, std::max(0, samples.pointers[1][i] + c.levels)));
            lumaRows[1] = offsetFrame1.data();
        }

        GuardedBuffer lumaNeon(c.width), lumaScalar(c.width), lumaMasks(c.width);
        // Takes the untouched samples and the offset itself, while the mask path further down gets
        // frame 1 already offset.
        depthSelectLumaRowNeon(samples.pointers.data(), depth, c.frames, c.levels, edgeRow,
                               lumaNeon.data(), c.width);
        depthSelectLumaRowScalar(samples.pointers.data(), depth, c.frames, c.levels, edgeRow,
                                 lumaScalar.data(), 0, c.width);
        // The one-frame and four-frame cases compare only the vector form with the scalar one.
        const bool maskPath = c.frames == 2 || c.frames == 3;
        if (maskPath)
            weightedLumaRowScalar(lumaRows.data(), maskRows.data(), c.frames, edgeRow,
                                  lumaMasks.data(), 0, c.width);
        for (int x = 0; x < c.width; ++x) {
            ASSERT_EQ(lumaNeon.data()[x], lumaScalar.data()[x]) << "luma, first mismatch at " << x;
            if (maskPath) {
                ASSERT_EQ(lumaScalar.data()[x], lumaMasks.data()[x]) << "luma against masks at " << x;
            }
        }

        GuardedBuffer chromaNeon(bytes), chromaScalar(bytes), chromaMasks(bytes);
        // No offset argument here: levels shifts luma alone, so the mask path below also uses the
        // vu rows unchanged.
        depthSelectChromaRowNeon(vu.pointers.data(), depth, c.frames, edgeRow, chromaNeon.data(),
                                 c.width);
        depthSelectChromaRowScalar(vu.pointers.data(), depth, c.frames, edgeRow,
                                   chromaScalar.data(), 0, c.width);
        if (maskPath)
            weightedChromaRowScalar(vu.pointers.data(), maskRows.data(), c.frames, edgeRow,
                                    chromaMasks.data(), 0, c.width);
        for (int x = 0; x < bytes; ++x) {
            ASSERT_EQ(chromaNeon.data()[x], chromaScalar.data()[x]) << "chroma, first mismatch at " << x;
            if (maskPath) {
                ASSERT_EQ(chromaScalar.data()[x], chromaMasks.data()[x]) << "chroma against masks at " << x;
            }
        }
    }
}

// Frames of constant planes: luma and VU, with chosen values.
struct Frames {
    std::vector<cv::Mat> luma, vu, masks;
};

// Frame count follows lumaValues, and the other two lists must be at least that long. The size
// should be even, since the VU plane is half of it each way.
Frames constantFrames(cv::Size size, const std::vector<uint8_t>& lumaValues,
                      const std::vector<uint8_t>& vuValues, const std::vector<uint8_t>& maskValues) {
    Frames f;
    for (size_t k = 0; k < lumaValues.size(); ++k) {
        f.luma.emplace_back(size, CV_8UC1, cv::Scalar(lumaValues[k]));
        f.vu.emplace_back(size / 2, CV_8UC2, cv::Scalar(vuValues[k], vuValues[k]));
        f.masks.emplace_back(size, CV_8UC1, cv::Scalar(maskValues[k]));
    }
    return f;
}

// The outputs may be empty, in which case they come back allocated, or views that already have the
// right size.
void fuse(const Frames& f, int type, cv::Mat& outY, cv::Mat& outVU) {
    computeWeightedAverageImageFAST_Qtr_Neon(f.luma, f.vu, f.masks, outY, outVU, type, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0);
}

TEST(WeightedAverageFusion, OneHotMasksGiveTheSelectedFrameLessOneLevel) {
    struct Case {
        uint8_t luma, expectedLuma, chroma, expectedChroma;
    };
    // A full weight is 255, not 256, so luma loses a level: 200 * 255 >> 8 = 199 and 1 becomes 0.
    // Chroma does not follow that rule: 0 rises to 1, while 127, 128 and 255 stay as they are.
    const Case kCases[] = {{255, 254, 0, 1}, {1, 0, 128, 128}, {0, 0, 255, 255}, {200, 199, 127, 127}};
    for (const Case& c : kCases) {
        SCOPED_TRACE("luma " + std::to_string(c.luma) + " chroma " + std::to_string(c.chroma));
        // Frame 1 owns every pixel; frame 0 holds other values that must not leak in.
        const Frames f = constantFrames({34, 10}, {17, c.luma, 90}, {40, c.chroma, 200}, {0, 255, 0});
        cv::Mat outY, outVU;
        fuse(f, 0, outY, outVU);
        ASSERT_EQ(outY.size(), cv::Size(34, 10));
        ASSERT_EQ(outVU.size(), cv::Size(17, 5));
        // The comparison gives 255 wherever a pixel differs, so a count of zero means the whole
        // plane matches.
        EXPECT_EQ(cv::countNonZero(outY != c.expectedLuma), 0);
        // countNonZero accepts only single-channel input, so V and U are checked separately.
        std::vector<cv::Mat> channels;
        cv::split(outVU, channels);
        EXPECT_EQ(cv::countNonZero(channels[0] != c.expectedChroma), 0);
        EXPECT_EQ(cv::countNonZero(channels[1] != c.expectedChroma), 0);
    }
}

TEST(WeightedAverageFusion, SplitWeightsAddAndKeepTheHighByte) {
    // 200 * 128 + 100 * 127 = 38300, high byte 149.
    const Frames f = constantFrames({40, 4}, {200, 100}, {128, 128}, {128, 127});
    cv::Mat outY, outVU;
    fuse(f, 0, outY, outVU);
    EXPECT_EQ(cv::countNonZero(outY != 149), 0);
}

TEST(WeightedAverageFusion, UnknownTypeBehavesAsTypeZero) {
    std::mt19937 rng(3);
    // The zeros only set shapes; samples and masks are all overwritten below.
    Frames f = constantFrames({66, 8}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    for (auto& m : f.luma) cv::randu(m, 0, 256);
    for (auto& m : f.vu) cv::randu(m, 0, 256);
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 66; ++x) {
            // One owner per pixel, so the three masks form a one-hot set.
            const int k = static_cast<int>(rng() % 3);
            for (int i = 0; i < 3; ++i) f.masks[i].at<uint8_t>(r, x) = i == k ? 255 : 0;
        }
    cv::Mat y0, vu0, y5, vu5;
    fuse(f, 0, y0, vu0);
    // Created after the type 0 run so that the lines checked below come from the type 5 run.
    LogCapture log;
    fuse(f, 5, y5, vu5);
    // The fusion line shows the type really used, while the entry line still reports the 5 that
    // was passed.
    EXPECT_TRUE(log.contains("computeWeightedAverageFusion type 0\n"));
    EXPECT_TRUE(log.contains("computeWeightedAverageImageFAST_Qtr_Neon: flag_AFBTYPE = 5\n"));
    EXPECT_EQ(cv::norm(y0, y5, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(vu0, vu5, cv::NORM_INF), 0);
}

TEST(WeightedAverageFusion, LogsShapesWithAbsentThirdMaskAsZero) {
    const Frames f = constantFrames({20, 6}, {10, 20}, {128, 128}, {255, 0});
    cv::Mat outY, outVU;
    LogCapture log;
    fuse(f, 0, outY, outVU);
    // Shapes print rows before columns, so the 20 by 6 planes read "6, 20" and their chroma "3,
    // 10".
    const std::vector<std::string> expected = {
        "computeWeightedAverageImageFAST_Qtr_Neon: flag_AFBTYPE = 0\n",
        "6, 20, 3, 10\n",
        "6, 20, 3, 10\n",
        "6, 20, 6, 20, 0, 0\n",
        "computeWeightedAverageFusion type 0\n",
    };
    // Comparing the whole list also catches an extra line or a changed order.
    EXPECT_EQ(log.texts(), expected);
}

// Frame 0: a dark square (<= 100) on a bright background; frame 1 elsewhere.
TEST(WeightedAverageFusion, PurpleShadingKeepsFrameZeroWithinTwoPixelsOfDarkEdges) {
    const cv::Size size(64, 48);
    // The masks give every pixel to frame 1, so any frame 0 value in the output must come from the
    // edge map.
    Frames f = constantFrames(size, {220, 30}, {100, 160}, {0, 255});
    cv::rectangle(f.luma[0], cv::Rect(20, 16, 24, 16), cv::Scalar(40), cv::FILLED);
    const cv::Mat edges = buildPurpleShadingEdgeMap(f.luma[0]);
    // Distance of every pixel to the nearest Canny edge pixel (Chebyshev).
    cv::Mat dark, canny;
    cv::threshold(f.luma[0], dark, 100, 255, cv::THRESH_BINARY_INV);
    cv::Canny(dark, canny, 150, 100, 3, false);
    // Without edge pixels every distance would stay at 1000 and the near case would go untested.
    ASSERT_GT(cv::countNonZero(canny), 0);
    cv::Mat outY, outVU;
    fuse(f, 1, outY, outVU);
    int nearChecked = 0, farChecked = 0;
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width; ++x) {
            // Larger than any distance inside a 64 by 48 image.
            int distance = 1000;
            for (int rr = 0; rr < size.height; ++rr)
                for (int xx = 0; xx < size.width; ++xx)
                    if (canny.at<uint8_t>(rr, xx))
                        distance = std::min(distance, std::max(std::abs(rr - r), std::abs(xx - x)));
            const int y0 = f.luma[0].at<uint8_t>(r, x);
            SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(r) + ") distance " +
                         std::to_string(distance));
            EXPECT_EQ(edges.at<uint8_t>(r, x) != 0, distance <= 2);
            if (distance <= 2) {
                // Frame 0 at full weight: 40 * 255 >> 8 = 39 inside the square and 220 * 255 >> 8
                // = 219 outside it.
                EXPECT_EQ(outY.at<uint8_t>(r, x), y0 * 255 >> 8);
                ++nearChecked;
            } else {
                EXPECT_EQ(outY.at<uint8_t>(r, x), 29);  // frame 1 by its mask: 30 * 255 >> 8
                ++farChecked;
            }
            // Each VU pair follows the edge map at the top-left pixel of its 2 by 2 luma block, so
            // only even positions are compared.
            if (r % 2 == 0 && x % 2 == 0) {
                const cv::Vec2b vu = outVU.at<cv::Vec2b>(r / 2, x / 2);
                EXPECT_EQ(vu[0], distance <= 2 ? 100 : 160);
            }
        }
    EXPECT_GT(nearChecked, 0);
    EXPECT_GT(farChecked, 0);
}

TEST(WeightedAverageFusion, PurpleShadingWithoutDarkRegionsEqualsTypeZero) {
    Frames f = constantFrames({80, 40}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
    // Starting at 101 keeps every sample above the dark limit of 100, so no edge can arise.
    for (auto& m : f.luma) cv::randu(m, 101, 256);
    for (auto& m : f.vu) cv::randu(m, 0, 256);
    for (int r = 0; r < 40; ++r)
        for (int x = 0; x < 80; ++x)
            for (int i = 0; i < 3; ++i) f.masks[i].at<uint8_t>(r, x) = ((r + x) % 3 == i) ? 255 : 0;
    EXPECT_EQ(cv::countNonZero(buildPurpleShadingEdgeMap(f.luma[0])), 0);
    cv::Mat y0, vu0, y1, vu1;
    fuse(f, 0, y0, vu0);
    fuse(f, 1, y1, vu1);
    EXPECT_EQ(cv::norm(y0, y1, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(vu0, vu1, cv::NORM_INF), 0);
}

TEST(WeightedAverageFusion, WritesOnlyTheOutputViews) {
    // Output views inside larger planes: the frame around them stays untouched.
    const Frames f = constantFrames({32, 8}, {50, 60}, {70, 80}, {255, 0});
    cv::Mat planeY(12, 40, CV_8UC1, cv::Scalar(7)), planeVU(6, 20, CV_8UC2, cv::Scalar(7, 7));
    // Both headers point into the larger planes. The call must keep these buffers, since a
    // reallocation would leave the planes unwritten.
    cv::Mat outY = planeY(cv::Rect(4, 2, 32, 8)), outVU = planeVU(cv::Rect(2, 1, 16, 4));
    fuse(f, 0, outY, outVU);
    EXPECT_EQ(outY.data, planeY.ptr(2) + 4);
    // Counting changed pixels works because the fused value, 50 * 255 >> 8 = 49, differs from the
    // background 7.
    EXPECT_EQ(cv::countNonZero(planeY != 7), 32 * 8);
    EXPECT_EQ(cv::countNonZero(outY != 49), 0);
    // One channel turns each pair into two columns, so the expected count is in bytes: 16 * 4 * 2
    // = 128.
    cv::Mat vuFlat = planeVU.reshape(1);
    EXPECT_EQ(cv::countNonZero(vuFlat != 7), 16 * 4 * 2);
}

TEST(WeightedAverageFusion, MissingMasksWriteNothing) {
    Frames f = constantFrames({32, 8}, {50, 60}, {70, 80}, {255, 0});
    // Leaves two frames but only one mask.
    f.masks.pop_back();
    // Already the right size and filled with 7, so a write of another value shows.
    cv::Mat outY(8, 32, CV_8UC1, cv::Scalar(7)), outVU(4, 16, CV_8UC2, cv::Scalar(7, 7));
    fuse(f, 0, outY, outVU);
    EXPECT_EQ(cv::countNonZero(outY != 7), 0);
}

}  // namespace
}  // namespace clarivex
