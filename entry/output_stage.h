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

// The fused crop after the first part of the stage.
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

// Part one: views of the fused crop in the full-frame buffers and its BGR conversion.
// An unusable crop gives empty images and converts nothing.
FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// Part two: type-1 finishing, bicubic resize to the frame, NV21 conversion and the write
// of the output planes (the fused image when runOk and the crop is usable, else the first
// frame). Consumes `fused`. Returns the tick read before "Restore image buffer\n".
int64_t restoreAndWriteOutput(FusedCrop& fused, int flag_AFBTYPE, bool fusionRan, bool runOk,
                              const OutputPlanes& planes);

// The purple-shading finish of a type-1 crop: edge emphasis of the bright regions of
// fusedLuma blended into allFocusImage, each mask class back at its mean brightness, and
// the 50-pixel border cut (skipped for crops of 100 pixels or less on a side).
void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage);

}  // namespace clarivex
