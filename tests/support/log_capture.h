// Captures the library's log lines through the host log hook for the lifetime of the
// object. Not thread-safe; the library logs only from the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "clarivex/clarivex.h"

namespace clarivex::testing {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    LogCapture() { ClarivexSetLogSink(&LogCapture::sink, this); }
    ~LogCapture() { ClarivexSetLogSink(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return lines_; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& line : lines_) out.push_back(line.text);
        return out;
    }
    // Index of the first line with exactly this text at or after `from`, or -1.
    int find(const std::string& text, size_t from = 0) const {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].text == text) return static_cast<int>(i);
        return -1;
    }
    bool contains(const std::string& text) const { return find(text) >= 0; }
    // Index of the first line that starts with prefix, or -1.
    int findPrefix(const std::string& prefix, size_t from = 0) const {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].text.compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
        return -1;
    }
    void clear() { lines_.clear(); }

private:
    static void sink(int priority, const char* tag, const char* text, void* self) {
        static_cast<LogCapture*>(self)->lines_.push_back({priority, tag ? tag : "", text ? text : ""});
    }
    std::vector<LogLine> lines_;
};

}  // namespace clarivex::testing
