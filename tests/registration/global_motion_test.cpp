#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core.hpp>

#include "registration/global_motion.h"

namespace clarivex {
namespace {

TEST(GlobalMotion, BaseScaleFollowsTheSmallerSide) {
    struct Case {
        int rows, cols, expected;
    };
    const Case cases[] = {{300, 4000, 1}, {301, 301, 2}, {1199, 5000, 2}, {1200, 1200, 4},
                          {3000, 4000, 4}, {480, 640, 2}, {640, 480, 2}, {2000, 300, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
        EXPECT_EQ(baseScale(c.rows, c.cols), c.expected);
    }
}

TEST(GlobalMotion, RescaleHomographyConjugatesByTheScale) {
    const cv::Mat H = (cv::Mat_<double>(3, 3) << 1.01, 0.02, 5, -0.03, 0.99, 7, 0.001, -0.002, 1);
    const cv::Mat doubled = rescaleHomography(H, 2.0);
    const cv::Mat expected =
        (cv::Mat_<double>(3, 3) << 1.01, 0.02, 10, -0.03, 0.99, 14, 0.0005, -0.001, 1);
    EXPECT_EQ(cv::norm(doubled, expected, cv::NORM_INF), 0.0);
    // The same mapping in coordinates twice as large: S H S^-1.
    const cv::Mat S = (cv::Mat_<double>(3, 3) << 2, 0, 0, 0, 2, 0, 0, 0, 1);
    EXPECT_LT(cv::norm(doubled, S * H * S.inv(), cv::NORM_INF), 1e-15);
    EXPECT_EQ(H.at<double>(0, 2), 5.0) << "the input is not modified";
}

TEST(GlobalMotion, MedianDisplacementUsesUnitBinsFromTheTruncatedMinimum) {
    struct Case {
        const char* name;
        std::vector<float> d;
        double expected;
    };
    const Case cases[] = {
        // lo = -2, hi = 1; bins (1, 0, 2, 1); n / 2 = 2 is reached at bin 2.
        {"mixed signs", {0.2f, 0.7f, 1.9f, -2.5f}, 0.0},
        {"one value", {3.7f}, 3.0},
        {"one negative value", {-3.7f}, -3.0},
        {"all equal", {5.0f, 5.0f, 5.0f}, 5.0},
        {"majority wins over outliers", {10.2f, 10.4f, 10.9f, 10.1f, -30.0f, 44.0f}, 10.0},
        {"n / 2 reached early for even n", {1.0f, 2.0f, 3.0f, 4.0f}, 2.0},
        {"negative just below lo counts in bin 0", {-0.5f, -0.4f, 2.0f}, 0.0},
        {"empty", {}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(medianDisplacement(c.d), c.expected);
    }
}

}  // namespace
}  // namespace clarivex
