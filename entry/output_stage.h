// The end of a capture: the fused crop back to a full NV21 frame, or the first frame.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

class Workspace;

struct CropRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The fused crop after the first part of the stage.
struct FusedCrop {
    cv::Mat luma;            // view of the fused luma at the crop; empty when there is no usable crop
    cv::Mat chroma;          // view of the fused VU pairs (8UC2) at half the crop
    cv::Mat allFocusImage;   // BGR of the crop, made only by convertFusedCrop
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

// Part one: views of the fused crop in the full-frame buffers (fusedVU as 8UC2). An
// unusable crop gives empty views. The stage converts rows as it goes, so no BGR image
// of the crop is made here.
FusedCrop fusedCropViews(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// The views and the whole BGR image of the crop (the stage's steps one at a time, for
// tests that look at each of them).
FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// Part two: type-1 finishing, bicubic resize to the frame, NV21 conversion and the write
// of the output planes (the fused image when runOk and the crop is usable, else the first
// frame). Rows are streamed in bands (on the executor when there is one, with the same
// bytes) from the crop's views straight into the output planes. Consumes `fused`.
// Returns the tick read before "Restore image buffer\n". Large buffers come from the
// workspace when there is one.
int64_t restoreAndWriteOutput(FusedCrop& fused, int flag_AFBTYPE, bool fusionRan, bool runOk,
                              const OutputPlanes& planes, const ClarivexExecutor* executor = nullptr,
                              Workspace* workspace = nullptr);

// The purple-shading finish of a type-1 crop, one whole image at a time: edge emphasis of
// the bright regions of fusedLuma blended into allFocusImage, each mask class back at its
// mean brightness, and the 50-pixel border cut (skipped for crops of 100 pixels or less on
// a side). The output stage streams the same steps.
void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage);

// One row of the finish's blend: bgr = round-half-even((bgr + edge) / 2) per channel, the
// edge value shared by the three channels of a pixel (OpenCV's addWeighted with 0.5, 0.5
// and 0 on the grey edge image made BGR).
void blendEdgeRow(uint8_t* bgr, const uint8_t* edge, int width);

}  // namespace clarivex
