// Rectangles mapped through a homography.
#include "registration/geometry.h"

#include <algorithm>
#include <vector>

#include "platform/saturate.h"

namespace clarivex {

namespace {

bool isMatrix3x3(const cv::Mat& m) {
    return !m.empty() && m.dims == 2 && m.rows == 3 && m.cols == 3 && m.channels() == 1;
}

// Corner coordinate to an integer: truncation toward zero, saturated; NaN counts as 0.
int64_t truncateCoordinate(float v) { return truncateToInt32(v); }

}  // namespace

// The depth test admits only float and double matrices; any other type returns rect as it came.
cv::Rect transformRect(const cv::Rect& rect, const cv::Mat& H, bool invert) {
    if (!isMatrix3x3(H) || (H.depth() != CV_32F && H.depth() != CV_64F)) return rect;
    cv::Mat m = H.clone();
    if (invert) {
        cv::Mat inverse;
        // cv::invert returns 0 for a singular matrix under LU, which leaves no inverse to apply.
        if (cv::invert(m, inverse, cv::DECOMP_LU) == 0.0) return rect;
        m = inverse;
    }
    // Last column and row, not one past them: x 10 with width 5 gives 14. The 64-bit sum keeps x +
    // width from overflowing.
    const int64_t right = static_cast<int64_t>(rect.x) + rect.width - 1;
    const int64_t bottom = static_cast<int64_t>(rect.y) + rect.height - 1;
    // Top-left, top-right, bottom-left, bottom-right: the indices into mapped below rely on this
    // order.
    std::vector<cv::Point2f> corners = {
        {static_cast<float>(rect.x), static_cast<float>(rect.y)},
        {static_cast<float>(right), static_cast<float>(rect.y)},
        {static_cast<float>(rect.x), static_cast<float>(bottom)},
        {static_cast<float>(right), static_cast<float>(bottom)}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, m);
    // Left corners mapped to x 3 and 5 and right corners to 20 and 18 give L 5 and R 18, so a
    // width of 13.
    const int64_t L = std::max(truncateCoordinate(mapped[0].x), truncateCoordinate(mapped[2].x));
    const int64_t T = std::max(truncateCoordinate(mapped[0].y), truncateCoordinate(mapped[1].y));
    const int64_t R = std::min(truncateCoordinate(mapped[1].x), truncateCoordinate(mapped[3].x));
    const int64_t B = std::min(truncateCoordinate(mapped[2].y), truncateCoordinate(mapped[3].y));
    // A mirroring map can put L beyond R; ordering the pair keeps the width from going negative.
    return cv::Rect(saturateToInt32(std::min(L, R)), saturateToInt32(std::min(T, B)),
                    saturateToInt32(std::max(L, R) - std::min(L, R)),
                    saturateToInt32(std::max(T, B) - std::min(T, B)));
}

}  // namespace clarivex
