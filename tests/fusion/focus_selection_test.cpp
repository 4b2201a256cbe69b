// The quality selection's weights: which frame a block's weight goes to where the frames
// differ in brightness because of defocus alone.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "fusion/quality_fusion.h"
#include "fusion/quality_fusion_stages.h"

namespace clarivex {
namespace {

// Wide dark stripes on white paper (with a little grain), sharp in one frame and blurred
// to an even grey in the reference. A 64 px dark stripe and its blur differ by far more
// than the agreement allows over a small window, so a small window took the sharp frame's
// weight away inside every dark stripe and the fused stripes came out grey.
TEST(FocusSelection, SharpDarkStripesKeepTheirToneBesideAGreyBlur) {
    const cv::Size size(640, 240);
    cv::Mat sharp(size, CV_8UC1);
    cv::RNG rng(5);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const bool dark = (x / 64) % 2 == 1;
            sharp.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>((dark ? 30 : 210) + rng.uniform(-6, 7));
        }
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(), 24.0, 24.0, cv::BORDER_REFLECT_101);
    const cv::Mat vu(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(128, 128));
    const std::vector<QualityFrame> frames{{blurred, vu, cv::Matx33d::eye(), 0},
                                           {sharp, vu, cv::Matx33d::eye(), 1}};
    cv::Mat y(size, CV_8UC1), outVu(vu.size(), CV_8UC2);
    ASSERT_TRUE(fuseQuality(frames, 0, nullptr, nullptr, y, outVu, nullptr, nullptr).fused);
    // The middle 32 px of every dark stripe.
    for (int stripe = 64; stripe + 64 <= size.width; stripe += 128) {
        SCOPED_TRACE(stripe);
        const cv::Rect inner(stripe + 16, 32, 32, size.height - 64);
        const double error = cv::norm(y(inner), sharp(inner), cv::NORM_L1) / inner.area();
        const double grey = cv::mean(blurred(inner))[0] - cv::mean(sharp(inner))[0];
        EXPECT_LT(error, 4.0) << "the blurred frame lifts the stripe by " << grey << " levels";
    }
}

}  // namespace
}  // namespace clarivex
