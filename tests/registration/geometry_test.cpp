#include "registration/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {
namespace {

cv::Mat homography(std::initializer_list<double> values) {
    return cv::Mat(std::vector<double>(values), true).reshape(1, 3);
}

struct RectCase {
    const char* name;
    cv::Rect rect;
    cv::Mat H;
    bool invert;
    cv::Rect expected;
};

TEST(TransformRect, InscribedRectangleOfTheMappedCorners) {
    const cv::Rect frame(0, 0, 4000, 3000);
    const RectCase cases[] = {
        {"identity, inverted", frame, cv::Mat::eye(3, 3, CV_64F), true, {0, 0, 3999, 2999}},
        {"identity", frame, cv::Mat::eye(3, 3, CV_64F), false, {0, 0, 3999, 2999}},
        {"empty matrix", frame, cv::Mat(), true, frame},
        {"singular, inverted", frame, cv::Mat::zeros(3, 3, CV_64F), true, frame},
        {"singular rows, inverted", frame, homography({1, 2, 3, 2, 4, 6, 0, 0, 1}), true, frame},
        // The inverse of x - 10.5 maps the frame's columns 0 and 3999 to 10.5 and 4009.5.
        {"shift -10.5, inverted", frame, homography({1, 0, -10.5, 0, 1, 0, 0, 0, 1}), true,
         {10, 0, 3999, 2999}},
        {"shift -10.5", frame, homography({1, 0, -10.5, 0, 1, 0, 0, 0, 1}), false,
         {-10, 0, 3998, 2999}},
        // Rotation by 90 degrees: the inner edges come out in swapped order.
        {"rotation", cv::Rect(0, 0, 11, 5), homography({0, -1, 0, 1, 0, 0, 0, 0, 1}), false,
         {-4, 0, 4, 10}},
        // Scale by 2 about the origin, inverted: corners halve.
        {"scale 2, inverted", cv::Rect(10, 20, 101, 41), homography({2, 0, 0, 0, 2, 0, 0, 0, 1}),
         true, {5, 10, 50, 20}},
        {"not 3x3", frame, cv::Mat::eye(2, 3, CV_64F), true, frame},
        {"single precision", frame, cv::Mat::eye(3, 3, CV_32F), true, {0, 0, 3999, 2999}},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transformRect(c.rect, c.H, c.invert), c.expected);
    }
}

// Matrices that send corners to NaN or beyond the 32-bit range give some rectangle
// without undefined conversions (the sanitizer build checks that).
TEST(TransformRect, NonFiniteAndHugeMatricesGiveDefinedRectangles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const cv::Mat matrices[] = {
        homography({nan, 0, 0, 0, 1, 0, 0, 0, 1}), homography({1, 0, inf, 0, 1, 0, 0, 0, 1}),
        homography({1e30, 0, 0, 0, 1e30, 0, 0, 0, 1}), homography({-1e30, 0, 0, 0, 1e30, 0, 0, 0, 1}),
        homography({1, 0, 0, 0, 1, 0, 1e-9, 0, -1e-9}),
    };
    for (const cv::Mat& H : matrices) {
        for (bool invert : {false, true}) {
            const cv::Rect r = transformRect(cv::Rect(0, 0, 4000, 3000), H, invert);
            EXPECT_GE(r.width, 0);
            EXPECT_GE(r.height, 0);
        }
    }
    // Saturation, not wrap-around, for inner edges 2e30 apart.
    const cv::Rect wide = transformRect(cv::Rect(-1, 0, 3, 3),
                                        homography({1e30, 0, 0, 0, 1, 0, 0, 0, 1}), false);
    EXPECT_EQ(wide.x, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(wide.width, std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace clarivex
