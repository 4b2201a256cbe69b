// Version string and the process-wide OpenCV error policy.
#pragma once

namespace clarivex {

inline constexpr const char* kOpenCvErrorTag = "cp";

// Logs one fatal line naming the OpenCV error, then aborts: no OpenCV error ever
// leaves the library. Signature of OpenCV's error callback.
int openCvErrorHandler(int status, const char* funcName, const char* errMsg, const char* fileName,
                       int line, void* userData);

// Registers openCvErrorHandler; runs once at load time.
void installOpenCvErrorHandler();

// While one is alive on a thread, an OpenCV error raised on that thread is thrown as a
// cv::Exception (for the stack API's boundary to catch and return) instead of aborting.
class OpenCvErrorsThrow {
public:
    OpenCvErrorsThrow();
    ~OpenCvErrorsThrow();
    OpenCvErrorsThrow(const OpenCvErrorsThrow&) = delete;
    OpenCvErrorsThrow& operator=(const OpenCvErrorsThrow&) = delete;
    // True when the calling thread has one.
    static bool active();
};

}  // namespace clarivex
