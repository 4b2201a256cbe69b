// The capture entry point: type and frame selection, registration, fusion and output.
#include "entry/capture.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "entry/argument_checks.h"
#include "entry/diagnostics.h"
#include "entry/output_stage.h"
#include "fusion/depth_buffer.h"
#include "pipeline/executor.h"
#include "pipeline/workspace.h"
#include "platform/log.h"
#include "platform/timing.h"
#include "registration/registration_check.h"

namespace clarivex {
namespace {

constexpr int kMaxFrames = 3;

// The caller's planes and geometry, as the entry point receives them.
struct CapturePlanes {
    const uint8_t* firstY;
    const uint8_t* firstVU;
    const uint8_t* thirdY;
    const uint8_t* thirdUV;
    const uint8_t* secondY;
    const uint8_t* secondVU;
    uint8_t* outputY;
    uint8_t* outputVU;
    uint32_t imgWidth;
    uint32_t imgHeight;
    uint32_t stride;
};

// Ticks of the run's profile lines.
struct RunTicks {
    int64_t start = 0;  // the call began
    int64_t prep = 0;   // frames copied
    int64_t work = 0;   // the work begins
    int64_t reg = 0;    // registration buffers ready
    int64_t fused = 0;  // registration and fusion done
    int64_t mid = 0;    // fused crop converted
    int64_t out = 0;    // before the restore of the frame size
};

// The working geometry: every plane has `stride` columns.
struct Geometry {
    uint32_t width = 0;   // W, the stride
    uint32_t height = 0;  // Hh
    bool allocatable = false;
    size_t lumaBytes = 0;
    size_t chromaBytes = 0;
};

struct FrameChoice {
    int flag_AFBTYPE = 0;
    uint32_t numImages = 2;
};

// The run's frames in slot order: slot 0 is the reference (second frame), slot 1 the
// first frame, slot 2 the third. Slot 0 serves as its own registered frame.
struct SlotFrames {
    const uint8_t* y[kMaxFrames] = {};
    const uint8_t* vu[kMaxFrames] = {};
    cv::Mat registeredY[kMaxFrames], registeredVU[kMaxFrames];
    const uint8_t* registeredYPlanes[kMaxFrames] = {};
    const uint8_t* registeredVUPlanes[kMaxFrames] = {};
    double homography[kMaxFrames][9] = {};
    const double* homographyPointers[kMaxFrames] = {homography[0], homography[1], homography[2]};

    void releaseAll() {
        for (int s = 0; s < kMaxFrames; ++s) {
            registeredY[s].release();
            registeredVU[s].release();
        }
    }
};

// The fused planes (written inside the crop only) and what the fusion step decided.
struct FusionResult {
    cv::Mat fusedY, fusedVU;
    CropRect crop;
    bool ran = false;
};

bool fitsInt(uint32_t value) { return value <= static_cast<uint32_t>(INT_MAX); }

// A plane buffer of the run. An empty plane still gets one byte, so that a buffer exists
// (and the pointer checks pass) and the size checks reject it, without allocating a row
// of a huge stride for zero rows.
// Planes come from the capture's workspace by name, so a buffer whose last use has passed
// lends its memory to a later one of the same name, and a workspace kept between captures
// keeps them all.
cv::Mat makePlane(const std::string& name, uint32_t rows, uint32_t cols) {
    if (rows == 0 || cols == 0) return cv::Mat(1, 1, CV_8UC1);
    return workspaceMat(currentWorkspace(), name, static_cast<int>(rows), static_cast<int>(cols), CV_8UC1);
}

// A block copy in bands on the host's workers (one without them): fresh pages fault in
// on every worker at once.
void copyInBands(uint8_t* to, const uint8_t* from, size_t bytes) {
    constexpr int kBands = 16;
    const size_t band = (bytes + kBands - 1) / kBands;
    runJobs(currentExecutor(), bytes ? kBands : 0, [&](uint32_t i) {
        const size_t begin = std::min(bytes, i * band), end = std::min(bytes, begin + band);
        if (end > begin) std::memcpy(to + begin, from + begin, end - begin);
    });
}

// Stands in for the run's buffers when the geometry does not fit a matrix at all: no such
// run gets past the size checks, but the checks report in their own order.
uint8_t unallocatedPlane = 0;

Geometry workingGeometry(uint32_t imgHeight, uint32_t stride) {
    Geometry g;
    g.width = stride;
    g.height = imgHeight;
    g.allocatable = fitsInt(g.width) && fitsInt(g.height);
    g.lumaBytes = static_cast<size_t>(g.height) * g.width;
    g.chromaBytes = static_cast<size_t>(g.height / 2) * g.width;
    return g;
}

void logRunStart(const CapturePlanes& p) {
    CLARIVEX_LOGD("===== Clarivex start =====\n");
    CLARIVEX_LOGD("Clarivex version: %s\n", GetVersionString());
    std::puts("\n\n******************************************************************");
    std::puts("******************************************************************");

    CLARIVEX_LOGD("firstY    %pK\n", static_cast<const void*>(p.firstY));
    CLARIVEX_LOGD("firstVU   %pK\n", static_cast<const void*>(p.firstVU));
    CLARIVEX_LOGD("thirdY    %pK\n", static_cast<const void*>(p.thirdY));
    CLARIVEX_LOGD("thirdUV   %pK\n", static_cast<const void*>(p.thirdUV));
    CLARIVEX_LOGD("secondY   %pK\n", static_cast<const void*>(p.secondY));
    CLARIVEX_LOGD("secondVU  %pK\n", static_cast<const void*>(p.secondVU));
    CLARIVEX_LOGD("outputY   %pK\n", static_cast<const void*>(p.outputY));
    CLARIVEX_LOGD("outputVU  %pK\n", static_cast<const void*>(p.outputVU));
    CLARIVEX_LOGD("imgWidth  %d\n", static_cast<int>(p.imgWidth));
    CLARIVEX_LOGD("imgHeight %d\n", static_cast<int>(p.imgHeight));
}

// Without these planes there is nothing to read or to write, not even the fallback.
bool requiredPlanesPresent(const CapturePlanes& p) {
    return p.firstY && p.firstVU && p.secondY && p.secondVU && p.outputY && p.outputVU;
}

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

// Step one: the fusion type from the metadata and the frames that take part.
FrameChoice chooseTypeAndFrames(const StoredAfInfo& info, const CapturePlanes& p) {
    CLARIVEX_LOGD("isAFMFDOFModeLIB %d\n", info.isAFMFDOFMode);
    CLARIVEX_LOGD("triggeredSceneTypeLIB %d\n", info.triggeredSceneType);
    CLARIVEX_LOGD("Face x0 y0 w0 h0 %u %u %u %u\n", static_cast<unsigned>(info.x0),
                  static_cast<unsigned>(info.y0), static_cast<unsigned>(info.w0),
                  static_cast<unsigned>(info.h0));
    CLARIVEX_LOGD("Face x1 y1 w1 h1 %u %u %u %u\n", static_cast<unsigned>(info.x1),
                  static_cast<unsigned>(info.y1), static_cast<unsigned>(info.w1),
                  static_cast<unsigned>(info.h1));
    CLARIVEX_LOGD("Face lens pos %u %u\n", info.faceFocusLensPos[0], info.faceFocusLensPos[1]);

    FrameChoice choice;
    choice.flag_AFBTYPE = chooseFusionType(info);
    CLARIVEX_LOGD(" => flag_AFBTYPE %d", choice.flag_AFBTYPE);

    CLARIVEX_LOGD("Exist 3rd input because cam tilted %pK\n", static_cast<const void*>(p.thirdY));
    if (p.thirdY != nullptr && p.thirdUV == nullptr)
        CLARIVEX_LOGD("thirdUV is NULL: no third frame\n");
    const int supplied = (p.thirdY != nullptr && p.thirdUV != nullptr) ? 3 : 2;
    CLARIVEX_LOGD("refImage = %d\n", supplied);
    if (supplied == 3 && choice.flag_AFBTYPE == 0 && tiltedAngleCheck(info)) choice.numImages = 3;
    CLARIVEX_LOGD("numImages = %d\n", static_cast<int>(choice.numImages));
    return choice;
}

// Step two: the frames in slot order. The run only reads them (registration and fusion
// take const planes, the output planes are written last, from buffers of the run's own),
// so it reads the caller's planes where they are instead of copying 1.5 bytes a pixel
// per frame into fresh pages first.
void takeFrames(const CapturePlanes& p, const FrameChoice& choice, const Geometry& g,
                SlotFrames& slots) {
    CLARIVEX_LOGD("Reading images and data...\n");
    CLARIVEX_LOGD("Copy YUV to buffer\n");
    const uint8_t* sourceY[kMaxFrames] = {p.secondY, p.firstY, p.thirdY};
    const uint8_t* sourceVU[kMaxFrames] = {p.secondVU, p.firstVU, p.thirdUV};
    for (uint32_t s = 0; s < choice.numImages; ++s) {
        if (!g.allocatable) {
            slots.y[s] = slots.vu[s] = &unallocatedPlane;
            continue;
        }
        slots.y[s] = sourceY[s];
        slots.vu[s] = sourceVU[s];
    }
}

bool bytesOverlap(const uint8_t* a, size_t aBytes, const uint8_t* b, size_t bBytes) {
    const auto begin = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
    return begin(a) < begin(b) + bBytes && begin(b) < begin(a) + aBytes;
}

// The output planes have the registered frame's geometry; when they share no byte with a
// frame the run reads, or with each other, the first registered frame (then the fused
// image) lives there instead of in fresh pages, and the output stage reads its rows ahead
// of the rows it writes over them. That needs rows in order: not with the host's workers.
bool outputHoldsRegisteredFrame(const CapturePlanes& p, const FrameChoice& choice, const Geometry& g) {
    if (!g.allocatable || g.lumaBytes == 0 || g.chromaBytes == 0 || currentExecutor() != nullptr) return false;
    if (bytesOverlap(p.outputY, g.lumaBytes, p.outputVU, g.chromaBytes)) return false;
    const uint8_t* inputY[kMaxFrames] = {p.secondY, p.firstY, p.thirdY};
    const uint8_t* inputVU[kMaxFrames] = {p.secondVU, p.firstVU, p.thirdUV};
    for (uint32_t s = 0; s < choice.numImages; ++s) {
        for (const uint8_t* output : {p.outputY, p.outputVU}) {
            const size_t outputBytes = output == p.outputY ? g.lumaBytes : g.chromaBytes;
            if (bytesOverlap(output, outputBytes, inputY[s], g.lumaBytes) ||
                bytesOverlap(output, outputBytes, inputVU[s], g.chromaBytes))
                return false;
        }
    }
    return true;
}

// The registered frames' buffers and the homographies (identities up to slot
// numImages - 2; the last stays zero until its alignment writes it).
void prepareRegistration(const CapturePlanes& p, const FrameChoice& choice, const Geometry& g,
                         SlotFrames& slots) {
    slots.registeredYPlanes[0] = slots.y[0];
    slots.registeredVUPlanes[0] = slots.vu[0];
    const bool inOutput = outputHoldsRegisteredFrame(p, choice, g);
    for (uint32_t s = 1; s < choice.numImages; ++s) {
        if (!g.allocatable) {
            slots.registeredYPlanes[s] = slots.registeredVUPlanes[s] = &unallocatedPlane;
            continue;
        }
        if (s == 1 && inOutput) {
            slots.registeredY[s] = cv::Mat(static_cast<int>(g.height), static_cast<int>(g.width), CV_8UC1, p.outputY);
            slots.registeredVU[s] =
                cv::Mat(static_cast<int>(g.height / 2), static_cast<int>(g.width), CV_8UC1, p.outputVU);
        } else {
            slots.registeredY[s] = makePlane("capture.registeredY." + std::to_string(s), g.height, g.width);
            slots.registeredVU[s] = makePlane("capture.registeredVU." + std::to_string(s), g.height / 2, g.width);
        }
        slots.registeredYPlanes[s] = slots.registeredY[s].data;
        slots.registeredVUPlanes[s] = slots.registeredVU[s].data;
    }
    for (uint32_t s = 0; s + 1 < choice.numImages; ++s)
        slots.homography[s][0] = slots.homography[s][4] = slots.homography[s][8] = 1.0;
}

// Step three: every frame into the reference geometry (type 2 takes them as they are).
// Returns whether the alignment checks passed.
bool registerFrames(const FrameChoice& choice, const Geometry& g, SlotFrames& slots,
                    std::string& failure, uint32_t& rejectedSlots) {
    if (choice.flag_AFBTYPE == 2) {
        CLARIVEX_LOGD("Registered images wihout alignment\n");
        if (g.allocatable) {
            copyInBands(slots.registeredY[1].data, slots.y[1], g.lumaBytes);
            copyInBands(slots.registeredVU[1].data, slots.vu[1], g.chromaBytes);
        }
        return true;
    }
    bool alignOk = true;
    const uint32_t w = g.width;
    CLARIVEX_LOGD("Registering to 1st image...\n");
    for (uint32_t i = 1; i < choice.numImages; ++i) {
        CLARIVEX_LOGD("Aligning %d \n", static_cast<int>(i));
        const AlignCheck check = {slots.homography[0], slots.homography[i], slots.y[0],
                                  slots.y[i], slots.vu[0], slots.vu[i],
                                  slots.registeredYPlanes[i], slots.registeredVUPlanes[i],
                                  w, g.height, w, w, w, w};
        if (!checkAlignArguments(check)) {
            CLARIVEX_LOGD("Aligned %d, status: %d\n", static_cast<int>(i), 0);
            CLARIVEX_LOGD("AlignImageNV21 failed\n");
            alignOk = false;
            failure = "the alignment checks failed";
            rejectedSlots |= 1u << i;
        } else {
            AlignImageNV21(slots.y[0], slots.vu[0], w, w, slots.y[i], slots.vu[i], w, w, w,
                           g.height, slots.homography[0], slots.registeredY[i].data,
                           slots.registeredVU[i].data, w, w, slots.homography[i],
                           choice.flag_AFBTYPE);
            // A registration of another scene is no registration: the frame must not be
            // fused (the estimate can pass its plausibility test on a few chance matches).
            double correlation = 1;
            const cv::Mat referenceY(static_cast<int>(g.height), static_cast<int>(w), CV_8UC1,
                                     const_cast<uint8_t*>(slots.y[0]));
            if (isRegistrationPlainlyWrong(referenceY, slots.registeredY[i],
                                           cv::Matx33d(slots.homography[i]), &correlation)) {
                CLARIVEX_LOGD("Aligned %d, status: %d\n", static_cast<int>(i), 0);
                CLARIVEX_LOGD("Registered frame %d does not match the reference (block correlation %.2f)\n",
                              static_cast<int>(i), correlation);
                CLARIVEX_LOGD("AlignImageNV21 failed\n");
                alignOk = false;
                failure = "does not match the reference (another scene?)";
                rejectedSlots |= 1u << i;
            } else {
                CLARIVEX_LOGD("Aligned %d, status: %d\n", static_cast<int>(i), 1);
            }
        }
    }
    CLARIVEX_LOGD("Registered images \n");
    return alignOk;
}

// Step four: the registered frames fused into the crop of full-frame buffers. Releases
// the frames, the registered frames and the depth buffer, which have had their last use.
FusionResult fuseFrames(const StoredAfInfo& info, const FrameChoice& choice, const Geometry& g,
                        SlotFrames& slots, CaptureDetails* details) {
    FusionResult result;
    cv::Mat depthScratch;
    const uint8_t* depthPointer = &unallocatedPlane;
    if (g.allocatable) {
        // The fusion writes each pixel of the crop after its last read of the first
        // registered frame's pixel there (rows fused one at a time, the frame's brightness
        // match taken before), so the fused planes are that frame's, not fresh ones.
        result.fusedY = slots.registeredY[1];
        result.fusedVU = slots.registeredVU[1];
        depthScratch = makePlane("capture.depthScratch", kDepthBufferSide, kDepthBufferSide);
        depthPointer = depthScratch.data;
    }
    const uint32_t w = g.width;
    const FusionCheck check = {choice.numImages, slots.registeredYPlanes,
                               slots.registeredVUPlanes, w, g.height, w, w, depthPointer,
                               kDepthBufferSide, slots.homographyPointers, choice.flag_AFBTYPE,
                               g.allocatable ? result.fusedY.data : &unallocatedPlane,
                               g.allocatable ? result.fusedVU.data : &unallocatedPlane, w, w};
    result.ran = checkFusionArguments(check);
    if (result.ran) {
        CropRect& crop = result.crop;
        uint32_t depthMapWidth = 0, depthMapHeight = 0;
        RunClarivex(slots.registeredYPlanes, slots.registeredVUPlanes, choice.numImages, w, w, w,
                    g.height, slots.homographyPointers, depthScratch.data, kDepthBufferSide,
                    crop.x, crop.y, crop.width, crop.height, depthMapWidth, depthMapHeight,
                    result.fusedY.data, result.fusedVU.data, w, w, choice.flag_AFBTYPE == 2,
                    choice.flag_AFBTYPE, info.x0, info.y0, info.w0, info.h0, info.x1, info.y1,
                    info.w1, info.h1, static_cast<int32_t>(info.faceFocusLensPos[0]),
                    static_cast<int32_t>(info.faceFocusLensPos[1]));
        if (details && details->wantDepth && crop.width > 0 && crop.height > 0 &&
            crop.width <= kDepthBufferSide && crop.height <= kDepthBufferSide)
            depthScratch(cv::Rect(0, 0, static_cast<int>(crop.width), static_cast<int>(crop.height)))
                .copyTo(details->depth);
    }
    if (details) {
        for (uint32_t s = 0; s < choice.numImages; ++s)
            std::memcpy(details->homography[s], slots.homography[s], sizeof slots.homography[s]);
    }
    slots.releaseAll();
    depthScratch.release();

    const CropRect& crop = result.crop;
    CLARIVEX_LOGD("cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d\n",
                  static_cast<int>(crop.x), static_cast<int>(crop.y), static_cast<int>(crop.width),
                  static_cast<int>(crop.height));
    CLARIVEX_LOGD("Clarivex done\n");
    if (!result.ran) CLARIVEX_LOGD("RunClarivex failed\n");
    return result;
}

// Views of the fused crop. The full-frame fused planes stay alive in `fusion`: the output
// stage converts the crop's rows from them as it goes.
FusedCrop fusedCrop(const FusionResult& fusion, const Geometry& g) {
    FusedCrop fused;
    // A usable crop implies a frame of at least 2 x 2, so the views below are exact.
    if (g.allocatable &&
        cropIsUsable(fusion.crop, static_cast<int>(g.width), static_cast<int>(g.height))) {
        const cv::Mat fusedChroma(static_cast<int>(g.height / 2), static_cast<int>(g.width / 2),
                                  CV_8UC2, fusion.fusedVU.data, g.width);
        fused = fusedCropViews(fusion.fusedY, fusedChroma, fusion.crop);
    }
    return fused;
}

// Step five: the output stage, timed for the run's profile lines.
void writeResult(FusionResult& fusion, const FrameChoice& choice, const Geometry& g,
                 const RunVerdict& verdict, const CapturePlanes& p, RunTicks& ticks,
                 CaptureDetails* details) {
    FusedCrop fused = fusedCrop(fusion, g);
    // The output stage writes the fused image exactly then.
    if (details)
        details->fused = verdict.runOk && verdict.fusionRan && !fused.luma.empty() &&
                         g.width % 2 == 0 && g.height % 2 == 0;
    CLARIVEX_LOGD("Clarivex runtime: %.2f ms\n", millisecondsBetween(ticks.reg, ticks.fused));
    ticks.mid = cv::getTickCount();

    finishFusedCrop(fused, choice.flag_AFBTYPE, currentExecutor(), currentWorkspace());
    ticks.out = cv::getTickCount();
    const OutputPlanes planes = {p.firstY, p.firstVU, p.outputY, p.outputVU, g.width, g.height};
    restoreAndWriteOutput(fused, verdict, planes, currentExecutor());
    fusion.fusedY.release();
    fusion.fusedVU.release();

    const int64_t end = cv::getTickCount();
    CLARIVEX_LOGD("%.2f ms, %.2f ms, %.2f ms\n", millisecondsBetween(ticks.start, ticks.prep),
                  millisecondsBetween(ticks.work, ticks.mid), millisecondsBetween(ticks.out, end));
}

}  // namespace

int32_t runCapture(const StoredAfInfo& snapshot, const uint8_t* firstY, const uint8_t* firstVU,
                   const uint8_t* thirdY, const uint8_t* thirdUV, const uint8_t* secondY,
                   const uint8_t* secondVU, uint8_t* outputY, uint8_t* outputVU,
                   uint32_t imgWidth, uint32_t imgHeight, uint32_t stride,
                   CaptureDetails* details, const ClarivexExecutor* executor,
                   Workspace* workspace) {
    RunTicks ticks;
    ticks.start = cv::getTickCount();
    // Row tasks and the fusion's and output stage's rows run on the executor, if any.
    const ExecutorScope executorScope(executor);
    // Without the caller's workspace the capture keeps its own, released at the end.
    Workspace captureWorkspace;
    const WorkspaceScope workspaceScope(workspace ? workspace : &captureWorkspace);
    const CapturePlanes planes = {firstY,  firstVU,  thirdY,   thirdUV,   secondY, secondVU,
                                  outputY, outputVU, imgWidth, imgHeight, stride};
    logRunStart(planes);
    if (!requiredPlanesPresent(planes)) {
        CLARIVEX_LOGD("ERROR: firstY, firstVU, secondY, secondVU, outputY and outputVU must not be NULL\n");
        CLARIVEX_LOGD("===== Clarivex end =====\n");
        return 0;
    }

    const FrameChoice choice = chooseTypeAndFrames(snapshot, planes);
    const Geometry geometry = workingGeometry(imgHeight, stride);
    SlotFrames slots;
    takeFrames(planes, choice, geometry, slots);
    CLARIVEX_LOGD("Convert BGR to NV21\n");
    ticks.prep = cv::getTickCount();
    ticks.work = cv::getTickCount();
    CLARIVEX_LOGD("Running Clarivex...\n");

    prepareRegistration(planes, choice, geometry, slots);
    ticks.reg = cv::getTickCount();
    std::string alignFailure;
    uint32_t rejectedSlots = 0;
    const bool alignOk = registerFrames(choice, geometry, slots, alignFailure, rejectedSlots);
    FusionResult fusion = fuseFrames(snapshot, choice, geometry, slots, details);
    const RunVerdict verdict = {fusion.ran, alignOk && fusion.ran};
    ticks.fused = cv::getTickCount();
    if (details) {
        details->flag_AFBTYPE = choice.flag_AFBTYPE;
        details->numImages = choice.numImages;
        details->alignOk = alignOk;
        details->fusionRan = fusion.ran;
        details->alignFailure = alignFailure;
        details->rejectedSlots = rejectedSlots;
        details->crop = fusion.crop;
    }

    writeResult(fusion, choice, geometry, verdict, planes, ticks, details);
    CLARIVEX_LOGD("===== Clarivex end =====\n");
    return 0;
}

}  // namespace clarivex

// The metadata is read once, at the start: an intake on another thread meanwhile applies
// to the next capture, never to part of this one.
extern "C" CLARIVEX_API int32_t TarnFusionAlgorithmEntry(const uint8_t* firstY, const uint8_t* firstVU,
                                                         const uint8_t* thirdY, const uint8_t* thirdUV,
                                                         const uint8_t* secondY, const uint8_t* secondVU,
                                                         uint8_t* outputY, uint8_t* outputVU,
                                                         uint32_t imgWidth, uint32_t imgHeight,
                                                         uint32_t stride) try {
    return clarivex::runCapture(clarivex::snapshotStoredAfInfo(), firstY, firstVU, thirdY, thirdUV,
                                secondY, secondVU, outputY, outputVU, imgWidth, imgHeight, stride,
                                nullptr, clarivex::installedExecutor());
} catch (const cv::Exception& error) {
    clarivex::openCvErrorReachedEntryPoint(error);
}
