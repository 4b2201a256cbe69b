#include "fusion/two_subject.h"

namespace clarivex {

cv::Mat buildFaceWeight(int rows, int cols, const cv::Rect&, const cv::Rect&, int) {
    return cv::Mat::zeros(rows, cols, CV_8UC1);
}

void fusion_by_weight(const cv::Mat& a, const cv::Mat&, const cv::Mat&, cv::Mat& out) {
    a.copyTo(out);
}

void fuseByWeightRowScalar(const uint8_t* a, const uint8_t*, const uint8_t*, uint8_t* out,
                           int x, int count) {
    for (; x < count; ++x) out[x] = a[x];
}

void fuseByWeightRowNeon(const uint8_t* a, const uint8_t* b, const uint8_t* w, uint8_t* out,
                         int count) {
    fuseByWeightRowScalar(a, b, w, out, 0, count);
}

cv::Rect enlargeForegroundFace(int32_t, int32_t, int32_t, int32_t, int, int) {
    return cv::Rect(0, 0, 64, 64);
}

cv::Rect enlargeBackgroundFace(int32_t, int32_t, int32_t, int32_t, int, int) {
    return cv::Rect(64, 64, 32, 32);
}

cv::Mat buildTwoSubjectLuma(const cv::Mat& y0, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t, int32_t, int32_t, int32_t, int32_t) {
    return y0.clone();
}

}  // namespace clarivex
