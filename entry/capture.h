// One capture of the framework path, on metadata the caller hands over: the body of
// TarnFusionAlgorithmEntry without the process-wide state, so other callers (the stack
// API) can run it with metadata of their own.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/af_intake.h"
#include "entry/output_stage.h"

namespace clarivex {

class Workspace;

// What a capture did, for callers that report it (the stack API's exact mode).
struct CaptureDetails {
    bool wantDepth = false;      // in: copy the depth map of the crop into `depth`
    int flag_AFBTYPE = 0;
    uint32_t numImages = 0;
    double homography[3][9] = {};  // slot order: reference, first frame, third frame
    bool alignOk = false;
    bool fusionRan = false;
    bool fused = false;          // the output holds the fused image (not the first frame)
    std::string alignFailure;    // why the alignment step failed, when it did
    uint32_t rejectedSlots = 0;  // bit i: slot i failed its alignment checks
    CropRect crop;
    cv::Mat depth;               // crop.height x crop.width, when asked for and fused
};

// Planes, sizes and stride as TarnFusionAlgorithmEntry takes them (thirdY may be null);
// `snapshot` stands for the stored metadata. Logs, writes the output planes and returns 0
// exactly as the entry point does. Touches no process-wide state besides the log. Rows run
// on `executor` when it is not null, with the same bytes; large buffers come from
// `workspace` when it is not null (kept there for the next capture), else from a
// workspace of the capture's own.
int32_t runCapture(const StoredAfInfo& snapshot, const uint8_t* firstY, const uint8_t* firstVU,
                   const uint8_t* thirdY, const uint8_t* thirdUV, const uint8_t* secondY,
                   const uint8_t* secondVU, uint8_t* outputY, uint8_t* outputVU,
                   uint32_t imgWidth, uint32_t imgHeight, uint32_t stride,
                   CaptureDetails* details = nullptr,
                   const ClarivexExecutor* executor = nullptr, Workspace* workspace = nullptr);

}  // namespace clarivex
