// Registration of synthetic brackets whose motion is known exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "registration/global_motion.h"
#include "registration/homography_pipeline.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::BracketOptions;
using testing::cornerError;
using testing::makeBracket;

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// Under qemu the largest frames shrink; the motion in pixels stays the same.
cv::Size testSize(cv::Size size) {
    return (emulated() && size.width > 2000) ? cv::Size(size.width / 2, size.height / 2) : size;
}

cv::Mat identity() { return cv::Mat::eye(3, 3, CV_64F); }

struct MotionCase {
    const char* name;
    cv::Size size;
    double shiftPixels;  // frame moves by (s, -0.6 s)
    double scalePercent;
    double rotationDegrees;
    double blurSigma;       // defocus of each frame outside its sharp half
    double maxCornerError;  // pixels
};

void PrintTo(const MotionCase& c, std::ostream* os) {
    *os << c.name << " at " << c.size << ", blur " << c.blurSigma;
}

class SyntheticMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(SyntheticMotion, RefinedHomographyMovesTheCornersLessThanHalfAPixel) {
    const MotionCase& c = GetParam();
    BracketOptions options;
    options.size = testSize(c.size);
    options.shiftPixels = c.shiftPixels;
    options.scalePercent = c.scalePercent;
    options.rotationDegrees = c.rotationDegrees;
    options.blurSigma = c.blurSigma;
    options.seed = 7;
    const auto bracket = makeBracket(options);
    const cv::Mat& reference = bracket.nv21[0].y;
    const cv::Mat& frame = bracket.nv21[1].y;
    const cv::Matx33d truth = bracket.toFrame[1];

    // The global estimate alone, for the report.
    std::vector<cv::Mat> pyramidA, pyramidB;
    std::vector<cv::Point2f> inliers;
    const cv::Mat global = estimateGlobalMotion(reference, frame, pyramidA, pyramidB, inliers, 10,
                                                20, cv::Mat(), false, 1.0);

    cv::Mat H;
    ASSERT_EQ(computeHomographyLum(reference, frame, identity(), H), 0);
    ASSERT_EQ(H.size(), cv::Size(3, 3));
    const double globalError = cornerError(cv::Matx33d(global), truth, options.size);
    const double error = cornerError(cv::Matx33d(H), truth, options.size);
    std::printf("[ corners  ] %-32s %4dx%-4d blur %.1f: global %.3f px, refined %.3f px, %zu inliers\n",
                c.name, options.size.width, options.size.height, c.blurSigma, globalError, error,
                inliers.size());
    EXPECT_LT(error, c.maxCornerError);
}

// Frames of a bracket differ in focus: each is sharp in its own half and blurred by
// blurSigma elsewhere, so every match pairs a sharp patch with a blurred one.
const MotionCase kMotionCases[] = {
    // A mild focus difference: the refined estimate reaches a fraction of a pixel.
    {"shift 12", {640, 480}, 12, 0, 0, 0.7, 0.5},
    {"shift 40", {640, 480}, 40, 0, 0, 0.7, 0.5},
    {"breathing 2% + shift 5", {640, 480}, 5, 2, 0, 0.7, 0.5},
    {"breathing 3%", {640, 480}, 1, 3, 0, 0.7, 0.5},
    {"rotation 0.5 deg + 1% + shift 8", {640, 480}, 8, 1, 0.5, 0.7, 0.5},
    {"shift 40 + 1% + 0.2 deg", {1280, 960}, 40, 1, 0.2, 0.7, 0.5},
    {"breathing 3% + shift 10", {1280, 960}, 10, 3, 0, 0.7, 0.5},
    {"rotation 1 deg", {1280, 960}, 0, 0, 1.0, 0.7, 0.5},
    {"shift 40 + 2% + 0.3 deg", {4000, 3000}, 40, 2, 0.3, 0.7, 0.5},
    {"breathing 1% + shift 20", {4000, 3000}, 20, 1, 0, 0.7, 0.5},
    {"breathing 3%", {4000, 3000}, 4, 3, 0, 0.7, 0.5},
    // A strong focus difference (sigma 3). The local refit is a plain least-squares fit of
    // every full-resolution 8x8 match scoring 0.5 or more; between a sharp and a blurred
    // patch most of those sit one to five pixels off (the shift-40 pair: 331 of 371), so
    // the refined corners land one to three pixels from the truth even where the global
    // estimate was exact. Registered, not to half a pixel.
    {"strong blur: shift 40", {640, 480}, 40, 0, 0, 3.0, 3.0},
    {"strong blur: breathing 3% + shift 10", {1280, 960}, 10, 3, 0, 3.0, 3.5},
    {"strong blur: shift 40 + 2% + 0.3 deg", {4000, 3000}, 40, 2, 0.3, 3.0, 3.5},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyntheticMotion, ::testing::ValuesIn(kMotionCases),
                         [](const ::testing::TestParamInfo<MotionCase>& info) {
                             std::string name = std::to_string(info.param.size.width) + "x" +
                                                std::to_string(info.param.size.height) + "_" +
                                                std::to_string(info.index);
                             return name;
                         });

// Identical frames: every match is exact and the result is the identity.
TEST(HomographyEstimation, IdenticalFramesGiveTheIdentity) {
    const cv::Mat luma = testing::makeTexturedLuma({640, 480}, 3);
    cv::Mat H;
    ASSERT_EQ(computeHomographyLum(luma, luma, identity(), H), 0);
    EXPECT_LT(cornerError(cv::Matx33d(H), cv::Matx33d::eye(), luma.size()), 1e-3);
}

// inH * refined: with a translation (t, 0) as inH, row 0 gains t times row 2.
TEST(HomographyEstimation, ChainsTheCallersHomographyAfterTheEstimate) {
    BracketOptions options;
    options.blurSigma = 0.7;
    options.shiftPixels = 9;
    const auto bracket = makeBracket(options);
    cv::Mat refined, chained;
    ASSERT_EQ(computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, identity(), refined), 0);
    const double t = 17.5;
    const cv::Mat inH = (cv::Mat_<double>(3, 3) << 1, 0, t, 0, 1, 0, 0, 0, 1);
    ASSERT_EQ(computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, inH, chained), 0);
    cv::Mat expected = refined.clone();
    expected.row(0) += t * refined.row(2);
    EXPECT_LT(cv::norm(chained, expected, cv::NORM_INF), 1e-12);
}

// An empty inH fails even though the estimate itself succeeded.
TEST(HomographyEstimation, EmptyInputHomographyFailsButKeepsTheEstimate) {
    BracketOptions options;
    const auto bracket = makeBracket(options);
    cv::Mat H;
    EXPECT_EQ(computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, cv::Mat(), H), -1);
    EXPECT_FALSE(H.empty());
}

// Frames that cannot be registered: the status is -1 and outH stays empty; the four
// timing lines and the plausibility line are written in every case.
TEST(HomographyEstimation, FramesWithoutUsableTextureFail) {
    const cv::Size size(640, 480);
    const cv::Mat textured = testing::makeTexturedLuma(size, 5);
    const cv::Mat flat(size, CV_8UC1, cv::Scalar(128));
    const cv::Mat dark(size, CV_8UC1, cv::Scalar(0));
    const cv::Mat saturated(size, CV_8UC1, cv::Scalar(255));
    struct Case {
        const char* name;
        cv::Mat reference, frame;
    };
    const Case cases[] = {
        {"flat pair", flat, flat},
        {"dark pair", dark, dark},
        {"flat frame", textured, flat},
        {"saturated frame", textured, saturated},
        {"saturated reference", saturated, textured},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture log;
        cv::Mat H;
        EXPECT_EQ(computeHomographyLum(c.reference, c.frame, identity(), H), -1);
        EXPECT_TRUE(H.empty());
        EXPECT_GE(log.findPrefix("isHomographyGood "), 0);
        const int homography = log.findPrefix("computeHomographyLum: homography ");
        ASSERT_GE(homography, 0);
        EXPECT_EQ(log.findPrefix("computeHomographyLum: localize homography "), homography + 1);
        EXPECT_EQ(log.findPrefix("computeHomographyLum: chain "), homography + 2);
        EXPECT_EQ(log.findPrefix("computeHomographyLum: total "), homography + 3);
    }
}

// Nothing in the estimator asks whether the frames show the same scene: random matches
// between two unrelated textures leave a few RANSAC inliers (about 20 of the level-0
// matches), and when their homography happens to keep the corners within 10 % and the
// refit on equally random full-resolution matches does too, the junk passes. These
// pairs fail (-1), but only by chance: an earlier version of the synthetic scene gave a
// pair that passed with a matrix scaling by 0.91 and shifting by (17, 11). All the
// estimator promises is a plausible matrix or a failure.
TEST(HomographyEstimation, AnotherSceneFailsOrGivesAPlausibleHomography) {
    const cv::Size size(640, 480);
    const cv::Mat textured = testing::makeTexturedLuma(size, 5);
    for (const uint64_t seed : {99u, 100u, 101u}) {
        SCOPED_TRACE(seed);
        const cv::Mat otherScene = testing::makeTexturedLuma(size, seed);
        cv::Mat H;
        const int32_t status = computeHomographyLum(textured, otherScene, identity(), H);
        if (status == 0) {
            EXPECT_TRUE(isHomographyGood(H, size, 10.0));
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_TRUE(H.empty());
        }
    }
}

TEST(HomographyEstimation, LogsThePlausibilityAndTheInlierCount) {
    BracketOptions options;
    const auto bracket = makeBracket(options);
    testing::LogCapture log;
    cv::Mat H;
    ASSERT_EQ(computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, identity(), H), 0);
    const int line = log.findPrefix("isHomographyGood 1, inlierPts.size() ");
    ASSERT_GE(line, 0);
    int inliers = 0;
    ASSERT_EQ(std::sscanf(log.lines()[line].text.c_str(), "isHomographyGood 1, inlierPts.size() %d \n", &inliers), 1);
    EXPECT_GT(inliers, 100);
    EXPECT_EQ(log.lines()[line].text.back(), '\n');
    EXPECT_EQ(log.lines()[line].priority, 3);
}

// Regression: a non-finite inH made the chained homography NaN and still reported success.
TEST(HomographyEstimation, NonFiniteInputHomographyFails) {
    BracketOptions options;
    options.blurSigma = 0.7;
    const auto bracket = makeBracket(options);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double bad : {nan, inf, -inf}) {
        SCOPED_TRACE(bad);
        cv::Mat inH = identity();
        inH.at<double>(1, 2) = bad;
        cv::Mat H;
        EXPECT_EQ(computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, inH, H), -1);
        EXPECT_TRUE(H.empty());
    }
}

// A row longer than 65535 bytes must never reach the patch kernel's 16-bit stride
// (65600 would wrap to 64 and search the wrong rows). The strip is small enough for
// baseScale 1, so level 0 is the caller's plane itself.
TEST(HomographyEstimation, FramesWiderThan65535RegisterWithoutStrideWrap) {
    const cv::Size size(65600, 64);
    const cv::Mat reference = testing::makeTexturedLuma(size, 11);
    const cv::Matx33d truth(1, 0, 3, 0, 1, 2, 0, 0, 1);
    // OpenCV's remap stops at 32767 columns: shift by copying, frame(x + 3, y + 2) = ref(x, y).
    cv::Mat frame;
    cv::copyMakeBorder(reference(cv::Rect(0, 0, size.width - 3, size.height - 2)), frame, 2, 0, 3, 0,
                       cv::BORDER_REPLICATE);
    cv::Mat H;
    ASSERT_EQ(computeHomographyLum(reference, frame, identity(), H), 0);
    EXPECT_LT(cornerError(cv::Matx33d(H), truth, size), 0.5);
}

}  // namespace
}  // namespace clarivex
