/*
 * Checks corner refinement on single positions, then the homography refit that works from a whole
 * set of points. The corner tests run the vector and scalar forms through refineWith() and compare
 * them with bruteForceHarris(), which shares no code with either. The refit tests warp a textured
 * image by a known matrix, pass in a prediction that may be off, and measure how far the refitted
 * corners lie from the truth. With fewer than four usable matches the refit must return a 3 x 3
 * zero matrix.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/local_refinement.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// Position and response carry meaning only when `found` is true; expectSame() ignores them
// otherwise.
struct CornerResult {
    bool found = false;
    uint32_t x = 0, y = 0;
    int32_t response = 0;
};

CornerResult refineWith(bool scalar, const cv::Mat& image, uint32_t x, uint32_t y) {
    CornerResult r;
    const auto fn = scalar ? refineCornerScalar : refineCornerNeon;
    r.found = fn(image.data, static_cast<uint32_t>(image.cols), static_cast<uint32_t>(image.rows),
                 static_cast<uint32_t>(image.step), x, y, &r.x, &r.y, &r.response);
    return r;
}

// Independent brute force in 64 bits: full 2D weighted sums, no separable pass.
CornerResult bruteForceHarris(const cv::Mat& image, int x, int y) {
    // The weights sum to 16, so the 25 products of the two-dimensional window sum to 256. The
    // shifts by 8 further down divide that out again.
    const int w[5] = {1, 4, 6, 4, 1};
    auto I = [&](int c, int r) { return int64_t{image.at<uint8_t>(r, c)}; };
    // Rounds towards minus infinity, where plain division rounds towards zero: -3 gives -2, not
    // -1. A full step therefore gives 127 in one direction and -128 in the other, and the integer
    // forms must show the same asymmetry.
    auto floorHalf = [](int64_t d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };
    CornerResult best;
    int64_t bestResponse = INT64_MIN;
    // Tries the 25 positions within two pixels of the start. Each needs two more pixels for the
    // window and one for the gradient, so reads reach five pixels from (x, y) and the caller must
    // keep that far from the border.
    for (int r = y - 2; r <= y + 2; ++r) {
        for (int c = x - 2; c <= x + 2; ++c) {
            int64_t sxx = 0, syy = 0, sxy = 0;
            for (int i = -2; i <= 2; ++i) {
                for (int j = -2; j <= 2; ++j) {
                    const int64_t gx = floorHalf(I(c + j - 1, r + i) - I(c + j + 1, r + i));
                    const int64_t gy = floorHalf(I(c + j, r + i - 1) - I(c + j, r + i + 1));
                    const int64_t weight = w[i + 2] * w[j + 2];
                    sxx += weight * gx * gx;
                    syy += weight * gy * gy;
                    sxy += weight * gx * gy;
                }
            }
            const int64_t a = sxx >> 8, b = syy >> 8, s = sxy >> 8;
            // Determinant minus a sixteenth of the squared trace. With tensor entries of at most
            // 16384 the product a * b stays within 2^28, so the result fits the 32-bit response it
            // is cast to later.
            const int64_t response = a * b - s * s - (((a + b) * (a + b)) >> 4);
            // The strict comparison keeps the first of equal responses in row-major order, which
            // fixes the answer where several positions tie.
            if (response > bestResponse) {
                bestResponse = response;
                best.x = static_cast<uint32_t>(c);
                best.y = static_cast<uint32_t>(r);
            }
        }
    }
    best.found = bestResponse >= 0;
    best.response = static_cast<int32_t>(bestResponse);
    return best;
}

// When neither side finds a corner the remaining fields may differ: the brute force still fills in
// its best negative candidate.
void expectSame(const CornerResult& a, const CornerResult& b) {
    EXPECT_EQ(a.found, b.found);
    if (a.found && b.found) {
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.y, b.y);
        EXPECT_EQ(a.response, b.response);
    }
}

// The upper bound is exclusive: 256 allows the value 255, and the range 0 to 2 yields just 0 and
// 1, which the binary case scales to 0 and 255.
cv::Mat randomImage(cv::Size size, int lo, int hi, uint64_t seed) {
    cv::Mat image(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, lo, hi);
    return image;
}

// Random, saturated and binary neighbourhoods; the binary ones drive the tensor sums far
// past 16 bits (a 0/255 step gives gradient squares of 16384).
TEST(RefineCorner, VectorAndScalarAgreeWithBruteForce) {
    struct Case {
        const char* name;
        int lo, hi;
        bool binary;
    };
    const Case cases[] = {{"random", 0, 256, false},
                          {"low contrast", 100, 104, false},
                          {"saturated binary", 0, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint64_t seed = 1; seed <= 40; ++seed) {
            // Widths run from 23 to 29, so rows start at varying alignments. The loops below stop
            // six short of each size because a position needs five pixels after it: with 19 rows,
            // y takes 5, 8 and 11.
            cv::Mat image = randomImage(cv::Size(23 + static_cast<int>(seed % 7), 19), c.lo, c.hi, seed);
            if (c.binary) image *= 255;
            for (uint32_t y = 5; y + 6 <= static_cast<uint32_t>(image.rows); y += 3) {
                for (uint32_t x = 5; x + 6 <= static_cast<uint32_t>(image.cols); x += 2) {
                    SCOPED_TRACE(::testing::Message() << "seed " << seed << " at (" << x << ", " << y << ")");
                    const CornerResult vector = refineWith(false, image, x, y);
                    const CornerResult scalar = refineWith(true, image, x, y);
                    expectSame(vector, scalar);
                    expectSame(scalar, bruteForceHarris(image, static_cast<int>(x), static_cast<int>(y)));
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// The strongest response of an ideal corner is next to it, not on the straight edges.
TEST(RefineCorner, FindsTheCornerOfABrightSquare) {
    cv::Mat image(40, 40, CV_8UC1, cv::Scalar(20));
    image(cv::Rect(20, 20, 20, 20)).setTo(230);
    const CornerResult r = refineWith(false, image, 21, 21);
    ASSERT_TRUE(r.found);
    EXPECT_NEAR(static_cast<int>(r.x), 20, 1);
    EXPECT_NEAR(static_cast<int>(r.y), 20, 1);
    EXPECT_GT(r.response, 65535) << "a saturated corner's response needs more than 16 bits";
}

// With no gradient the 25 responses are all 0. Zero still counts as found, and the tie goes to the
// first cell, two left of and two above the start: (12, 15) gives (10, 13).
TEST(RefineCorner, FlatNeighbourhoodGivesTheFirstCell) {
    const cv::Mat image(30, 30, CV_8UC1, cv::Scalar(77));
    for (const bool scalar : {false, true}) {
        const CornerResult r = refineWith(scalar, image, 12, 15);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.x, 10u);
        EXPECT_EQ(r.y, 13u);
        EXPECT_EQ(r.response, 0);
    }
}

// A ramp has the same gradient everywhere: every response is -(a^2 >> 4) < 0.
TEST(RefineCorner, StraightRampHasOnlyNegativeResponses) {
    // The largest value is 4 * 23 + 10 = 102, so the ramp never wraps. Its gradient of -4 gives a
    // = 16 and b = 0, hence a response of -(256 >> 4) = -16.
    cv::Mat image(24, 24, CV_8UC1);
    for (int r = 0; r < image.rows; ++r)
        for (int c = 0; c < image.cols; ++c) image.at<uint8_t>(r, c) = static_cast<uint8_t>(4 * c + 10);
    EXPECT_FALSE(refineWith(false, image, 12, 12).found);
    EXPECT_FALSE(refineWith(true, image, 12, 12).found);
}

TEST(RefineCorner, RejectsPositionsWithoutSupportAndBadArguments) {
    cv::Mat image = randomImage(cv::Size(40, 30), 0, 256, 3);
    const uint32_t W = 40, Hh = 30;
    struct Case {
        const char* name;
        uint32_t width, height, stride, x, y;
        bool expected;
    };
    // At width 40 the last valid x is 34 and 35 is refused. For x = 0xFFFFFFFE, x + 5 wraps to 3
    // in 32 bits, so a bound check that adds to x first would let it through.
    const Case cases[] = {
        {"x = 4", W, Hh, W, 4, 15, false},
        {"x = width - 5", W, Hh, W, W - 5, 15, false},
        {"x = width - 6", W, Hh, W, W - 6, 15, true},
        {"y = 4", W, Hh, W, 20, 4, false},
        {"y = height - 5", W, Hh, W, 20, Hh - 5, false},
        {"(5, 5)", W, Hh, W, 5, 5, true},
        {"stride 0 means width", W, Hh, 0, 20, 15, true},
        {"stride below width", W, Hh, W - 1, 20, 15, false},
        {"zero width", 0, Hh, W, 20, 15, false},
        {"zero height", W, 0, W, 20, 15, false},
        {"x near the top of the range", W, Hh, W, 0xFFFFFFFEu, 15, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto fn : {refineCornerNeon, refineCornerScalar}) {
            uint32_t cx = 0, cy = 0;
            int32_t response = 0;
            const bool found = fn(image.data, c.width, c.height, c.stride, c.x, c.y, &cx, &cy, &response);
            // Random texture may still have only negative responses; require only that
            // invalid positions are refused and valid ones are at least evaluated the same way.
            if (!c.expected) {
                EXPECT_FALSE(found);
            } else {
                CornerResult brute = bruteForceHarris(image, static_cast<int>(c.x), static_cast<int>(c.y));
                EXPECT_EQ(found, brute.found);
            }
        }
    }
    uint32_t cx, cy;
    int32_t response;
    EXPECT_FALSE(refineCornerNeon(nullptr, W, Hh, W, 20, 15, &cx, &cy, &response));
    EXPECT_FALSE(refineCornerNeon(image.data, W, Hh, W, 20, 15, nullptr, &cy, &response));
    EXPECT_FALSE(refineCornerNeon(image.data, W, Hh, W, 20, 15, &cx, &cy, nullptr));
}

// An 11 x 11 image is the smallest that supports (5, 5); a read one byte outside it
// faults on the guard page, in front of or behind the plane.
TEST(RefineCorner, SmallestImageStaysInside) {
    for (const auto guard : {testing::GuardedBuffer::Guard::Back, testing::GuardedBuffer::Guard::Front}) {
        testing::GuardedBuffer buffer(11 * 11, guard);
        ASSERT_TRUE(buffer.ok());
        cv::RNG rng(9);
        for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<uint8_t>(rng.uniform(0, 256));
        // The matrix wraps the buffer without copying, so the reads of all three implementations
        // land next to the guard page.
        const cv::Mat image(11, 11, CV_8UC1, buffer.data());
        const CornerResult vector = refineWith(false, image, 5, 5);
        expectSame(vector, refineWith(true, image, 5, 5));
        expectSame(vector, bruteForceHarris(image, 5, 5));
    }
}

}  // namespace
}  // namespace clarivex

namespace clarivex {
namespace {

// The fractional offsets put the points between pixels, as (8.7, 8.2) for the first one at margin
// 8, so callers cannot rely on whole coordinates. A 320 x 240 image with step 9 and margin 8 gives
// 34 x 25 = 850 points.
std::vector<cv::Point2f> gridPoints(cv::Size size, int step, int margin) {
    std::vector<cv::Point2f> points;
    for (int y = margin; y < size.height - margin; y += step)
        for (int x = margin; x < size.width - margin; x += step)
            points.emplace_back(static_cast<float>(x) + 0.7f, static_cast<float>(y) + 0.2f);
    return points;
}

cv::Mat translation(double tx, double ty) {
    return (cv::Mat_<double>(3, 3) << 1, 0, tx, 0, 1, ty, 0, 0, 1);
}

// The refit recovers the motion from a prediction that is a few pixels off, whether
// the output is a separate matrix or the input itself.
TEST(LocalizeHomography, RefitsTheMotionFromFullResolutionMatches) {
    const cv::Mat R = testing::makeTexturedLuma({320, 240}, 4);
    struct Case {
        const char* name;
        cv::Matx33d truth;
        cv::Mat prediction;
    };
    const cv::Matx33d zoom = testing::similarityAboutCentre({320, 240}, 1.5, -2.0, 1.01, 0.3);
    const Case cases[] = {
        {"same frame, identity", cv::Matx33d::eye(), cv::Mat::eye(3, 3, CV_64F)},
        {"integer shift predicted as identity", cv::Matx33d(1, 0, 3, 0, 1, -2, 0, 0, 1),
         cv::Mat::eye(3, 3, CV_64F)},
        {"similarity predicted by a translation", zoom, translation(1, -2)},
    };
    for (const Case& c : cases) {
        for (const bool inPlace : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.name << (inPlace ? ", in place" : ""));
            const cv::Mat F = testing::warpToFrame(R, c.truth);
            // Copying a cv::Mat shares its pixels; the clone keeps the in-place run from
            // overwriting the prediction in the table.
            cv::Mat H = c.prediction.clone(), out;
            // In the in-place run input and output are the same matrix, so the prediction has to
            // be used up before the result is written.
            cv::Mat& target = inPlace ? H : out;
            localizeHomography(R, F, H, gridPoints(R.size(), 9, 8), target);
            ASSERT_EQ(target.type(), CV_64F);
            ASSERT_EQ(target.size(), cv::Size(3, 3));
            EXPECT_LT(testing::cornerError(cv::Matx33d(target), c.truth, R.size()), 0.25);
        }
    }
}

TEST(LocalizeHomography, FewerThanFourMatchesGiveTheZeroMatrix) {
    const cv::Mat R = testing::makeTexturedLuma({200, 150}, 6);
    const cv::Mat flat(R.size(), CV_8UC1, cv::Scalar(90));
    struct Case {
        const char* name;
        cv::Mat F;
        std::vector<cv::Point2f> inliers;
    };
    // The border points sit just past the range of 5 to 194 by 5 to 144 that corner refinement
    // accepts in a 200 x 150 image, and 1e20 exceeds any integer coordinate. The last case has 266
    // well-placed points, so there the missing texture must cause the refusal.
    const Case cases[] = {
        {"no inliers", R, {}},
        {"three inliers", R, {{50, 50}, {100, 60}, {140, 100}}},
        {"inliers without support at the borders",
         R, {{4, 100}, {195, 100}, {100, 4}, {100, 145}, {-3, 50}, {1e20f, 50}}},
        {"frame without texture", flat, gridPoints(R.size(), 10, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat out;
        localizeHomography(R, c.F, cv::Mat::eye(3, 3, CV_64F), c.inliers, out);
        ASSERT_EQ(out.size(), cv::Size(3, 3));
        EXPECT_EQ(cv::countNonZero(out), 0);
    }
}

}  // namespace
}  // namespace clarivex
