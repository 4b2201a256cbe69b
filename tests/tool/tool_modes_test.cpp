// fuse in its two modes: the quality mode of the stack API by default, and --exact, the
// framework path byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Joins the Y plane and the interleaved VU plane as a raw NV21 file holds them. It copies the
// whole buffer behind each plane, so the planes must have no row padding. At 640x480 that is
// 307200 + 153600 = 460800 bytes.
std::vector<uint8_t> rawBytes(const Nv21Image& image) {
    std::vector<uint8_t> bytes(image.y.datastart, image.y.dataend);
    bytes.insert(bytes.end(), image.vu.datastart, image.vu.dataend);
    return bytes;
}

// The reference is an index from 0 here, while the tool's --reference option and its messages
// count from 1.
SyntheticBracket bracketOf(int frames, int reference, uint64_t seed) {
    BracketOptions options;
    options.frames = frames;
    options.reference = reference;
    options.seed = seed;
    return makeBracket(options);
}

// Writes the frames in bracket order and returns their paths in that order, which the tests pass
// on as arguments. The names frame0, frame1 and so on appear in the messages checked below.
std::vector<std::string> writeFrames(const SyntheticBracket& bracket, const ScratchFolder& scratch,
                                     const std::string& extension = ".png") {
    std::vector<std::string> paths;
    for (size_t i = 0; i < bracket.bgr.size(); ++i) {
        paths.push_back(scratch.file("frame" + std::to_string(i) + extension));
        // A raw file carries no dimensions, so a test that asks for .nv21 also has to pass --size
        // to the tool.
        if (extension == ".nv21") writeBytes(paths.back(), rawBytes(bracket.nv21[i]));
        else writePicture(paths.back(), bracket.bgr[i]);
    }
    return paths;
}

// Measures fine detail inside one rectangle: the mask is 255 there and 0 elsewhere, so the two
// sides of a picture can be judged separately.
double energyIn(const cv::Mat& bgr, const cv::Rect& area) {
    cv::Mat grey, mask(bgr.size(), CV_8UC1, cv::Scalar(0));
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    mask(area).setTo(255);
    return laplacianEnergy(grey, mask);
}

// Runs the same frames through the tool and through the library's entry points in this process,
// then compares the raw output byte for byte. Each case pairs command-line options with the AfInfo
// they have to amount to.
TEST(ToolFuseExact, WritesTheFrameworkEntryPointsBytes) {
    struct Case {
        int frames;
        std::vector<std::string> options;
        AfInfo info;
    };
    AfInfo plain;
    // Every field starts at zero, so each case below differs from the plain one only in the fields
    // it sets.
    std::memset(&plain, 0, sizeof plain);
    AfInfo three = plain;
    // These are the positions that the second case passes as --lens 240,265,290, in frame order.
    three.faceFocusLensPos[0] = 240;
    three.faceFocusLensPos[1] = 265;
    three.faceFocusLensPos[2] = 290;
    AfInfo purple = plain;
    purple.isAFMFDOFMode = 1;
    const Case cases[] = {
        {2, {}, plain},
        {3, {"--lens", "240,265,290"}, three},
        {2, {"--type", "purple-shading"}, purple},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        ScratchFolder scratch;
        // The seed depends only on the frame count: 52 for both two-frame cases and 53 for three.
        // The plain and purple-shading cases therefore fuse the same bracket.
        SyntheticBracket bracket = bracketOf(c.frames, 1, 50 + c.frames);
        auto frames = writeFrames(bracket, scratch, ".nv21");
        std::vector<std::string> args = {"fuse", "--exact"};
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end(), {"--size", "640x480", "-o", scratch.file("out.nv21")});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolResult result = runTool(args);
        ASSERT_EQ(result.status, 0) << result.err;

        // The same frames through the entry point as a framework calls it.
        std::vector<uint8_t> expected(640 * 480 * 3 / 2);
        const Nv21Image& first = bracket.nv21[0];
        const Nv21Image& second = bracket.nv21[1];
        // With two frames the third one's planes are passed as null pointers.
        const Nv21Image* third = c.frames > 2 ? &bracket.nv21[2] : nullptr;
        // The entry call below has no AfInfo parameter, so the info has to be handed over in this
        // call before it.
        TarnFusionAlgorithmDUALFACEEntry(&c.info);
        // The frame order differs from the command line: the first, then the optional third, then
        // the second. The VU output starts at byte 307200, directly after the Y plane.
        TarnFusionAlgorithmEntry(first.y.data, first.vu.data, third ? third->y.data : nullptr,
                                 third ? third->vu.data : nullptr, second.y.data, second.vu.data,
                                 expected.data(), expected.data() + 640 * 480, 640, 480, 640);
        EXPECT_TRUE(readBytes(scratch.file("out.nv21")) == expected);
    }
}

TEST(ToolFuseExact, AFrameOfAnotherSceneFallsBackWithTheReasonAndStatus3) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(2, 1, 62), scratch);
    writePicture(scratch.file("other.png"), makeTexturedScene({640, 480}, 998));
    // The foreign picture comes first and the reference second, so the fall-back outputs the
    // foreign picture. The messages must name both files, each in its own role.
    ToolResult result = runTool({"fuse", "--exact", scratch.file("other.png"), frames[1], "-o",
                                 scratch.file("out.png")});
    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(contains(result.out, "fall-back (first frame)")) << result.out;
    EXPECT_TRUE(contains(result.err, "could not fuse this bracket and output the first frame '" +
                                         scratch.file("other.png") + "' unchanged: ")) << result.err;
    EXPECT_TRUE(contains(result.err, "'" + scratch.file("other.png") + "' does not match the reference '" +
                                         frames[1] + "' (")) << result.err;
}

// Raw output is compared, so no picture encoder stands between the fusion and the bytes. Each
// thread count writes its own file, t1 or t4.
TEST(ToolFuseExact, ThreadsDoNotChangeTheBytes) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(3, 1, 61), scratch);
    for (const char* threads : {"1", "4"}) {
        ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], frames[2], "--lens",
                                     "240,265,290", "--threads", threads, "-o",
                                     scratch.file(std::string("t") + threads + ".nv21")});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    EXPECT_TRUE(readBytes(scratch.file("t1.nv21")) == readBytes(scratch.file("t4.nv21")));
}

TEST(ToolFuseQuality, FusesTheWholeFrameSharpOnBothSides) {
    ScratchFolder scratch;
    SyntheticBracket bracket = bracketOf(2, 1, 71);  // frame 0 sharp on the left, 1 on the right
    auto frames = writeFrames(bracket, scratch);
    const std::string out = scratch.file("fused.png");
    ToolResult result = runTool({"fuse", frames[0], frames[1], "-o", out, "--depth-map", scratch.file("d.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    // Only the start of the line is fixed, since the text after it varies. Index 1 in the bracket
    // is printed as reference 2, while the file keeps its name frame1.png.
    EXPECT_EQ(result.out.rfind("clarivex fuse: 640x480, 2 of 2 frames, quality, reference 2 (frame1.png), "
                               "fused, ", 0), 0u) << result.out;
    EXPECT_TRUE(contains(result.out, " -> " + out + "; depth map -> " + scratch.file("d.png"))) << result.out;
    cv::Mat fused = readPicture(out);
    ASSERT_EQ(fused.size(), cv::Size(640, 480));
    // The rectangles stay 40 pixels away from the border and leave out columns 280 to 359, around
    // the change from sharp to blurred at the middle.
    const cv::Rect left(40, 40, 240, 400), right(360, 40, 240, 400);
    // Each side is compared with the frame that is blurred there. Ten times its detail can only
    // come from the other frame, so returning either frame unchanged fails one of the two checks.
    EXPECT_GT(energyIn(fused, left), 10 * energyIn(bracket.bgr[1], left));
    EXPECT_GT(energyIn(fused, right), 10 * energyIn(bracket.bgr[0], right));
    // The depth map covers the whole frame, with a legend below it.
    cv::Mat depth = readPicture(scratch.file("d.png"));
    EXPECT_EQ(depth.cols, 640);
    EXPECT_GT(depth.rows, 480);
}

TEST(ToolFuseQuality, TheReferenceIsTheMiddleFrameUnlessGiven) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(4, 2, 72), scratch);
    struct Case {
        std::vector<std::string> options;
        std::string says;
    };
    // With four frames the default is the third one, index 2. The second case shows that
    // --reference counts from 1, because 1 selects frame0.png.
    const Case cases[] = {
        {{}, "4 of 4 frames, quality, reference 3 (frame2.png), fused"},
        {{"--reference", "1"}, "quality, reference 1 (frame0.png)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"fuse"};
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end(), {"-o", scratch.file("f.jpg")});
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolResult result = runTool(args);
        EXPECT_TRUE(contains(result.out, c.says)) << result.out << result.err;
    }
}

TEST(ToolFuseQuality, AFrameOfAnotherSceneIsLeftOutWithItsReasonAndStatus3) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(2, 1, 73), scratch);
    writePicture(scratch.file("other.png"), makeTexturedScene({640, 480}, 999));

    // Two frames remain once the foreign one is left out, so a fused picture still results. Status
    // 3 reports that the bracket was not used in full.
    ToolResult three = runTool({"fuse", frames[0], frames[1], scratch.file("other.png"), "-o", scratch.file("a.png")});
    EXPECT_EQ(three.status, 3) << three.err;
    EXPECT_TRUE(contains(three.err, "'" + scratch.file("other.png") + "' was left out: ")) << three.err;
    EXPECT_TRUE(contains(three.out, "2 of 3 frames")) << three.out;

    // Nothing left beside the reference: the reference frame itself.
    ToolResult two = runTool({"fuse", scratch.file("other.png"), frames[1], "-o", scratch.file("b.png")});
    EXPECT_EQ(two.status, 3) << two.err;
    EXPECT_TRUE(contains(two.out, "fall-back (reference frame)")) << two.out;
    EXPECT_TRUE(contains(two.err, "output the reference frame '" + frames[1] + "' unchanged")) << two.err;
    // The reference is passed through convert and the two outputs are compared, which shows that
    // the fall-back wrote the reference frame and not a partial fusion.
    ASSERT_EQ(runTool({"convert", frames[1], "-o", scratch.file("reference.png")}).status, 0);
    EXPECT_EQ(cv::norm(readPicture(scratch.file("b.png")), readPicture(scratch.file("reference.png")),
                       cv::NORM_INF), 0.0);
}

TEST(ToolFuseQuality, ThreadsDoNotChangeTheBytes) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(3, 1, 74), scratch);
    for (const char* threads : {"1", "4"}) {
        ToolResult result = runTool({"fuse", frames[0], frames[1], frames[2], "--threads", threads,
                                     "-o", scratch.file(std::string("t") + threads + ".nv21")});
        ASSERT_EQ(result.status, 0) << result.err;
    }
    EXPECT_TRUE(readBytes(scratch.file("t1.nv21")) == readBytes(scratch.file("t4.nv21")));
}

TEST(ToolFuseQuality, FramesOutsideTheStackSizesAreRefused) {
    struct Case {
        cv::Size size;
        std::string says;
    };
    // Both sizes lie just outside a limit: 62 is two below 64 and 16386 is two above 16384. The
    // second has the minimum height of 64, so only its width can be the reason.
    const Case cases[] = {
        {{62, 48}, "smaller than the quality mode's minimum frame of 64x64"},
        {{16386, 64}, "larger than the quality mode takes (16384 pixels on a side)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        // A new folder for each case means that an f.png found at the end could only come from
        // this run.
        ScratchFolder scratch;
        cv::Mat frame(c.size, CV_8UC3, cv::Scalar(90, 120, 150));
        writePicture(scratch.file("a.png"), frame);
        writePicture(scratch.file("b.png"), frame);
        ToolResult result = runTool({"fuse", scratch.file("a.png"), scratch.file("b.png"), "-o", scratch.file("f.png")});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
        EXPECT_FALSE(fs::exists(scratch.file("f.png")));
    }
}

}  // namespace
}  // namespace clarivex::testing
