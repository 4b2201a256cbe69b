#include "fusion/weighted_average.h"

namespace clarivex {

void computeWeightedAverageImageFAST_Qtr_Neon(const std::vector<cv::Mat>& lumaList,
                                              const std::vector<cv::Mat>& vuList,
                                              const std::vector<cv::Mat>&, cv::Mat& outY,
                                              cv::Mat& outVU, int32_t, int32_t, int32_t,
                                              int32_t, int32_t, int32_t, int32_t, int32_t,
                                              int32_t, int32_t, int32_t) {
    if (!lumaList.empty()) lumaList[0].copyTo(outY);
    if (!vuList.empty()) vuList[0].copyTo(outVU);
}

cv::Mat buildPurpleShadingEdgeMap(const cv::Mat& y0) { return cv::Mat::zeros(y0.size(), CV_8UC1); }

void weightedLumaRowScalar(const uint8_t* const*, const uint8_t* const*, int, const uint8_t*,
                           uint8_t* out, int x, int width) {
    for (; x < width; ++x) out[x] = 0;
}
void weightedLumaRowNeon(const uint8_t* const* lumaRows, const uint8_t* const* maskRows,
                         int frames, const uint8_t* edgeRow, uint8_t* out, int width) {
    weightedLumaRowScalar(lumaRows, maskRows, frames, edgeRow, out, 0, width);
}
void weightedChromaRowScalar(const uint8_t* const*, const uint8_t* const*, int, const uint8_t*,
                             uint8_t* out, int pair, int pairs) {
    for (; pair < pairs; ++pair) out[2 * pair] = out[2 * pair + 1] = 128;
}
void weightedChromaRowNeon(const uint8_t* const* vuRows, const uint8_t* const* maskRows,
                           int frames, const uint8_t* edgeRow, uint8_t* out, int pairs) {
    weightedChromaRowScalar(vuRows, maskRows, frames, edgeRow, out, 0, pairs);
}

}  // namespace clarivex
