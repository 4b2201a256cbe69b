#include "library_run.h"

#include <unistd.h>

#include <cstdio>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex_tool {
namespace {

cv::ErrorCallback libraryErrorHandler = nullptr;
void* libraryErrorHandlerData = nullptr;

char priorityLetter(int priority) {
    switch (priority) {
        case CLARIVEX_LOG_VERBOSE: return 'V';
        case CLARIVEX_LOG_DEBUG: return 'D';
        case CLARIVEX_LOG_INFO: return 'I';
        case CLARIVEX_LOG_WARN: return 'W';
        case CLARIVEX_LOG_ERROR: return 'E';
        case CLARIVEX_LOG_FATAL: return 'F';
        default: return '?';
    }
}

// Set on the thread of a LibraryRun (and on pool workers running its jobs): OpenCV errors
// there go to the library's own handler, as on the device; elsewhere they throw.
thread_local bool insideLibraryRun = false;

int dispatchOpenCvError(int status, const char* function, const char* message, const char* file,
                        int line, void*) {
    if (insideLibraryRun && libraryErrorHandler)
        return libraryErrorHandler(status, function, message, file, line, libraryErrorHandlerData);
    return 0;  // OpenCV throws once the handler returns
}

std::recursive_mutex& libraryLock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace

void takeLibraryErrorHandler() {
    // One process-wide handler that asks which thread it is on: parallel batch jobs run
    // the tool's own OpenCV calls while another job is inside the library.
    libraryErrorHandler = cv::redirectError(dispatchOpenCvError, nullptr, &libraryErrorHandlerData);
}

bool onLibraryRunThread() { return insideLibraryRun; }
void setLibraryRunThread(bool inside) { insideLibraryRun = inside; }

LibraryRun::LibraryRun(bool verbose) : hold_(libraryLock()), verbose_(verbose) {
    ClarivexSetLogSink(&LibraryRun::sink, this);
    stdoutCapture_ = std::make_unique<StreamCapture>(STDOUT_FILENO, stdout);
    wasInside_ = insideLibraryRun;
    insideLibraryRun = true;
}

LibraryRun::~LibraryRun() { finish(); }

void LibraryRun::finish() {
    if (finished_) return;
    finished_ = true;
    insideLibraryRun = wasInside_;
    standardOutput_ = stdoutCapture_->take();
    ClarivexSetLogSink(nullptr, nullptr);
    if (verbose_ && !standardOutput_.empty()) {
        std::lock_guard<std::recursive_mutex> console(consoleLock());
        std::fprintf(stderr, "library standard output:%s%s", standardOutput_.c_str(),
                     standardOutput_.back() == '\n' ? "" : "\n");
    }
    hold_.unlock();
}

void LibraryRun::sink(int priority, const char* tag, const char* text, void* self) {
    auto* run = static_cast<LibraryRun*>(self);
    std::string line = text ? text : "";
    // Errors and fatal lines come just before the library stops the process: always shown.
    if (run->verbose_ || priority >= CLARIVEX_LOG_ERROR) {
        bool newline = !line.empty() && line.back() == '\n';
        std::fprintf(stderr, "%c/%s: %s%s", priorityLetter(priority), tag ? tag : "",
                     line.c_str(), newline ? "" : "\n");
    }
    run->lines_.push_back(std::move(line));
}

int LibraryRun::count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines_) n += line == text ? 1 : 0;
    return n;
}

const std::string* LibraryRun::findPrefix(const std::string& prefix) const {
    for (const auto& line : lines_)
        if (line.compare(0, prefix.size(), prefix) == 0) return &line;
    return nullptr;
}

std::string LibraryRun::checkMessages() const {
    // Each message starts with "\n" and has no end of line; the banner is asterisks.
    std::string joined;
    size_t start = 0;
    const std::string& text = standardOutput_;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos
                                                                        : end - start);
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line.find_first_not_of('*') != std::string::npos) {
            if (!joined.empty()) joined += "; ";
            joined += line.substr(first);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return joined;
}

}  // namespace clarivex_tool
