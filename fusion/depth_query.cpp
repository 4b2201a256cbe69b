#include "fusion/depth_query.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "fusion/depth_buffer.h"
#include "platform/log.h"
#include "platform/timing.h"

namespace clarivex {

namespace {

// Nearest integer, ties to even, clamped first so that any point and any scale convert
// to a defined value; beyond +-2^40 every window is far outside any map anyway.
int64_t roundToEvenClamped(double v) {
    constexpr double kLimit = 1099511627776.0;  // 2^40
    v = std::min(std::max(v, -kLimit), kLimit);
    return static_cast<int64_t>(std::nearbyint(v));
}

}  // namespace

cv::Rect depthQueryWindow(int mapWidth, int mapHeight, uint32_t frameWidth, uint32_t frameHeight,
                          uint32_t x, uint32_t y, uint32_t windowWidth, uint32_t windowHeight) {
    // A frame size of 0 would scale by an infinite or undefined factor: no point maps.
    if (frameWidth == 0 || frameHeight == 0 || mapWidth <= 0 || mapHeight <= 0) return {};
    // Division first, in double precision, as the scale factor of the frame.
    const int64_t cx = roundToEvenClamped(static_cast<double>(mapWidth) / frameWidth * x);
    const int64_t cy = roundToEvenClamped(static_cast<double>(mapHeight) / frameHeight * y);
    const int64_t x0 = cx - windowWidth / 2, y0 = cy - windowHeight / 2;
    // The map's last column and row are never part of a window.
    const int64_t colBegin = std::max<int64_t>(x0, 0);
    const int64_t colEnd = std::min<int64_t>(mapWidth - 1, x0 + windowWidth);
    const int64_t rowBegin = std::max<int64_t>(y0, 0);
    const int64_t rowEnd = std::min<int64_t>(mapHeight - 1, y0 + windowHeight);
    if (colEnd - colBegin < 1 || rowEnd - rowBegin < 1) return {};
    return {static_cast<int>(colBegin), static_cast<int>(rowBegin),
            static_cast<int>(colEnd - colBegin), static_cast<int>(rowEnd - rowBegin)};
}

uint32_t findDepthAtCoord(const cv::Mat& depthMap, uint32_t frameWidth, uint32_t frameHeight,
                          uint32_t x, uint32_t y, uint32_t windowWidth, uint32_t windowHeight) {
    const int64 start = cv::getTickCount();
    uint32_t result = 0;
    const cv::Rect window = depthMap.type() == CV_8UC1
                                ? depthQueryWindow(depthMap.cols, depthMap.rows, frameWidth,
                                                   frameHeight, x, y, windowWidth, windowHeight)
                                : cv::Rect();
    if (!window.empty()) {
        uint32_t histogram[256] = {};
        for (int r = window.y; r < window.y + window.height; ++r) {
            const uint8_t* row = depthMap.ptr<uint8_t>(r);
            for (int c = window.x; c < window.x + window.width; ++c) ++histogram[row[c]];
        }
        // Strictly larger counts only: ties go to the smaller value.
        uint32_t bestCount = 0;
        for (uint32_t v = 0; v < 256; ++v)
            if (histogram[v] > bestCount) {
                bestCount = histogram[v];
                result = v;
            }
    }
    CLARIVEX_LOGD("%s: %.2f ms\n", "findDepthAtCoord", millisecondsSince(start));
    return result;
}

}  // namespace clarivex

CLARIVEX_API void getDepthMapBufferSize(uint32_t& width, uint32_t& height) {
    width = clarivex::kDepthBufferSide;
    height = clarivex::kDepthBufferSide;
}

CLARIVEX_API uint32_t GetDepthAtCoord(const uint8_t* depthMap, uint32_t depthWidth,
                                      uint32_t depthStride, uint32_t depthHeight,
                                      uint32_t frameWidth, uint32_t frameHeight, uint32_t x,
                                      uint32_t y, uint32_t windowWidth, uint32_t windowHeight) try {
    const uint32_t stride = depthStride ? depthStride : depthWidth;
    cv::Mat view;
    // A view is only made over geometry OpenCV accepts (a stride that covers a row, sizes
    // that fit its int); anything else, like an empty map, has no pixel to count.
    if (depthMap && depthWidth > 0 && depthHeight > 0 && stride >= depthWidth &&
        depthWidth <= static_cast<uint32_t>(INT_MAX) && depthHeight <= static_cast<uint32_t>(INT_MAX))
        view = cv::Mat(static_cast<int>(depthHeight), static_cast<int>(depthWidth), CV_8UC1,
                       const_cast<uint8_t*>(depthMap), stride);
    return clarivex::findDepthAtCoord(view, frameWidth, frameHeight, x, y, windowWidth,
                                      windowHeight);
} catch (const cv::Exception& error) {
    clarivex::openCvErrorReachedEntryPoint(error);
}
