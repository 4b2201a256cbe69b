#include <gtest/gtest.h>

#include <cstdlib>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "fusion/box_filter.h"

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

}  // namespace
}  // namespace clarivex
