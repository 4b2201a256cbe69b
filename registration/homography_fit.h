// Linear least-squares homography (h8 fixed to 1) from point correspondences.
#pragma once

#include <cstdint>

namespace clarivex {

// Borrowed views of two point arrays and the indices of the pairs to fit.
// Point i of A is (pointsA[strideA * i], pointsA[strideA * i + 1]); likewise for B.
struct HomographyFitInput {
    const float* pointsA;  // source points
    const float* pointsB;  // target points
    uint32_t strideA;      // floats from one point of A to the next
    uint32_t strideB;
    uint32_t pointCount;      // points in the arrays (informational; not read by the fit)
    const uint16_t* indices;  // pairs to use
    uint32_t indexCount;
};

// h (row-major 3x3) maps A onto B. Fewer than four indices: nine zeros. A singular
// system: h0..h7 = 0, h8 = 1. Single precision first, double precision when the normal
// matrix looks ill-conditioned or its factorization breaks down. Allocates nothing.
// The single-precision sums run in four vector lanes (fitHomographyNeon).
void fitHomographyNeon(const HomographyFitInput& input, float h[9]);

// Which arithmetic produced a fit.
enum class FitPath { TooFewPoints, SinglePrecision, DoublePrecision };

// fitHomographyNeon, also telling which path gave h (for tests and diagnostics).
FitPath fitHomographyTraced(const HomographyFitInput& input, float h[9]);

// The same fit with the four-lane single-precision sums done without vectors, in the
// same lane order; fitHomographyNeon must agree with it bit for bit.
void fitHomographyScalar(const HomographyFitInput& input, float h[9]);

inline void fitHomography(const HomographyFitInput& input, float h[9]) {
    fitHomographyNeon(input, h);
}

}  // namespace clarivex
