// Version string and the process-wide OpenCV error policy.
#pragma once

#include <opencv2/core.hpp>

#include "platform/error_scope.h"

namespace clarivex {

inline constexpr const char* kOpenCvErrorTag = "cp";

// Logs one fatal line naming the OpenCV error, then aborts: no OpenCV error ever
// leaves the library. While a stack call runs anywhere in the process it returns
// instead, so that OpenCV throws (the stack API's boundary catches; a framework entry
// point's try-block keeps it fatal). Signature of OpenCV's error callback.
int openCvErrorHandler(int status, const char* funcName, const char* errMsg, const char* fileName,
                       int line, void* userData);

// Registers openCvErrorHandler; runs once at load time.
void installOpenCvErrorHandler();

// For the handler of a framework entry point's function-try-block. An OpenCV error raised
// on one of OpenCV's workers while a stack call runs on another thread is thrown, and
// OpenCV hands it to the calling thread: there it is fatal like any other (the same
// line, then abort), unless this thread is itself inside a stack call, which catches it.
[[noreturn]] void openCvErrorReachedEntryPoint(const cv::Exception& error);

}  // namespace clarivex
