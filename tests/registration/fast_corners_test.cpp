/*
 * Checks a FAST corner detector from the bottom up. The one-pixel segment test is compared with
 * hand-made circles and, where features2d is available, with OpenCV; it then serves as the
 * yardstick for the score, for the 16-pixel row functions and for the detector that scans a whole
 * window. The vector row functions must also return exactly what their scalar counterparts return.
 * The search for the single strongest corner is compared with repeated runs of the window
 * detector, so a fault in a lower layer tends to show up in the later tests too. Most tests draw
 * their input from testImages(), whose fixed seeds make a failing position reproducible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#ifdef CLARIVEX_HAVE_FEATURES2D
#include <opencv2/features2d.hpp>
#endif

#include "registration/fast_corners.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;

// Circle offsets in contiguous order, as the detector walks them.
const int kCircleX[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
// Pairs with kCircleX by index, with y growing downwards: index 0 is (0, 3), below the centre, and
// index 4 is (3, 0), to its right. Indices k and k + 8 are opposite each other.
const int kCircleY[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

// Test images: noise (many corners of every score), the textured scene, a blurred scene
// (few corners) and saturated blocks (circles at 0 and 255).
std::vector<cv::Mat> testImages() {
    std::vector<cv::Mat> images;
    // 61 rows of 83 pixels, in a fresh allocation without row padding.
    // RejectedArgumentsLeaveTheCountAlone takes this image as testImages()[0] and passes 83, 61
    // and a stride of 83 as literals, so size and position in the list must change together with
    // that test.
    cv::Mat noise(61, 83, CV_8UC1);
    cv::RNG(3).fill(noise, cv::RNG::UNIFORM, 0, 256);
    images.push_back(noise);
    images.push_back(testing::makeTexturedLuma({96, 64}, 2));
    cv::Mat blurred;
    cv::GaussianBlur(testing::makeTexturedLuma({96, 64}, 5), blurred, {5, 5}, 1.5);
    images.push_back(blurred);
    cv::Mat blocks(40, 53, CV_8UC1, cv::Scalar(0));
    cv::RNG rng(9);
    for (int i = 0; i < 40; ++i) {
        // The upper bounds are exclusive, so x is at most 49, y at most 36 and a side at most 3.
        // The farthest block ends at column 52 of 53 and row 39 of 40, and the rectangle never
        // leaves the image.
        const int x = rng.uniform(0, 50), y = rng.uniform(0, 37);
        blocks(cv::Rect(x, y, rng.uniform(1, 4), rng.uniform(1, 4))).setTo(255);
    }
    images.push_back(blocks);
    // Windows of a wider level narrower than one vector plus the borders, as the grid cells
    // of coarse levels are: the detector tests a copy of their rows.
    images.push_back(noise(cv::Rect(5, 3, 16, 20)));
    // 21 columns leave 15 testable centres between the 3-pixel borders, one short of a vector of
    // 16. These windows are views that keep the step of their parent, so stride and width differ;
    // the reference count of cv::Mat keeps the pixels alive, also for the view of a temporary
    // below.
    images.push_back(noise(cv::Rect(60, 30, 21, 31)));
    images.push_back(testing::makeTexturedLuma({96, 64}, 2)(cv::Rect(80, 0, 9, 64)));
    return images;
}

// The top end matters: at 254 only a full swing between 0 and 255 still passes, and at 255 nothing
// can, because two bytes differ by at most 255 and the test is strict.
const int kThresholds[] = {0, 1, 10, 20, 40, 100, 200, 254, 255};

// A 7x7 patch with centre 100 and a background of 100; `bright` circle indices set to 200.
cv::Mat circlePatch(const std::vector<int>& bright, int value = 200) {
    // 7 x 7 is the smallest patch that holds a circle of radius 3 around (3, 3). A value below 100
    // turns the chosen pixels into a darker run.
    cv::Mat patch(7, 7, CV_8UC1, cv::Scalar(100));
    for (int k : bright) patch.at<uint8_t>(3 + kCircleY[k], 3 + kCircleX[k]) = static_cast<uint8_t>(value);
    return patch;
}

// Indices wrap at 16: run(12, 9) is 12 to 15 followed by 0 to 4.
std::vector<int> run(int start, int length) {
    std::vector<int> r;
    for (int i = 0; i < length; ++i) r.push_back((start + i) % 16);
    return r;
}

TEST(FastSegmentTest, ContiguousRunsOfNineAndStrictThreshold) {
    struct Case {
        const char* name;
        std::vector<int> bright;
        int value;
        int threshold;
        bool corner;
    };
    // With centre 100 and threshold 20 the limits are 120 and 80, so 121 and 79 pass while 120 and
    // 80 do not. The runs of 8 and 6 cover 0 to 7 and 9 to 14 and leave gaps at 8 and 15: 14
    // bright pixels, yet no 9 in a row, which catches a test that merely counts.
    const Case cases[] = {
        {"run of 9", run(0, 9), 200, 20, true},
        {"run of 8", run(0, 8), 200, 20, false},
        {"run of 9 across the wrap", run(12, 9), 200, 20, true},
        {"run of 16", run(0, 16), 200, 20, true},
        {"runs of 8 and 6", [] { auto r = run(0, 8); for (int k : run(9, 6)) r.push_back(k); return r; }(),
         200, 20, false},
        {"equal to c + t is not brighter", run(3, 10), 120, 20, false},
        {"one above c + t", run(3, 10), 121, 20, true},
        {"darker run", run(5, 9), 79, 20, true},
        {"darker equal to c - t", run(5, 9), 80, 20, false},
        {"threshold 255 finds nothing", run(0, 16), 255, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat patch = circlePatch(c.bright, c.value);
        const uint8_t* centre = patch.ptr<uint8_t>(3) + 3;
        EXPECT_EQ(isFastCorner(centre, c.threshold, static_cast<int32_t>(patch.step)), c.corner);
    }
}

TEST(FastSegmentTest, AgreesWithOpenCvFastWithoutSuppression) {
#ifndef CLARIVEX_HAVE_FEATURES2D
    GTEST_SKIP() << "OpenCV's features2d is not part of this build";
#else
    for (const cv::Mat& image : testImages())
        for (int t : kThresholds) {
            SCOPED_TRACE(::testing::Message() << image.size() << " t " << t);
            std::vector<cv::KeyPoint> keypoints;
            // Suppression is off because isFastCorner judges each pixel alone, without looking at
            // its neighbours' scores.
            cv::FAST(image, keypoints, t, false, cv::FastFeatureDetector::TYPE_9_16);
            std::set<std::pair<int, int>> expected;
            for (const auto& k : keypoints)
                expected.insert({cvRound(k.pt.x), cvRound(k.pt.y)});
            std::set<std::pair<int, int>> ours;
            for (int y = 3; y < image.rows - 3; ++y)
                for (int x = 3; x < image.cols - 3; ++x)
                    if (isFastCorner(image.ptr<uint8_t>(y) + x, t, static_cast<int32_t>(image.step)))
                        ours.insert({x, y});
            EXPECT_EQ(ours, expected);
        }
#endif
}

TEST(FastCornerScore, IsTheLargestPassingThreshold) {
    int corners = 0;
    for (const cv::Mat& image : testImages())
        for (int y = 3; y < image.rows - 3; ++y)
            for (int x = 3; x < image.cols - 3; ++x) {
                const uint8_t* p = image.ptr<uint8_t>(y) + x;
                const int32_t stride = static_cast<int32_t>(image.step);
                const int32_t score = fastCornerScore(p, stride);
                // Whatever passes at t also passes at any lower threshold, so passing at the score
                // and failing at score + 1 pins the maximum. A negative score means no corner; for
                // -1 the second assertion checks that the pixel fails even at 0.
                if (score >= 0) {
                    ++corners;
                    ASSERT_TRUE(isFastCorner(p, score, stride)) << "(" << x << ", " << y << ")";
                }
                ASSERT_FALSE(isFastCorner(p, score + 1, stride)) << "(" << x << ", " << y << ")";
            }
    // Without this, a score function that returned -1 too often could leave the first assertion
    // hardly exercised.
    EXPECT_GT(corners, 1000);
    // Hand-checked: nine circle pixels at 200 around 100 give 200 - 100 - 1.
    const cv::Mat patch = circlePatch(run(4, 9));
    EXPECT_EQ(fastCornerScore(patch.ptr<uint8_t>(3) + 3, static_cast<int32_t>(patch.step)), 99);
}

// Calls check(p, t, stride, x, y) for the 16-pixel row span at every position of every
// test image, at thresholds inside, at and beyond 0..255; stops at the first fatal failure.
template <typename Check>
void forEveryRowSpan(Check check) {
    const int thresholds[] = {-5, 0, 1, 20, 100, 254, 255, 300};
    for (const cv::Mat& image : testImages())
        for (int t : thresholds) {
            SCOPED_TRACE(::testing::Message() << image.size() << " t " << t);
            const int32_t stride = static_cast<int32_t>(image.step);
            // The last of the 16 centres is x + 15 and its circle reaches x + 18, hence the bound
            // x + 16 + 3 <= cols. An image 22 wide has one span per row; the narrower windows of
            // testImages() have none and are skipped.
            for (int y = 3; y < image.rows - 3; ++y)
                for (int x = 3; x + 16 + 3 <= image.cols; ++x) {
                    // An ASSERT inside the check returns from the check alone, so the failure has
                    // to be queried here to end the loops.
                    check(image.ptr<uint8_t>(y) + x, t, stride, x, y);
                    if (::testing::Test::HasFatalFailure()) return;
                }
        }
}

TEST(FastRowPrescreen, VectorMatchesScalarAndNeverRejectsACorner) {
    forEveryRowSpan([](const uint8_t* p, int t, int32_t stride, int x, int y) {
        const uint16_t vec = fastRowPrescreenNeon(p, t, stride);
        ASSERT_EQ(vec, fastRowPrescreenScalar(p, t, stride))
            << "first mismatch at (" << x << ", " << y << ")";
        // Negative thresholds are compared between the two versions only. From 0 up, the prescreen
        // may keep pixels that are not corners, but bit i must be set wherever p + i is one.
        if (t < 0) return;
        for (int i = 0; i < 16; ++i)
            if (isFastCorner(p + i, t, stride)) {
                ASSERT_TRUE(vec & (1u << i)) << "corner rejected at (" << x + i << ", " << y << ")";
            }
    });
}

TEST(FastRowSegmentTest, VectorMatchesScalarByteForByte) {
    forEveryRowSpan([](const uint8_t* p, int t, int32_t stride, int x, int y) {
        ASSERT_EQ(fastRowSegmentTestNeon(p, t, stride), fastRowSegmentTestScalar(p, t, stride))
            << "first mismatch at (" << x << ", " << y << ")";
    });
    if (HasFatalFailure()) return;
    // Circles at both extremes around centres at both extremes, and runs that wrap.
    for (int value : {0, 255})
        for (int centre : {0, 1, 254, 255})
            for (int start : {0, 7, 12}) {
                // 22 columns give 16 centres at x = 3 to 18. The circles of neighbouring centres
                // overlap and later ones draw over earlier ones, so the patterns are mixed; that
                // is why the scalar version, not a fixed answer, supplies the expected value.
                cv::Mat patch(7, 22, CV_8UC1, cv::Scalar(255 - value));
                for (int i = 0; i < 16; ++i) {
                    for (int k : run(start, 9 + i % 4))
                        patch.at<uint8_t>(3 + kCircleY[k], 3 + i + kCircleX[k]) = static_cast<uint8_t>(value);
                }
                // Has to follow the circles: their indices 4 and 12 lie on the centre row and
                // would overwrite centres set earlier.
                for (int i = 0; i < 16; ++i) patch.at<uint8_t>(3, 3 + i) = static_cast<uint8_t>(centre);
                const uint8_t* p = patch.ptr<uint8_t>(3) + 3;
                for (int t : {0, 1, 128, 254, 255})
                    ASSERT_EQ(fastRowSegmentTestNeon(p, t, static_cast<int32_t>(patch.step)),
                              fastRowSegmentTestScalar(p, t, static_cast<int32_t>(patch.step)))
                        << "value " << value << " centre " << centre << " start " << start << " t " << t;
            }
}

TEST(FastRowPrescreen, SaturatedBoundsAndShortCounts) {
    // Centres at 0 and 255 with circles at both extremes: bounds saturate, never wrap.
    cv::Mat image(7, 22, CV_8UC1, cv::Scalar(255));
    for (int x = 3; x < 19; x += 2) image.at<uint8_t>(3, x) = 0;
    image.row(0).setTo(0);
    image.row(6).setTo(0);
    const int32_t stride = static_cast<int32_t>(image.step);
    const uint8_t* p = image.ptr<uint8_t>(3) + 3;
    for (int t : {0, 1, 128, 255, 1000}) {
        SCOPED_TRACE(t);
        const uint16_t vec = fastRowPrescreenNeon(p, t, stride);
        EXPECT_EQ(vec, fastRowPrescreenScalar(p, t, stride));
        // A shorter count must give the same low bits and zeros above them: for count 7 the mask
        // is 127.
        for (int count : {1, 7, 15})
            EXPECT_EQ(fastRowPrescreenScalar(p, t, stride, count), vec & ((1u << count) - 1));
    }
}

// All corners of a window by the segment test alone, in raster order.
std::vector<cv::Point> bruteForceCorners(const cv::Mat& w, int threshold, int border) {
    std::vector<cv::Point> out;
    // A smaller border is raised to 3, since the circle would otherwise reach outside the window.
    const int b = std::max(border, 3);
    for (int y = b; y < w.rows - b; ++y)
        for (int x = b; x < w.cols - b; ++x)
            if (isFastCorner(w.ptr<uint8_t>(y) + x, threshold, static_cast<int32_t>(w.step)))
                out.emplace_back(x, y);
    return out;
}

TEST(DetectFastCorners, RasterOrderBorderCapacityAndScores) {
    struct Case {
        int threshold, border;
        uint32_t capacity;
    };
    const Case cases[] = {{20, 0, 4096}, {20, 5, 4096}, {0, 3, 4096}, {20, 0, 64}, {40, 0, 7},
                          {255, 0, 64}, {-3, 0, 4096}};
    for (const cv::Mat& image : testImages())
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << image.size() << " t " << c.threshold << " border "
                                              << c.border << " capacity " << c.capacity);
            std::vector<cv::Point> expected = bruteForceCorners(image, c.threshold, c.border);
            // A full buffer holds the first corners in raster order, not the strongest ones.
            if (expected.size() > c.capacity) expected.resize(c.capacity);
            std::vector<cv::Point> corners(c.capacity);
            std::vector<uint32_t> scores(c.capacity);
            // An arbitrary start value, so that a count left unwritten is noticed even when no
            // corner is expected.
            uint32_t count = 12345;
            detectFastCorners(image.data, image.cols, image.rows, static_cast<int32_t>(image.step),
                              c.threshold, c.border, corners.data(), scores.data(), c.capacity,
                              &count);
            ASSERT_EQ(count, expected.size());
            for (uint32_t i = 0; i < count; ++i) {
                ASSERT_EQ(corners[i], expected[i]) << "corner " << i;
                const int32_t s = fastCornerScore(image.ptr<uint8_t>(corners[i].y) + corners[i].x,
                                                  static_cast<int32_t>(image.step));
                // At the threshold of -3 a pixel can be accepted although its score is negative;
                // the unsigned output then has to be 0.
                ASSERT_EQ(scores[i], static_cast<uint32_t>(std::max(s, 0))) << "corner " << i;
            }
        }
}

// What a grid cell did before the one-pass search: detection into a buffer of `capacity`,
// repeated above the best score while the buffer fills, keeping the strictly greatest
// score of each call (starting from 0).
bool strongestByRepeatedDetection(const cv::Mat& w, int threshold, uint32_t capacity,
                                  cv::Point* corner, uint32_t* score) {
    std::vector<cv::Point> corners(capacity);
    std::vector<uint32_t> scores(capacity);
    bool found = false;
    uint32_t t = static_cast<uint32_t>(threshold);
    for (;;) {
        if (t > 255) break;
        uint32_t count = 0;
        detectFastCorners(w.data, w.cols, w.rows, static_cast<int32_t>(w.step),
                          static_cast<int32_t>(t), 0, corners.data(), scores.data(), capacity,
                          &count);
        uint32_t best = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (scores[i] > best) {
                best = scores[i];
                *corner = corners[i];
                *score = scores[i];
                // Reached only for a score above 0, so a window whose corners all score 0 counts
                // as having none, and strongestFastCorner must agree.
                found = true;
            }
        if (count != capacity) break;
        // Only a strictly better corner can still matter, and each of those passes at best + 1:
        // after a best of 60 the next call runs at 61. Corners score at least t, so t rises every
        // round and the loop ends.
        t = best + 1;
    }
    return found;
}

TEST(StrongestFastCorner, EqualsRepeatedDetectionWithAFullBuffer) {
    std::vector<cv::Mat> windows = testImages();
    windows.push_back(cv::Mat(20, 20, CV_8UC1, cv::Scalar(90)));  // flat: no corner
    // Many corners of equal score: ties go to the first in raster order.
    cv::Mat dots(30, 40, CV_8UC1, cv::Scalar(10));
    // Dots 5 apart stay off each other's circles, which reach 3 pixels. Each one scores 200 - 10 -
    // 1 = 189, so the first, at (4, 4), must win.
    for (int y = 4; y < 27; y += 5)
        for (int x = 4; x < 37; x += 5) dots.at<uint8_t>(y, x) = 200;
    windows.push_back(dots);
    for (const cv::Mat& w : windows)
        for (int t : {0, 1, 20, 60, 150, 254, 255, 256, -1})
            for (uint32_t capacity : {64u, 7u, 1u}) {
                SCOPED_TRACE(::testing::Message() << w.size() << " t " << t << " capacity " << capacity);
                cv::Point expected(-1, -1), got(-1, -1);
                uint32_t expectedScore = 0, gotScore = 0;
                // A negative threshold is expected to find nothing, and the reference is not run
                // for it. At 256 the reference stops before its first detection.
                const bool want = t >= 0 && strongestByRepeatedDetection(w, t, capacity, &expected, &expectedScore);
                const bool have = strongestFastCorner(w.data, w.cols, w.rows, static_cast<int32_t>(w.step),
                                                      t, 0, &got, &gotScore);
                ASSERT_EQ(have, want);
                if (!want) continue;
                EXPECT_EQ(got, expected);
                EXPECT_EQ(gotScore, expectedScore);
            }
}

TEST(DetectFastCorners, RejectedArgumentsLeaveTheCountAlone) {
    const cv::Mat image = testImages()[0];
    cv::Point corners[8];
    uint32_t scores[8];
    struct Case {
        const char* name;
        const uint8_t* window;
        int32_t stride;
        cv::Point* corners;
        uint32_t* scores;
        bool counted;
    };
    const Case cases[] = {
        {"null window", nullptr, 83, corners, scores, false},
        {"null corners", image.data, 83, nullptr, scores, false},
        {"null scores", image.data, 83, corners, nullptr, false},
        {"stride below width", image.data, 82, corners, scores, false},
        {"stride 0 means packed", image.data, 0, corners, scores, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 999 cannot result from a capacity of 8, so it tells a rejected call from one that ran
        // and found nothing.
        uint32_t count = 999;
        detectFastCorners(c.window, 83, 61, c.stride, 20, 0, c.corners, c.scores, 8, &count);
        if (c.counted)
            EXPECT_EQ(count, 8u);
        else
            EXPECT_EQ(count, 999u);
    }
    detectFastCorners(image.data, 83, 61, 83, 20, 0, corners, scores, 8, nullptr);  // no crash
}

TEST(DetectFastCorners, WindowWiderThanTheLimitYieldsNothing) {
    cv::Mat wide(9, kFastMaxWindowWidth + 1, CV_8UC1);
    cv::RNG(1).fill(wide, cv::RNG::UNIFORM, 0, 256);
    cv::Point corners[64];
    uint32_t scores[64];
    uint32_t count = 99;
    detectFastCorners(wide.data, wide.cols, wide.rows, static_cast<int32_t>(wide.step), 10, 0,
                      corners, scores, 64, &count);
    // Unlike a rejected argument, a window that is too wide does write the count: 99 becomes 0.
    // The second call views the same rows one column narrower, at the limit itself, and must find
    // corners.
    EXPECT_EQ(count, 0u);
    detectFastCorners(wide.data, kFastMaxWindowWidth, wide.rows, static_cast<int32_t>(wide.step),
                      10, 0, corners, scores, 64, &count);
    EXPECT_GT(count, 0u);
}

TEST(DetectFastCorners, SmallWindowsAreNotReadOutsideTheirBytes) {
    // Packed windows flush against an inaccessible page on both sides: widths whose
    // interior is shorter than one vector, exactly one, and one more.
    const cv::Size sizes[] = {{1, 1}, {6, 6}, {7, 7}, {8, 9}, {21, 7}, {22, 8}, {23, 11}, {40, 13}};
    for (const cv::Size size : sizes)
        for (auto guard : {GuardedBuffer::Guard::Back, GuardedBuffer::Guard::Front}) {
            SCOPED_TRACE(size);
            GuardedBuffer buffer(static_cast<size_t>(size.area()), guard);
            ASSERT_TRUE(buffer.ok());
            // The view wraps the guarded bytes without copying, so the fill writes the very pixels
            // the detector reads, and bruteForceCorners sees the same ones.
            cv::Mat view(size, CV_8UC1, buffer.data());
            cv::RNG(size.area()).fill(view, cv::RNG::UNIFORM, 0, 256);
            cv::Point corners[64];
            uint32_t scores[64];
            uint32_t count = 0;
            detectFastCorners(buffer.data(), size.width, size.height, size.width, 5, 0, corners,
                              scores, 64, &count);
            EXPECT_EQ(count, std::min<size_t>(bruteForceCorners(view, 5, 0).size(), 64));
        }
}

}  // namespace
}  // namespace clarivex
