#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// The fixture must hold what the tests built on it assume: a known motion between the
// frames and sharpness where the mask says so.
TEST(SyntheticBracket, FramesFollowTheirHomographyAndFocusBands) {
    BracketOptions options;
    options.frames = 3;
    options.reference = 1;
    const SyntheticBracket bracket = makeBracket(options);
    ASSERT_EQ(bracket.nv21.size(), 3u);
    EXPECT_EQ(cornerError(bracket.toFrame[1], cv::Matx33d::eye(), options.size), 0.0);
    EXPECT_GT(cornerError(bracket.toFrame[0], cv::Matx33d::eye(), options.size), 5.0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bracket.nv21[i].y.size(), options.size);
        EXPECT_EQ(bracket.nv21[i].vu.size(), cv::Size(options.size.width / 2, options.size.height / 2));
        // Undo the motion: frame i in reference geometry is sharp inside its own band.
        cv::Mat back;
        cv::warpPerspective(bracket.nv21[i].y, back, cv::Mat(bracket.toFrame[i]), options.size,
                            cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::Mat inner;
        cv::erode(bracket.sharpMask[i], inner, cv::Mat(), cv::Point(-1, -1), 20);
        cv::Mat outside;
        cv::bitwise_not(bracket.sharpMask[i], outside);
        cv::erode(outside, outside, cv::Mat(), cv::Point(-1, -1), 20);
        EXPECT_GT(laplacianEnergy(back, inner), 3 * laplacianEnergy(back, outside));
    }
}

TEST(SyntheticBracket, SameSeedSameScene) {
    const cv::Mat a = makeTexturedLuma({320, 240}, 7), b = makeTexturedLuma({320, 240}, 7);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(a, makeTexturedLuma({320, 240}, 8), cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace clarivex::testing
