/*
 * Writes a call's outcome straight into the caller's report struct, or does nothing when there is
 * none. The constructor clears the struct, and the other methods then fill in their own parts;
 * stage appends at stageCount, which that clearing set to zero. Frame and stage indexes are
 * bounded before use, and text goes through copyText.
 */
#include "stack/stack_report.h"

#include <cstring>

namespace clarivex {

void copyText(char* field, size_t capacity, const std::string& text) {
    if (capacity == 0) return;
    // One byte stays free for the terminator: capacity 8 and ten characters copy seven.
    const size_t length = std::min(capacity - 1, text.size());
    std::memcpy(field, text.data(), length);
    // Zeroing the whole tail also removes what a longer earlier text left behind.
    std::memset(field + length, 0, capacity - length);
}

StackReportWriter::StackReportWriter(ClarivexStackReport* report, uint32_t frameCount)
    : report_(report) {
    if (!report_) return;
    // Saved because the memset below would wipe it.
    const uint32_t structSize = report_->structSize;
    std::memset(report_, 0, sizeof(ClarivexStackReport));
    report_->structSize = structSize;
    report_->frameCount = frameCount;
    for (uint32_t i = 0; i < frameCount && i < CLARIVEX_STACK_MAX_FRAMES; ++i) {
        double* h = report_->frames[i].homography;
        // These are the diagonal of a row-major 3x3 matrix, so a frame not yet reported reads as
        // the identity.
        h[0] = h[4] = h[8] = 1.0;
    }
}

void StackReportWriter::frame(uint32_t index, const cv::Matx33d& homography, int32_t state,
                              const std::string& reason) {
    if (!report_ || index >= CLARIVEX_STACK_MAX_FRAMES) return;
    ClarivexFrameReport& entry = report_->frames[index];
    for (int i = 0; i < 9; ++i) entry.homography[i] = homography.val[i];
    entry.state = state;
    copyText(entry.reason, sizeof entry.reason, reason);
}

void StackReportWriter::status(int32_t status, int32_t fallbackReason, const std::string& message) {
    if (!report_) return;
    report_->status = status;
    report_->fallbackReason = fallbackReason;
    copyText(report_->message, sizeof report_->message, message);
}

void StackReportWriter::region(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (!report_) return;
    report_->regionX = x;
    report_->regionY = y;
    report_->regionWidth = width;
    report_->regionHeight = height;
}

void StackReportWriter::stage(const char* name, double milliseconds) {
    if (!report_ || report_->stageCount >= CLARIVEX_STACK_MAX_STAGES) return;
    ClarivexStageTime& entry = report_->stages[report_->stageCount++];
    copyText(entry.name, sizeof entry.name, name ? name : "");
    entry.milliseconds = milliseconds;
}

}  // namespace clarivex
