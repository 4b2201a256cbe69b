#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "fusion/box_filter.h"
#include "platform/error_scope.h"
#include "support/emulation.h"

namespace clarivex {
namespace {

// Under qemu-user a death test can neither re-execute the binary (no binfmt handler)
// nor abort a forked child (it spins); the handler has no architecture-specific code.
#define SKIP_DEATH_TEST_UNDER_EMULATION() \
    if (std::getenv("CLARIVEX_EMULATED")) GTEST_SKIP() << "death tests do not run under qemu-user"

// A library call that hands OpenCV an invalid window: the box filter passes a window of
// zero to the library filter, whose assertion fails.
void blurWithEmptyWindow() {
    ClarivexSetLogSink(nullptr, nullptr);
    cv::Mat image(8, 8, CV_8UC1, cv::Scalar(1));
    cv::Mat blurred;
    fastBoxBlur(image, blurred, cv::Size(0, 0));
}

void callHandler(int status, const char* function, const char* message, const char* file, int line) {
    ClarivexSetLogSink(nullptr, nullptr);
    openCvErrorHandler(status, function, message, file, line, nullptr);
}

TEST(Diagnostics, VersionStringIsMainlineAndStable) {
    const char* first = GetVersionString();
    EXPECT_STREQ(first, "mainline");
    EXPECT_EQ(first, GetVersionString());
}

// The whole of stderr must be the one fatal line: nothing before it, nothing after.
TEST(DiagnosticsDeathTest, OpenCvErrorLogsOneFatalLineAndAborts) {
    SKIP_DEATH_TEST_UNDER_EMULATION();
    EXPECT_DEATH(blurWithEmptyWindow(),
                 "^F/cp: mainline: OpenCV Error: Assertion failed \\([^\n]*anchor[^\n]*\\) in "
                 "[^\n]+, file [^\n]*filter[^\n]*\\.cpp, line [0-9]+\n$");
}

TEST(DiagnosticsDeathTest, EmptyOrMissingFunctionNameIsUnknownFunction) {
    SKIP_DEATH_TEST_UNDER_EMULATION();
    EXPECT_DEATH(callHandler(cv::Error::StsBadArg, "", "bad", "file.cpp", 12),
        "^F/cp: mainline: OpenCV Error: Bad argument \\(bad\\) in unknown function, file file\\.cpp, "
        "line 12\n$");
    EXPECT_DEATH(callHandler(cv::Error::StsNoMem, nullptr, "m", "f.cpp", 3),
        "^F/cp: mainline: OpenCV Error: Insufficient memory \\(m\\) in unknown function, file "
        "f\\.cpp, line 3\n$");
}

// Stands in for a framework entry point: its function-try-block hands on what reaches it.
void frameworkCallThatFails() {
    try {
        blurWithEmptyWindow();
    } catch (const cv::Exception& error) {
        openCvErrorReachedEntryPoint(error);
    }
}

// A framework call that fails while another thread is inside a stack call.
void frameworkCallWhileAStackCallRuns() {
    std::atomic<bool> scoped{false}, done{false};
    std::thread stackCall([&] {
        const OpenCvErrorsThrow throwing;
        scoped = true;
        while (!done) std::this_thread::yield();
    });
    while (!scoped) std::this_thread::yield();
    frameworkCallThatFails();
    done = true;
    stackCall.join();
}

// OpenCV at `threads` worker threads for the scope of a test.
class OpenCvThreads {
public:
    explicit OpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~OpenCvThreads() { cv::setNumThreads(previous_); }

private:
    int previous_;
};

// OpenCV runs parts of a call on its own workers, where the calling thread's scope is
// unknown: an error raised there inside a stack call must reach the caller as an
// exception (the stack API's boundary turns it into a code) instead of aborting.
TEST(OpenCvErrorPolicy, AnErrorOnAnOpenCvWorkerDuringAStackCallReachesTheCaller) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    const OpenCvThreads threads(4);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> raisedOnWorkers{0};
    const OpenCvErrorsThrow throwing;
    EXPECT_THROW(cv::parallel_for_(cv::Range(0, 64),
                                   [&](const cv::Range&) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                       if (std::this_thread::get_id() == caller) return;
                                       ++raisedOnWorkers;
                                       CV_Error(cv::Error::StsError, "a failing worker");
                                   }),
                 cv::Exception);
    EXPECT_GT(raisedOnWorkers.load(), 0) << "no part of the loop ran on a worker";
}

// A framework call made inside a stack call (the exact mode) hands the error on to the
// stack API's boundary.
TEST(OpenCvErrorPolicy, AnEntryPointInsideAStackCallHandsTheErrorOn) {
    const OpenCvErrorsThrow throwing;
    EXPECT_THROW(frameworkCallThatFails(), cv::Exception);
}

// While a stack call runs on another thread, errors are thrown everywhere; one that
// reaches a framework entry point is still fatal there, with the same single line.
TEST(OpenCvErrorPolicyDeathTest, AFrameworkCallStaysFatalWhileAStackCallRunsElsewhere) {
    SKIP_DEATH_TEST_UNDER_EMULATION();
    EXPECT_DEATH(frameworkCallWhileAStackCallRuns(),
        "^F/cp: mainline: OpenCV Error: Assertion failed \\([^\n]*anchor[^\n]*\\) in "
        "[^\n]+, file [^\n]*filter[^\n]*\\.cpp, line [0-9]+\n$");
}

}  // namespace
}  // namespace clarivex
