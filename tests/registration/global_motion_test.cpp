/*
 * Checks the estimate of the homography between two image planes, from its arithmetic helpers up
 * to whole runs. The first tests pin exact results for the working scale, the change of a matrix
 * between scales and the binned median of displacements. The later ones go through runEstimate,
 * which supplies fixed parameters and checks the pyramid depth, and compare the matrix and inliers
 * with a known synthetic warp, a mask or unusable input. When nothing can be matched, the expected
 * outcome is the identity matrix with an empty inlier list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/global_motion.h"

namespace clarivex {
namespace {

TEST(GlobalMotion, BaseScaleFollowsTheSmallerSide) {
    struct Case {
        int rows, cols, expected;
    };
    // The sizes sit on both sides of each switch: a smaller side of 300 still gives 1, 301 to 1199
    // gives 2, and 1200 or more gives 4. Swapped sides, as in 480 x 640 and 640 x 480, must agree.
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
    // Exact equality holds because scaling by a power of two only changes the exponent: the
    // translation 5 becomes 10 and the perspective term 0.001 becomes 0.0005 without rounding.
    EXPECT_EQ(cv::norm(doubled, expected, cv::NORM_INF), 0.0);
    // The same mapping in coordinates twice as large: S H S^-1.
    const cv::Mat S = (cv::Mat_<double>(3, 3) << 2, 0, 0, 0, 2, 0, 0, 0, 1);
    // The explicit product may round, so this comparison needs a small tolerance.
    EXPECT_LT(cv::norm(doubled, S * H * S.inv(), cv::NORM_INF), 1e-15);
    EXPECT_EQ(H.at<double>(0, 2), 5.0) << "the input is not modified";
}

TEST(GlobalMotion, MedianDisplacementUsesUnitBinsFromTheTruncatedMinimum) {
    struct Case {
        const char* name;
        std::vector<float> d;
        double expected;
    };
    // The result is the lower edge of the first bin where the running count reaches n / 2, not an
    // interpolated median. For 1, 2, 3, 4 the count reaches 2 at the second bin, giving 2. In the
    // outlier case lo is -30 and the count goes from 1 to 5 at bin 40, passing 3, so the result is
    // 10.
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

#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

cv::Mat runEstimate(const cv::Mat& a, const cv::Mat& b, std::vector<cv::Point2f>& inliers,
                    const cv::Mat& mask = cv::Mat(), bool ransacAllLevels = false) {
    std::vector<cv::Mat> pyramidA, pyramidB;
    const cv::Mat H =
        estimateGlobalMotion(a, b, pyramidA, pyramidB, inliers, 10, 20, mask, ransacAllLevels, 1.0);
    // These are EXPECT checks because gtest's ASSERT macros need a void function. Four levels are
    // required even for the degenerate inputs.
    EXPECT_EQ(pyramidA.size(), 4u);
    EXPECT_EQ(pyramidB.size(), 4u);
    return H;
}

// baseScale 4: level 3 sees 40 px as 1.25 px; the estimate is doubled per level and
// refined, and the inliers come back at full resolution (level-0 points times 4).
TEST(GlobalMotion, ShiftAtBaseScaleFourIsRecoveredAndInliersAreFullResolution) {
    const cv::Size size(1600, 1200);
    const cv::Mat a = testing::makeTexturedLuma(size, 21);
    const cv::Matx33d truth(1, 0, 40, 0, 1, 0, 0, 0, 1);
    const cv::Mat b = testing::warpToFrame(a, truth);
    std::vector<cv::Point2f> inliers;
    const cv::Mat H = runEstimate(a, b, inliers);
    ASSERT_EQ(H.type(), CV_64F);
    EXPECT_NEAR(H.at<double>(0, 2), 40.0, 1.0);
    EXPECT_LT(testing::cornerError(cv::Matx33d(H), truth, size), 2.0);
    ASSERT_GT(inliers.size(), 100u);
    // Level-0 points are whole pixels, so multiplying by 4 leaves no remainder and the exact
    // comparison is valid.
    for (const cv::Point2f& p : inliers) {
        ASSERT_EQ(std::fmod(p.x, 4.0f), 0.0f) << p;
        ASSERT_EQ(std::fmod(p.y, 4.0f), 0.0f) << p;
        ASSERT_TRUE(p.x >= 0 && p.x < size.width && p.y >= 0 && p.y < size.height) << p;
    }
    // RANSAC at every level reaches the same motion.
    std::vector<cv::Point2f> allLevelInliers;
    // A separate vector keeps inliers of the first run from satisfying the final check.
    const cv::Mat robust = runEstimate(a, b, allLevelInliers, cv::Mat(), true);
    EXPECT_LT(testing::cornerError(cv::Matx33d(robust), truth, size), 2.0);
    EXPECT_FALSE(allLevelInliers.empty());
}

// The mask is read per corner through the level-to-mask scale: a mask of any size.
TEST(GlobalMotion, MaskSuppressesCornersWhereItIsZero) {
    const cv::Size size(640, 480);
    const cv::Mat a = testing::makeTexturedLuma(size, 22);
    const cv::Mat b = testing::warpToFrame(a, cv::Matx33d(1, 0, 6, 0, 1, -4, 0, 0, 1));
    std::vector<cv::Point2f> inliers;
    const cv::Mat closed(60, 80, CV_8UC1, cv::Scalar(0));
    const cv::Mat H = runEstimate(a, b, inliers, closed);
    // The frames really differ by (6, -4), so an identity here shows that the closed mask left no
    // corners to match.
    EXPECT_EQ(cv::norm(H, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
    EXPECT_TRUE(inliers.empty());

    cv::Mat leftOnly(60, 80, CV_8UC1, cv::Scalar(0));
    leftOnly.colRange(0, 40).setTo(255);
    runEstimate(a, b, inliers, leftOnly);
    ASSERT_FALSE(inliers.empty());
    // One mask column spans 640 / 80 = 8 image pixels, so the open half ends at x = 320 and the
    // bound allows one more mask column.
    for (const cv::Point2f& p : inliers) EXPECT_LT(p.x, size.width / 2 + 8) << p;
}

// Inputs without a usable level give the identity and no inliers, without touching
// memory outside the planes.
TEST(GlobalMotion, DegenerateInputsGiveTheIdentity) {
    const cv::Mat textured = testing::makeTexturedLuma({64, 48}, 23);
    struct Case {
        const char* name;
        cv::Mat a, b;
    };
    // The clone gives the smaller plane its own buffer; as a mere view into the textured plane,
    // reads past its edge would still land in valid memory.
    const Case cases[] = {
        {"empty", cv::Mat(), cv::Mat()},
        {"smaller source", textured, textured(cv::Rect(0, 0, 40, 30)).clone()},
        {"wrong type", cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9)), cv::Mat(48, 64, CV_8UC3)},
        {"2 x 2", cv::Mat(2, 2, CV_8UC1, cv::Scalar(7)), cv::Mat(2, 2, CV_8UC1, cv::Scalar(7))},
        {"7 x 7 flat", cv::Mat(7, 7, CV_8UC1, cv::Scalar(1)), cv::Mat(7, 7, CV_8UC1, cv::Scalar(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list starts with a stale point, so the check below passes only if the estimator
        // clears it.
        std::vector<cv::Point2f> inliers = {{1, 1}};
        const cv::Mat H = runEstimate(c.a, c.b, inliers);
        EXPECT_EQ(cv::norm(H, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 0.0);
        EXPECT_TRUE(inliers.empty());
    }
}

}  // namespace
}  // namespace clarivex
