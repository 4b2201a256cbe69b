#include "fusion/good_roi.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "fusion/depth_buffer.h"
#include "platform/log.h"
#include "platform/saturate.h"
#include "platform/timing.h"
#include "registration/geometry.h"

namespace clarivex {

namespace {

// Nearest integer, ties to even; NaN counts as 0, out-of-range values saturate.
int32_t roundHalfEven(double v) {
    if (!(v == v)) return 0;
    const double r = std::nearbyint(v);
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// The frame's valid rectangle in reference coordinates, trimmed to the frame's aspect
// ratio and made even.
cv::Rect validRect(const cv::Mat& H, int32_t W, int32_t Hh) {
    if (H.empty()) return cv::Rect(0, 0, W, Hh);
    const cv::Rect mapped = transformRect(cv::Rect(0, 0, W, Hh), H, true);
    // Intersection with the frame, in 64 bits: the mapped edges can be anywhere.
    const int64_t x1 = std::max<int64_t>(mapped.x, 0);
    const int64_t y1 = std::max<int64_t>(mapped.y, 0);
    const int64_t w64 = std::min<int64_t>(static_cast<int64_t>(mapped.x) + mapped.width, W) - x1;
    const int64_t h64 = std::min<int64_t>(static_cast<int64_t>(mapped.y) + mapped.height, Hh) - y1;
    if (w64 <= 0 || h64 <= 0) return cv::Rect(0, 0, 0, 0);
    int32_t x = static_cast<int32_t>(x1), y = static_cast<int32_t>(y1);
    int32_t w = static_cast<int32_t>(w64), h = static_cast<int32_t>(h64);

    const float ratio = static_cast<float>(W) / static_cast<float>(Hh);
    const int32_t trimmedWidth = truncateToInt32(static_cast<float>(h) * ratio + 0.5f);
    if (w - trimmedWidth > 0) {
        x += (w - trimmedWidth) / 2;
        w = trimmedWidth;
    } else {
        const int32_t trimmedHeight = truncateToInt32(static_cast<float>(w) / ratio + 0.5f);
        if (h - trimmedHeight > 0) {
            y += (h - trimmedHeight) / 2;
            h = trimmedHeight;
        }
    }

    if (x & 1) {
        x += 1;
        w -= 1;
    }
    if (y & 1) {
        y += 1;
        h -= 1;
    }
    if (w & 1) w -= 1;
    if (h & 1) h -= 1;
    return cv::Rect(x, y, w, h);
}

// Largest even value not above v (also for negative v).
int32_t evenFloor(int64_t v) {
    return saturateToInt32(v - (v & 1));
}

}  // namespace

void computeGoodRoi(const std::vector<cv::Mat>& homographies, cv::Size imageSize,
                    cv::Rect& cropRoi, cv::Rect& depthRoi) {
    const int64_t start = cv::getTickCount();
    const int32_t W = imageSize.width, Hh = imageSize.height;

    int64_t left = 0, top = 0, right = W, bottom = Hh;
    for (const cv::Mat& H : homographies) {
        const cv::Rect r = validRect(H, W, Hh);
        left = std::max<int64_t>(left, r.x);
        top = std::max<int64_t>(top, r.y);
        right = std::min<int64_t>(right, static_cast<int64_t>(r.x) + r.width - 1);
        bottom = std::min<int64_t>(bottom, static_cast<int64_t>(r.y) + r.height - 1);
    }
    // Width and height from the unrounded left and top; zero or negative when the frames'
    // valid regions do not overlap.
    cropRoi = cv::Rect(evenFloor(left), evenFloor(top), evenFloor(right - left + 1),
                       evenFloor(bottom - top + 1));

    // Larger frames are mapped into the depth buffer at a reduced scale.
    const double s = std::min(static_cast<double>(kDepthBufferSide) / std::max(W, Hh), 1.0);
    const double sx = std::trunc(s * W) / W;
    const double sy = std::trunc(s * Hh) / Hh;
    depthRoi = cv::Rect(roundHalfEven(sx * cropRoi.x), roundHalfEven(sy * cropRoi.y),
                        roundHalfEven(sx * cropRoi.width), roundHalfEven(sy * cropRoi.height));

    CLARIVEX_LOGD("%s: %.2f ms\n", "computeGoodRoi", millisecondsSince(start));
}

}  // namespace clarivex
