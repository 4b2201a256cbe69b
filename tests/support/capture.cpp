/*
 * Runs one capture on packed copies of the frames and gathers what came out. Planes are first
 * packed to the requested stride, then the log sink is installed so that it sees the optional
 * intake call as well as the fusion call after it. The verdict flags come from searching those log
 * lines, not from the return value.
 */
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace clarivex::testing {

AfInfo afInfoForType(int type, bool tiltedOk) {
    AfInfo info = {};
    // Type 0 yields mode 0 and scene 0, type 1 yields 1 and 0, type 2 yields 1 and 6.
    info.isAFMFDOFMode = (type == 1 || type == 2) ? 1 : 0;
    info.triggeredSceneType = (type == 2) ? 6 : 0;
    info.faceFocusLensPos[0] = tiltedOk ? 240 : 100;
    info.faceFocusLensPos[1] = tiltedOk ? 265 : 200;
    info.faceFocusLensPos[2] = tiltedOk ? 290 : 300;
    return info;
}

void packPlanes(const Nv21Image& image, unsigned stride, std::vector<uint8_t>& y,
                std::vector<uint8_t>& vu) {
    const int rows = image.y.rows, cols = image.y.cols;
    y.assign(size_t(rows) * stride, 0);
    // Padding keeps 128, neutral chroma; a stride below the row's byte width would make the last
    // row's copy overrun.
    vu.assign(size_t(rows / 2) * stride, 128);
    for (int r = 0; r < rows; ++r) std::memcpy(&y[size_t(r) * stride], image.y.ptr(r), cols);
    for (int r = 0; r < rows / 2; ++r)
        std::memcpy(&vu[size_t(r) * stride], image.vu.ptr(r), size_t(image.vu.cols) * 2);
}

CaptureResult runCapture(const std::vector<Nv21Image>& frames, const AfInfo* info,
                         unsigned stride, bool captureStdout, uint8_t outputFill) {
    CaptureResult result;
    if (frames.size() < 2) return result;
    const int rows = frames[0].y.rows;
    if (stride == 0) stride = static_cast<unsigned>(frames[0].y.cols);
    std::vector<uint8_t> y[3], vu[3];
    for (size_t i = 0; i < frames.size() && i < 3; ++i) packPlanes(frames[i], stride, y[i], vu[i]);
    std::vector<uint8_t> outY(size_t(rows) * stride, outputFill),
        outVU(size_t(rows / 2) * stride, outputFill);

    LogCapture capture;
    if (info) TarnFusionAlgorithmDUALFACEEntry(info);
    if (captureStdout) ::testing::internal::CaptureStdout();
    const bool third = frames.size() > 2;
    // The optional third frame goes in ahead of the second, which is passed last.
    result.returned = TarnFusionAlgorithmEntry(
        y[0].data(), vu[0].data(), third ? y[2].data() : nullptr, third ? vu[2].data() : nullptr,
        y[1].data(), vu[1].data(), outY.data(), outVU.data(),
        static_cast<uint32_t>(frames[0].y.cols), static_cast<uint32_t>(rows), stride);
    if (captureStdout) result.standardOutput = ::testing::internal::GetCapturedStdout();
    result.log = capture.lines();
    result.fused = capture.contains("Normal fusion image\n");
    result.fellBack = capture.contains("Abnormal fusion image (center focus is output)\n");
    // The columns span the whole stride, padding included; clone() is needed because outY dies on
    // return.
    result.y = cv::Mat(rows, static_cast<int>(stride), CV_8UC1, outY.data()).clone();
    result.vu = cv::Mat(rows / 2, static_cast<int>(stride), CV_8UC1, outVU.data()).clone();
    return result;
}

}  // namespace clarivex::testing
