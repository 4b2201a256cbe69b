// Fills the caller's report (when there is one) as a call goes along.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

class StackReportWriter {
public:
    // report may be null: every call then does nothing. Clears the report's known fields
    // (the caller's structSize stays).
    StackReportWriter(ClarivexStackReport* report, uint32_t frameCount);

    void frame(uint32_t index, const cv::Matx33d& homography, int32_t state,
               const std::string& reason);
    void status(int32_t status, int32_t fallbackReason, const std::string& message);
    void region(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    // Appends a stage time; stages beyond CLARIVEX_STACK_MAX_STAGES are dropped.
    void stage(const char* name, double milliseconds);

private:
    ClarivexStackReport* report_;
};

// Copies text into a fixed field, truncated, always terminated.
void copyText(char* field, size_t capacity, const std::string& text);

}  // namespace clarivex
