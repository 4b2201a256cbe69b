// The two check lists a capture runs before its alignment and its fusion calls. Each
// writes the message of its first failing rule to standard output (starting with "\n",
// no newline at the end) and returns false; neither changes any buffer.
#pragma once

#include <cstdint>

namespace clarivex {

// Below this absolute determinant a homography counts as singular.
inline constexpr double kSingularDeterminant = 0.0001;

// Determinant of a row-major 3 x 3 matrix, by cofactors along the first row.
double determinant3x3(const double* m);

// The run's buffers and geometry for aligning one slot to slot 0; strides in bytes.
struct AlignCheck {
    const double* referenceH;
    const double* frameH;
    const uint8_t* referenceY;
    const uint8_t* frameY;
    const uint8_t* referenceVU;
    const uint8_t* frameVU;
    const uint8_t* registeredY;
    const uint8_t* registeredVU;
    uint32_t width;
    uint32_t height;
    uint32_t strideY;
    uint32_t strideVU;
    uint32_t registeredStrideY;
    uint32_t registeredStrideVU;
};

bool checkAlignArguments(const AlignCheck& check);

struct FusionCheck {
    uint32_t numImages;
    const uint8_t* const* yPlanes;   // registered frames in slot order
    const uint8_t* const* vuPlanes;
    uint32_t width;
    uint32_t height;
    uint32_t strideY;
    uint32_t strideVU;
    const uint8_t* depthMap;
    uint32_t depthStride;
    const double* const* homographies;
    int flag_AFBTYPE;
    const uint8_t* fusedY;
    const uint8_t* fusedVU;
    uint32_t fusedStrideY;
    uint32_t fusedStrideVU;
};

bool checkFusionArguments(const FusionCheck& check);

}  // namespace clarivex
