#include "registration/homography_fit.h"

namespace clarivex {

// Placeholder bodies until the fit lands: the result of too few points.
void fitHomography(const HomographyFitInput&, float h[9]) {
    for (int i = 0; i < 9; ++i) h[i] = 0.0f;
}

void fitHomographyScalar(const HomographyFitInput&, float h[9]) {
    for (int i = 0; i < 9; ++i) h[i] = 0.0f;
}

}  // namespace clarivex
