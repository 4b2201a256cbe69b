#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "clarivex/clarivex.h"

// The platform's log on Android. CLARIVEX_ANDROID_LOG builds the same branch on a host
// against a host build of the platform's log library (scripts/android-log.sh, in CI).
#if defined(__ANDROID__) || defined(CLARIVEX_ANDROID_LOG)
#define CLARIVEX_PLATFORM_LOG 1
#include <android/log.h>
#endif

namespace clarivex {
namespace {

#if !defined(CLARIVEX_PLATFORM_LOG)
char priorityLetter(int priority) {
    switch (priority) {
        case kLogVerbose: return 'V';
        case kLogDebug: return 'D';
        case kLogInfo: return 'I';
        case kLogWarn: return 'W';
        case kLogError: return 'E';
        case kLogFatal: return 'F';
        default: return '?';
    }
}

void stderrSink(int priority, const char* tag, const char* text, void*) {
    size_t length = std::strlen(text);
    const char* newline = (length > 0 && text[length - 1] == '\n') ? "" : "\n";
    std::fprintf(stderr, "%c/%s: %s%s", priorityLetter(priority), tag ? tag : "", text, newline);
}

ClarivexLogSink currentSink = stderrSink;
void* currentSinkData = nullptr;

// Copies format into out with every "%pK" turned into "%p" (the K is Android's
// kernel-pointer hint, which host printf would print literally). Returns false when
// the format does not fit; the caller then uses it unchanged.
bool stripPointerHints(const char* format, char* out, size_t capacity) {
    size_t o = 0;
    for (const char* p = format; *p; ++p) {
        if (o + 1 >= capacity) return false;
        out[o++] = *p;
        if (p[0] == '%') {
            if (p[1] == '%') {
                if (o + 1 >= capacity) return false;
                out[o++] = *++p;
            } else if (p[1] == 'p' && p[2] == 'K') {
                if (o + 1 >= capacity) return false;
                out[o++] = 'p';
                p += 2;
            }
        }
    }
    out[o] = '\0';
    return true;
}
#endif

}  // namespace

int logPrint(int priority, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
#if defined(CLARIVEX_PLATFORM_LOG)
    int written = __android_log_vprint(priority, tag, format, args);
#else
    char hostFormat[kLogLineCapacity];
    const char* used = stripPointerHints(format, hostFormat, sizeof hostFormat) ? hostFormat : format;
    char line[kLogLineCapacity];
    // vsnprintf truncates at the buffer and always terminates it.
    int written = std::vsnprintf(line, sizeof line, used, args);
    if (written < 0) line[0] = '\0';
    currentSink(priority, tag, line, currentSinkData);
#endif
    va_end(args);
    return written;
}

}  // namespace clarivex

extern "C" CLARIVEX_API void ClarivexSetLogSink(ClarivexLogSink sink, void* userData) {
#if !defined(CLARIVEX_PLATFORM_LOG)
    clarivex::currentSink = sink ? sink : clarivex::stderrSink;
    clarivex::currentSinkData = sink ? userData : nullptr;
#else
    (void)sink;
    (void)userData;
#endif
}
