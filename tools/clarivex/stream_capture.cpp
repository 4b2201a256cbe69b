/*
 * Points a descriptor at a temporary file and later puts it back, returning the text collected.
 * The constructor takes the console lock and take() releases it, so capture and tool printing
 * exclude each other. The destructor calls take() too, which restores the descriptor on early
 * exits.
 */
#include "stream_capture.h"

#include <unistd.h>

namespace clarivex_tool {

std::recursive_mutex& consoleLock() {
    static std::recursive_mutex lock;
    return lock;
}

StreamCapture::StreamCapture(int fd, FILE* stream)
    : fd_(fd), stream_(stream), hold_(consoleLock()) {
    // Text buffered earlier must leave before the switch, or it would land in the capture.
    std::fflush(stream_);
    // A temporary file, not a pipe: nothing blocks however much is written.
    capture_ = std::tmpfile();
    if (!capture_) return;  // nothing captured; output goes where it always went
    savedFd_ = dup(fd_);
    if (savedFd_ < 0 || dup2(fileno(capture_), fd_) < 0) {
        if (savedFd_ >= 0) close(savedFd_);
        savedFd_ = -1;
        std::fclose(capture_);
        capture_ = nullptr;
    }
}

StreamCapture::~StreamCapture() { take(); }

std::string StreamCapture::take() {
    if (!capture_) {
        if (hold_.owns_lock()) hold_.unlock();
        return std::string();
    }
    // Text still buffered in the stream belongs to the capture, so it is flushed before the
    // descriptor is restored.
    std::fflush(stream_);
    dup2(savedFd_, fd_);
    close(savedFd_);
    savedFd_ = -1;
    std::string text;
    std::rewind(capture_);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, capture_)) > 0) text.append(buffer, got);
    std::fclose(capture_);
    capture_ = nullptr;
    hold_.unlock();
    return text;
}

}  // namespace clarivex_tool
