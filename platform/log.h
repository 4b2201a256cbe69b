// The library's one way to log: the shape of the Android log print call.
#pragma once

namespace clarivex {

enum LogPriority : int {
    kLogVerbose = 2,
    kLogDebug = 3,
    kLogInfo = 4,
    kLogWarn = 5,
    kLogError = 6,
    kLogFatal = 7,
};

// Tag of every line except the OpenCV error handler's.
inline constexpr const char* kLogTag = "AF_bracketing_fusion";

// One call is one line. On Android this is the platform log; on a host the line is
// formatted into a fixed stack buffer (longer lines are truncated) and handed to the
// sink installed with ClarivexSetLogSink. "%pK" prints a plain pointer on a host.
int logPrint(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Size of the host formatting buffer, including the terminating zero.
inline constexpr int kLogLineCapacity = 1024;

}  // namespace clarivex

// Debug and info lines under the library's tag.
#define CLARIVEX_LOGD(...) ::clarivex::logPrint(::clarivex::kLogDebug, ::clarivex::kLogTag, __VA_ARGS__)
#define CLARIVEX_LOGI(...) ::clarivex::logPrint(::clarivex::kLogInfo, ::clarivex::kLogTag, __VA_ARGS__)
