// The end of a capture: the fused crop back to a full NV21 frame, or the first frame.
#pragma once

#include <cstdint>
#include <limits>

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

// The fused crop, and what its finishing made of it.
struct FusedCrop {
    cv::Mat luma;            // view of the fused luma at the crop; empty when there is no usable crop
    cv::Mat chroma;          // view of the fused VU pairs (8UC2) at half the crop
    cv::Mat allFocusImage;   // BGR of the crop: made by convertFusedCrop, or by a finish of whole images
    // Type 1, streamed: the finished crop in NV21 and the tables its luma classes still
    // need (by the fused luma, which stays in `luma`).
    bool finished = false;
    cv::Mat finishedY, finishedVU;
    uint8_t brightTable[256] = {};
    uint8_t darkTable[256] = {};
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
// fusedCropViews (or convertFusedCrop), finishFusedCrop, restoreAndWriteOutput. Rows are
// converted as they are needed, so no BGR image of the crop or of the frame is held.

// Views of the fused crop in the full-frame buffers (fusedVU as 8UC2). An unusable crop
// gives empty views.
FusedCrop fusedCropViews(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// The views and the whole BGR image of the crop (the stage's steps one at a time, for
// tests that look at each of them).
FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop);

// The finishing of the fusion type (type 1: the purple-shading finish, its rows streamed
// into a finished NV21 crop; the others have none). No effect on an empty crop. Large
// buffers come from the workspace when there is one; rows run on the executor when there
// is one, with the same bytes.
void finishFusedCrop(FusedCrop& fused, int flag_AFBTYPE, const ClarivexExecutor* executor = nullptr,
                     Workspace* workspace = nullptr);

// Bicubic resize to the frame, NV21 conversion and the write of the output planes: the
// fused image when the verdict allows it and the crop is usable, else the first frame.
// Pairs of output rows are made from the crop's rows straight into the output planes, in
// bands (on the executor when there is one, with the same bytes). Consumes `fused`.
void restoreAndWriteOutput(FusedCrop& fused, const RunVerdict& verdict, const OutputPlanes& planes,
                           const ClarivexExecutor* executor = nullptr);

// The first steps of the purple-shading finish, apart so that a difference can be traced
// to one of them: the bright class (luma above 100) opened with a 3x3 cross three times,
// and its edge emphasis edges = 30 * blur5 - 29 * blur7 (Gaussian sigmas 5, then 7).
cv::Mat openedBrightMask(const cv::Mat& fusedLuma);
struct BrightEdges {
    cv::Mat blur5, blur7, edges;
};
BrightEdges emphasizeBrightEdges(const cv::Mat& opened);

// The purple-shading finish of a type-1 crop, one whole image at a time: edge emphasis of
// the bright regions of fusedLuma blended into allFocusImage, each mask class back at its
// mean brightness, and the 50-pixel border cut (skipped for crops of 100 pixels or less on
// a side). The output stage streams the same steps.
void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage);

// One row of the finish's blend: bgr = round-half-even((bgr + edge) / 2) per channel, the
// edge value shared by the three channels of a pixel (OpenCV's addWeighted with 0.5, 0.5
// and 0 on the grey edge image made BGR).
void blendEdgeRow(uint8_t* bgr, const uint8_t* edge, int width);

// The type-1 finish's class statistics of an image of values: counts and float sums of
// the values whose pixel is bright (fused luma above 100) and of the others. The sums are
// those of adding each value to its class's float sum pixel by pixel in row-major order
// (the order fixes their rounding, which shows in the logged means); the vector version
// gets them without a chain of float adds (same bytes).
struct ClassSums {
    int brightCount = 0;
    int darkCount = 0;
    float brightSum = 0.0f;
    float darkSum = 0.0f;

    float brightMean() const {
        return brightCount ? brightSum / static_cast<float>(brightCount) : std::numeric_limits<float>::quiet_NaN();
    }
    float darkMean() const {
        return darkCount ? darkSum / static_cast<float>(darkCount) : std::numeric_limits<float>::quiet_NaN();
    }
};
ClassSums sumByClassScalar(const cv::Mat& values, const cv::Mat& fusedLuma);
ClassSums sumByClassNeon(const cv::Mat& values, const cv::Mat& fusedLuma);

// The restore's luma classes: each value through the table of its pixel's class (bright:
// fused luma above 100). Tables that add one whole number to every value and limit the
// result to 0..255 (what the class means give, unless a sum rounds onto a whole number)
// are taken by the vector version as saturating adds; it hands any other table to the
// scalar one, which also serves from pixel x on.
struct ClassTableShifts {
    bool shifts = false;  // both tables are such shifts
    int bright = 0, dark = 0;
};
ClassTableShifts classTableShifts(const uint8_t bright[256], const uint8_t dark[256]);
void remapByClassRowScalar(const uint8_t* value, const uint8_t* fusedLuma, const uint8_t bright[256],
                           const uint8_t dark[256], uint8_t* out, int width, int x = 0);
void remapByClassRowNeon(const uint8_t* value, const uint8_t* fusedLuma, const uint8_t bright[256],
                         const uint8_t dark[256], const ClassTableShifts& shifts, uint8_t* out, int width);

// One NV21 row through the finish's blend and back, with no BGR row in memory: the BGR of
// the row (nv21ToBgrRow), blended with the edge row (blendEdgeRow), converted to luma in
// outY and, when outVU is not null, to the chroma of its even pixels (bgrToNv21Row). Width
// even; the scalar version starts at pixel x (even), the vector one hands it its tail.
void blendEdgeNv21RowScalar(const uint8_t* y, const uint8_t* vu, const uint8_t* edge, uint8_t* outY,
                            uint8_t* outVU, int width, int x = 0);
void blendEdgeNv21RowNeon(const uint8_t* y, const uint8_t* vu, const uint8_t* edge, uint8_t* outY,
                          uint8_t* outVU, int width);

}  // namespace clarivex
