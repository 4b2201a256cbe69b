/*
 * Fuses two or three aligned luma and chroma crops into one all-in-focus image, with a depth map
 * choosing the frame for each pixel. computeAllFocusImage cuts views of the frames, brings frame
 * 1's brightness to frame 0's unless the fusion type is 2, and hands the views to a
 * weighted-average pass that writes into the caller's output planes. An 8-bit depth map goes to
 * that pass directly with a brightness offset; any other type first becomes whole masks and an
 * adjusted copy of frame 1. Both paths take the offset from the same rounded difference of means.
 */
#include "fusion/all_focus.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "fusion/weighted_average.h"
#include "pipeline/executor.h"
#include "platform/log.h"
#include "platform/timing.h"

namespace clarivex {
namespace {

// Row bands handed to the host's workers: a fixed count, independent of the executor.
constexpr int kRowBands = 32;

// Integer division drops the odd half: x 101 and width 51 become 50 and 25, so an odd region does
// not map exactly onto chroma pairs.
cv::Rect halfRegion(const cv::Rect& region) {
    return cv::Rect(region.x / 2, region.y / 2, region.width / 2, region.height / 2);
}

}  // namespace

// Mask k is 255 where frame k is chosen and 0 elsewhere. Frame counts other than 2 and 3 give that
// many empty masks.
std::vector<cv::Mat> buildBinaryMasks(const cv::Mat& depthMap, size_t frames) {
    std::vector<cv::Mat> masks(frames);
    if (frames != 2 && frames != 3) return masks;
    // Allocated before the bands start, so that each band writes its rows into the shared buffer
    // through a view of matching size and type.
    for (cv::Mat& mask : masks) mask.create(depthMap.size(), CV_8UC1);
    // Element-wise, so bands of rows (on the host's workers) give the same bytes.
    runRowBands(currentExecutor(), depthMap.rows, kRowBands, [&](int begin, int end) {
        const cv::Range rows(begin, end);
        cv::Mat bandMasks[3];
        for (size_t k = 0; k < frames; ++k) bandMasks[k] = masks[k].rowRange(rows);
        if (frames == 2) {
            // With two frames, each nonzero depth goes to frame 1, so a depth of 2 still has an
            // owner and the masks cover the whole image.
            cv::compare(depthMap.rowRange(rows), 0, bandMasks[0], cv::CMP_EQ);
            cv::bitwise_not(bandMasks[0], bandMasks[1]);
        } else {
            // With three frames, a depth outside 0..2 matches no mask.
            for (int k = 0; k < 3; ++k) cv::compare(depthMap.rowRange(rows), k, bandMasks[k], cv::CMP_EQ);
        }
    });
    return masks;
}

namespace {

// The whole number of levels that brings y1's mean to y0's (logged as the difference).
int brightnessOffsetLevels(const cv::Mat& y0, const cv::Mat& y1, const double* means) {
    double mean[2];
    // Given means must hold y0's first and y1's second; the images are then not read.
    if (means != nullptr) {
        mean[0] = means[0];
        mean[1] = means[1];
    } else {
        cv::Scalar mean0, mean1, deviation;
        cv::meanStdDev(y0, mean0, deviation);
        cv::meanStdDev(y1, mean1, deviation);
        mean[0] = mean0[0];
        mean[1] = mean1[0];
    }
    const double diff = mean[0] - mean[1];
    CLARIVEX_LOGI("\n diff %f", diff);
    // cvRound takes halves to the even number: a difference of 2.5 gives 2 levels, 3.5 gives 4.
    return cvRound(diff);
}

}  // namespace

// A count of zero gives 0 times infinity, which is NaN, so the caller needs at least one pixel.
double meanOfByteSum(uint64_t sum, size_t count) {
    // The sum is exact in double; meanStdDev scales it by the reciprocal count.
    return static_cast<double>(sum) * (1.0 / static_cast<double>(count));
}

int brightnessOffset(const cv::Mat& y0, const cv::Mat& y1, const double* means) {
    const int64_t start = cv::getTickCount();
    const int levels = brightnessOffsetLevels(y0, y1, means);
    CLARIVEX_LOGD("brightnessNormalization runtime: %.2f ms\n", millisecondsSince(start));
    return levels;
}

// Returns a new image and leaves y1 as it was.
cv::Mat brightnessNormalization(const cv::Mat& y0, const cv::Mat& y1) {
    const int64_t start = cv::getTickCount();
    // The offset is rounded once, so every pixel moves by the same whole number of levels.
    const cv::Scalar offset(brightnessOffsetLevels(y0, y1, nullptr));
    cv::Mat adjusted(y1.size(), CV_8UC1);
    runRowBands(currentExecutor(), y1.rows, kRowBands, [&](int begin, int end) {
        cv::Mat band = adjusted.rowRange(begin, end);
        // The add saturates: with an offset of 12 a value of 250 becomes 255, and with -12 a value
        // of 5 becomes 0.
        cv::add(y1.rowRange(begin, end), offset, band, cv::noArray(), CV_8U);
    });
    CLARIVEX_LOGD("brightnessNormalization runtime: %.2f ms\n", millisecondsSince(start));
    return adjusted;
}

// outY and outVU must already be allocated, and the regions must lie inside their images, because
// only views are taken. vuList needs at least as many entries as lumaList.
void computeAllFocusImage(const std::vector<cv::Mat>& lumaList,
                          const std::vector<cv::Mat>& vuList, const cv::Mat& depthMap,
                          cv::Mat& outY, cv::Mat& outVU, const cv::Rect& imageRegion,
                          const cv::Rect& depthRegion, int32_t flag_AFBTYPE, int32_t x0,
                          int32_t y0, int32_t w0, int32_t h0, int32_t x1, int32_t y1,
                          int32_t w1, int32_t h1, int32_t af_lens_p0, int32_t af_lens_p1,
                          const double* frameMeans) {
    const int64_t start = cv::getTickCount();
    const cv::Mat croppedDepthMap = depthMap(depthRegion);
    CLARIVEX_LOGD("croppedDepthMap.cols %d croppedDepthMap.rows %d\n", croppedDepthMap.cols,
                  croppedDepthMap.rows);
    const size_t frames = lumaList.size();
    CLARIVEX_LOGD("binaryMasks size %d\n", static_cast<int>(frames));
    // An 8-bit map gives the weights row by row inside the fusion pass, and frame 1's
    // brightness match is applied there too: no whole masks or adjusted copy.
    const bool weightsFromDepth = croppedDepthMap.type() == CV_8UC1;
    std::vector<cv::Mat> binaryMasks;
    if (!weightsFromDepth) binaryMasks = buildBinaryMasks(croppedDepthMap, frames);

    CLARIVEX_LOGD("before croppedY\n");
    const cv::Rect vuRegion = halfRegion(imageRegion);
    std::vector<cv::Mat> croppedY(frames), croppedVU(frames);
    for (size_t i = 0; i < frames; ++i) {
        croppedY[i] = lumaList[i](imageRegion);
        croppedVU[i] = vuList[i](vuRegion);
    }
    CLARIVEX_LOGD("after croppedY\n");
    cv::Mat croppedOutY = outY(imageRegion);
    cv::Mat croppedOutVU = outVU(vuRegion);

    // The count check protects croppedY[1]. A third frame gets no offset here. frameMeans matters
    // only on the 8-bit path, as brightnessNormalization measures the crops itself.
    const bool matchBrightness = flag_AFBTYPE != 2 && frames >= 2;
    int frame1Offset = 0;
    if (matchBrightness && weightsFromDepth)
        frame1Offset = brightnessOffset(croppedY[0], croppedY[1], frameMeans);
    else if (matchBrightness)
        croppedY[1] = brightnessNormalization(croppedY[0], croppedY[1]);

    CLARIVEX_LOGD("before computeWeightedAverageImageFAST_Qtr_Neon\n");
    if (weightsFromDepth)
        computeWeightedAverageFromDepth(croppedY, croppedVU, croppedDepthMap,
                                        matchBrightness ? &frame1Offset : nullptr, croppedOutY,
                                        croppedOutVU, flag_AFBTYPE, x0, y0, w0, h0, x1, y1, w1,
                                        h1, af_lens_p0, af_lens_p1);
    else
        computeWeightedAverageImageFAST_Qtr_Neon(croppedY, croppedVU, binaryMasks, croppedOutY,
                                                 croppedOutVU, flag_AFBTYPE, x0, y0, w0, h0, x1,
                                                 y1, w1, h1, af_lens_p0, af_lens_p1);
    CLARIVEX_LOGD("%s: %.2f ms\n", "computeAllFocusImage", millisecondsSince(start));
}

}  // namespace clarivex
