/*
 * Sends lines through the log macros and logPrint and checks what a sink receives: priority, tag
 * and formatted text. Most tests install a capturing sink for their own scope; the last one
 * selects the default sink and reads back stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/log.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::LogCapture;

TEST(LogLayer, SinkReceivesPriorityTagAndFormattedText) {
    LogCapture capture;
    CLARIVEX_LOGD("value %d and %s\n", 42, "text");
    CLARIVEX_LOGI("info line\n");
    // A line without a newline reaches the sink as it is; nothing is appended at this level.
    logPrint(kLogFatal, "cp", "no newline");
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[0].priority, 3);
    EXPECT_EQ(capture.lines()[0].tag, "AF_bracketing_fusion");
    EXPECT_EQ(capture.lines()[0].text, "value 42 and text\n");
    EXPECT_EQ(capture.lines()[1].priority, 4);
    EXPECT_EQ(capture.lines()[2].priority, 7);
    EXPECT_EQ(capture.lines()[2].tag, "cp");
    EXPECT_EQ(capture.lines()[2].text, "no newline");
}

TEST(LogLayer, KernelPointerHintPrintsPlainPointer) {
    LogCapture capture;
    int object = 0;
    CLARIVEX_LOGD("firstY    %pK\n", static_cast<void*>(&object));
    // Covers a literal percent sign ahead of two adjacent hints, one of them for a null pointer.
    CLARIVEX_LOGD("100%% %pK%pK\n", static_cast<void*>(nullptr), static_cast<void*>(&object));
    char expected[128];
    // The expected text is built with plain %p at run time because the printed form of a pointer
    // depends on the platform.
    std::snprintf(expected, sizeof expected, "firstY    %p\n", static_cast<void*>(&object));
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].text, expected);
    std::snprintf(expected, sizeof expected, "100%% %p%p\n", static_cast<void*>(nullptr),
                  static_cast<void*>(&object));
    EXPECT_EQ(capture.lines()[1].text, expected);
}

TEST(LogLayer, OverlongLineIsTruncatedNotOverflowed) {
    LogCapture capture;
    const std::string longText(5000, 'x');
    CLARIVEX_LOGD("%s\n", longText.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    // One byte of the capacity goes to the terminator. The newline after the 5000 characters is
    // cut off too.
    EXPECT_EQ(capture.lines()[0].text, std::string(kLogLineCapacity - 1, 'x'));
}

TEST(LogLayer, DefaultSinkWritesPriorityLetterAndTagToStderr) {
    ClarivexSetLogSink(nullptr, nullptr);
    ::testing::internal::CaptureStderr();
    CLARIVEX_LOGD("hello %d\n", 1);
    logPrint(kLogFatal, "cp", "unterminated");
    logPrint(kLogWarn, kLogTag, "w\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The default sink ends a line only where the newline is missing: "hello 1" does not get a
    // second one, "unterminated" gets its first.
    EXPECT_EQ(err, "D/AF_bracketing_fusion: hello 1\nF/cp: unterminated\nW/AF_bracketing_fusion: w\n");
}

}  // namespace
}  // namespace clarivex
