// A workspace kept between stack calls: the same bytes as calls without one, capture after
// capture, for captures of different sizes and types through one workspace, and on an
// executor.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/synthetic_bracket.h"
#include "support/thread_pool.h"

namespace {

using clarivex::testing::BracketOptions;
using clarivex::testing::SyntheticBracket;

// The outcome of one stack call: both output planes, its return value and the status from its
// report, so two runs can be compared field by field.
struct StackRun {
    std::vector<uint8_t> y, vu;
    int32_t result = -1;
    int32_t status = -1;
};

// Drops each log line; installed for the length of the test to keep the library's output off
// stderr.
void quiet(int, const char*, const char*, void*) {}

// Makes one stack call on the first `frames` frames of the bracket, with fresh output planes. The
// bracket must hold at least that many frames, and at least two are needed because the reference
// index is fixed at 1. A null workspace or executor gives the plain call.
StackRun fuse(const SyntheticBracket& bracket, int frames, int mode, const AfInfo& info,
              ClarivexWorkspace* workspace, const ClarivexExecutor* executor) {
    const cv::Size size = bracket.nv21[0].y.size();
    std::vector<ClarivexFrame> stack;
    // The frames only point into the bracket's matrices, so the bracket has to stay alive until
    // the call returns. The strides are the matrices' own row steps in bytes.
    for (int i = 0; i < frames; ++i)
        stack.push_back({bracket.nv21[i].y.data, bracket.nv21[i].vu.data,
                         static_cast<uint32_t>(bracket.nv21[i].y.step[0]),
                         static_cast<uint32_t>(bracket.nv21[i].vu.step[0])});
    StackRun run;
    // Every run starts from the same fill, so a byte written by one run and left alone by the
    // other shows up as a difference unless it was written as 0x5a.
    run.y.assign(static_cast<size_t>(size.area()), 0x5a);
    // Interleaved chroma takes half the bytes of luma: 960 x 720 gives 691200 and 345600.
    run.vu.assign(run.y.size() / 2, 0x5a);
    ClarivexStackOptions options{};
    options.structSize = sizeof options;
    options.mode = mode;
    options.referenceIndex = 1;
    options.afInfo = &info;
    options.executor = executor;
    options.workspace = workspace;
    ClarivexStackOutput output{};
    output.y = run.y.data();
    output.vu = run.vu.data();
    // Both planes share one stride because a chroma row holds width / 2 pairs of two bytes, as
    // many bytes as a luma row.
    output.strideY = output.strideVU = static_cast<uint32_t>(size.width);
    ClarivexStackReport report{};
    report.structSize = sizeof report;
    run.result = ClarivexFuseStack(stack.data(), static_cast<uint32_t>(frames),
                                   static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                                   &options, &output, &report);
    run.status = report.status;
    return run;
}

// Three frames cover the largest count in the case table, and reference 1 agrees with the index
// that fuse() passes.
SyntheticBracket bracketOf(cv::Size size, uint64_t seed) {
    BracketOptions options;
    options.size = size;
    options.frames = 3;
    options.reference = 1;
    options.shiftPixels = 3.0;
    options.seed = seed;
    return clarivex::testing::makeBracket(options);
}

// Type 0 clears the mode field; types 1 and 2 set it and differ only in the scene value, 0 against
// 6. The rectangles and lens positions are the same for all three, and both rectangles fit the
// smaller 640 x 480 frame: the second one ends at x 390, y 130.
AfInfo infoForType(int type) {
    AfInfo info{};
    info.isAFMFDOFMode = type == 0 ? 0 : 1;
    info.triggeredSceneType = type == 2 ? 6 : 0;
    info.x0 = 40, info.y0 = 40, info.w0 = 100, info.h0 = 80;
    info.x1 = 300, info.y1 = 60, info.w1 = 90, info.h1 = 70;
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = 265;
    info.faceFocusLensPos[2] = 290;
    return info;
}

TEST(StackWorkspace, SameBytesAsWithoutOne) {
    ClarivexSetLogSink(quiet, nullptr);
    // Only the presence of the variable counts; its value is not looked at.
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    const SyntheticBracket large = bracketOf(emulated ? cv::Size(640, 480) : cv::Size(960, 720), 3);
    const SyntheticBracket small = bracketOf(cv::Size(640, 480), 4);
    // Under emulation threads are slow to the point of stalling: no workers there, the
    // pool runs its jobs on the calling thread.
    clarivex::testing::ThreadPool pool(emulated ? 0 : 4);
    const ClarivexExecutor threads = pool.executor();
    struct Case {
        const char* name;
        const SyntheticBracket* bracket;
        int frames, mode, type;
        bool onExecutor;
    };
    // One workspace through all of them, in this order: buffers grow, shrink and change
    // their use between calls.
    const Case kCases[] = {
        {"exact, type 0, 3 frames", &large, 3, CLARIVEX_MODE_EXACT, 0, false},
        {"exact, type 0, 2 frames, again", &large, 2, CLARIVEX_MODE_EXACT, 0, false},
        {"exact, smaller frames", &small, 2, CLARIVEX_MODE_EXACT, 0, false},
        {"exact, type 1", &large, 2, CLARIVEX_MODE_EXACT, 1, false},
        {"exact, type 2 on an executor", &large, 2, CLARIVEX_MODE_EXACT, 2, true},
        {"quality", &small, 3, CLARIVEX_MODE_QUALITY, 0, false},
        {"exact after quality, on an executor", &large, 3, CLARIVEX_MODE_EXACT, 0, true},
    };
    ClarivexWorkspace* workspace = ClarivexWorkspaceCreate();
    ASSERT_NE(workspace, nullptr);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // When skipped, the workspace goes straight from the fifth case to the seventh.
        if (emulated && c.mode == CLARIVEX_MODE_QUALITY) continue;  // its own tests cover it there
        const AfInfo info = infoForType(c.type);
        // The baseline uses neither a workspace nor an executor, so the executor cases also check
        // that threading leaves the bytes unchanged.
        const StackRun alone = fuse(*c.bracket, c.frames, c.mode, info, nullptr, nullptr);
        ASSERT_EQ(alone.result, CLARIVEX_OK);
        const StackRun kept = fuse(*c.bracket, c.frames, c.mode, info, workspace, c.onExecutor ? &threads : nullptr);
        EXPECT_EQ(kept.result, alone.result);
        EXPECT_EQ(kept.status, alone.status);
        EXPECT_TRUE(kept.y == alone.y);
        EXPECT_TRUE(kept.vu == alone.vu);
    }
    ClarivexWorkspaceDestroy(workspace);
    // A null sink brings back the default one, which writes to stderr.
    ClarivexSetLogSink(nullptr, nullptr);
}

}  // namespace
