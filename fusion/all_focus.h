// All-focus composition: depth map to one-hot masks, brightness matching of frame 1 to
// frame 0, then the weighted-average fusion into the caller's output views.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// 0/255 masks, one per frame, at depthMap's size: for two frames every non-zero depth
// selects frame 1; for three frames mask k marks depth k; any other count gives empty masks.
std::vector<cv::Mat> buildBinaryMasks(const cv::Mat& depthMap, size_t frames);

// Returns y1 + round(mean(y0) - mean(y1)), saturated to 0..255, as a new matrix.
cv::Mat brightnessNormalization(const cv::Mat& y0, const cv::Mat& y1);

// Logs like brightnessNormalization and returns its offset, round(mean(y0) - mean(y1)),
// without making the adjusted copy. `means`, when not null, holds the two means already
// known (as meanOfByteSum gives them); the planes are then not read.
int brightnessOffset(const cv::Mat& y0, const cv::Mat& y1, const double* means = nullptr);

// The mean of `count` bytes of sum `sum` exactly as cv::meanStdDev gives it for them: the
// sum times the reciprocal of the count.
double meanOfByteSum(uint64_t sum, size_t count);

// Writes outY and outVU inside imageRegion (halved for VU) from the frames restricted to
// imageRegion and the depth map restricted to depthRegion. The frames are only read.
// frameMeans, when not null, are the means of frames 0 and 1 inside imageRegion, for the
// brightness match of an 8-bit map.
void computeAllFocusImage(const std::vector<cv::Mat>& lumaList,
                          const std::vector<cv::Mat>& vuList, const cv::Mat& depthMap,
                          cv::Mat& outY, cv::Mat& outVU, const cv::Rect& imageRegion,
                          const cv::Rect& depthRegion, int32_t flag_AFBTYPE, int32_t x0,
                          int32_t y0, int32_t w0, int32_t h0, int32_t x1, int32_t y1,
                          int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1,
                          const double* frameMeans = nullptr);

}  // namespace clarivex
