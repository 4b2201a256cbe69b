// A whole capture through the public entry points only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace {

using clarivex::testing::GuardedBuffer;
using clarivex::testing::LogCapture;

// Stores one record through the intake entry for the capture that follows, so a test calls this
// before capturing. Lens positions left out are 0, and (0,0,0) does not pass the tilted angle
// check. The ASSERT returns from this helper only, so after a failed intake the calling test still
// goes on.
void storeMetadata(int32_t mode, int32_t scene, uint32_t lens0 = 0, uint32_t lens1 = 0,
                   uint32_t lens2 = 0) {
    AfInfo info{};
    info.isAFMFDOFMode = mode;
    info.triggeredSceneType = scene;
    // LogTellsTheRunInOrder expects these eight numbers word for word, as "10 20 100 120" and "300
    // 200 80 90", so a change here needs the same change there.
    info.x0 = 10, info.y0 = 20, info.w0 = 100, info.h0 = 120;
    info.x1 = 300, info.y1 = 200, info.w1 = 80, info.h1 = 90;
    info.faceFocusLensPos[0] = lens0;
    info.faceFocusLensPos[1] = lens1;
    info.faceFocusLensPos[2] = lens2;
    // Lives until the helper returns, so the intake's own lines stay out of the log that the
    // following capture collects.
    LogCapture quiet;
    ASSERT_EQ(TarnFusionAlgorithmDUALFACEEntry(&info), 0);
}

// Planes as the framework hands them: every row `stride` bytes.
struct Planes {
    std::vector<uint8_t> y, vu;
};

// Builds one frame with `height` luma rows and half as many chroma rows. The halving rounds down:
// 640 x 481 gives 307840 luma bytes but 240 chroma rows, 153600 bytes. The cast to size_t comes
// before the multiplication, so the product is not cut to 32 bits.
Planes patternPlanes(uint32_t stride, uint32_t height, uint8_t seed) {
    Planes p;
    // At least one byte, so that even an empty plane has an address.
    p.y.resize(std::max<size_t>(1, static_cast<size_t>(stride) * height));
    p.vu.resize(std::max<size_t>(1, static_cast<size_t>(stride) * (height / 2)));
    // The value wraps at 256: with seed 1, i = 9 gives 279 + 1 = 280, stored as 24. Frames made
    // with different small seeds differ in every byte, which lets a test tell which input frame
    // came out.
    for (size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<uint8_t>(i * 31 + seed);
    for (size_t i = 0; i < p.vu.size(); ++i) p.vu[i] = static_cast<uint8_t>(i * 17 + seed);
    return p;
}

// What one call left behind, copied out so that it can be checked after the captures of log and
// standard output have ended. `result` starts at -1 so that an unset value does not pass for the
// expected 0.
struct CaptureRun {
    int32_t result = -1;
    std::string out;  // standard output
    std::vector<clarivex::testing::LogLine> log;
    Planes output;

    // Matches a whole line, including its trailing newline if it has one, and returns the first
    // index at or after `from`, or -1. Passing the last hit plus one as `from` checks order as
    // well as presence.
    int find(const std::string& text, size_t from = 0) const {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].text == text) return static_cast<int>(i);
        return -1;
    }
    bool has(const std::string& text) const { return find(text) >= 0; }
};

// Runs one capture and collects everything it gives. The entry takes the third frame's planes
// between those of the first and the second, while this helper takes the frames in plain order. A
// null `third` passes null for both of its planes.
CaptureRun capture(const Planes& first, const Planes& second, const Planes* third, uint32_t width,
            uint32_t height, uint32_t stride) {
    CaptureRun run;
    // The 0xEE fill marks bytes the call does not write, so an output left alone differs from the
    // input pattern. The minimum of one byte keeps the output pointers non-null when stride or
    // height is 0.
    run.output.y.assign(std::max<size_t>(1, static_cast<size_t>(stride) * height), 0xEE);
    run.output.vu.assign(std::max<size_t>(1, static_cast<size_t>(stride) * (height / 2)), 0xEE);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    run.result = TarnFusionAlgorithmEntry(first.y.data(), first.vu.data(),
                                          third ? third->y.data() : nullptr,
                                          third ? third->vu.data() : nullptr, second.y.data(),
                                          second.vu.data(), run.output.y.data(),
                                          run.output.vu.data(), width, height, stride);
    // Ends the redirection begun just before the call. Google Test allows one stdout capture at a
    // time, so each must be closed before the next capture() starts.
    run.out = ::testing::internal::GetCapturedStdout();
    run.log = log.lines();
    return run;
}

// Standard output of a capture begins with this text, and the messages of failed checks follow it
// directly.
const std::string kBanner =
    "\n\n" + std::string(66, '*') + "\n" + std::string(66, '*') + "\n";

TEST(Capture, FusionTypeComesFromModeAndScene) {
    struct Case {
        int32_t mode, scene;
        // Expected type: mode must be exactly 1, then scene 0 gives 1 and scene 6 gives 2.
        // Everything else in the table gives 0, including modes 2 and -1, so a plain non-zero test
        // of the mode would not do.
        int flag;
    } const cases[] = {{1, 0, 1}, {1, 6, 2}, {0, 0, 0}, {0, 6, 0}, {1, 3, 0}, {2, 0, 0}, {-1, 6, 0}};
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " scene " << c.scene);
        storeMetadata(c.mode, c.scene);
        const CaptureRun run = capture(a, b, nullptr, 640, 480, 640);
        EXPECT_EQ(run.result, 0);
        // This log line has no trailing newline, unlike most of the others, and the exact match in
        // has() depends on that.
        EXPECT_TRUE(run.has(" => flag_AFBTYPE " + std::to_string(c.flag)));
        // Type 2 copies the frame instead of aligning it.
        EXPECT_EQ(run.has("Registered images wihout alignment\n"), c.flag == 2);
        // Types 0 and 1 both align the second frame; with no third frame passed there is no
        // "Aligning 2" to expect.
        EXPECT_EQ(run.has("Aligning 1 \n"), c.flag != 2);
        EXPECT_EQ(run.out.compare(0, kBanner.size(), kBanner), 0);
    }
}

// The third frame joins a type-0 run only when its lens positions pass the tilted angle
// check; otherwise its planes are never touched (they are inaccessible here).
TEST(Capture, TiltedAngleCheckDecidesTheThirdFrame) {
    // Rows sit on both sides of each limit: a smallest position of 240 passes and 239 fails, a gap
    // of 25 passes and 26 fails. The positions are sorted first, so {291, 240, 265} is judged as
    // (240,265,291) and fails on its second gap, 291 - 265 = 26.
    struct Case {
        const char* name;
        int32_t mode, scene;
        uint32_t lens[3];
        // The log line shows the limits, then the sorted positions, then the verdict as 1 or 0.
        const char* checkLine;  // null: no check runs
        int numImages;
    } const cases[] = {
        {"evenly spaced, any order", 0, 0, {290, 240, 265}, "tilted angle check (240,265,290) ? (240,265,290) ? 1\n", 3},
        {"gaps of 25", 0, 0, {265, 290, 315}, "tilted angle check (240,265,290) ? (265,290,315) ? 1\n", 3},
        {"all equal", 0, 0, {300, 300, 300}, "tilted angle check (240,265,290) ? (300,300,300) ? 1\n", 3},
        {"smallest 239", 0, 0, {239, 264, 289}, "tilted angle check (240,265,290) ? (239,264,289) ? 0\n", 2},
        {"first gap 26", 0, 0, {240, 266, 290}, "tilted angle check (240,265,290) ? (240,266,290) ? 0\n", 2},
        {"second gap 26", 0, 0, {291, 240, 265}, "tilted angle check (240,265,290) ? (240,265,291) ? 0\n", 2},
        {"never stored metadata: zeros", 0, 0, {0, 0, 0}, "tilted angle check (240,265,290) ? (0,0,0) ? 0\n", 2},
        {"type 1 ignores the third frame", 1, 0, {240, 265, 290}, nullptr, 2},
        {"type 2 ignores the third frame", 1, 6, {240, 265, 290}, nullptr, 2},
    };
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeMetadata(c.mode, c.scene, c.lens[0], c.lens[1], c.lens[2]);
        Planes third = patternPlanes(640, 480, 3);
        // Gives a non-null address with no accessible byte behind it, so the entry counts a third
        // frame as present while any read of it faults.
        GuardedBuffer noAccess(0);
        // The lambda is called on the spot so that `run` can be const although two paths fill it.
        // The second path repeats the body of capture() because that helper takes Planes, not raw
        // pointers.
        const CaptureRun run = [&] {
            if (c.numImages == 3) return capture(a, b, &third, 640, 480, 640);
            // Planes that fault on any access stand for a third frame that must stay unread.
            CaptureRun r;
            r.output.y.assign(640 * 480, 0xEE);
            r.output.vu.assign(640 * 240, 0xEE);
            LogCapture log;
            ::testing::internal::CaptureStdout();
            r.result = TarnFusionAlgorithmEntry(a.y.data(), a.vu.data(), noAccess.data(),
                                                noAccess.data(), b.y.data(), b.vu.data(),
                                                r.output.y.data(), r.output.vu.data(), 640, 480, 640);
            r.out = ::testing::internal::GetCapturedStdout();
            r.log = log.lines();
            return r;
        }();
        // Holds for every row, even those that end with two images: refImage follows whether a
        // third frame was passed, numImages whether it is used.
        EXPECT_TRUE(run.has("refImage = 3\n"));
        if (c.checkLine) {
            EXPECT_TRUE(run.has(c.checkLine));
        } else {
            // rfind with position 0 looks only at the start of the line, so npos means the line
            // does not begin with this prefix.
            for (const auto& line : run.log) EXPECT_EQ(line.text.rfind("tilted angle check", 0), std::string::npos);
        }
        EXPECT_TRUE(run.has("numImages = " + std::to_string(c.numImages) + "\n"));
        EXPECT_EQ(run.has("Aligning 2 \n"), c.numImages == 3);
    }
}

TEST(Capture, NoThirdFrameMeansTwoFramesWithoutCheck) {
    // These lens positions would pass the check, so the absent third frame is the only reason left
    // for numImages = 2.
    storeMetadata(0, 0, 240, 265, 290);
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2);
    const CaptureRun run = capture(a, b, nullptr, 640, 480, 640);
    EXPECT_TRUE(run.has("refImage = 2\n"));
    EXPECT_TRUE(run.has("numImages = 2\n"));
    for (const auto& line : run.log) EXPECT_EQ(line.text.rfind("tilted angle check", 0), std::string::npos);
}

// A third luma plane without its chroma plane is no third frame: nothing of it is read.
TEST(Capture, ThirdLumaWithoutChromaIsNoThirdFrame) {
    storeMetadata(0, 0, 240, 265, 290);
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2);
    // Stands for the third luma plane: present but unreadable, so the test crashes if it is read
    // before the null chroma plane rules the frame out.
    GuardedBuffer noAccess(0);
    std::vector<uint8_t> outY(640 * 480), outVU(640 * 240);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TarnFusionAlgorithmEntry(a.y.data(), a.vu.data(), noAccess.data(), nullptr, b.y.data(),
                                       b.vu.data(), outY.data(), outVU.data(), 640, 480, 640),
              0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("refImage = 2\n"));
    EXPECT_TRUE(log.contains("numImages = 2\n"));
    EXPECT_TRUE(log.contains("===== Clarivex end =====\n"));
}

// Any of the six required planes missing: one error line, no plane read or written.
TEST(Capture, NullPlaneLogsAnErrorAndTouchesNothing) {
    const char* const names[] = {"firstY", "firstVU", "secondY", "secondVU", "outputY", "outputVU"};
    storeMetadata(0, 0);
    // Indexes 0 to 3 pick an input plane and 4 to 5 an output plane, in the order of `names`: 5
    // clears out[1], the output chroma.
    for (int missing = 0; missing < 6; ++missing) {
        SCOPED_TRACE(names[missing]);
        GuardedBuffer noAccess(0);
        const uint8_t* in[4];
        uint8_t* out[2];
        // The planes that are not null are inaccessible, so any read or write before the null
        // check has covered all six would fault.
        for (auto& p : in) p = noAccess.data();
        for (auto& p : out) p = noAccess.data();
        if (missing < 4) in[missing] = nullptr;
        else out[missing - 4] = nullptr;
        LogCapture log;
        ::testing::internal::CaptureStdout();
        // The result is 0 although a plane is missing, so only the log tells a caller of the
        // error.
        EXPECT_EQ(TarnFusionAlgorithmEntry(in[0], in[1], nullptr, nullptr, in[2], in[3], out[0], out[1],
                                           640, 480, 640),
                  0);
        ::testing::internal::GetCapturedStdout();
        // ASSERT rather than EXPECT, because front() and back() below need a log that is not
        // empty.
        ASSERT_GE(log.findPrefix("ERROR: "), 0);
        EXPECT_EQ(log.lines().front().text, "===== Clarivex start =====\n");
        EXPECT_EQ(log.lines().back().text, "===== Clarivex end =====\n");
        EXPECT_FALSE(log.contains("Copy YUV to buffer\n"));
    }
}

// Geometry the checks reject: the messages on standard output, the first frame as the
// output (not the reference frame, which is the second).
TEST(Capture, CheckFailuresOutputTheFirstFrame) {
    struct Case {
        const char* name;
        int32_t mode, scene;
        uint32_t width, height, stride;
        // The full text expected after the banner. It is compared for equality, so an extra
        // message fails the case too.
        std::string messages;
        // False when the run must log "RunClarivex failed". The first frame is the expected output
        // either way.
        bool fusionRuns;
    } const cases[] = {
        {"640 x 479", 0, 0, 640, 479, 640,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        {"479 x 640", 0, 0, 479, 640, 480 - 1,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        {"odd height", 0, 0, 640, 481, 640, "\n 1. Stride is smaller than width", true},
        {"odd stride", 0, 0, 641, 480, 641, "\n 1. Stride is smaller than width", true},
        {"type 1, odd height: the unaligned homography is singular", 1, 0, 640, 481, 640,
         "\n 1. Stride is smaller than width"
         "\n Homography pointers must not be NULL. Additionally homography matrices must not be "
         "close to singular", false},
        {"zero stride", 0, 0, 640, 480, 0,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        {"zero height", 0, 0, 640, 0, 640,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        // No rows: nothing is copied and no row of the huge stride is allocated.
        {"zero height, stride above the signed range", 0, 0, 640, 0, 0x80000000u,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        {"zero height, largest signed stride", 0, 0, 640, 0, 0x7FFFFFFFu,
         "\n The image width and height is smaller than the specified value"
         "\n Images must have a minimum dimension along each direction", false},
        {"type 2, too small", 1, 6, 640, 478, 640,
         "\n Images must have a minimum dimension along each direction", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeMetadata(c.mode, c.scene);
        // Both frames are sized by stride, not width. Their seeds differ, so output equal to
        // `first` cannot have come from the second frame.
        const Planes first = patternPlanes(c.stride, c.height, 1);
        const Planes second = patternPlanes(c.stride, c.height, 2);
        const CaptureRun run = capture(first, second, nullptr, c.width, c.height, c.stride);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.out, kBanner + c.messages);
        // Counted afresh because the vectors hold at least one byte even for an empty plane. With
        // height 0 both counts are 0 and the comparisons below cover nothing.
        const size_t lumaBytes = static_cast<size_t>(c.stride) * c.height;
        const size_t chromaBytes = static_cast<size_t>(c.stride) * (c.height / 2);
        EXPECT_TRUE(std::equal(first.y.begin(), first.y.begin() + lumaBytes, run.output.y.begin()));
        EXPECT_TRUE(std::equal(first.vu.begin(), first.vu.begin() + chromaBytes, run.output.vu.begin()));
        EXPECT_EQ(run.has("RunClarivex failed\n"), !c.fusionRuns);
        EXPECT_TRUE(run.has("clarivexWrapper success 0\n"));
        EXPECT_TRUE(run.has("Abnormal fusion image (center focus is output)\n"));
        // Mode 1 with scene 6 is type 2, which copies the frame instead of aligning it, so it has
        // no alignment failure to log.
        if (c.mode != 1 || c.scene != 6) {
            EXPECT_TRUE(run.has("Aligned 1, status: 0\n"));
            EXPECT_TRUE(run.has("AlignImageNV21 failed\n"));
        }
    }
}

// imgWidth only reaches the log: the working width is the stride.
TEST(Capture, ImageWidthOnlyReachesTheLog) {
    storeMetadata(0, 0);
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2);
    const CaptureRun narrow = capture(a, b, nullptr, 600, 480, 640);
    const CaptureRun exact = capture(a, b, nullptr, 640, 480, 640);
    EXPECT_TRUE(narrow.has("imgWidth  600\n"));
    EXPECT_EQ(narrow.out, exact.out);
    EXPECT_EQ(narrow.output.y, exact.output.y);
    EXPECT_EQ(narrow.output.vu, exact.output.vu);
    // Only the number of lines is compared: the width line differs by design, and the timing lines
    // vary from run to run.
    EXPECT_EQ(narrow.log.size(), exact.log.size());
}

// The lines that tell the story of one run, in order.
TEST(Capture, LogTellsTheRunInOrder) {
    // Lens positions that pass the check, so that all three frames are aligned and both "Aligning"
    // steps appear in the story.
    storeMetadata(0, 0, 240, 265, 290);
    const Planes a = patternPlanes(640, 480, 1), b = patternPlanes(640, 480, 2), c = patternPlanes(640, 480, 3);
    const CaptureRun run = capture(a, b, &c, 640, 480, 640);
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.front().text, "===== Clarivex start =====\n");
    EXPECT_EQ(run.log[1].text, "Clarivex version: mainline\n");
    EXPECT_EQ(run.log.back().text, "===== Clarivex end =====\n");
    // A subsequence of the log: other lines may stand between these, but each must come after the
    // one before it.
    const char* const story[] = {
        "imgWidth  640\n", "imgHeight 480\n", "isAFMFDOFModeLIB 0\n", "triggeredSceneTypeLIB 0\n",
        "Face x0 y0 w0 h0 10 20 100 120\n", "Face x1 y1 w1 h1 300 200 80 90\n",
        "Face lens pos 240 265\n", " => flag_AFBTYPE 0", "refImage = 3\n",
        "tilted angle check (240,265,290) ? (240,265,290) ? 1\n", "numImages = 3\n",
        "Reading images and data...\n", "Copy YUV to buffer\n", "Running Clarivex...\n",
        "Registering to 1st image...\n", "Aligning 1 \n", "Aligned 1, status: 1\n", "Aligning 2 \n",
        "Aligned 2, status: 1\n", "Registered images \n", "Clarivex done\n",
        "Copy result to image buffer\n"};
    size_t from = 0;
    for (const char* line : story) {
        const int at = run.find(line, from);
        // Must stop the test here: with -1 the next line would set `from` back to 0, and the
        // search would lose its order.
        ASSERT_GE(at, 0) << "missing or out of order: " << line;
        from = static_cast<size_t>(at) + 1;
    }
    for (const auto& line : run.log) {
        // The depth map's sizes and the brightness difference are the run's info lines.
        const bool infoLine = line.text.rfind("\n sharpnessWeightAllFocus", 0) == 0 ||
                              line.text.rfind("\n diff ", 0) == 0;
        EXPECT_EQ(line.priority, infoLine ? CLARIVEX_LOG_INFO : CLARIVEX_LOG_DEBUG) << line.text;
        EXPECT_EQ(line.tag, "AF_bracketing_fusion");
    }
    // The times change with each run, so these two lines are recognised by their shape: sscanf
    // returns how many numbers it read, 1 for the total and 3 for the line of partial times.
    bool runtime = false, timings = false;
    for (const auto& line : run.log) {
        double a1, a2, a3;
        runtime |= std::sscanf(line.text.c_str(), "Clarivex runtime: %lf ms", &a1) == 1;
        timings |= std::sscanf(line.text.c_str(), "%lf ms, %lf ms, %lf ms", &a1, &a2, &a3) == 3;
    }
    EXPECT_TRUE(runtime);
    EXPECT_TRUE(timings);
}

}  // namespace
