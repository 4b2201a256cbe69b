// Captures what is written to a file descriptor (stdout or stderr) between construction
// and take(): the library's banner and check messages, a decoder's complaints.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace clarivex_tool {

// Held while a descriptor is captured and while the tool prints, so that one thread's
// lines never land in another thread's capture (the descriptors are the process's).
std::recursive_mutex& consoleLock();

class StreamCapture {
public:
    // fd is STDOUT_FILENO or STDERR_FILENO; stream is the matching stdio stream.
    StreamCapture(int fd, FILE* stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Restores the descriptor and returns everything written meanwhile. Later calls
    // return an empty string.
    std::string take();

private:
    int fd_;
    FILE* stream_;
    std::unique_lock<std::recursive_mutex> hold_;
    int savedFd_ = -1;
    FILE* capture_ = nullptr;
};

}  // namespace clarivex_tool
