// Logs through the library's Android branch (platform/log.cpp built with
// CLARIVEX_ANDROID_LOG) into the platform's log library; scripts/android-log.sh builds it
// against Debian's host build of that library and reads what arrives on stderr, where the
// host library shows lines of info priority and above.
#include <cstdio>

#include "clarivex/clarivex.h"
#include "platform/log.h"

namespace {

void ignoredSink(int, const char*, const char*, void*) { std::fputs("sink called\n", stdout); }

}  // namespace

int main() {
    // The host hook does nothing on the platform's log: lines still go to the platform.
    ClarivexSetLogSink(ignoredSink, nullptr);
    int failures = 0;
    const int written[] = {
        CLARIVEX_LOGD("debug line %d\n", 3),
        CLARIVEX_LOGI("info line %d of %s, %u\n", 4, "AF_bracketing_fusion", 290u),
        clarivex::logPrint(clarivex::kLogFatal, "cp", "%s: OpenCV Error: %s (%s) in %s, file %s, line %d",
                           "mainline", "Bad argument", "message", "function", "file.cpp", 7),
    };
    for (int w : written) {
        std::printf("written %d\n", w);
        if (w < 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
