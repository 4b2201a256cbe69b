// Which calls may overlap (the public header says so): an intake with a capture, and two
// captures with each other. A capture reads the stored metadata once, at its start, so an
// intake on another thread applies to the next capture or to this one as a whole, never
// to a part of it. Built with ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/capture.h"
#include "support/emulation.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// Keeps the log lines of one thread (the others' are dropped; a default id keeps none);
// the sink is safe to call from any thread.
class ThreadLog {
public:
    explicit ThreadLog(std::thread::id kept) : kept_(kept) { ClarivexSetLogSink(&sink, this); }
    ~ThreadLog() { ClarivexSetLogSink(nullptr, nullptr); }
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

    std::vector<std::string> lines() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    static void sink(int, const char*, const char* text, void* self) {
        auto* log = static_cast<ThreadLog*>(self);
        if (std::this_thread::get_id() != log->kept_) return;
        const std::lock_guard<std::mutex> lock(log->mutex_);
        log->lines_.push_back(text ? text : "");
    }
    const std::thread::id kept_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Calls the intake with `a`, `b`, `a`, ... on its own thread until stopped.
class AlternatingIntake {
public:
    AlternatingIntake(const AfInfo& a, const AfInfo& b)
        : worker_([this, a, b] {
              for (unsigned i = 0; !stop_.load(); ++i) {
                  TarnFusionAlgorithmDUALFACEEntry(i % 2 ? &b : &a);
                  calls_.fetch_add(1);
              }
          }) {
        while (calls_.load() < 2) std::this_thread::yield();
    }
    ~AlternatingIntake() {
        stop_.store(true);
        worker_.join();
    }
    unsigned calls() const { return calls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> calls_{0};
    std::thread worker_;
};

// The output planes of one capture of `frames` (framework order), without log capture.
struct Output {
    std::vector<uint8_t> y, vu;
    bool operator==(const Output& o) const { return y == o.y && vu == o.vu; }
};

Output capture(const std::vector<Nv21Image>& frames) {
    const int rows = frames[0].y.rows, cols = frames[0].y.cols;
    std::vector<uint8_t> y[3], vu[3];
    for (size_t i = 0; i < frames.size(); ++i) packPlanes(frames[i], unsigned(cols), y[i], vu[i]);
    Output out{std::vector<uint8_t>(size_t(rows) * cols), std::vector<uint8_t>(size_t(rows / 2) * cols)};
    const bool third = frames.size() > 2;
    TarnFusionAlgorithmEntry(y[0].data(), vu[0].data(), third ? y[2].data() : nullptr,
                             third ? vu[2].data() : nullptr, y[1].data(), vu[1].data(),
                             out.y.data(), out.vu.data(), uint32_t(cols), uint32_t(rows),
                             uint32_t(cols));
    return out;
}

std::vector<Nv21Image> bracket(cv::Size size, int frames, uint64_t seed) {
    BracketOptions options;
    options.size = size;
    options.frames = frames;
    options.reference = 1;
    options.seed = seed;
    return makeBracket(options).nv21;
}

// Two records that differ in every stored field a capture logs or uses.
AfInfo recordA() {
    AfInfo info = afInfoForType(2);  // dual face
    info.x0 = 100; info.y0 = 80; info.w0 = 120; info.h0 = 110;
    info.x1 = 400; info.y1 = 240; info.w1 = 90; info.h1 = 80;
    return info;
}
AfInfo recordB() {
    AfInfo info = afInfoForType(0, /*tiltedOk=*/false);
    info.x0 = 7; info.y0 = 8; info.w0 = 9; info.h0 = 10;
    info.x1 = 11; info.y1 = 12; info.w1 = 13; info.h1 = 14;
    return info;
}

// The lines a capture derives from the stored metadata, in the order it logs them.
std::vector<std::string> metadataLines(const std::vector<std::string>& run) {
    std::vector<std::string> out;
    for (const std::string& line : run) {
        for (const char* prefix : {"isAFMFDOFModeLIB ", "triggeredSceneTypeLIB ", "Face x0 ",
                                   "Face x1 ", "Face lens pos ", " => flag_AFBTYPE ", "tilted angle",
                                   "numImages = "})
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// Splits a log into runs at "===== Clarivex start =====\n".
std::vector<std::vector<std::string>> runsOf(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> runs;
    for (const std::string& line : lines) {
        if (line == "===== Clarivex start =====\n") runs.emplace_back();
        if (!runs.empty()) runs.back().push_back(line);
    }
    return runs;
}

// The metadata lines of a capture after a plain intake of `info`, no other thread.
std::vector<std::string> serialMetadataLines(const AfInfo& info, const std::vector<Nv21Image>& frames) {
    std::vector<std::string> lines;
    {
        ThreadLog log(std::this_thread::get_id());
        TarnFusionAlgorithmDUALFACEEntry(&info);
        capture(frames);
        lines = log.lines();
    }
    const auto runs = runsOf(lines);
    return runs.empty() ? std::vector<std::string>() : metadataLines(runs.back());
}

// Frames too small for the checks: the capture logs and uses the metadata, then falls
// back at once, so many captures fit into the time of an intake storm.
TEST(ConcurrentIntake, EveryCaptureLogsOneWholeRecord) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    const std::vector<Nv21Image> frames = bracket({64, 48}, 3, 5);
    ::testing::internal::CaptureStdout();
    const std::vector<std::string> a = serialMetadataLines(recordA(), frames);
    const std::vector<std::string> b = serialMetadataLines(recordB(), frames);
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);

    std::vector<std::string> lines;
    unsigned intakes = 0;
    {
        ThreadLog log(std::this_thread::get_id());
        AlternatingIntake intake(recordA(), recordB());
        for (int run = 0; run < 40; ++run) capture(frames);
        intakes = intake.calls();
        lines = log.lines();
    }
    ::testing::internal::GetCapturedStdout();
    const auto runs = runsOf(lines);
    ASSERT_EQ(runs.size(), 40u);
    int seenA = 0, seenB = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("capture " + std::to_string(i));
        const std::vector<std::string> seen = metadataLines(runs[i]);
        if (seen == a) ++seenA;
        else if (seen == b) ++seenB;
        else ADD_FAILURE() << "a capture mixed two records:\n" << ::testing::PrintToString(seen);
    }
    std::printf("%u intakes during 40 captures: %d saw record A, %d record B\n", intakes, seenA,
                seenB);
}

// A real fusion (type 2 uses the face rectangles, type 0 the three frames): each output is
// byte for byte the output of one record alone.
TEST(ConcurrentIntake, EveryFusedOutputIsThatOfOneRecord) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    const std::vector<Nv21Image> frames = bracket({640, 480}, 3, 9);
    const AfInfo infoA = recordA(), infoB = recordB();
    ThreadLog quiet{std::thread::id()};
    ::testing::internal::CaptureStdout();
    TarnFusionAlgorithmDUALFACEEntry(&infoA);
    const Output a = capture(frames);
    TarnFusionAlgorithmDUALFACEEntry(&infoB);
    const Output b = capture(frames);
    ASSERT_FALSE(a == b);
    std::vector<Output> outputs;
    {
        AlternatingIntake intake(recordA(), recordB());
        for (int run = 0; run < 3; ++run) outputs.push_back(capture(frames));
    }
    ::testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < outputs.size(); ++i)
        EXPECT_TRUE(outputs[i] == a || outputs[i] == b) << "capture " << i;
}

// Two captures on two threads share nothing but the stored metadata: each gives the
// bytes it gives alone.
TEST(ConcurrentCaptures, TwoThreadsGiveTheirSerialBytes) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    const std::vector<Nv21Image> first = bracket({640, 480}, 2, 11);
    const std::vector<Nv21Image> second = bracket({480, 640}, 3, 12);
    ThreadLog quiet{std::thread::id()};
    ::testing::internal::CaptureStdout();
    const AfInfo info = afInfoForType(0);
    TarnFusionAlgorithmDUALFACEEntry(&info);
    const Output firstAlone = capture(first), secondAlone = capture(second);
    Output firstTogether, secondTogether;
    std::thread other([&] { secondTogether = capture(second); });
    firstTogether = capture(first);
    other.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(firstTogether == firstAlone);
    EXPECT_TRUE(secondTogether == secondAlone);
}

}  // namespace
}  // namespace clarivex::testing
