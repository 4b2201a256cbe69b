#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/core.hpp>

#include "registration/homography_pipeline.h"

namespace clarivex {
namespace {

cv::Mat translation(double tx, double ty) {
    return (cv::Mat_<double>(3, 3) << 1, 0, tx, 0, 1, ty, 0, 0, 1);
}

TEST(IsHomographyGood, FarthestCornerMustMoveLessThanTheThresholdPercent) {
    const cv::Size size(800, 600);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        cv::Mat H;
        bool good;
    };
    const Case cases[] = {
        {"identity", cv::Mat::eye(3, 3, CV_64F), true},
        {"79 pixels is 9.875 %", translation(79, 0), true},
        {"80 pixels is exactly 10 %", translation(0, 80), false},
        {"diagonal 79.9", translation(56.4, 56.4), true},
        {"zero matrix maps every corner to the origin", cv::Mat::zeros(3, 3, CV_64F), false},
        {"empty", cv::Mat(), false},
        {"NaN entry", translation(nan, 0), false},
        {"infinite entry", translation(0, std::numeric_limits<double>::infinity()), false},
        {"2 % zoom about the origin moves (W, Hh) by 20 px", (cv::Mat_<double>(3, 3) << 1.02, 0, 0, 0, 1.02, 0, 0, 0, 1), true},
        {"not 3 x 3", cv::Mat::eye(2, 3, CV_64F), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isHomographyGood(c.H, size, 10.0), c.good);
    }
}

// The corners are the full extent (W, Hh), not the last pixel: a zoom by s about the
// origin moves (W, Hh) by (s - 1) * |(W, Hh)|.
TEST(IsHomographyGood, UsesTheFullExtentAsCorners) {
    const cv::Size size(1000, 1000);
    // (W, Hh) moves by 0.0707 * 1414.2 = 99.99 px < 100 (10 %), (W-1, Hh-1) would be less.
    const double s = 1.0 + 0.0707;
    const cv::Mat zoom = (cv::Mat_<double>(3, 3) << s, 0, 0, 0, s, 0, 0, 0, 1);
    EXPECT_TRUE(isHomographyGood(zoom, size, 10.0));
    const double t = 1.0 + 0.07072;  // 100.01 px at (W, Hh), 99.91 px at (W-1, Hh-1)
    const cv::Mat over = (cv::Mat_<double>(3, 3) << t, 0, 0, 0, t, 0, 0, 0, 1);
    EXPECT_FALSE(isHomographyGood(over, size, 10.0));
}

}  // namespace
}  // namespace clarivex
