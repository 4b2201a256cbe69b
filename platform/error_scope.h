// Whether OpenCV errors raised on this thread are thrown (for the stack API's boundary to
// catch) or fatal (the framework path's policy).
#pragma once

namespace clarivex {

// While one is alive on a thread, the library's OpenCV error handler lets the error be
// thrown as a cv::Exception instead of aborting.
class OpenCvErrorsThrow {
public:
    OpenCvErrorsThrow() { ++depth(); }
    ~OpenCvErrorsThrow() { --depth(); }
    OpenCvErrorsThrow(const OpenCvErrorsThrow&) = delete;
    OpenCvErrorsThrow& operator=(const OpenCvErrorsThrow&) = delete;
    // True when the calling thread has one.
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int scopes = 0;
        return scopes;
    }
};

}  // namespace clarivex
