// Whether OpenCV errors raised on this thread are thrown (for the stack API's boundary to
// catch) or fatal (the framework path's policy).
#pragma once

#include <atomic>

namespace clarivex {

// While one is alive on a thread, the library's OpenCV error handler lets the error be
// thrown as a cv::Exception instead of aborting.
class OpenCvErrorsThrow {
public:
    OpenCvErrorsThrow() {
        ++depth();
        inProcess().fetch_add(1, std::memory_order_relaxed);
    }
    ~OpenCvErrorsThrow() {
        inProcess().fetch_sub(1, std::memory_order_relaxed);
        --depth();
    }
    OpenCvErrorsThrow(const OpenCvErrorsThrow&) = delete;
    OpenCvErrorsThrow& operator=(const OpenCvErrorsThrow&) = delete;
    // True when the calling thread has one.
    static bool active() { return depth() > 0; }
    // True while any thread has one. OpenCV runs parts of its calls on its own workers,
    // which never have one: an error there must be thrown too, so that OpenCV hands it to
    // the thread that made the call, which decides.
    static bool activeInProcess() { return inProcess().load(std::memory_order_relaxed) > 0; }

private:
    static int& depth() {
        static thread_local int scopes = 0;
        return scopes;
    }
    static std::atomic<int>& inProcess() {
        static std::atomic<int> scopes{0};
        return scopes;
    }
};

}  // namespace clarivex
