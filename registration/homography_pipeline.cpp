#include "registration/homography_pipeline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/log.h"
#include "platform/timing.h"
#include "registration/global_motion.h"
#include "registration/local_refinement.h"

namespace clarivex {

cv::Mat estimationLuma(const cv::Mat& luma, int32_t flag) {
    if (flag != 1) return luma;
    cv::Mat binary;
    cv::threshold(luma, binary, 100, 255, cv::THRESH_BINARY);
    return binary;
}

cv::Mat estimateGlobalMotionForLum(const cv::Mat& R, const cv::Mat& F, std::vector<cv::Mat>& pyramidA,
                                   std::vector<cv::Mat>& pyramidB,
                                   std::vector<cv::Point2f>& inlierPoints) {
    return estimateGlobalMotion(R, F, pyramidA, pyramidB, inlierPoints, 10, 20, cv::Mat(), false, 1.0);
}

bool isHomographyGood(const cv::Mat& H, cv::Size size, double threshold) {
    if (H.empty() || H.rows != 3 || H.cols != 3 || H.channels() != 1) return false;
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    // The full extent of the plane, not its last pixel.
    const std::vector<cv::Point2f> corners = {{0.f, 0.f}, {w, 0.f}, {w, h}, {0.f, h}};
    std::vector<cv::Point2f> mapped;
    cv::perspectiveTransform(corners, mapped, H);
    double largest = 0.0;
    for (size_t i = 0; i < corners.size(); ++i) {
        const float dx = mapped[i].x - corners[i].x, dy = mapped[i].y - corners[i].y;
        const double distance =
            std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
        // Written so that a NaN displacement wins and fails the test below.
        if (!(distance <= largest)) largest = distance;
    }
    return largest / std::max(size.width, size.height) * 100.0 < threshold;
}

int32_t computeHomographyLum(const cv::Mat& R, const cv::Mat& F, const cv::Mat& inH,
                             cv::Mat& outH) {
    const int64_t t0 = cv::getTickCount();
    outH.release();
    std::vector<cv::Mat> pyramidA, pyramidB;
    std::vector<cv::Point2f> inlierPoints;
    cv::Mat H = estimateGlobalMotionForLum(R, F, pyramidA, pyramidB, inlierPoints);
    pyramidA.clear();
    pyramidB.clear();
    const cv::Size size(R.cols, R.rows);
    const bool good = isHomographyGood(H, size, 10.0);
    CLARIVEX_LOGD("isHomographyGood %d, inlierPts.size() %d \n", good ? 1 : 0,
                  static_cast<int>(inlierPoints.size()));
    const int64_t t1 = cv::getTickCount();
    // The global estimate alone is never used: only a plausible refinement is.
    if (good && inlierPoints.size() >= 4) {
        localizeHomography(R, F, H, inlierPoints, H);
        if (isHomographyGood(H, size, 10.0)) outH = H;
    }
    const int64_t t2 = cv::getTickCount();
    // outH is applied to a point first, then inH. A caller's inH with NaN or infinite
    // entries would make a non-finite homography pass as a success: it fails instead.
    if (!inH.empty() && !outH.empty()) {
        outH = inH * outH;
        if (!cv::checkRange(outH)) outH.release();
    }
    const int64_t t3 = cv::getTickCount();
    CLARIVEX_LOGD("%s: homography %.2f ms\n", "computeHomographyLum", millisecondsBetween(t0, t1));
    CLARIVEX_LOGD("%s: localize homography %.2f ms\n", "computeHomographyLum",
                  millisecondsBetween(t1, t2));
    CLARIVEX_LOGD("%s: chain %.2f ms\n", "computeHomographyLum", millisecondsBetween(t2, t3));
    CLARIVEX_LOGD("%s: total %.2f ms\n", "computeHomographyLum", millisecondsBetween(t0, t3));
    return (!inH.empty() && !outH.empty()) ? 0 : -1;
}

}  // namespace clarivex
