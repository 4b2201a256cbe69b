/*
 * Fuses a stack of registered frames into a focus-index map and, on request, an all-in-focus
 * picture. The exported entry point packs its arguments into structs; fuseRegisteredFrames then
 * finds a common crop, rejects an unusable one, wraps the caller's planes in views without copying
 * pixels, computes the map and composes the picture from it. The FusionReport carries the crop and
 * map size between these steps and back to the caller, so the crop must be entered before the
 * picture is composed.
 */
#include "fusion/fusion_driver.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "fusion/all_focus.h"
#include "fusion/depth_map.h"
#include "fusion/good_roi.h"
#include "platform/log.h"
#include "platform/timing.h"

namespace clarivex {

// Scales the crop so that its longer side fits kMaxDepthMapSide, keeping the proportions up to
// truncation. Were the limit 1000, a 4000 x 3000 crop would give s = 0.25 and 1000 x 750. The cap
// at 1.0 means a small crop keeps its exact size, which writeDepthMap tests for; the early return
// avoids a division by zero.
cv::Size depthMapSizeForCrop(int cropWidth, int cropHeight) {
    const int larger = std::max(cropWidth, cropHeight);
    if (larger <= 0) return cv::Size(0, 0);
    const double s = std::min(static_cast<double>(kMaxDepthMapSide) / larger, 1.0);
    return cv::Size(static_cast<int>(s * cropWidth), static_cast<int>(s * cropHeight));
}

namespace {

// The depth map reads rows and columns 0 and 1, so a crop needs two of each; it must also
// lie inside the frames, or the views would reach outside the caller's planes.
bool cropIsUsable(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t width, uint32_t height) {
    // The size tests also reject the negative sizes findCrop can return: a frame one pixel wide,
    // less two, is -1. The sums are in 64 bits and cannot wrap before they are compared.
    return w >= 2 && h >= 2 && x >= 0 && y >= 0 && x + w <= width && y + h <= height;
}

// cv::Mat wraps only a mutable pointer, hence the cast. Nothing is copied: a write through the
// view would change the caller's input.
uint8_t* offsetPlane(const uint8_t* plane, size_t offset) {
    return const_cast<uint8_t*>(plane) + offset;
}

// The crop every registered frame covers (or the frame less two pixels), in 64 bits:
// skipRoi subtracts 2 from sizes that may be smaller.
struct CropSearch {
    // The zero defaults describe an empty crop, which cropIsUsable rejects. The depthRoi values
    // are only logged.
    int64_t x = 0, y = 0, width = 0, height = 0;
    int depthRoiX = 0, depthRoiY = 0;
};

CropSearch findCrop(const RegisteredFrames& frames, bool skipRoi) {
    CropSearch c;
    if (skipRoi) {
        // Widened before the subtraction; in 32-bit unsigned arithmetic a width of 1 would wrap to
        // 4294967295. The origin stays at 0, 0 and no homography is read.
        c.width = static_cast<int64_t>(frames.width) - 2;
        c.height = static_cast<int64_t>(frames.height) - 2;
        return c;
    }
    CLARIVEX_LOGD("Image aligning: %s\n", GetVersionString());
    std::vector<cv::Mat> frameHomographies;
    // Each Mat is a header over the caller's nine doubles, row by row, so the homographies must
    // stay valid during the search.
    for (uint32_t i = 0; i < frames.count; ++i)
        frameHomographies.emplace_back(3, 3, CV_64F, const_cast<double*>(frames.homographies[i]));
    cv::Rect crop, depthRoi;
    if (frames.count > 0)
        computeGoodRoi(frameHomographies,
                       cv::Size(static_cast<int>(frames.width), static_cast<int>(frames.height)),
                       crop, depthRoi);
    c.x = crop.x;
    c.y = crop.y;
    c.width = crop.width;
    c.height = crop.height;
    c.depthRoiX = depthRoi.x;
    c.depthRoiY = depthRoi.y;
    return c;
}

// The focus-index map of the crop. Fusion needs it at the crop's own size; when that is
// larger than the caller's buffer holds, it lives in `fullDepth` and the buffer receives
// a nearest-neighbour copy at the reported size.
cv::Mat writeDepthMap(const std::vector<cv::Mat>& lumaViews, const FusionTargets& targets,
                      FusionReport& report, std::vector<uint64_t>* frameSums) {
    // Takes the crop size from the first view, so the list must not be empty; fuseRegisteredFrames
    // returns earlier when there are no frames.
    const int cols = lumaViews[0].cols, rows = lumaViews[0].rows;
    const cv::Size depthSize = depthMapSizeForCrop(cols, rows);
    report.depthMapWidth = static_cast<uint32_t>(depthSize.width);
    report.depthMapHeight = static_cast<uint32_t>(depthSize.height);
    cv::Mat depthView(depthSize, CV_8UC1, targets.depthMap,
                      targets.depthMapStride ? targets.depthMapStride
                                             : static_cast<size_t>(depthSize.width));
    // When the sizes match, fullDepth is a second header on the caller's buffer and the map is
    // computed in place. That buffer is then also the input of the fusion, so it must stay
    // unchanged until the picture is composed.
    const bool mapFitsBuffer = depthSize == cv::Size(cols, rows);
    cv::Mat fullDepth = mapFitsBuffer ? depthView : cv::Mat(rows, cols, CV_8UC1);
    const int64_t start = cv::getTickCount();
    computeDepthMap(lumaViews, fullDepth, frameSums);
    CLARIVEX_LOGD("%s: %.2f ms\n", "computeDepthMap", millisecondsSince(start));
    // The values are frame indices, so they must not be averaged: blending 2 and 6 would name
    // frame 4, which neither pixel chose. The other branch copies only if fullDepth ended up with
    // storage other than the caller's buffer.
    if (!mapFitsBuffer)
        cv::resize(fullDepth, depthView, depthSize, 0, 0, cv::INTER_NEAREST);
    else if (fullDepth.data != depthView.data)
        fullDepth.copyTo(depthView);
    return fullDepth;
}

// The fused crop into the caller's full-frame planes at the crop's position.
void composeFusedCrop(const std::vector<cv::Mat>& lumaViews, const std::vector<cv::Mat>& vuViews,
                      const cv::Mat& fullDepth, const FusionTargets& targets,
                      const FusionParameters& p, const FusionReport& report,
                      const double* frameMeans) {
    // Reads the crop from the report, which must therefore be filled in before this call.
    const int x = static_cast<int>(report.cropX), y = static_cast<int>(report.cropY);
    const int cols = static_cast<int>(report.cropWidth), rows = static_cast<int>(report.cropHeight);
    const size_t outLumaStride =
        targets.allFocusStrideY ? targets.allFocusStrideY : static_cast<size_t>(cols);
    const size_t outChromaStride =
        targets.allFocusStrideVU ? targets.allFocusStrideVU : static_cast<size_t>(cols & ~1);
    cv::Mat outY(rows, cols, CV_8UC1,
                 targets.allFocusY + static_cast<size_t>(y) * outLumaStride + x, outLumaStride);
    // Chroma has half the rows, but x stays in bytes, because x / 2 pairs of two bytes are x bytes
    // again. With a stride of 1000, x = 6 and y = 4, luma starts at 4006 and chroma at 2006.
    cv::Mat outVU(rows / 2, cols / 2, CV_8UC2, targets.allFocusVU + x + outChromaStride * y / 2,
                  outChromaStride);
    CLARIVEX_LOGD("cropRoiWidth %d cropRoiHeight %d depthMapWidth %d depthMapHeight %d\n", cols,
                  rows, static_cast<int>(report.depthMapWidth),
                  static_cast<int>(report.depthMapHeight));
    // The views already start at the crop's corner, so the region is given relative to it, from 0,
    // 0.
    const cv::Rect region(0, 0, cols, rows);
    computeAllFocusImage(lumaViews, vuViews, fullDepth, outY, outVU, region, region,
                         p.flag_AFBTYPE, p.x0, p.y0, p.w0, p.h0, p.x1, p.y1, p.w1, p.h1,
                         p.lensPosition0, p.lensPosition1, frameMeans);
}

}  // namespace

FusionReport fuseRegisteredFrames(const RegisteredFrames& frames, const FusionTargets& targets,
                                  const FusionParameters& parameters) {
    FusionReport report;
    const CropSearch c = findCrop(frames, parameters.skipRoi);
    CLARIVEX_LOGD("allFocusStrideY %d allFocusStrideVU %d ", static_cast<int>(targets.allFocusStrideY),
                  static_cast<int>(targets.allFocusStrideVU));
    CLARIVEX_LOGD("cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d depthRoiX %d depthRoiY %d\n",
                  static_cast<int>(c.x), static_cast<int>(c.y), static_cast<int>(c.width),
                  static_cast<int>(c.height), c.depthRoiX, c.depthRoiY);

    if (frames.count == 0 ||
        !cropIsUsable(c.x, c.y, c.width, c.height, frames.width, frames.height)) {
        // Frames whose valid regions do not overlap: nothing to fuse. The caller sees an
        // empty crop and falls back to its reference frame.
        CLARIVEX_LOGD("RunClarivex: no common crop (%lld x %lld at %lld, %lld in %u x %u), nothing fused\n",
                      static_cast<long long>(c.width), static_cast<long long>(c.height),
                      static_cast<long long>(c.x), static_cast<long long>(c.y), frames.width,
                      frames.height);
        return report;
    }
    // Narrowed only after the check above: a negative size would turn into a huge unsigned number
    // in the report.
    const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
    const int cols = static_cast<int>(c.width), rows = static_cast<int>(c.height);
    report.cropX = static_cast<uint32_t>(x);
    report.cropY = static_cast<uint32_t>(y);
    report.cropWidth = static_cast<uint32_t>(cols);
    report.cropHeight = static_cast<uint32_t>(rows);

    const size_t lumaStride = frames.strideY ? frames.strideY : static_cast<size_t>(cols);
    const size_t chromaStride = frames.strideVU ? frames.strideVU : static_cast<size_t>(cols & ~1);
    std::vector<cv::Mat> lumaViews, vuViews;
    for (uint32_t i = 0; i < frames.count; ++i) {
        // One pair of strides serves all frames, so their planes must share the same layout. Each
        // view only points into the caller's memory.
        lumaViews.emplace_back(rows, cols, CV_8UC1,
                               offsetPlane(frames.yPlanes[i], static_cast<size_t>(y) * lumaStride + x),
                               lumaStride);
        vuViews.emplace_back(rows / 2, cols / 2, CV_8UC2,
                             offsetPlane(frames.vuPlanes[i], chromaStride * y / 2 + x), chromaStride);
    }

    // The depth map reads every luma row of the crop once; the brightness match takes the
    // means of frames 0 and 1 from the sums it gathers on the way.
    std::vector<uint64_t> frameSums;
    // Has to run before the means and the picture: it yields both the index map and the sums they
    // are made from.
    const cv::Mat fullDepth = writeDepthMap(lumaViews, targets, report, &frameSums);
    double frameMeans[2] = {0.0, 0.0};
    // With fewer than two sums, a null pointer is passed on instead of the zeros, which would
    // otherwise read as the means of two black frames.
    const bool meansKnown = frameSums.size() >= 2;
    for (int k = 0; meansKnown && k < 2; ++k)
        frameMeans[k] = meanOfByteSum(frameSums[k], static_cast<size_t>(rows) * static_cast<size_t>(cols));
    // The picture needs both output planes; if either is null, only the depth map is produced.
    if (targets.allFocusY != nullptr && targets.allFocusVU != nullptr)
        composeFusedCrop(lumaViews, vuViews, fullDepth, targets, parameters, report,
                         meansKnown ? frameMeans : nullptr);
    return report;
}

}  // namespace clarivex

// Returns 1 even when nothing was fused, so the caller has to look at the crop size to tell the
// two outcomes apart.
CLARIVEX_API int RunClarivex(const uint8_t* const* yPlanes, const uint8_t* const* vuPlanes,
                             uint32_t numImages, uint32_t strideY, uint32_t strideVU,
                             uint32_t width, uint32_t height, const double* const* homographies,
                             uint8_t* depthMap, uint32_t depthMapStride, uint32_t& cropRoiX,
                             uint32_t& cropRoiY, uint32_t& cropRoiWidth, uint32_t& cropRoiHeight,
                             uint32_t& depthMapWidth, uint32_t& depthMapHeight,
                             uint8_t* allFocusY, uint8_t* allFocusVU, uint32_t allFocusStrideY,
                             uint32_t allFocusStrideVU, bool skipRoi, int32_t flag_AFBTYPE,
                             int32_t x0, int32_t y0, int32_t w0, int32_t h0, int32_t x1,
                             int32_t y1, int32_t w1, int32_t h1, int32_t af_lens_p0,
                             int32_t af_lens_p1) try {
    // The structs are filled by position, so the values must follow the order in which the fields
    // are declared.
    const clarivex::RegisteredFrames frames = {yPlanes, vuPlanes, numImages, strideY, strideVU,
                                               width,   height,   homographies};
    const clarivex::FusionTargets targets = {depthMap,   depthMapStride,  allFocusY,
                                             allFocusVU, allFocusStrideY, allFocusStrideVU};
    const clarivex::FusionParameters parameters = {skipRoi, flag_AFBTYPE, x0, y0, w0, h0,
                                                   x1,      y1,           w1, h1, af_lens_p0,
                                                   af_lens_p1};
    const clarivex::FusionReport report = clarivex::fuseRegisteredFrames(frames, targets, parameters);
    // The output references are written only once the fusion has returned; if it throws, they keep
    // their former values.
    cropRoiX = report.cropX;
    cropRoiY = report.cropY;
    cropRoiWidth = report.cropWidth;
    cropRoiHeight = report.cropHeight;
    depthMapWidth = report.depthMapWidth;
    depthMapHeight = report.depthMapHeight;
    return 1;
} catch (const cv::Exception& error) {
    clarivex::openCvErrorReachedEntryPoint(error);
}
