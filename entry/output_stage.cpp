#include "entry/output_stage.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "entry/nv21_bgr.h"
#include "platform/log.h"

namespace clarivex {
namespace {

constexpr int kBrightThreshold = 100;  // luma strictly above is the bright class
constexpr int kBorderCut = 50;

struct ClassSums {
    int brightCount = 0;
    int darkCount = 0;
    float brightSum = 0.0f;
    float darkSum = 0.0f;

    float brightMean() const {
        return brightCount ? brightSum / static_cast<float>(brightCount)
                           : std::numeric_limits<float>::quiet_NaN();
    }
    float darkMean() const {
        return darkCount ? darkSum / static_cast<float>(darkCount)
                         : std::numeric_limits<float>::quiet_NaN();
    }
};

// Float sums accumulated pixel by pixel in row-major order (the order fixes the rounding
// of the logged means), classes taken from the fused luma.
ClassSums sumByClass(const cv::Mat& values, const cv::Mat& fusedLuma) {
    ClassSums sums;
    for (int r = 0; r < values.rows; ++r) {
        const uint8_t* value = values.ptr<uint8_t>(r);
        const uint8_t* luma = fusedLuma.ptr<uint8_t>(r);
        for (int x = 0; x < values.cols; ++x) {
            if (luma[x] > kBrightThreshold) {
                ++sums.brightCount;
                sums.brightSum += static_cast<float>(value[x]);
            } else {
                ++sums.darkCount;
                sums.darkSum += static_cast<float>(value[x]);
            }
        }
    }
    return sums;
}

// out = trunc(value + offset) limited to 0..255, in float, as a table over the 256 values.
void buildOffsetTable(float offset, uint8_t* table) {
    for (int v = 0; v < 256; ++v) {
        if (std::isnan(offset)) {  // a class without pixels: no pixel uses this table
            table[v] = static_cast<uint8_t>(v);
            continue;
        }
        const float shifted = static_cast<float>(v) + offset;
        const float limited = std::fmin(255.0f, std::fmax(0.0f, shifted));
        table[v] = static_cast<uint8_t>(static_cast<int>(limited));
    }
}

bool fitsInt(uint32_t value) { return value <= static_cast<uint32_t>(INT_MAX); }

}  // namespace

bool cropIsUsable(const CropRect& crop, int frameWidth, int frameHeight) {
    if (crop.width < 2 || crop.height < 2) return false;
    return static_cast<int64_t>(crop.x) + crop.width <= frameWidth &&
           static_cast<int64_t>(crop.y) + crop.height <= frameHeight;
}

FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop) {
    FusedCrop fused;
    if (!cropIsUsable(crop, fusedY.cols, fusedY.rows)) return fused;
    if (static_cast<int64_t>(crop.x / 2) + crop.width / 2 > fusedVU.cols ||
        static_cast<int64_t>(crop.y / 2) + crop.height / 2 > fusedVU.rows)
        return fused;
    const cv::Rect lumaRect(static_cast<int>(crop.x), static_cast<int>(crop.y),
                            static_cast<int>(crop.width), static_cast<int>(crop.height));
    const cv::Rect chromaRect(lumaRect.x / 2, lumaRect.y / 2, lumaRect.width / 2,
                              lumaRect.height / 2);
    fused.luma = fusedY(lumaRect);
    nv21ToBgr(fused.luma, fusedVU(chromaRect), fused.allFocusImage);
    return fused;
}

void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage) {
    cv::Mat brightMask;
    cv::threshold(fusedLuma, brightMask, kBrightThreshold, 255, cv::THRESH_BINARY);
    const ClassSums fusedSums = sumByClass(fusedLuma, fusedLuma);

    // Opening with a 3x3 cross, one pass at a time; the border takes no part.
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    cv::Mat opened;
    cv::erode(brightMask, opened, cross);
    brightMask.release();
    cv::erode(opened, opened, cross);
    cv::erode(opened, opened, cross);
    cv::dilate(opened, opened, cross);
    cv::dilate(opened, opened, cross);
    cv::dilate(opened, opened, cross);

    cv::Mat blur5, blur7, edges;
    cv::GaussianBlur(opened, blur5, cv::Size(), 5.0, 5.0, cv::BORDER_REFLECT_101);
    opened.release();
    cv::GaussianBlur(blur5, blur7, cv::Size(), 7.0, 7.0, cv::BORDER_REFLECT_101);
    // Bright just inside the bright regions' edges, dark just outside.
    cv::addWeighted(blur5, 30.0, blur7, -29.0, 0.0, edges);
    blur5.release();
    blur7.release();

    const float avrgW = fusedSums.brightMean();
    const float avrgB = fusedSums.darkMean();

    cv::Mat edges3;
    cv::cvtColor(edges, edges3, cv::COLOR_GRAY2BGR);
    edges.release();
    cv::addWeighted(allFocusImage, 0.5, edges3, 0.5, 0.0, allFocusImage);
    edges3.release();

    cv::Mat y2, vu2;
    bgrToNv21(allFocusImage, y2, vu2);
    allFocusImage.release();
    const ClassSums blendedSums = sumByClass(y2, fusedLuma);
    const float avrgW0 = blendedSums.brightMean();
    const float avrgB0 = blendedSums.darkMean();
    CLARIVEX_LOGD("cntW0 %d, cntB0 %d, avrgW %f, avrgB %f, avrgW0 %f, avrgB0 %f\n",
                  fusedSums.brightCount, fusedSums.darkCount, static_cast<double>(avrgW),
                  static_cast<double>(avrgB), static_cast<double>(avrgW0),
                  static_cast<double>(avrgB0));

    // Each class of the blended luma regains the mean the fused image had in it.
    uint8_t brightTable[256], darkTable[256];
    buildOffsetTable(avrgW - avrgW0, brightTable);
    buildOffsetTable(avrgB - avrgB0, darkTable);
    for (int r = 0; r < y2.rows; ++r) {
        uint8_t* value = y2.ptr<uint8_t>(r);
        const uint8_t* luma = fusedLuma.ptr<uint8_t>(r);
        for (int x = 0; x < y2.cols; ++x)
            value[x] = luma[x] > kBrightThreshold ? brightTable[value[x]] : darkTable[value[x]];
    }

    nv21ToBgr(y2, vu2, allFocusImage);
    // A crop of 100 pixels or less on a side keeps its border rather than vanish.
    if (allFocusImage.cols > 2 * kBorderCut && allFocusImage.rows > 2 * kBorderCut)
        allFocusImage = allFocusImage(cv::Rect(kBorderCut, kBorderCut,
                                               allFocusImage.cols - 2 * kBorderCut,
                                               allFocusImage.rows - 2 * kBorderCut));
}

void finishFusedCrop(FusedCrop& fused, int flag_AFBTYPE) {
    if (flag_AFBTYPE == 1 && !fused.allFocusImage.empty())
        finishPurpleShading(fused.luma, fused.allFocusImage);
    fused.luma.release();
}

void restoreAndWriteOutput(FusedCrop& fused, const RunVerdict& verdict, const OutputPlanes& planes) {
    const bool fusionRan = verdict.fusionRan;
    const bool runOk = verdict.runOk;
    const bool cropOk = !fused.allFocusImage.empty() && fitsInt(planes.width) &&
                        fitsInt(planes.height) && planes.width > 0 && planes.height > 0;
    if (fusionRan && !cropOk) CLARIVEX_LOGD("Fused crop is empty: center focus is output\n");
    // An NV21 frame needs even sides (every VU row serves two luma rows): an odd one
    // would leave rows or pairs of the converted image unwritten.
    const bool frameEven = planes.width % 2 == 0 && planes.height % 2 == 0;
    if (runOk && fusionRan && cropOk && !frameEven)
        CLARIVEX_LOGD("Frame size is odd: center focus is output\n");

    cv::Mat outY, outVU;
    if (fusionRan && cropOk) {
        CLARIVEX_LOGD("Restore image buffer\n");
        cv::Mat restored;
        cv::resize(fused.allFocusImage, restored,
                   cv::Size(static_cast<int>(planes.width), static_cast<int>(planes.height)), 0.0,
                   0.0, cv::INTER_CUBIC);
        fused.allFocusImage.release();
        CLARIVEX_LOGD("allFocusImage %d, ",
                      static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(restored.data))));
        CLARIVEX_LOGD("allFocusImage.cols %d, allFocusImage.rows %d\n", restored.cols, restored.rows);
        CLARIVEX_LOGD("Convert BGR to NV21\n");
        if (runOk && frameEven) {
            // Converted straight into the caller's planes: the same bytes as converting
            // and then copying, without the copy. Every byte of both planes is written.
            outY = cv::Mat(static_cast<int>(planes.height), static_cast<int>(planes.width), CV_8UC1,
                           planes.outputY);
            outVU = cv::Mat(static_cast<int>(planes.height / 2), static_cast<int>(planes.width / 2),
                            CV_8UC2, planes.outputVU);
        }
        bgrToNv21(restored, outY, outVU);
    }
    fused = FusedCrop();

    const bool writeFused = runOk && fusionRan && cropOk && frameEven;
    CLARIVEX_LOGD("Copy result to image buffer\n");
    CLARIVEX_LOGD("clarivexWrapper success %d\n", writeFused ? 1 : 0);
    const size_t lumaBytes = static_cast<size_t>(planes.height) * planes.width;
    const size_t chromaBytes = static_cast<size_t>(planes.height / 2) * planes.width;
    if (writeFused) {
        CLARIVEX_LOGD("Normal fusion image\n");
    } else {
        // memmove: a framework may hand the first frame's planes as the output.
        std::memmove(planes.outputY, planes.firstY, lumaBytes);
        std::memmove(planes.outputVU, planes.firstVU, chromaBytes);
        CLARIVEX_LOGD("Abnormal fusion image (center focus is output)\n");
    }
}

}  // namespace clarivex
