// The end of a capture: the fused crop back to a full NV21 frame, or the first frame.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

struct CropRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The fused crop in BGR, as convertFusedCrop leaves it.
struct FusedCrop {
    cv::Mat luma;            // view of the fused luma at the crop (type-1 finishing reads it)
    cv::Mat allFocusImage;   // BGR of the crop; empty when there is no usable crop
};

// The caller's planes: W x Hh luma and (Hh/2) x W chroma bytes, rows packed at W.
struct OutputPlanes {
    const uint8_t* firstY = nullptr;
    const uint8_t* firstVU = nullptr;
    uint8_t* outputY = nullptr;
    uint8_t* outputVU = nullptr;
    uint32_t width = 0;   // W, the run's stride
    uint32_t height = 0;  // Hh
};

// True when the crop has pixels and chroma on both axes and lies inside a frame of
// frameWidth x frameHeight (anything else cannot be converted or resized).
bool cropIsUsable(const CropRect& crop, int frameWidth, int frameHeight);

// What the run's checks decided.
struct RunVerdict {
    bool fusionRan = false;  // the fusion checks passed and the fusion was called
    bool runOk = false;      // the alignment checks passed as well: the fused image may be written
};

// The stage runs in three calls, so that the entry point can time around them:
// convertFusedCrop, finishFusedCrop, restoreAndWriteOutput.

// Views of the fused crop in the full-frame buffers and its BGR conversion. An unusable
// crop gives empty images and converts nothing.
FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// The finishing of the fusion type (type 1: finishPurpleShading; the others have none).
// Releases the luma view, which nothing reads afterwards. No effect on an empty crop.
void finishFusedCrop(FusedCrop& fused, int flag_AFBTYPE);

// Bicubic resize to the frame, NV21 conversion and the write of the output planes: the
// fused image when the verdict allows it and the crop is usable, else the first frame.
// Consumes `fused`.
void restoreAndWriteOutput(FusedCrop& fused, const RunVerdict& verdict, const OutputPlanes& planes);

// The purple-shading finish of a type-1 crop: edge emphasis of the bright regions of
// fusedLuma blended into allFocusImage, each mask class back at its mean brightness, and
// the 50-pixel border cut (skipped for crops of 100 pixels or less on a side).
void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage);

}  // namespace clarivex
