// Runs one capture through the public entry points the way a camera framework does, and
// collects what a test looks at: the output planes, the log and standard output.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {

struct CaptureResult {
    cv::Mat y;   // output Y plane, rows x stride
    cv::Mat vu;  // output VU plane, rows/2 x stride bytes (as 8UC1)
    std::vector<LogLine> log;
    std::string standardOutput;
    // The run's last verdict line: "Normal fusion image\n" was logged.
    bool fused = false;
    // "Abnormal fusion image (center focus is output)\n" was logged.
    bool fellBack = false;
    int returned = -1;
};

// An AfInfo for fusion type 0, 1 or 2 (mode and scene type from the entry point's table),
// with lens positions that pass the three-frame check when `tiltedOk`.
AfInfo afInfoForType(int type, bool tiltedOk = true);

// frames in framework order: first (centre focus, the fall-back), second (the reference),
// optional third. Every plane is copied into a buffer of `stride` bytes per row
// (stride 0: the frame width); the output planes start filled with `outputFill`, so
// two runs with different fills show any byte the run left unwritten. A null `info`
// skips the intake call.
CaptureResult runCapture(const std::vector<Nv21Image>& frames, const AfInfo* info,
                         unsigned stride = 0, bool captureStdout = true,
                         uint8_t outputFill = 0x5a);

// Packs an NV21 image into one plane pair of `stride` bytes per row.
void packPlanes(const Nv21Image& image, unsigned stride, std::vector<uint8_t>& y,
                std::vector<uint8_t>& vu);

}  // namespace clarivex::testing
