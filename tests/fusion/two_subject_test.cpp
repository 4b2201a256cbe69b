/*
 * Checks how two faces in one picture are sharpened and blended back into frame 0, from the single
 * kernels up to the complete fusion call. Face rectangles are enlarged and clamped, turned into an
 * 8-bit weight image, and that weight mixes a sharpened luma with the original one. The gap
 * between two lens positions decides whether both faces share one deblur or get one each. Expected
 * pixels come from an independent reference built with OpenCV, and are compared just where the
 * weight must be exactly 0 or 255. Log texts are checked as part of the behaviour, so rewording a
 * message breaks tests.
 */
#include "fusion/two_subject.h"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "fusion/weighted_average.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;
using testing::LogCapture;

TEST(TwoSubjectKernels, FuseByWeightNeonMatchesScalarByteForByte) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    // These widths lie around one 16-byte block and around none, with 127 leaving the longest
    // remainder and 4000 dividing evenly.
    for (int width : {1, 15, 16, 17, 127, 4000}) {
        for (int saturated = 0; saturated < 2; ++saturated) {
            SCOPED_TRACE("width " + std::to_string(width) + (saturated ? " saturated" : " random"));
            GuardedBuffer a(width), b(width), w(width), scalar(width), neon(width);
            for (int i = 0; i < width; ++i) {
                // Taking the lowest bit times 255 yields 0 or 255, so the saturated round mixes
                // extremes, where the products reach 255 * 255 = 65025, close to the 16-bit limit.
                a.data()[i] = static_cast<uint8_t>(saturated ? (byte(rng) & 1) * 255 : byte(rng));
                b.data()[i] = static_cast<uint8_t>(saturated ? (byte(rng) & 1) * 255 : byte(rng));
                w.data()[i] = static_cast<uint8_t>(saturated ? (byte(rng) & 1) * 255 : byte(rng));
            }
            fuseByWeightRowScalar(a.data(), b.data(), w.data(), scalar.data(), 0, width);
            fuseByWeightRowNeon(a.data(), b.data(), w.data(), neon.data(), width);
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(scalar.data()[x], neon.data()[x]) << "first mismatch at (" << x << ", 0)";
        }
    }
}

// The 6 * 6 * 256 = 9216 triples form one long row in which the weight changes fastest. That
// length is a multiple of 16, so remainders are left to the test above.
TEST(TwoSubjectKernels, FuseByWeightNeonAgreesOnEveryWeightAndSamplePair) {
    // All (a, b, w) with a, b in {0, 1, 127, 128, 254, 255} and every w.
    const uint8_t samples[] = {0, 1, 127, 128, 254, 255};
    std::vector<uint8_t> a, b, w;
    for (uint8_t sa : samples)
        for (uint8_t sb : samples)
            for (int wt = 0; wt < 256; ++wt) {
                a.push_back(sa);
                b.push_back(sb);
                w.push_back(static_cast<uint8_t>(wt));
            }
    const int n = static_cast<int>(a.size());
    std::vector<uint8_t> scalar(n), neon(n);
    fuseByWeightRowScalar(a.data(), b.data(), w.data(), scalar.data(), 0, n);
    fuseByWeightRowNeon(a.data(), b.data(), w.data(), neon.data(), n);
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(scalar[i], neon[i]) << "a " << int(a[i]) << " b " << int(b[i]) << " w " << int(w[i]);
}

TEST(TwoSubjectFusion, FuseByWeightBlendsAndTruncates) {
    struct Case {
        uint8_t a, b, w, expected;
    };
    // The results fit (a * (255 - w) + b * w) / 255, so weight 0 gives a and weight 255 gives b.
    // The last case tells truncation from rounding: its quotient lies just above 100.5 and must
    // still give 100.
    const Case kCases[] = {
        {10, 200, 255, 200}, {10, 200, 0, 10}, {0, 255, 128, 128},  // 32640 / 255
        {255, 0, 1, 254},                                            // 65024 / 255 = 254.99
        {100, 101, 128, 100},                                        // 25627 / 255 = 100.5
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b) + " " + std::to_string(c.w));
        // A width of 37 is two blocks of 16 and 5 more pixels, and constant images make one
        // expected value hold for the whole output.
        const cv::Mat a(3, 37, CV_8UC1, cv::Scalar(c.a)), b(3, 37, CV_8UC1, cv::Scalar(c.b)),
            w(3, 37, CV_8UC1, cv::Scalar(c.w));
        cv::Mat out;
        fusion_by_weight(a, b, w, out);
        ASSERT_EQ(out.size(), a.size());
        EXPECT_EQ(cv::countNonZero(out != c.expected), 0);
    }
}

TEST(TwoSubjectFusion, FuseByWeightLogs) {
    const cv::Mat a(4, 9, CV_8UC1, cv::Scalar(1));
    cv::Mat out;
    LogCapture log;
    fusion_by_weight(a, a, a, out);
    // The complete list is compared, so an additional, missing or reordered message fails as well.
    // The second text carries rows before columns.
    const std::vector<std::string> expected = {"fusion_by_weight : Fusing two subjects images...\n",
                                               "add_weight ROW: 4, COL: 9\n",
                                               "Output two subjects in-focus\n"};
    EXPECT_EQ(log.texts(), expected);
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(TwoSubjectFusion, FaceRectanglesAreEnlargedClampedOrReplaced) {
    struct Case {
        const char* name;
        bool foreground;
        int32_t x, y, w, h;
        cv::Rect expected;
    };
    // A foreground face grows by a quarter of its width on each side and half its height above and
    // below: (100, 200, 40, 60) becomes (90, 170, 60, 120). A rectangle left outside the image, or
    // of negative size, is replaced by (0, 0, 64, 64), but a zero-sized one inside is kept.
    const Case kCases[] = {
        {"foreground inside", true, 100, 200, 40, 60, {90, 170, 60, 120}},
        {"background at the top edge", false, 10, 10, 40, 20, {0, 0, 60, 50}},
        {"foreground past the right edge", true, 4100, 10, 40, 20, {0, 0, 64, 64}},
        {"background past the right edge", false, 4100, 10, 40, 20, {64, 64, 32, 32}},
        {"foreground over the bottom-right corner", true, 3990, 2990, 40, 40, {3980, 2970, 19, 29}},
        {"background above the image", false, 10, -500, 40, 20, {64, 64, 32, 32}},
        {"zero-sized face", true, 500, 500, 0, 0, {500, 500, 0, 0}},
        {"negative size", true, 500, 500, -40, 10, {0, 0, 64, 64}},
        // Any 32-bit input stays inside the image: no wrap in the enlargement.
        {"foreground of maximal extent", true, 0, 0, kMax, kMax, {0, 0, 3999, 2999}},
        {"foreground at the most negative origin", true, kMin, kMin, kMax, kMax, {0, 0, 3999, 2999}},
        {"background at the largest origin", false, kMax, kMax, kMax, kMax, {64, 64, 32, 32}},
        {"background of most negative size", false, 10, 10, kMin, kMin, {64, 64, 32, 32}},
        {"background spanning everything", false, kMin / 2, kMin / 2, kMax, kMax / 3, {0, 0, 3999, 2999}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A background face grows by its full height above and below: y 10 with height 20 spans
        // -10 to 50 and is clamped to 0 to 50. Its replacement is (64, 64, 32, 32), which tells
        // the two functions apart.
        const cv::Rect r = c.foreground ? enlargeForegroundFace(c.x, c.y, c.w, c.h, 4000, 3000)
                                        : enlargeBackgroundFace(c.x, c.y, c.w, c.h, 4000, 3000);
        EXPECT_EQ(r, c.expected);
        EXPECT_GE(r.x, 0);
        EXPECT_GE(r.y, 0);
        // The limit is strict: x + width ends at 3999 at most, as in 3980 + 19, so even the column
        // just past the rectangle is a valid index.
        EXPECT_LT(r.x + r.width, 4000);
        EXPECT_LT(r.y + r.height, 3000);
    }
}

// Chebyshev distance from (x, y) to the rectangle (0 inside).
int distanceOutside(const cv::Rect& r, int x, int y) {
    // The rectangle's last column is x + width - 1, so a pixel directly beside it has distance 1.
    // For x 60 and width 150 the last column is 209, and column 265 is 56 away.
    const int dx = std::max({r.x - x, 0, x - (r.x + r.width - 1)});
    const int dy = std::max({r.y - y, 0, y - (r.y + r.height - 1)});
    return std::max(dx, dy);
}
// Steps to the nearest border pixel of the rectangle: 0 on the border and negative outside, so a
// test for a depth of at least 55 also proves that the pixel is inside.
int depthInside(const cv::Rect& r, int x, int y) {
    return std::min({x - r.x, r.x + r.width - 1 - x, y - r.y, r.y + r.height - 1 - y});
}

// The bounds 56 and 55 match a smoothing that reaches 55 pixels each way: a pixel 56 away sees
// nothing marked, and one 55 deep sees nothing unmarked. The ramp between them is not checked.
TEST(TwoSubjectFusion, FaceWeightIsZeroFarOutsideAndFullDeepInside) {
    const int rows = 400, cols = 520;
    const cv::Rect fg(60, 60, 150, 130), bg(300, 180, 160, 170);
    struct Case {
        int selection;
        bool marksForeground, marksBackground;
    };
    const Case kCases[] = {{kFaceWeightBoth, true, true},
                           {kFaceWeightBackground, false, true},
                           {kFaceWeightForeground, true, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE("selection " + std::to_string(c.selection));
        const cv::Mat w = buildFaceWeight(rows, cols, fg, bg, c.selection);
        ASSERT_EQ(w.type(), CV_8UC1);
        ASSERT_EQ(w.size(), cv::Size(cols, rows));
        for (int y = 0; y < rows; y += 3)
            for (int x = 0; x < cols; x += 3) {
                // Starts above any distance possible in a 520 x 400 image and takes in selected
                // faces alone. The two faces are at least 91 columns apart, so with one selected,
                // the whole other face must have weight 0.
                int far = 1000;
                if (c.marksForeground) far = std::min(far, distanceOutside(fg, x, y));
                if (c.marksBackground) far = std::min(far, distanceOutside(bg, x, y));
                const bool deep = (c.marksForeground && depthInside(fg, x, y) >= 55) ||
                                  (c.marksBackground && depthInside(bg, x, y) >= 55);
                if (far >= 56) {
                    ASSERT_EQ(w.at<uint8_t>(y, x), 0) << "(" << x << ", " << y << ")";
                }
                if (deep) {
                    ASSERT_EQ(w.at<uint8_t>(y, x), 255) << "(" << x << ", " << y << ")";
                }
            }
    }
}

TEST(TwoSubjectFusion, FaceWeightOfATinyImageStaysInsideIt) {
    // The fall-back rectangles reach past a 40 x 30 image; they are clipped.
    const cv::Mat w = buildFaceWeight(30, 40, cv::Rect(0, 0, 64, 64), cv::Rect(64, 64, 32, 32),
                                      kFaceWeightBoth);
    // The foreground rectangle covers the whole image and the background one lies entirely
    // outside. All weights must be 255 up to the borders, so smoothing must not draw in zeros from
    // beyond the edge.
    EXPECT_EQ(w.size(), cv::Size(40, 30));
    EXPECT_EQ(cv::countNonZero(w != 255), 0);
}

// Texture matters here: on a flat image the sharpening would amount to a constant offset, and the
// mild and strong results could not be told apart.
cv::Mat texturedLuma(cv::Size size, uint64_t seed) {
    cv::Mat luma(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(luma, cv::RNG::UNIFORM, 30, 220);
    cv::GaussianBlur(luma, luma, cv::Size(0, 0), 1.5);
    return luma;
}

struct Sharpened {
    cv::Mat mild, strong;
};
// Sharpens by adding 0.22 or 0.32 of the difference between the image and its blur, then brightens
// by 3. Each step rounds and saturates to 8 bits, so merging them could change bytes. With a pixel
// of 100 and a blur of 80, mild is 104.4, stored as 104, then 107; strong is 106.4, stored as 106,
// then 109.
Sharpened sharpenedReference(const cv::Mat& y0) {
    cv::Mat g;
    cv::GaussianBlur(y0, g, cv::Size(0, 0), 7.0, 7.0, cv::BORDER_REFLECT_101);
    Sharpened s;
    cv::addWeighted(y0, 1.22, g, -0.22, 0, s.mild);
    cv::addWeighted(y0, 1.32, g, -0.32, 0, s.strong);
    s.mild += 3;
    s.strong += 3;
    return s;
}

TEST(TwoSubjectFusion, LensGapSelectsOneGlobalOrTwoLocalDeblurs) {
    const cv::Size size(360, 300);
    const cv::Mat y0 = texturedLuma(size, 9);
    // Faces: foreground (40, 60, 60, 40) -> (25, 40, 90, 80); background (220, 150, 60, 40)
    // -> (205, 110, 90, 120).
    struct Case {
        int32_t p0, p1;
        int mode;
    };
    // A gap of 5 in either direction still shares one deblur, and 6 splits it. The gap from kMin
    // to kMax does not fit in 32 bits, and must count as large rather than wrap to a small value.
    const Case kCases[] = {{100, 105, 3}, {105, 100, 3}, {100, 106, 0}, {kMin, kMax, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE("lens " + std::to_string(c.p0) + " " + std::to_string(c.p1));
        LogCapture log;
        const cv::Mat t = buildTwoSubjectLuma(y0, 40, 60, 60, 40, 220, 150, 60, 40, c.p0, c.p1);
        ASSERT_EQ(t.size(), size);
        const std::string mode = std::to_string(c.mode);
        // The lens message anchors the sequence: the six texts after it must follow directly and
        // in this order, with no other message between them.
        const int first = log.find("af_lens_p0 af_lens_p1 " + std::to_string(c.p0) + " " +
                                   std::to_string(c.p1) + "\n");
        ASSERT_GE(first, 0);
        const std::vector<std::string> texts = log.texts();
        EXPECT_EQ(texts[first + 1], c.mode == 3 ? "Enhance both subjects by 1 global deblur 3\n"
                                                : "Enhance both subjects by local deblur 0\n");
        EXPECT_EQ(texts[first + 2], "Foreground face bfore x0 y0 w0 h0 40 60 60 40");
        EXPECT_EQ(texts[first + 3], "Background face bfore x1 y1 w1 h1 220 150 60 40");
        EXPECT_EQ(texts[first + 4], "Foreground face after x0 y0 w0 h0 25 40 90 80");
        EXPECT_EQ(texts[first + 5], "Background face after x1 y1 w1 h1 205 110 90 120");
        EXPECT_EQ(texts[first + 6], "DO deblur_which_subj " + mode + "\n");
        EXPECT_TRUE(log.contains("Background_fusion_img 300, 360\n"));
        EXPECT_EQ(log.contains("Foreground_fusion_img 300, 360\n"), c.mode == 0);

        // Far from both faces the output is frame 0; the centres of the faces are the
        // sharpened image (strong for the foreground, and for both in mode 3).
        EXPECT_EQ(t.at<uint8_t>(290, 10), y0.at<uint8_t>(290, 10));
        EXPECT_EQ(t.at<uint8_t>(5, 350), y0.at<uint8_t>(5, 350));
    }
}

TEST(TwoSubjectFusion, DeepInsideLargeFacesOutputIsTheSharpenedImage) {
    const cv::Size size(600, 480);
    const cv::Mat y0 = texturedLuma(size, 4);
    const Sharpened s = sharpenedReference(y0);
    // Foreground (80, 100, 160, 120) -> (40, 40, 240, 240); background (400, 300, 120, 60)
    // -> (370, 240, 180, 180) clamped to (370, 240, 180, 180).
    const cv::Rect fg(40, 40, 240, 240), bg(370, 240, 180, 180);
    for (int mode : {3, 0}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        // Lens positions 50 and 52 differ by 2 and select mode 3; 50 and 80 differ by 30 and
        // select mode 0.
        const cv::Mat t = buildTwoSubjectLuma(y0, 80, 100, 160, 120, 400, 300, 120, 60, 50,
                                              mode == 3 ? 52 : 80);
        int checked = 0;
        for (int y = 0; y < size.height; y += 2)
            for (int x = 0; x < size.width; x += 2) {
                const int fgDepth = depthInside(fg, x, y), bgDepth = depthInside(bg, x, y);
                const int far = std::min(distanceOutside(fg, x, y), distanceOutside(bg, x, y));
                const uint8_t out = t.at<uint8_t>(y, x);
                // Pixels in the ramp around the face borders match no branch and are skipped. The
                // two enlarged faces do not overlap, so the order of the depth branches does not
                // matter.
                if (far >= 56) {
                    ASSERT_EQ(out, y0.at<uint8_t>(y, x)) << "(" << x << ", " << y << ")";
                } else if (fgDepth >= 55) {
                    ASSERT_EQ(out, s.strong.at<uint8_t>(y, x)) << "(" << x << ", " << y << ")";
                    ++checked;
                } else if (bgDepth >= 55) {
                    const uint8_t want = mode == 3 ? s.strong.at<uint8_t>(y, x) : s.mild.at<uint8_t>(y, x);
                    ASSERT_EQ(out, want) << "(" << x << ", " << y << ")";
                    ++checked;
                }
            }
        // Guards against a loop that compares no sharpened pixel; with these rectangles and a step
        // of 2 it reaches 5450 of them.
        EXPECT_GT(checked, 1000);
    }
}

TEST(TwoSubjectFusion, TypeTwoTakesTheTwoSubjectLumaAndFrameZeroChroma) {
    const cv::Size size(200, 160);
    // Frame 1 gets another texture and a constant chroma, so output taken from the wrong frame
    // would show.
    std::vector<cv::Mat> luma = {texturedLuma(size, 1), texturedLuma(size, 2)};
    cv::Mat vu0(size / 2, CV_8UC2), vu1(size / 2, CV_8UC2, cv::Scalar(9, 9));
    cv::randu(vu0, 0, 256);
    // Plants a pair of zeros so that the raising of chroma 0 to 1, checked below, is exercised
    // whatever the random fill holds.
    vu0.at<cv::Vec2b>(3, 4) = cv::Vec2b(0, 0);
    const std::vector<cv::Mat> vu = {vu0, vu1};
    cv::Mat outY, outVU;
    LogCapture log;
    computeWeightedAverageImageFAST_Qtr_Neon(luma, vu, {}, outY, outVU, 2, 40, 30, 40, 30, 120,
                                             90, 30, 20, 10, 40);
    EXPECT_TRUE(log.contains("computeWeightedAverageDualface type 2\n"));
    EXPECT_TRUE(log.contains("0, 0, 0, 0, 0, 0\n"));
    // The faces and lens positions repeat the call above in the same order. Their gap of 30
    // selects the two local deblurs.
    const cv::Mat t = buildTwoSubjectLuma(luma[0], 40, 30, 40, 30, 120, 90, 30, 20, 10, 40);
    EXPECT_EQ(cv::norm(outY, t, cv::NORM_INF), 0);
    for (int r = 0; r < vu0.rows; ++r)
        for (int c = 0; c < vu0.cols; ++c)
            for (int k = 0; k < 2; ++k) {
                const uint8_t in = vu0.at<cv::Vec2b>(r, c)[k];
                ASSERT_EQ(outVU.at<cv::Vec2b>(r, c)[k], in == 0 ? 1 : in) << r << " " << c;
            }
}

}  // namespace
}  // namespace clarivex
