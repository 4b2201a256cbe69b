// The capture entry point: type and frame selection, registration, fusion and output.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/af_intake.h"
#include "entry/argument_checks.h"
#include "entry/output_stage.h"
#include "pipeline/executor.h"
#include "platform/log.h"

namespace clarivex {
namespace {

constexpr int kMaxFrames = 3;
constexpr uint32_t kDepthBufferSide = 4576;  // what getDepthMapBufferSize reports

double millisecondsBetween(int64_t from, int64_t to) {
    return static_cast<double>(to - from) * 1000.0 / cv::getTickFrequency();
}

bool fitsInt(uint32_t value) { return value <= static_cast<uint32_t>(INT_MAX); }

// A plane buffer of the run. An empty plane still gets one byte, so that a buffer exists
// (and the pointer checks pass) and the size checks reject it, without allocating a row
// of a huge stride for zero rows.
cv::Mat makePlane(uint32_t rows, uint32_t cols) {
    if (rows == 0 || cols == 0) return cv::Mat(1, 1, CV_8UC1);
    return cv::Mat(static_cast<int>(rows), static_cast<int>(cols), CV_8UC1);
}

// Stands in for the run's buffers when the geometry does not fit a matrix at all: no such
// run gets past the size checks, but the checks report in their own order.
uint8_t unallocatedPlane = 0;

int chooseFusionType(const StoredAfInfo& info) {
    if (info.isAFMFDOFMode != 1) return 0;
    if (info.triggeredSceneType == 0) return 1;
    if (info.triggeredSceneType == 6) return 2;
    return 0;
}

// The third frame joins only when its lens positions are evenly spaced above 239 (a
// tilted camera: about 240, 265 and 290).
bool tiltedAngleCheck(const StoredAfInfo& info) {
    uint32_t lens[3] = {info.faceFocusLensPos[0], info.faceFocusLensPos[1], info.faceFocusLensPos[2]};
    std::sort(lens, lens + 3);
    const bool passed = lens[0] > 239 && lens[1] - lens[0] < 26 && lens[2] - lens[1] < 26;
    CLARIVEX_LOGD("tilted angle check (240,265,290) ? (%u,%u,%u) ? %d\n", lens[0], lens[1], lens[2],
                  passed ? 1 : 0);
    return passed;
}

int32_t runCapture(const uint8_t* firstY, const uint8_t* firstVU, const uint8_t* thirdY,
                   const uint8_t* thirdUV, const uint8_t* secondY, const uint8_t* secondVU,
                   uint8_t* outputY, uint8_t* outputVU, uint32_t imgWidth, uint32_t imgHeight,
                   uint32_t stride) {
    const int64_t tStart = cv::getTickCount();
    // Row tasks and fusion stages run their rows on the installed executor, if any.
    const ExecutorScope executorScope(installedExecutor());
    CLARIVEX_LOGD("===== Clarivex start =====\n");
    CLARIVEX_LOGD("Clarivex version: %s\n", GetVersionString());
    std::puts("\n\n******************************************************************");
    std::puts("******************************************************************");

    CLARIVEX_LOGD("firstY    %pK\n", static_cast<const void*>(firstY));
    CLARIVEX_LOGD("firstVU   %pK\n", static_cast<const void*>(firstVU));
    CLARIVEX_LOGD("thirdY    %pK\n", static_cast<const void*>(thirdY));
    CLARIVEX_LOGD("thirdUV   %pK\n", static_cast<const void*>(thirdUV));
    CLARIVEX_LOGD("secondY   %pK\n", static_cast<const void*>(secondY));
    CLARIVEX_LOGD("secondVU  %pK\n", static_cast<const void*>(secondVU));
    CLARIVEX_LOGD("outputY   %pK\n", static_cast<const void*>(outputY));
    CLARIVEX_LOGD("outputVU  %pK\n", static_cast<const void*>(outputVU));
    CLARIVEX_LOGD("imgWidth  %d\n", static_cast<int>(imgWidth));
    CLARIVEX_LOGD("imgHeight %d\n", static_cast<int>(imgHeight));

    // Without these planes there is nothing to read or to write, not even the fallback.
    if (!firstY || !firstVU || !secondY || !secondVU || !outputY || !outputVU) {
        CLARIVEX_LOGD("ERROR: firstY, firstVU, secondY, secondVU, outputY and outputVU must not be NULL\n");
        CLARIVEX_LOGD("===== Clarivex end =====\n");
        return 0;
    }

    const StoredAfInfo& info = storedAfInfo();
    CLARIVEX_LOGD("isAFMFDOFModeLIB %d\n", info.isAFMFDOFMode);
    CLARIVEX_LOGD("triggeredSceneTypeLIB %d\n", info.triggeredSceneType);
    CLARIVEX_LOGD("Face x0 y0 w0 h0 %u %u %u %u\n", static_cast<unsigned>(info.x0),
                  static_cast<unsigned>(info.y0), static_cast<unsigned>(info.w0),
                  static_cast<unsigned>(info.h0));
    CLARIVEX_LOGD("Face x1 y1 w1 h1 %u %u %u %u\n", static_cast<unsigned>(info.x1),
                  static_cast<unsigned>(info.y1), static_cast<unsigned>(info.w1),
                  static_cast<unsigned>(info.h1));
    CLARIVEX_LOGD("Face lens pos %u %u\n", info.faceFocusLensPos[0], info.faceFocusLensPos[1]);

    const int flag_AFBTYPE = chooseFusionType(info);
    CLARIVEX_LOGD(" => flag_AFBTYPE %d", flag_AFBTYPE);

    CLARIVEX_LOGD("Exist 3rd input because cam tilted %pK\n", static_cast<const void*>(thirdY));
    if (thirdY != nullptr && thirdUV == nullptr)
        CLARIVEX_LOGD("thirdUV is NULL: no third frame\n");
    const int supplied = (thirdY != nullptr && thirdUV != nullptr) ? 3 : 2;
    CLARIVEX_LOGD("refImage = %d\n", supplied);
    uint32_t numImages = 2;
    if (supplied == 3 && flag_AFBTYPE == 0 && tiltedAngleCheck(info)) numImages = 3;
    CLARIVEX_LOGD("numImages = %d\n", static_cast<int>(numImages));

    // The working geometry: every plane has `stride` columns.
    const uint32_t width = stride;
    const uint32_t height = imgHeight;
    const bool allocatable = fitsInt(width) && fitsInt(height);
    const size_t lumaBytes = static_cast<size_t>(height) * width;
    const size_t chromaBytes = static_cast<size_t>(height / 2) * width;

    CLARIVEX_LOGD("Reading images and data...\n");
    CLARIVEX_LOGD("Copy YUV to buffer\n");
    // Slot 0 is the reference (second frame), slot 1 the first frame, slot 2 the third.
    const uint8_t* sourceY[kMaxFrames] = {secondY, firstY, thirdY};
    const uint8_t* sourceVU[kMaxFrames] = {secondVU, firstVU, thirdUV};
    cv::Mat frameY[kMaxFrames], frameVU[kMaxFrames];
    const uint8_t* slotY[kMaxFrames] = {};
    const uint8_t* slotVU[kMaxFrames] = {};
    for (uint32_t s = 0; s < numImages; ++s) {
        if (!allocatable) {
            slotY[s] = slotVU[s] = &unallocatedPlane;
            continue;
        }
        frameY[s] = makePlane(height, width);
        frameVU[s] = makePlane(height / 2, width);
        std::memcpy(frameY[s].data, sourceY[s], lumaBytes);
        std::memcpy(frameVU[s].data, sourceVU[s], chromaBytes);
        slotY[s] = frameY[s].data;
        slotVU[s] = frameVU[s].data;
    }
    CLARIVEX_LOGD("Convert BGR to NV21\n");
    const int64_t tPrep = cv::getTickCount();
    const int64_t tWork = cv::getTickCount();
    CLARIVEX_LOGD("Running Clarivex...\n");

    // Slot 0 is registered by definition: its buffers serve as its registered frame.
    cv::Mat registeredY[kMaxFrames], registeredVU[kMaxFrames];
    const uint8_t* registeredYPlanes[kMaxFrames] = {slotY[0], nullptr, nullptr};
    const uint8_t* registeredVUPlanes[kMaxFrames] = {slotVU[0], nullptr, nullptr};
    for (uint32_t s = 1; s < numImages; ++s) {
        if (!allocatable) {
            registeredYPlanes[s] = registeredVUPlanes[s] = &unallocatedPlane;
            continue;
        }
        registeredY[s] = makePlane(height, width);
        registeredVU[s] = makePlane(height / 2, width);
        registeredYPlanes[s] = registeredY[s].data;
        registeredVUPlanes[s] = registeredVU[s].data;
    }
    double homography[kMaxFrames][9] = {};
    for (uint32_t s = 0; s + 1 < numImages; ++s)
        homography[s][0] = homography[s][4] = homography[s][8] = 1.0;
    const double* homographyPointers[kMaxFrames] = {homography[0], homography[1], homography[2]};
    const int64_t tReg = cv::getTickCount();

    bool alignOk = true;
    if (flag_AFBTYPE == 2) {
        CLARIVEX_LOGD("Registered images wihout alignment\n");
        if (allocatable) {
            std::memcpy(registeredY[1].data, frameY[1].data, lumaBytes);
            std::memcpy(registeredVU[1].data, frameVU[1].data, chromaBytes);
        }
        frameY[1].release();
        frameVU[1].release();
    } else {
        CLARIVEX_LOGD("Registering to 1st image...\n");
        for (uint32_t i = 1; i < numImages; ++i) {
            CLARIVEX_LOGD("Aligning %d \n", static_cast<int>(i));
            const AlignCheck check = {homography[0], homography[i], slotY[0], slotY[i],
                                      slotVU[0], slotVU[i], registeredYPlanes[i],
                                      registeredVUPlanes[i], width, height, width, width, width,
                                      width};
            if (!checkAlignArguments(check)) {
                CLARIVEX_LOGD("Aligned %d, status: %d\n", static_cast<int>(i), 0);
                CLARIVEX_LOGD("AlignImageNV21 failed\n");
                alignOk = false;
            } else {
                AlignImageNV21(slotY[0], slotVU[0], width, width, slotY[i], slotVU[i], width, width,
                               width, height, homography[0], registeredY[i].data,
                               registeredVU[i].data, width, width, homography[i], flag_AFBTYPE);
                CLARIVEX_LOGD("Aligned %d, status: %d\n", static_cast<int>(i), 1);
            }
            // The source copy is not read again once its frame is registered.
            frameY[i].release();
            frameVU[i].release();
        }
        CLARIVEX_LOGD("Registered images \n");
    }

    // Written by the fusion inside the crop only; the rest is never read.
    cv::Mat fusedY, fusedVU, depthScratch;
    const uint8_t* depthPointer = &unallocatedPlane;
    if (allocatable) {
        fusedY = makePlane(height, width);
        fusedVU = makePlane(height / 2, width);
        depthScratch = cv::Mat(kDepthBufferSide, kDepthBufferSide, CV_8UC1);
        depthPointer = depthScratch.data;
    }
    CropRect crop;
    uint32_t depthMapWidth = 0, depthMapHeight = 0;
    const FusionCheck fusionCheck = {numImages, registeredYPlanes, registeredVUPlanes, width, height,
                                     width, width, depthPointer, kDepthBufferSide,
                                     homographyPointers, flag_AFBTYPE,
                                     allocatable ? fusedY.data : &unallocatedPlane,
                                     allocatable ? fusedVU.data : &unallocatedPlane, width, width};
    const bool fusionRan = checkFusionArguments(fusionCheck);
    if (fusionRan) {
        RunClarivex(registeredYPlanes, registeredVUPlanes, numImages, width, width, width, height,
                    homographyPointers, depthScratch.data, kDepthBufferSide, crop.x, crop.y,
                    crop.width, crop.height, depthMapWidth, depthMapHeight, fusedY.data,
                    fusedVU.data, width, width, flag_AFBTYPE == 2, flag_AFBTYPE, info.x0, info.y0,
                    info.w0, info.h0, info.x1, info.y1, info.w1, info.h1,
                    static_cast<int32_t>(info.faceFocusLensPos[0]),
                    static_cast<int32_t>(info.faceFocusLensPos[1]));
    }
    // Frames, registered frames and the depth map have had their last use.
    for (int s = 0; s < kMaxFrames; ++s) {
        frameY[s].release();
        frameVU[s].release();
        registeredY[s].release();
        registeredVU[s].release();
    }
    depthScratch.release();

    CLARIVEX_LOGD("cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d\n",
                  static_cast<int>(crop.x), static_cast<int>(crop.y), static_cast<int>(crop.width),
                  static_cast<int>(crop.height));
    CLARIVEX_LOGD("Clarivex done\n");
    if (!fusionRan) CLARIVEX_LOGD("RunClarivex failed\n");
    const bool runOk = alignOk && fusionRan;
    const int64_t tFused = cv::getTickCount();

    FusedCrop fused;
    // A usable crop implies a frame of at least 2 x 2, so the views below are exact.
    if (allocatable && cropIsUsable(crop, static_cast<int>(width), static_cast<int>(height))) {
        const cv::Mat fusedChroma(static_cast<int>(height / 2), static_cast<int>(width / 2), CV_8UC2,
                                  fusedVU.data, width);
        fused = fusedCropViews(fusedY, fusedChroma, crop);
    }
    // fusedY and fusedVU live on: the output stage reads the crop's rows from them.

    CLARIVEX_LOGD("Clarivex runtime: %.2f ms\n", millisecondsBetween(tReg, tFused));
    const int64_t tMid = cv::getTickCount();

    const OutputPlanes planes = {firstY, firstVU, outputY, outputVU, width, height};
    const int64_t tOut = restoreAndWriteOutput(fused, flag_AFBTYPE, fusionRan, runOk, planes,
                                               installedExecutor());

    const int64_t tEnd = cv::getTickCount();
    CLARIVEX_LOGD("%.2f ms, %.2f ms, %.2f ms\n", millisecondsBetween(tStart, tPrep),
                  millisecondsBetween(tWork, tMid), millisecondsBetween(tOut, tEnd));
    CLARIVEX_LOGD("===== Clarivex end =====\n");
    return 0;
}

}  // namespace
}  // namespace clarivex

extern "C" CLARIVEX_API int32_t TarnFusionAlgorithmEntry(const uint8_t* firstY, const uint8_t* firstVU,
                                                         const uint8_t* thirdY, const uint8_t* thirdUV,
                                                         const uint8_t* secondY, const uint8_t* secondVU,
                                                         uint8_t* outputY, uint8_t* outputVU,
                                                         uint32_t imgWidth, uint32_t imgHeight,
                                                         uint32_t stride) {
    return clarivex::runCapture(firstY, firstVU, thirdY, thirdUV, secondY, secondVU, outputY,
                                outputVU, imgWidth, imgHeight, stride);
}
