// Version string and the process-wide OpenCV error policy.
#pragma once

#include "platform/error_scope.h"

namespace clarivex {

inline constexpr const char* kOpenCvErrorTag = "cp";

// Logs one fatal line naming the OpenCV error, then aborts: no OpenCV error ever
// leaves the library. Signature of OpenCV's error callback.
int openCvErrorHandler(int status, const char* funcName, const char* errMsg, const char* fileName,
                       int line, void* userData);

// Registers openCvErrorHandler; runs once at load time.
void installOpenCvErrorHandler();


}  // namespace clarivex
