#include "fusion/box_filter.h"

#include <opencv2/imgproc.hpp>

namespace clarivex {

// Placeholder until the integer path lands.
void fastBoxBlur(const cv::Mat& src, cv::Mat& dst, cv::Size ksize) {
    cv::blur(src, dst, ksize, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

}  // namespace clarivex
