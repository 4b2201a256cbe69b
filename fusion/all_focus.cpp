#include "fusion/all_focus.h"

#include "fusion/weighted_average.h"

namespace clarivex {

std::vector<cv::Mat> buildBinaryMasks(const cv::Mat&, size_t frames) {
    return std::vector<cv::Mat>(frames);
}

cv::Mat brightnessNormalization(const cv::Mat&, const cv::Mat& y1) { return y1.clone(); }

void computeAllFocusImage(const std::vector<cv::Mat>&, const std::vector<cv::Mat>&,
                          const cv::Mat&, cv::Mat&, cv::Mat&, const cv::Rect&, const cv::Rect&,
                          int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t, int32_t, int32_t) {}

}  // namespace clarivex
