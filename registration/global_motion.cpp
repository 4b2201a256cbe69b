#include "registration/global_motion.h"

#include <algorithm>
#include <cmath>

namespace clarivex {

int32_t baseScale(int32_t rows, int32_t cols) {
    const int32_t smaller = std::min(rows, cols);
    if (smaller > 1199) return 4;
    if (smaller >= 301) return 2;
    return 1;
}

cv::Mat rescaleHomography(const cv::Mat& H, double s) {
    cv::Mat scaled;
    H.convertTo(scaled, CV_64F);
    scaled.at<double>(0, 2) *= s;
    scaled.at<double>(1, 2) *= s;
    scaled.at<double>(2, 0) /= s;
    scaled.at<double>(2, 1) /= s;
    return scaled;
}

double medianDisplacement(const std::vector<float>& displacements) {
    if (displacements.empty()) return 0.0;
    const auto [minIt, maxIt] = std::minmax_element(displacements.begin(), displacements.end());
    const int32_t lo = static_cast<int32_t>(*minIt), hi = static_cast<int32_t>(*maxIt);
    std::vector<uint32_t> bins(static_cast<size_t>(hi - lo) + 1, 0u);
    for (const float d : displacements) {
        const float offset = d - static_cast<float>(lo);
        // A value just below lo truncates to a negative offset: it counts in bin 0.
        size_t bin = offset > 0.f ? static_cast<size_t>(offset) : 0;
        bin = std::min(bin, bins.size() - 1);
        ++bins[bin];
    }
    const size_t half = displacements.size() / 2;
    size_t running = 0;
    for (size_t b = 0; b < bins.size(); ++b) {
        running += bins[b];
        if (running >= half) return static_cast<double>(lo) + static_cast<double>(b);
    }
    return static_cast<double>(hi);
}

cv::Mat estimateGlobalMotion(const cv::Mat& reference, const cv::Mat& source,
                             std::vector<cv::Mat>& pyramidA, std::vector<cv::Mat>& pyramidB,
                             std::vector<cv::Point2f>& inlierPoints, int32_t minCellSize,
                             int32_t fastThreshold, const cv::Mat& mask, bool ransacAllLevels,
                             double ransacThreshold) {
    (void)reference;
    (void)source;
    (void)minCellSize;
    (void)fastThreshold;
    (void)mask;
    (void)ransacAllLevels;
    (void)ransacThreshold;
    pyramidA.resize(4);
    pyramidB.resize(4);
    inlierPoints.clear();
    return cv::Mat::eye(3, 3, CV_64F);
}

}  // namespace clarivex
