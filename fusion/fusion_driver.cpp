#include "fusion/fusion_driver.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "fusion/all_focus.h"
#include "fusion/depth_map.h"
#include "fusion/good_roi.h"
#include "platform/log.h"

namespace clarivex {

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
    return w >= 2 && h >= 2 && x >= 0 && y >= 0 && x + w <= width && y + h <= height;
}

uint8_t* offsetPlane(const uint8_t* plane, size_t offset) {
    return const_cast<uint8_t*>(plane) + offset;
}

double millisecondsSince(int64_t start) {
    return static_cast<double>(cv::getTickCount() - start) * 1000.0 / cv::getTickFrequency();
}

}  // namespace
}  // namespace clarivex

using clarivex::cropIsUsable;
using clarivex::offsetPlane;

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
                             int32_t af_lens_p1) {
    // The crop in 64 bits: skipRoi subtracts 2 from sizes that may be smaller.
    int64_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
    int depthRoiX = 0, depthRoiY = 0;
    if (skipRoi) {
        cropW = static_cast<int64_t>(width) - 2;
        cropH = static_cast<int64_t>(height) - 2;
    } else {
        CLARIVEX_LOGD("Image aligning: %s\n", GetVersionString());
        std::vector<cv::Mat> frameHomographies;
        for (uint32_t i = 0; i < numImages; ++i)
            frameHomographies.emplace_back(3, 3, CV_64F, const_cast<double*>(homographies[i]));
        cv::Rect crop, depthRoi;
        if (numImages > 0)
            clarivex::computeGoodRoi(frameHomographies,
                                 cv::Size(static_cast<int>(width), static_cast<int>(height)),
                                 crop, depthRoi);
        cropX = crop.x;
        cropY = crop.y;
        cropW = crop.width;
        cropH = crop.height;
        depthRoiX = depthRoi.x;
        depthRoiY = depthRoi.y;
    }
    CLARIVEX_LOGD("allFocusStrideY %d allFocusStrideVU %d ", static_cast<int>(allFocusStrideY),
                  static_cast<int>(allFocusStrideVU));
    CLARIVEX_LOGD("cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d depthRoiX %d depthRoiY %d\n",
                  static_cast<int>(cropX), static_cast<int>(cropY), static_cast<int>(cropW),
                  static_cast<int>(cropH), depthRoiX, depthRoiY);

    if (numImages == 0 || !cropIsUsable(cropX, cropY, cropW, cropH, width, height)) {
        // Frames whose valid regions do not overlap: nothing to fuse. The caller sees an
        // empty crop and falls back to its reference frame.
        CLARIVEX_LOGD("RunClarivex: no common crop (%lld x %lld at %lld, %lld in %u x %u), nothing fused\n",
                      static_cast<long long>(cropW), static_cast<long long>(cropH),
                      static_cast<long long>(cropX), static_cast<long long>(cropY), width, height);
        cropRoiX = cropRoiY = cropRoiWidth = cropRoiHeight = 0;
        depthMapWidth = depthMapHeight = 0;
        return 1;
    }
    const int x = static_cast<int>(cropX), y = static_cast<int>(cropY);
    const int cols = static_cast<int>(cropW), rows = static_cast<int>(cropH);
    cropRoiX = static_cast<uint32_t>(x);
    cropRoiY = static_cast<uint32_t>(y);
    cropRoiWidth = static_cast<uint32_t>(cols);
    cropRoiHeight = static_cast<uint32_t>(rows);

    const size_t lumaStride = strideY ? strideY : static_cast<size_t>(cols);
    const size_t chromaStride = strideVU ? strideVU : static_cast<size_t>(cols & ~1);
    std::vector<cv::Mat> lumaViews, vuViews;
    for (uint32_t i = 0; i < numImages; ++i) {
        lumaViews.emplace_back(rows, cols, CV_8UC1,
                               offsetPlane(yPlanes[i], static_cast<size_t>(y) * lumaStride + x),
                               lumaStride);
        vuViews.emplace_back(rows / 2, cols / 2, CV_8UC2,
                             offsetPlane(vuPlanes[i], chromaStride * y / 2 + x), chromaStride);
    }

    const cv::Size depthSize = clarivex::depthMapSizeForCrop(cols, rows);
    depthMapWidth = static_cast<uint32_t>(depthSize.width);
    depthMapHeight = static_cast<uint32_t>(depthSize.height);
    cv::Mat depthView(depthSize, CV_8UC1, depthMap,
                      depthMapStride ? depthMapStride : static_cast<size_t>(depthSize.width));
    // Fusion needs the map at the crop's own size. When that is larger than the caller's
    // buffer holds, it lives here and the buffer receives a nearest-neighbour copy at the
    // reported size.
    const bool mapFitsBuffer = depthSize == cv::Size(cols, rows);
    cv::Mat fullDepth = mapFitsBuffer ? depthView : cv::Mat(rows, cols, CV_8UC1);
    const int64_t start = cv::getTickCount();
    clarivex::computeDepthMap(lumaViews, fullDepth);
    CLARIVEX_LOGD("%s: %.2f ms\n", "computeDepthMap", clarivex::millisecondsSince(start));
    if (!mapFitsBuffer)
        cv::resize(fullDepth, depthView, depthSize, 0, 0, cv::INTER_NEAREST);
    else if (fullDepth.data != depthView.data)
        fullDepth.copyTo(depthView);

    if (allFocusY != nullptr && allFocusVU != nullptr) {
        const size_t outLumaStride = allFocusStrideY ? allFocusStrideY : static_cast<size_t>(cols);
        const size_t outChromaStride =
            allFocusStrideVU ? allFocusStrideVU : static_cast<size_t>(cols & ~1);
        cv::Mat outY(rows, cols, CV_8UC1, allFocusY + static_cast<size_t>(y) * outLumaStride + x,
                     outLumaStride);
        cv::Mat outVU(rows / 2, cols / 2, CV_8UC2, allFocusVU + x + outChromaStride * y / 2,
                      outChromaStride);
        CLARIVEX_LOGD("cropRoiWidth %d cropRoiHeight %d depthMapWidth %d depthMapHeight %d\n", cols,
                      rows, depthSize.width, depthSize.height);
        const cv::Rect region(0, 0, cols, rows);
        clarivex::computeAllFocusImage(lumaViews, vuViews, fullDepth, outY, outVU, region, region,
                                       flag_AFBTYPE, x0, y0, w0, h0, x1, y1, w1, h1, af_lens_p0,
                                       af_lens_p1);
    }
    return 1;
}
