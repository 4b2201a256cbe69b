// One stretch of library calls as the tool sees it: the library's log lines arrive
// through the host log hook (shown on stderr with -v, kept for the tool either way), its
// standard output (banner, argument-check messages) is captured instead of mixing with
// the tool's own, and OpenCV errors inside the library stay fatal as the library
// installed them while the tool's own OpenCV calls throw and are reported.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream_capture.h"

namespace clarivex_tool {

// Called once at start-up: sets aside the OpenCV error handler the library installed
// when it was loaded, so that the tool's own OpenCV calls raise exceptions instead; the
// library's handler still takes the errors of a LibraryRun's thread.
void takeLibraryErrorHandler();

// Whether the calling thread is inside a LibraryRun; the thread pool carries it to the
// workers that run the library's jobs.
bool onLibraryRunThread();
void setLibraryRunThread(bool inside);

// The framework path keeps state between calls (the metadata intake, the log hook, the
// error handler), so one LibraryRun at a time holds the library; parallel batch jobs take
// turns here.
class LibraryRun {
public:
    explicit LibraryRun(bool verbose);
    ~LibraryRun();
    LibraryRun(const LibraryRun&) = delete;
    LibraryRun& operator=(const LibraryRun&) = delete;

    // Ends the capture; logLines() and standardOutput() are complete afterwards.
    void finish();

    const std::vector<std::string>& logLines() const { return lines_; }
    const std::string& standardOutput() const { return standardOutput_; }

    int count(const std::string& text) const;
    bool logged(const std::string& text) const { return count(text) > 0; }
    // The first line that starts with prefix (nullptr when none).
    const std::string* findPrefix(const std::string& prefix) const;
    // The library's check messages from standard output, joined by "; ".
    std::string checkMessages() const;

private:
    static void sink(int priority, const char* tag, const char* text, void* self);

    std::unique_lock<std::recursive_mutex> hold_;
    bool verbose_;
    bool wasInside_ = false;
    bool finished_ = false;
    std::vector<std::string> lines_;
    std::string standardOutput_;
    std::unique_ptr<StreamCapture> stdoutCapture_;
};

}  // namespace clarivex_tool
