/*
 * Checks the pointers, sizes, strides and homographies of an alignment or a fusion request. Each
 * of the two check functions runs its rules in a fixed order, reports the first failure on
 * standard output and returns false. The order matters: pointers are tested before they are read
 * through, and a zero frame count is rejected before one is subtracted from it. Both share the
 * size, sign and determinant helpers.
 */
#include "entry/argument_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "fusion/depth_buffer.h"

namespace clarivex {
namespace {

// True from 2147483648 up. Such a value passes the unsigned minimum-size comparison but turns
// negative once held in a 32-bit int, so it needs its own test.
bool negativeAsSigned(uint32_t value) { return static_cast<int32_t>(value) < 0; }

// The longer side needs 640 and the shorter 480, in either orientation: 480 x 640 passes, 640 x
// 479 does not.
bool tooSmall(uint32_t width, uint32_t height) {
    return std::max(width, height) < 640 || std::min(width, height) < 480;
}

}  // namespace

// Cofactor expansion along the first row, for nine values stored row by row. The result keeps its
// sign, so the checks compare its absolute value with the threshold.
double determinant3x3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Writes the first failing rule's message (no trailing newline) and returns false.
bool checkAlignArguments(const AlignCheck& c) {
    if (c.referenceH == nullptr) {
        std::printf("\n m is NULL");
        std::printf("\n Homography pointers is NULL");
        return false;
    }
    // referenceH is known to be non-null here, so its determinant can be read. frameH is tested
    // for null only; its values are not read.
    if (c.frameH == nullptr || std::fabs(determinant3x3(c.referenceH)) < kSingularDeterminant) {
        std::printf("\n Homography pointers is NULL");
        return false;
    }
    if (!c.referenceY || !c.frameY || !c.referenceVU || !c.frameVU || !c.registeredY ||
        !c.registeredVU) {
        std::printf("\n Inpuy image pointers is NULL");
        return false;
    }
    if (tooSmall(c.width, c.height)) {
        std::printf("\n The image width and height is smaller than the specified value");
        return false;
    }
    if (c.width == 0 || c.height == 0 || c.width % 2 != 0 || c.height % 2 != 0 ||
        negativeAsSigned(c.width) || negativeAsSigned(c.height) || negativeAsSigned(c.strideY) ||
        c.strideY < c.width) {
        std::printf("\n 1. Stride is smaller than width");
        return false;
    }
    const uint32_t evenWidth = c.width & ~1u;
    if (c.width < 2 || c.height < 2 || negativeAsSigned(c.strideVU) || c.strideVU < evenWidth) {
        std::printf("\n 2. Stride is smaller than width");
        return false;
    }
    if (negativeAsSigned(c.registeredStrideY) || c.registeredStrideY < c.width) {
        std::printf("\n Output stride is smaller than input width");
        return false;
    }
    if (negativeAsSigned(c.registeredStrideVU) || c.registeredStrideVU < evenWidth) {
        std::printf("\n Output stride of VU is smaller than input width");
        return false;
    }
    return true;
}

bool checkFusionArguments(const FusionCheck& c) {
    if (c.numImages == 0 || c.yPlanes == nullptr || c.vuPlanes == nullptr) {
        std::printf("\n Number of images must be greater than 0 array of images must not be NULL");
        return false;
    }
    for (uint32_t s = 0; s < c.numImages; ++s) {
        if (c.yPlanes[s] == nullptr || c.vuPlanes[s] == nullptr) {
            std::printf("\n None of the Y or VU channel image pointers must be NULL");
            return false;
        }
    }
    if (tooSmall(c.width, c.height)) {
        std::printf("\n Images must have a minimum dimension along each direction");
        return false;
    }
    if (c.width == 0 || c.height == 0 || negativeAsSigned(c.width) || negativeAsSigned(c.height) ||
        negativeAsSigned(c.strideY) || c.strideY < c.width) {
        std::printf("\n Stride must be greater than width x numChannels 1");
        return false;
    }
    // A VU row needs the width rounded down to even, since each byte pair covers two columns:
    // width 4001 asks for a stride of at least 4000. Odd widths can reach this point, whereas
    // checkAlignArguments rejects them.
    if (c.width < 2 || c.height < 2 || negativeAsSigned(c.strideVU) || c.strideVU < (c.width & ~1u)) {
        std::printf("\n Stride must be greater than width x numChannels 2");
        return false;
    }
    if (c.depthMap == nullptr) {
        std::printf("\n depthMap pointer must not be NULL2");
        return false;
    }
    if (c.depthStride < kDepthBufferSide) {
        std::printf("\n depthMap stride must be greater than the minimum buffer width which is "
                    "gotten by using getDepthMapBufferSize() function");
        return false;
    }
    // Type 1 uses every frame's homography; the other types all but the last.
    const uint32_t checked = c.flag_AFBTYPE == 1 ? c.numImages : c.numImages - 1;
    // With one image and a type other than 1 this loop checks nothing, so homographies may then be
    // null. Otherwise a null array fails at s = 0 just as a null entry does.
    for (uint32_t s = 0; s < checked; ++s) {
        const double* h = c.homographies ? c.homographies[s] : nullptr;
        if (h == nullptr) std::printf("\n m is NULL");
        if (h == nullptr || std::fabs(determinant3x3(h)) < kSingularDeterminant) {
            std::printf("\n Homography pointers must not be NULL. Additionally homography "
                        "matrices must not be close to singular");
            return false;
        }
    }
    // The fused strides are tested only when both output pointers are given.
    if (c.fusedY != nullptr && c.fusedVU != nullptr) {
        if (negativeAsSigned(c.fusedStrideY) || c.fusedStrideY < c.width) {
            std::printf("\n Width must be smaller than stride");
            return false;
        }
        if (negativeAsSigned(c.fusedStrideVU) || c.fusedStrideVU < c.width) {
            std::printf("\n Width of Y-channel must be smaller than stride");
            return false;
        }
    }
    return true;
}

}  // namespace clarivex
