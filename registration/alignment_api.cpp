/*
 * Estimates a homography between two luma planes and warps the source NV21 image through it into
 * the caller's output planes. The planes are wrapped in cv::Mat headers over the caller's memory
 * rather than copied. Estimation works on luma alone, while the warp takes the original source
 * planes, not the estimation inputs. A failed estimate is replaced by identity, so the warp runs
 * either way.
 */
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "entry/diagnostics.h"
#include "platform/log.h"
#include "registration/homography_pipeline.h"
#include "registration/nv21_warp.h"

namespace {

// A stride of 0 means rows packed at the view's own width in bytes.
size_t strideOr(uint32_t stride, size_t packed) { return stride ? stride : packed; }

}  // namespace

CLARIVEX_API int AlignImageNV21(const uint8_t* refY, const uint8_t* refVU, uint32_t refStrideY,
                                uint32_t refStrideVU, const uint8_t* srcY, const uint8_t* srcVU,
                                uint32_t srcStrideY, uint32_t srcStrideVU, uint32_t width,
                                uint32_t height, const double* inH, uint8_t* outY, uint8_t* outVU,
                                uint32_t outStrideY, uint32_t outStrideVU, double* outH,
                                int32_t flag) try {
    (void)refVU;
    (void)refStrideVU;
    (void)srcStrideVU;
    CLARIVEX_LOGD("Output fusing: %s\n", GetVersionString());
    CLARIVEX_LOGD("widthY %d, heightY %d\n", static_cast<int>(width), static_cast<int>(height));

    const int rows = static_cast<int>(height), cols = static_cast<int>(width);
    const size_t vuPacked = static_cast<size_t>(width / 2) * 2;
    // Views over the caller's memory; the inputs are only read.
    const cv::Mat refView(rows, cols, CV_8UC1, const_cast<uint8_t*>(refY), strideOr(refStrideY, width));
    const cv::Mat srcView(rows, cols, CV_8UC1, const_cast<uint8_t*>(srcY), strideOr(srcStrideY, width));
    // The source VU plane shares the source Y stride.
    const cv::Mat srcVUView(rows / 2, cols / 2, CV_8UC2, const_cast<uint8_t*>(srcVU),
                            strideOr(srcStrideY, vuPacked));
    const cv::Mat inHView(3, 3, CV_64F, const_cast<double*>(inH));
    cv::Mat outHView(3, 3, CV_64F, outH);

    // Binarised into fresh matrices for flag 1: the caller's planes stay untouched.
    const cv::Mat estimationRef = clarivex::estimationLuma(refView, flag);
    const cv::Mat estimationSrc = clarivex::estimationLuma(srcView, flag);

    cv::Mat H;
    const int32_t status = clarivex::computeHomographyLum(estimationRef, estimationSrc, inHView, H);
    CLARIVEX_LOGD("computeHomographyLum: %d\n", status == 0 ? 1 : 0);
    // A failed estimate does not fail the call: it still returns 1, with identity in outH.
    if (status != 0) {
        CLARIVEX_LOGD("Compute Homography Failed!\n");
        H = cv::Mat::eye(3, 3, CV_64F);
    }
    // Writes into the caller's nine doubles only while H is 3x3 CV_64F like the header; another
    // size or type would make copyTo reallocate and leave outH unwritten.
    H.copyTo(outHView);

    cv::Mat outYView(rows, cols, CV_8UC1, outY, strideOr(outStrideY, width));
    // Halves round down: a width of 101 gives 50 VU pairs, 100 packed bytes per row.
    cv::Mat outVUView(rows / 2, cols / 2, CV_8UC2, outVU, strideOr(outStrideVU, vuPacked));
    clarivex::registerImageNV21(H, srcView, srcVUView, outYView, outVUView);
    return 1;
} catch (const cv::Exception& error) {
    // Nothing is returned after this call, so it must not come back.
    clarivex::openCvErrorReachedEntryPoint(error);
}
