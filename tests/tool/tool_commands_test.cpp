// The subcommands on a small synthetic bracket, end to end through the built tool:
// what they write, what they print, and the exit status scripts rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

namespace fs = std::filesystem;

// Runs the fuse, align and depth subcommands of the built tool on small synthetic brackets and
// checks files, messages and exit status. makeBracket supplies the frames and the true motion,
// writeFrames or rawBytes puts them on disk, runTool starts the tool, and the result is read back
// from the scratch folder. Sharpness is judged by energyIn, which measures the luma from lumaOf
// under a mask, and depth pictures by majorityFrame. Status 0 means normal, 3 a fall-back or
// rejected registration, and 1 a batch with a bracket that could not be run.
cv::Mat lumaOf(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

// Frames of a bracket written as PNG files frame0.png, frame1.png, ... in `folder`.
std::vector<std::string> writeFrames(const SyntheticBracket& bracket, const std::string& folder,
                                     const std::string& stem = "frame") {
    // The paths come back in frame order, so frames[k] in the tests is the file of bracket.bgr[k].
    // The folder is not created here; the batch test makes its subfolders first.
    std::vector<std::string> paths;
    for (size_t i = 0; i < bracket.bgr.size(); ++i) {
        paths.push_back(folder + "/" + stem + std::to_string(i) + ".png");
        writePicture(paths.back(), bracket.bgr[i]);
    }
    return paths;
}

SyntheticBracket bracketOf(int frames, int reference, uint64_t seed = 1) {
    BracketOptions options;
    options.frames = frames;
    options.reference = reference;
    options.seed = seed;
    return makeBracket(options);
}

// Gives the packed NV21 layout, the whole Y plane and then the interleaved VU plane. It copies
// from datastart to dataend, so both planes have to be continuous and own their buffers: row
// padding, or the rest of a larger parent image, would be copied too.
std::vector<uint8_t> rawBytes(const Nv21Image& image) {
    std::vector<uint8_t> bytes(image.y.datastart, image.y.dataend);
    bytes.insert(bytes.end(), image.vu.datastart, image.vu.dataend);
    return bytes;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// text is exactly before + a whole number + after (a timing, for example).
bool numberBetween(const std::string& text, const std::string& before, const std::string& after) {
    // The size has to exceed both parts together, which leaves at least one character for the
    // number and stops `before` and `after` from overlapping. With "a " and " ms", the text "a 12
    // ms" passes this test, while "a  ms" has 5 characters, no more than 2 + 3, and fails.
    if (text.size() <= before.size() + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string middle = text.substr(before.size(), text.size() - before.size() - after.size());
    // Only digits may remain, so a sign, a decimal point or a second number with a space makes the
    // match fail.
    return middle.find_first_not_of("0123456789") == std::string::npos;
}

// Laplacian energy of the luma inside a rectangle.
double energyIn(const cv::Mat& bgr, const cv::Rect& area) {
    // The rectangle has to lie inside the picture, or taking the submatrix throws. Energies are
    // compared over the same rectangle, so its size does not affect the ratios.
    cv::Mat mask(bgr.size(), CV_8UC1, cv::Scalar(0));
    mask(area).setTo(255);
    return laplacianEnergy(lumaOf(bgr), mask);
}

TEST(ToolFuseExact, TwoFramesGiveOneImageSharperThanEitherWhereTheyDiffer) {
    ScratchFolder scratch;
    SyntheticBracket bracket = bracketOf(2, 1);  // FIRST sharp on the left, SECOND on the right
    auto frames = writeFrames(bracket, scratch.path().string());
    const std::string out = scratch.file("fused.png");
    ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], "-o", out});

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");  // the library's log only with -v
    EXPECT_TRUE(numberBetween(result.out,
                              "clarivex fuse: 640x480, 2 of 2 frames, all-in-focus, normal, ",
                              " ms -> " + out + "\n"))
        << result.out;
    cv::Mat fused = readPicture(out);
    ASSERT_EQ(fused.size(), cv::Size(640, 480));
    // Inside each band, clear of the seam: far sharper than the frame blurred there, and
    // close to the frame sharp there (resampling costs some of the finest grain).
    const cv::Rect left(40, 40, 240, 400), right(360, 40, 240, 400);
    // The rectangles cover columns 40 to 279 and 360 to 599, which leaves 40 columns on either
    // side of the middle at 320 for the seam.
    EXPECT_GT(energyIn(fused, left), 20 * energyIn(bracket.bgr[1], left));
    EXPECT_GT(energyIn(fused, right), 20 * energyIn(bracket.bgr[0], right));
    // Beating the blurred frame is a weak test alone, as that frame has little energy to beat. The
    // bound against the sharp frame shows that the detail was really carried over.
    EXPECT_GT(energyIn(fused, left), 0.5 * energyIn(bracket.bgr[0], left));
    EXPECT_GT(energyIn(fused, right), 0.5 * energyIn(bracket.bgr[1], right));
}

TEST(ToolFuseExact, ThirdFrameTakesPartOnlyWhenTheLibraryAcceptsIt) {
    ScratchFolder scratch;
    SyntheticBracket bracket = bracketOf(3, 1);
    auto frames = writeFrames(bracket, scratch.path().string());
    struct Case {
        std::vector<std::string> options;
        std::string summary;
        std::string note;  // empty: no note expected
    };
    // The lens positions decide on the third frame in all-in-focus mode. 290,240,265 is accepted
    // although unsorted, while 239,264,289 fails with the same steps of 25 as 240,265,290, so the
    // values count and not just their spacing. The other two types leave the third frame out even
    // when lens positions are given.
    const Case cases[] = {
        {{"--lens", "290,240,265"}, "3 of 3 frames, all-in-focus", ""},
        {{}, "2 of 3 frames, all-in-focus", "give --lens with three lens positions"},
        {{"--lens", "239,264,289"}, "2 of 3 frames, all-in-focus",
         "the lens positions 239,264,289 fail the tilted angle check"},
        {{"--lens", "240,265,290", "--type", "purple-shading"}, "2 of 3 frames, purple-shading",
         "only for all-in-focus"},
        {{"--type", "dual-face", "--faces", "100,100,80,80:400,200,60,60", "--lens", "300,310"},
         "2 of 3 frames, dual-face", "only for all-in-focus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary + " / " + c.note);
        std::vector<std::string> args = {"fuse", "--exact", frames[0], frames[1], frames[2], "-o",
                                         scratch.file("fused.jpg")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolResult result = runTool(args);
        // Leaving out the third frame is no failure: the status stays 0 and the reason goes to the
        // error stream.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, c.summary + ", normal")) << result.out;
        // An accepted third frame has to leave the error stream empty, so a needless note fails
        // the first case.
        if (c.note.empty()) EXPECT_EQ(result.err, "");
        else EXPECT_TRUE(contains(result.err, "'" + frames[2] + "' was not used: ") &&
                         contains(result.err, c.note)) << result.err;
    }
}

TEST(ToolFuseExact, FramesBelowTheMinimumFallBackToTheFirstFrameWithTheirOwnStatus) {
    ScratchFolder scratch;
    BracketOptions options;
    options.size = {600, 400};
    options.reference = 1;
    SyntheticBracket bracket = makeBracket(options);
    const std::string first = scratch.file("first.nv21"), second = scratch.file("second.nv21");
    writeBytes(first, rawBytes(bracket.nv21[0]));
    writeBytes(second, rawBytes(bracket.nv21[1]));
    const std::string out = scratch.file("out.nv21");
    // A raw file carries no dimensions, so --size has to supply them.
    ToolResult result = runTool({"fuse", "--exact", first, second, "--size", "600x400", "-o", out,
                                 "--depth-map", scratch.file("depth.png")});

    EXPECT_EQ(result.status, 3) << result.err;
    EXPECT_TRUE(contains(result.out, "fall-back (first frame)")) << result.out;
    EXPECT_TRUE(contains(result.err, "'" + first + "' is 600x400, smaller than the library's "
                                     "minimum frame of 640x480")) << result.err;
    EXPECT_TRUE(contains(result.err, "output the first frame unchanged")) << result.err;
    // The fall-back is compared byte for byte, which works because input and output are both
    // packed NV21 and no colour conversion comes between.
    EXPECT_EQ(readBytes(out), rawBytes(bracket.nv21[0]));
    // A fall-back has no fusion to map, so the requested depth map must not appear.
    EXPECT_FALSE(fs::exists(scratch.file("depth.png")));
}

TEST(ToolFuseExact, RawFramesWithPaddedRowsFuseToRawOutput) {
    ScratchFolder scratch;
    SyntheticBracket bracket = bracketOf(2, 1, 4);
    const int width = 640, height = 480, stride = 672;
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> packed = rawBytes(bracket.nv21[i]);
        // NV21 has height * 3 / 2 rows of equal byte width: 480 of luma and 240 of VU pairs, 720
        // in all. With 32 bytes of padding a row, the file grows from 460800 to 483840 bytes.
        std::vector<uint8_t> padded(static_cast<size_t>(stride) * height * 3 / 2, 0);
        for (int r = 0; r < height * 3 / 2; ++r)
            std::copy_n(packed.begin() + r * width, width, padded.begin() + r * stride);
        paths.push_back(scratch.file("frame" + std::to_string(i) + ".yuv"));
        writeBytes(paths.back(), padded);
    }
    ToolResult result = runTool({"fuse", "--exact", paths[0], paths[1], "--size", "640x480", "--stride", "672",
                                 "-o", scratch.file("fused.nv21")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "640x480, 2 of 2 frames, all-in-focus, normal"));
    std::vector<uint8_t> fused = readBytes(scratch.file("fused.nv21"));
    // The output is packed again: 640 * 480 * 3 / 2 is 460800 bytes, with no trace of the input
    // stride.
    ASSERT_EQ(fused.size(), static_cast<size_t>(width) * height * 3 / 2);
    // This is a view of the first 480 rows of `fused` and copies nothing, so the vector has to
    // stay alive and unchanged while it is used.
    cv::Mat fusedY(height, width, CV_8UC1, fused.data());
    // The padding (zeros) must not have leaked in: the picture is the scene, sharp on
    // both sides.
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    mask(cv::Rect(360, 40, 240, 400)).setTo(255);
    EXPECT_GT(laplacianEnergy(fusedY, mask), 20 * laplacianEnergy(bracket.nv21[0].y, mask));
    // Zeros from the padding in the last 40 columns would pull this mean down.
    EXPECT_GT(cv::mean(fusedY(cv::Rect(600, 0, 40, 480)))[0], 40.0);
}

TEST(ToolFuseExact, OddFramesLoseTheirLastColumnAndRowAndStillFuse) {
    ScratchFolder scratch;
    BracketOptions options;
    options.size = {642, 482};
    options.reference = 1;
    SyntheticBracket bracket = makeBracket(options);
    // The bracket is made at an even 642x482 and then cut to 641x481, as its NV21 planes need even
    // sides. clone gives the cut frame its own packed memory.
    for (auto& frame : bracket.bgr) frame = frame(cv::Rect(0, 0, 641, 481)).clone();
    auto frames = writeFrames(bracket, scratch.path().string());
    ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], "-o", scratch.file("fused.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& frame : frames)
        EXPECT_TRUE(contains(result.err, "'" + frame + "' is 641x481: NV21 needs an even width and "
                                         "height, so its last column and last row are dropped "
                                         "(640x480)")) << result.err;
    EXPECT_TRUE(contains(result.out, "640x480, 2 of 2 frames, all-in-focus, normal"));
    EXPECT_EQ(readPicture(scratch.file("fused.png")).size(), cv::Size(640, 480));
}

TEST(ToolFuseExact, VerboseShowsTheLibrarysLogAndItsStandardOutputOnStderr) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(2, 1), scratch.path().string());
    // -v is a global option and stands before the subcommand.
    ToolResult result = runTool({"-v", "fuse", "--exact", frames[0], frames[1], "-o", scratch.file("f.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, "D/AF_bracketing_fusion: ===== Clarivex start =====\n"));
    EXPECT_TRUE(contains(result.err, "D/AF_bracketing_fusion: Normal fusion image\n"));
    // The row of 66 asterisks is part of the library's own banner. Finding it here, and no
    // asterisk in result.out, shows that the library's standard output was redirected.
    EXPECT_TRUE(contains(result.err, std::string(66, '*')));
    // Standard output keeps the one summary line, banner or not.
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    EXPECT_FALSE(contains(result.out, "*"));
}

TEST(ToolAlign, RecoversTheFramesMotionAndSaysWhenItCannot) {
    ScratchFolder scratch;
    // Reference 0 matches the command line, where frames[0] comes first and is the reference. That
    // makes bracket.toFrame[1] the true counterpart of the printed matrix.
    SyntheticBracket bracket = bracketOf(2, 0);
    auto frames = writeFrames(bracket, scratch.path().string());
    // Skips the heading up to the first newline and reads nine numbers row by row, the order in
    // which Matx stores them. The heading therefore has to be the first line of the output.
    // Without a newline, npos + 1 wraps to 0 and reading starts at the beginning of the text.
    auto printedHomography = [](const std::string& out) {
        std::istringstream lines(out.substr(out.find('\n') + 1));
        cv::Matx33d printed;
        for (int i = 0; i < 9; ++i) lines >> printed.val[i];
        return printed;
    };
    // Quality registration by default; --exact is the framework path's AlignImageNV21.
    struct Mode {
        std::vector<std::string> extra;
        double bound;
    };
    // The exact path is allowed three times the corner error of the quality registration.
    for (const Mode& mode : {Mode{{}, 0.5}, Mode{{"--exact"}, 1.5}}) {
        std::vector<std::string> args = {"align", frames[0], frames[1], "-o", scratch.file("aligned.png")};
        args.insert(args.end(), mode.extra.begin(), mode.extra.end());
        ToolResult result = runTool(args);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "homography (reference -> frame):\n")) << result.out;
        EXPECT_TRUE(contains(result.out, "clarivex align: 640x480, homography estimated, ")) << result.out;
        // The printed homography maps reference pixels to frame pixels like the truth.
        EXPECT_LT(cornerError(printedHomography(result.out), bracket.toFrame[1], {640, 480}), mode.bound)
            << result.out;
        EXPECT_EQ(readPicture(scratch.file("aligned.png")).size(), cv::Size(640, 480));
    }

    // A featureless frame: the framework estimator falls back to the identity (status 3);
    // the quality registration rejects it with the reason and writes nothing (status 3).
    writePicture(scratch.file("grey.png"), cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)));
    ToolResult flat = runTool({"align", scratch.file("grey.png"), scratch.file("grey.png"), "-o",
                               scratch.file("flat.png"), "--exact"});
    // Both ways of failing end in status 3, so a script can tell them apart only by the printed
    // text or by whether the output file exists.
    EXPECT_EQ(flat.status, 3) << flat.err;
    EXPECT_TRUE(contains(flat.out, "estimate failed, identity used (fall-back)")) << flat.out;
    EXPECT_TRUE(contains(flat.out, "1            0            0")) << flat.out;
    ToolResult rejected =
        runTool({"align", frames[0], scratch.file("grey.png"), "-o", scratch.file("rejected.png")});
    EXPECT_EQ(rejected.status, 3) << rejected.err;
    EXPECT_TRUE(contains(rejected.out, "registration rejected: flat frame")) << rejected.out;
    EXPECT_FALSE(fs::exists(scratch.file("rejected.png")));

    // Another scene is rejected too.
    writePicture(scratch.file("other.png"), makeTexturedScene({640, 480}, 4242));
    // The scene shares no content with the bracket. Only the start of the message is checked,
    // which leaves the reason for the rejection open.
    ToolResult other = runTool({"align", frames[0], scratch.file("other.png"), "-o", scratch.file("other-aligned.png")});
    EXPECT_EQ(other.status, 3) << other.err;
    EXPECT_TRUE(contains(other.out, "registration rejected: ")) << other.out;
}

// Majority frame index (by legend colour) over a rectangle of the depth picture.
int majorityFrame(const cv::Mat& picture, const cv::Rect& area) {
    // The colours are in OpenCV's BGR order, and the position in the array is the frame index.
    // They are compared exactly, so the picture has to come from a lossless format such as PNG.
    const cv::Vec3b colours[] = {{180, 119, 31}, {14, 127, 255}, {44, 160, 44}};
    int counts[3] = {0, 0, 0};
    for (int y = area.y; y < area.y + area.height; ++y)
        for (int x = area.x; x < area.x + area.width; ++x)
            for (int k = 0; k < 3; ++k) counts[k] += picture.at<cv::Vec3b>(y, x) == colours[k];
    // max_element returns the first maximum, so a tie goes to the lower frame index, and an area
    // with none of the three colours gives 0.
    return int(std::max_element(counts, counts + 3) - counts);
}

TEST(ToolDepth, MapShowsWhichFrameIsSharpWhereWithALegend) {
    ScratchFolder scratch;
    SyntheticBracket bracket = bracketOf(3, 0);  // frame k sharp in the k-th vertical third
    auto frames = writeFrames(bracket, scratch.path().string());
    const std::string out = scratch.file("depth.png");
    ToolResult result = runTool({"depth", frames[0], frames[1], frames[2], "-o", out});
    ASSERT_EQ(result.status, 0) << result.err;

    int cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0, mapWidth = 0, mapHeight = 0;
    double shares[3] = {0, 0, 0};
    const size_t crop = result.out.find("crop ");
    ASSERT_NE(crop, std::string::npos) << result.out;
    // sscanf returns the number of values it stored: four for the crop, two for the map and three
    // shares. Fewer than 9 means that the text departs from the pattern.
    ASSERT_EQ(std::sscanf(result.out.c_str() + crop,
                          "crop %dx%d at %d,%d, map %dx%d (0: %lf%%, 1: %lf%%, 2: %lf%%)", &cropWidth,
                          &cropHeight, &cropX, &cropY, &mapWidth, &mapHeight, &shares[0], &shares[1],
                          &shares[2]),
              9)
        << result.out;
    EXPECT_NEAR(shares[0] + shares[1] + shares[2], 100.0, 0.2);
    EXPECT_EQ(mapWidth, cropWidth);  // crops below 4576 pixels keep their full resolution
    cv::Mat picture = readPicture(out);
    ASSERT_EQ(picture.cols, mapWidth);
    EXPECT_GT(picture.rows, mapHeight + 3 * 20);  // a legend row per frame below the map

    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // The middle of band k, in map coordinates, clear of the band edges.
        cv::Rect band(640 * k / 3 + 40 - cropX, 60 - cropY, 640 / 3 - 80, 360);
        // For k = 1 the band starts at 213 + 40 = 253 in the frame and is 133 wide, then moves
        // left by cropX. Clipping it to the map keeps majorityFrame, which reads pixels by
        // position, out of the legend rows and inside the picture.
        band &= cv::Rect(0, 0, mapWidth, mapHeight);
        EXPECT_EQ(majorityFrame(picture, band), k);
    }
}

TEST(ToolFuseExact, DepthMapBesideTheFusedImage) {
    ScratchFolder scratch;
    auto frames = writeFrames(bracketOf(3, 1), scratch.path().string());
    ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], frames[2], "--lens", "240,265,290",
                                 "-o", scratch.file("f.png"), "--depth-map", scratch.file("d.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.out, "3 of 3 frames"));
    EXPECT_TRUE(contains(result.out, "depth map -> " + scratch.file("d.png")));
    cv::Mat depth = readPicture(scratch.file("d.png"));
    EXPECT_GT(depth.rows, 400);
    EXPECT_GT(depth.cols, 600);
    EXPECT_LT(depth.cols, 640);  // the common crop of the registered frames

    // Dual face fuses unregistered frames over the whole frame but its last column and
    // row; the map follows the entry point there too.
    ToolResult dual = runTool({"fuse", "--exact", frames[0], frames[1], "--type", "dual-face", "--faces",
                               "100,100,80,80:400,200,60,60", "-o", scratch.file("f.png"),
                               "--depth-map", scratch.file("d2.png")});
    ASSERT_EQ(dual.status, 0) << dual.err;
    EXPECT_EQ(readPicture(scratch.file("d2.png")).cols, 638);
}

TEST(ToolBatch, ExactFusesEverySubfolderAndSumsUpNormalFallBackAndFailed) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (const char* name : {"a-two", "b-three", "c-lonely", "d-small"})
        fs::create_directories(in / name);
    writeFrames(bracketOf(2, 1, 2), (in / "a-two").string());
    writeFrames(bracketOf(3, 1, 3), (in / "b-three").string());
    writePicture((in / "c-lonely" / "only.png").string(), bracketOf(1, 0).bgr[0]);
    writeBytes((in / "c-lonely" / "notes.txt").string(), {'x'});  // not a frame: ignored
    BracketOptions small;
    small.size = {600, 400};
    small.reference = 1;
    writeFrames(makeBracket(small), (in / "d-small").string());

    const std::string out = (scratch.path() / "out").string();  // created by the tool
    // The lens positions apply to the whole batch. The two-frame brackets run with them as well,
    // and b-three needs them to use its third frame.
    ToolResult result = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out, "--jobs", "1", "--lens",
                                 "240,265,290", "--depth-maps", "--format", "jpg"});
    EXPECT_EQ(result.status, 1) << result.err;  // a bracket could not be run
    std::vector<std::string> lines;
    std::istringstream stream(result.out);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    // Four brackets, one line each, and the summary. A bracket that cannot be fused still gets its
    // line and its number.
    ASSERT_EQ(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0].rfind("[1/4] a-two: 640x480, 2 of 2 frames, all-in-focus, normal, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("[2/4] b-three: 640x480, 3 of 3 frames, all-in-focus, normal, ", 0), 0u) << lines[1];
    // This line holds no timing, so it can be compared whole; the others are checked by their
    // beginning.
    EXPECT_EQ(lines[2], "[3/4] c-lonely: not fused (input problem, see above)");
    EXPECT_EQ(lines[3].rfind("[4/4] d-small: 600x400, 2 of 2 frames, all-in-focus, fall-back (first frame), ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("batch: 4 brackets in ", 0), 0u) << lines[4];
    EXPECT_TRUE(contains(lines[4], " s: 2 normal, 1 fall-back, 1 not fused; results in " + out))
        << lines[4];
    EXPECT_TRUE(contains(result.err, "c-lonely' holds 1 image file; a bracket is 2 to 3 frames"))
        << result.err;
    // d-small has a result, as a fall-back still writes the first frame, but no depth map is
    // expected for it.
    for (const char* file : {"a-two.jpg", "depth/a-two.png", "b-three.jpg", "depth/b-three.png",
                             "d-small.jpg"})
        EXPECT_TRUE(fs::exists(fs::path(out) / file)) << file;
    EXPECT_FALSE(fs::exists(fs::path(out) / "c-lonely.jpg"));

    // Without the broken bracket the status tells fall-back from all normal.
    fs::remove_all(in / "c-lonely");
    // With d-small still there the status is 3, and once it is gone it is 0. With the 1 above,
    // this shows that a failed bracket outranks a fall-back. These runs reuse the output folder,
    // so it need not be empty.
    EXPECT_EQ(runTool({"fuse", "--exact", "--batch", in.string(), "-o", out}).status, 3);
    fs::remove_all(in / "d-small");
    EXPECT_EQ(runTool({"fuse", "--exact", "--batch", in.string(), "-o", out}).status, 0);
}

}  // namespace
}  // namespace clarivex::testing
