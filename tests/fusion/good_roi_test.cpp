#include "fusion/good_roi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/log.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::LogCapture;

cv::Mat homography(std::initializer_list<double> values) {
    return cv::Mat(std::vector<double>(values), true).reshape(1, 3);
}

// Maps reference pixel (x, y) to (x + dx, y + dy) in the frame.
cv::Mat shift(double dx, double dy) { return homography({1, 0, dx, 0, 1, dy, 0, 0, 1}); }

struct Case {
    const char* name;
    cv::Size size;
    std::vector<cv::Mat> homographies;
    cv::Rect crop;
    cv::Rect depth;
};

TEST(ComputeGoodRoi, CropOfEveryFrame) {
    const cv::Size frame(4000, 3000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"all empty", frame, {cv::Mat(), cv::Mat()}, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}},
        // Inner edges of the corner pixels: 3999 x 2999, then made even.
        {"identity", frame, {cv::Mat::eye(3, 3, CV_64F), cv::Mat::eye(3, 3, CV_64F)},
         {0, 0, 3998, 2998}, {0, 0, 3998, 2998}},
        // (10, 0, 3990, 2999) after the intersection; the 4:3 trim gives y 3, height 2993.
        {"shift -10.5", frame, {cv::Mat(), shift(-10.5, 0)}, {10, 4, 3990, 2992},
         {10, 4, 3990, 2992}},
        {"three frames", frame, {cv::Mat(), shift(-10.5, 0), shift(6.25, -8)},
         {10, 8, 3980, 2988}, {10, 8, 3980, 2988}},
        // A singular matrix leaves the frame's rectangle as it is.
        {"singular", frame, {cv::Mat(), cv::Mat::zeros(3, 3, CV_64F)}, {0, 0, 4000, 3000},
         {0, 0, 4000, 3000}},
        // A frame mapped entirely outside collapses to (0, 0, 0, 0): right and bottom -1.
        {"frame outside", frame, {cv::Mat(), shift(5000, 0)}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"NaN matrix", frame, {cv::Mat(), homography({nan, 0, 0, 0, 1, 0, 0, 0, 1})},
         {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Frames wider than the depth buffer: scale 4576 / 18304 = 1/4, x 0.5 rounds to
        // 0 (ties to even), the width 4575.5 to 4576.
        {"depth scale", cv::Size(18304, 13728), {cv::Mat(), shift(-2.5, 0)},
         {2, 0, 18302, 13726}, {0, 0, 4576, 3432}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Rect crop(-7, -7, -7, -7), depth(-7, -7, -7, -7);
        computeGoodRoi(c.homographies, c.size, crop, depth);
        EXPECT_EQ(crop, c.crop);
        EXPECT_EQ(depth, c.depth);
    }
}

// Frames shifted 3000 pixels apart in opposite directions share no pixel: the crop keeps
// the combination's values, and its negative width marks it as empty for the caller.
TEST(ComputeGoodRoi, CropWithoutOverlapIsEmpty) {
    cv::Rect crop, depth;
    computeGoodRoi({cv::Mat(), shift(3000, 0), shift(-3000, 0)}, cv::Size(4000, 3000), crop,
                   depth);
    EXPECT_EQ(crop, cv::Rect(3000, 1126, -2002, 748));
    EXPECT_TRUE(crop.empty());
    EXPECT_EQ(depth, crop);
}

// Whatever the motion, the crop is even, lies inside the reference frame, keeps roughly
// the frame's aspect ratio, and every corner of it maps inside every frame.
TEST(ComputeGoodRoi, CropCornersMapInsideEveryFrame) {
    const cv::Size size(4000, 3000);
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> angle(-0.03, 0.03), offset(-80, 80),
        scale(0.97, 1.03), tilt(-4e-6, 4e-6);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<cv::Mat> hs = {cv::Mat()};
        for (int f = 0; f < 2; ++f) {
            const double a = angle(rng), s = scale(rng);
            hs.push_back(homography({s * std::cos(a), -s * std::sin(a), offset(rng),
                                     s * std::sin(a), s * std::cos(a), offset(rng), tilt(rng),
                                     tilt(rng), 1}));
        }
        cv::Rect crop, depth;
        computeGoodRoi(hs, size, crop, depth);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " crop " << crop);
        ASSERT_FALSE(crop.empty());
        EXPECT_EQ(crop.x % 2, 0);
        EXPECT_EQ(crop.y % 2, 0);
        EXPECT_EQ(crop.width % 2, 0);
        EXPECT_EQ(crop.height % 2, 0);
        EXPECT_EQ(crop & cv::Rect(cv::Point(0, 0), size), crop);
        EXPECT_EQ(depth, crop);
        EXPECT_NEAR(double(crop.width) / crop.height, 4.0 / 3.0, 0.05);
        const std::vector<cv::Point2d> corners = {
            {double(crop.x), double(crop.y)},
            {double(crop.x + crop.width - 1), double(crop.y)},
            {double(crop.x), double(crop.y + crop.height - 1)},
            {double(crop.x + crop.width - 1), double(crop.y + crop.height - 1)}};
        for (size_t f = 1; f < hs.size(); ++f) {
            std::vector<cv::Point2d> mapped;
            cv::perspectiveTransform(corners, mapped, hs[f]);
            for (const cv::Point2d& p : mapped) {
                EXPECT_GE(p.x, -1.0);
                EXPECT_GE(p.y, -1.0);
                EXPECT_LE(p.x, size.width);
                EXPECT_LE(p.y, size.height);
            }
        }
    }
}

TEST(ComputeGoodRoi, LogsItsRunTime) {
    LogCapture log;
    cv::Rect crop, depth;
    computeGoodRoi({cv::Mat()}, cv::Size(64, 48), crop, depth);
    const int line = log.findPrefix("computeGoodRoi: ");
    ASSERT_GE(line, 0);
    EXPECT_EQ(log.lines()[line].priority, kLogDebug);
    EXPECT_EQ(log.lines()[line].tag, "AF_bracketing_fusion");
    EXPECT_EQ(log.lines()[line].text.substr(log.lines()[line].text.size() - 4), " ms\n");
}

}  // namespace
}  // namespace clarivex
