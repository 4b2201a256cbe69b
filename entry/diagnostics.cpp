#include "entry/diagnostics.h"

#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>

#include "clarivex/clarivex.h"
#include "platform/log.h"

namespace clarivex {
namespace {

constexpr const char kVersion[] = "mainline";

// The handler that was installed before ours; kept, never called, put back at unload.
cv::ErrorCallback previousOpenCvErrorHandler = nullptr;
void* previousOpenCvErrorData = nullptr;

// Load-time installation: the handler is in place before any entry point can run.
__attribute__((constructor)) void installAtLoad() { installOpenCvErrorHandler(); }

// A host that unloads the library (dlclose) keeps using OpenCV: the handler must not point
// into unmapped code then. Only ours is replaced; a handler installed after it stays.
__attribute__((destructor)) void restoreAtUnload() {
    void* currentData = nullptr;
    const cv::ErrorCallback current =
        cv::redirectError(previousOpenCvErrorHandler, previousOpenCvErrorData, &currentData);
    if (current != openCvErrorHandler) cv::redirectError(current, currentData, nullptr);
}

}  // namespace

namespace {

[[noreturn]] void logFatalOpenCvError(int status, const char* funcName, const char* errMsg,
                                      const char* fileName, int line) {
    const char* function = (funcName && funcName[0]) ? funcName : "unknown function";
    logPrint(kLogFatal, kOpenCvErrorTag, "%s: OpenCV Error: %s (%s) in %s, file %s, line %d",
             kVersion, cvErrorStr(status), errMsg ? errMsg : "", function, fileName ? fileName : "",
             line);
    std::abort();
}

}  // namespace

int openCvErrorHandler(int status, const char* funcName, const char* errMsg, const char* fileName,
                       int line, void*) {
    // OpenCV throws the exception once the handler returns. A scope on any thread counts:
    // OpenCV hands an error raised on its workers to the thread that made the call.
    if (OpenCvErrorsThrow::activeInProcess()) return 0;
    logFatalOpenCvError(status, funcName, errMsg, fileName, line);
}

void openCvErrorReachedEntryPoint(const cv::Exception& error) {
    if (OpenCvErrorsThrow::active()) throw;
    logFatalOpenCvError(error.code, error.func.c_str(), error.err.c_str(), error.file.c_str(),
                        error.line);
}

void installOpenCvErrorHandler() {
    previousOpenCvErrorHandler =
        cv::redirectError(openCvErrorHandler, nullptr, &previousOpenCvErrorData);
}

}  // namespace clarivex

CLARIVEX_API const char* GetVersionString() { return clarivex::kVersion; }
