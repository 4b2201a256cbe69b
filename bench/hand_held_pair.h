// The registration benchmarks' hand-held bracket: 4000 x 3000, 40 px shift, 2 % breathing,
// 0.3 degree roll, and a Gaussian defocus of `blurSigma` outside each frame's sharp half.
#pragma once

#include <opencv2/core.hpp>

#include "support/synthetic_bracket.h"

inline clarivex::testing::SyntheticBracket makeHandHeldPair4000(double blurSigma) {
    clarivex::testing::BracketOptions options;
    options.size = cv::Size(4000, 3000);
    options.shiftPixels = 40;
    options.scalePercent = 2;
    options.rotationDegrees = 0.3;
    options.blurSigma = blurSigma;
    return clarivex::testing::makeBracket(options);
}
