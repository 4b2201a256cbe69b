// Intensity-based registration on synthetic pairs with a known homography: clean pairs
// over the range of hand-held motion and focus breathing, and pairs where one frame is
// defocused, noisy or differently exposed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "registration/direct_alignment.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

struct PairCase {
    const char* name;
    double dx, dy, scale, degrees;
    double defocusSigma;  // Gaussian blur of the frame (0: none)
    double noiseSigma;    // Gaussian noise added to the frame
    double referenceNoiseSigma;
    double exposure;      // levels added to the frame
    double limit;         // corner error bound in pixels
};

const PairCase kPairCases[] = {
    {"clean shift", 60, -35, 1.0, 0.0, 0, 0, 0, 0, 0.15},
    {"clean shift back", -55, 40, 1.0, 0.0, 0, 0, 0, 0, 0.15},
    {"clean zoom in", 20, 10, 1.05, 0.5, 0, 0, 0, 0, 0.15},
    {"clean zoom out", -30, 15, 0.95, -1.0, 0, 0, 0, 0, 0.15},
    {"clean rotation", 10, -5, 1.0, 2.0, 0, 0, 0, 0, 0.15},
    {"clean all", 45, -30, 1.04, -2.0, 0, 0, 0, 0, 0.15},
    {"defocus 1.5", 30, 20, 1.02, 0.5, 1.5, 0, 0, 0, 0.25},
    {"defocus 3", -40, 25, 0.97, 1.0, 3.0, 0, 0, 0, 0.25},
    {"noise 5 frame", 25, -20, 1.03, 0.8, 0, 5, 0, 0, 0.25},
    {"noise 5 reference", -25, 20, 0.98, -0.8, 0, 0, 5, 0, 0.25},
    {"defocus 3 noise 5", 35, 15, 1.03, 1.5, 3.0, 5, 0, 0, 0.25},
    {"exposure +20", 20, 30, 1.02, 1.0, 0, 0, 0, 20, 0.25},
    {"exposure -20", -20, -30, 0.98, -1.0, 0, 0, 0, -20, 0.25},
};

cv::Mat degrade(const cv::Mat& luma, double sigma, double noise, double exposure, uint64_t seed) {
    cv::Mat out;
    luma.convertTo(out, CV_32F);
    if (sigma > 0) cv::GaussianBlur(out, out, cv::Size(), sigma);
    if (noise > 0) {
        cv::Mat n(out.size(), CV_32F);
        cv::RNG rng(seed);
        rng.fill(n, cv::RNG::NORMAL, 0, noise);
        out += n;
    }
    out += exposure;
    cv::Mat bytes;
    out.convertTo(bytes, CV_8U);
    return bytes;
}

double registerPair(const PairCase& c, cv::Size size, uint64_t seed) {
    const cv::Mat scene = testing::makeTexturedLuma(size, seed);
    const cv::Matx33d truth = testing::similarityAboutCentre(size, c.dx, c.dy, c.scale, c.degrees);
    const cv::Mat frame = degrade(testing::warpToFrame(scene, truth), c.defocusSigma, c.noiseSigma,
                                  c.exposure, seed + 7);
    const cv::Mat reference = degrade(scene, 0, c.referenceNoiseSigma, 0, seed + 11);
    const RegistrationPyramid a = buildRegistrationPyramid(reference);
    const RegistrationPyramid b = buildRegistrationPyramid(frame);
    const cv::Matx33d start = coarseTranslation(a, b);
    const DirectFit fit = refineDirect(a, b, start, -1);
    EXPECT_TRUE(fit.converged);
    return testing::cornerError(fit.toFrame, truth, size);
}

void expectCornerErrors(cv::Size size) {
    for (const PairCase& c : kPairCases) {
        SCOPED_TRACE(c.name);
        const double error = registerPair(c, size, 5);
        std::printf("[ corner   ] %-20s %dx%d %.3f px\n", c.name, size.width, size.height, error);
        EXPECT_LT(error, c.limit);
    }
}

TEST(DirectAlignment, CornerErrorOnSyntheticPairs) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    expectCornerErrors(emulated ? cv::Size(640, 480) : cv::Size(1280, 960));
}

// Brackets whose frames are each sharp in their own band and blurred (sigma 3) in the
// others, so that no region is sharp in both: the fit used to follow the detail only one
// frame has (0.2-0.6 px at 640 x 480).
TEST(DirectAlignment, CornerErrorWhereEachFrameIsSharpWhereTheOtherIsBlurred) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    struct Case {
        int frames, reference;
        double shift, scalePercent, degrees;
        uint64_t seed;
        bool underEmulation;  // the emulator runs a few cases only (seconds each)
    };
    const Case kCases[] = {
        {2, 0, 9, 1.5, 0.5, 2, true},
        {2, 0, 40, 3.0, 1.0, 4, false},
        {2, 1, 25, -2.0, -1.0, 5, true},
        {3, 1, 9, 1.5, 0.5, 6, false},
        {3, 1, 40, 3.0, 1.0, 3, true},
    };
    for (const Case& c : kCases) {
        if (emulated && !c.underEmulation) continue;
        testing::BracketOptions options;
        options.size = emulated ? cv::Size(320, 240) : cv::Size(640, 480);
        options.frames = c.frames;
        options.reference = c.reference;
        options.shiftPixels = c.shift * options.size.width / 640;
        options.scalePercent = c.scalePercent;
        options.rotationDegrees = c.degrees;
        options.seed = c.seed;
        const testing::SyntheticBracket b = testing::makeBracket(options);
        const RegistrationPyramid reference = buildRegistrationPyramid(b.nv21[c.reference].y);
        for (int i = 0; i < c.frames; ++i) {
            if (i == c.reference) continue;
            SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " frame " << i);
            const RegistrationPyramid frame = buildRegistrationPyramid(b.nv21[i].y);
            const DirectFit fit = refineDirect(reference, frame, coarseTranslation(reference, frame), -1);
            EXPECT_TRUE(fit.converged);
            const double error = testing::cornerError(fit.toFrame, b.toFrame[i], options.size);
            std::printf("[ corner   ] complementary defocus seed %d frame %d %.3f px\n",
                        static_cast<int>(c.seed), i, error);
            EXPECT_LT(error, 0.25);
        }
    }
}

cv::Mat asFloat(const cv::Mat& bytes) {
    cv::Mat out;
    bytes.convertTo(out, CV_32F);
    return out;
}

double meanAbsoluteDifference(const cv::Mat& a, const cv::Mat& b, cv::Rect region) {
    return cv::norm(a(region), b(region), cv::NORM_L1) / region.area();
}

// Which plane is blurred where: the sharper one, only where it is the sharper one, and
// nothing when the two are alike.
TEST(DirectAlignment, SharpnessMatchingBlursTheSharperPlaneWhereItIsSharper) {
    const cv::Size size(320, 240);
    const cv::Mat scene = testing::makeTexturedLuma(size, 3);
    cv::Mat blurred;
    cv::GaussianBlur(scene, blurred, cv::Size(), 2.0);
    cv::Mat sharpLeft = blurred.clone(), sharpRight = blurred.clone();
    scene.colRange(0, 160).copyTo(sharpLeft.colRange(0, 160));
    scene.colRange(160, 320).copyTo(sharpRight.colRange(160, 320));
    const cv::Rect left(8, 8, 120, 224), right(192, 8, 120, 224);
    struct Case {
        const char* name;
        cv::Mat reference, frame;
        // Expected: is the reference (frame) changed in the left and the right region.
        bool referenceLeft, referenceRight, frameLeft, frameRight;
    };
    const Case kCases[] = {
        {"alike", scene, scene, false, false, false, false},
        {"frame defocused", scene, blurred, true, true, false, false},
        {"reference defocused", blurred, scene, false, false, true, true},
        {"complementary", sharpLeft, sharpRight, true, false, false, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Mat reference = asFloat(c.reference), frame = asFloat(c.frame);
        cv::Mat matchedReference, matchedFrame;
        const int passes = matchSharpness(reference, frame, cv::Matx33d::eye(), matchedReference,
                                          matchedFrame);
        const bool any = c.referenceLeft || c.referenceRight || c.frameLeft || c.frameRight;
        EXPECT_EQ(passes > 0, any);
        const double changed = 1.0;  // grey levels, mean over the region
        EXPECT_EQ(meanAbsoluteDifference(reference, matchedReference, left) > changed, c.referenceLeft);
        EXPECT_EQ(meanAbsoluteDifference(reference, matchedReference, right) > changed, c.referenceRight);
        EXPECT_EQ(meanAbsoluteDifference(frame, matchedFrame, left) > changed, c.frameLeft);
        EXPECT_EQ(meanAbsoluteDifference(frame, matchedFrame, right) > changed, c.frameRight);
        if (!c.referenceLeft && !c.referenceRight) {
            EXPECT_EQ(matchedReference.data, reference.data);
        }
        if (!c.frameLeft && !c.frameRight) {
            EXPECT_EQ(matchedFrame.data, frame.data);
        }
        // Where a plane was blurred it now looks like the other one.
        if (c.referenceLeft) {
            EXPECT_LT(meanAbsoluteDifference(matchedReference, frame, left),
                      0.5 * meanAbsoluteDifference(reference, frame, left));
        }
        if (c.frameRight) {
            EXPECT_LT(meanAbsoluteDifference(matchedFrame, reference, right),
                      0.5 * meanAbsoluteDifference(frame, reference, right));
        }
    }
}

// 12 MP pairs take a few seconds each to make: run with CLARIVEX_LARGE_TESTS=1.
TEST(DirectAlignment, CornerErrorOnTwelveMegapixelPairs) {
    if (!std::getenv("CLARIVEX_LARGE_TESTS")) GTEST_SKIP() << "set CLARIVEX_LARGE_TESTS=1";
    expectCornerErrors(cv::Size(4000, 3000));
}

}  // namespace
}  // namespace clarivex

namespace clarivex {
namespace {

// The coarse search sums two neighbouring shifts in one pass over the rows; it must pick
// the shift of a plain search over every shift, one at a time, bit for bit (ties to
// the smaller shift), also where the shift lies at the edge of the range, on odd sizes
// and between unrelated planes, where noise alone decides.
cv::Point plainCoarseShift(const cv::Mat& a, const cv::Mat& b) {
    const int rows = a.rows, cols = a.cols;
    const int range = std::max(2, std::max(rows, cols) / 5);
    double best = -2;
    cv::Point bestShift(0, 0);
    for (int dy = -range; dy <= range; ++dy)
        for (int dx = -range; dx <= range; ++dx) {
            const int x0 = std::max(0, -dx), x1 = std::min(cols, cols - dx);
            const int y0 = std::max(0, -dy), y1 = std::min(rows, rows - dy);
            if (x1 <= x0 || y1 <= y0) continue;
            const double area = static_cast<double>(x1 - x0) * (y1 - y0);
            if (area < 0.4 * rows * cols) continue;
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const double va = a.at<float>(y, x), vb = b.at<float>(y + dy, x + dx);
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            const double varA = saa * area - sa * sa, varB = sbb * area - sb * sb;
            if (!(varA > 0 && varB > 0)) continue;
            const double score = (sab * area - sa * sb) / std::sqrt(varA * varB);
            if (score > best + 1e-12 || (std::fabs(score - best) <= 1e-12 &&
                                         dx * dx + dy * dy < bestShift.dot(bestShift))) {
                best = score;
                bestShift = cv::Point(dx, dy);
            }
        }
    return bestShift;
}

TEST(DirectAlignment, CoarseSearchPicksThePlainSearchsShift) {
    struct Case {
        const char* name;
        int cols, rows;
        int dx, dy;        // where the frame's window lies in the scene: content moves by -dx, -dy
        bool unrelated;    // the frame is other noise altogether
    };
    const Case kCases[] = {
        {"small shift", 64, 48, 3, -2, false},
        {"left edge of the range", 64, 48, -12, 5, false},
        {"right edge of the range", 64, 48, 12, -12, false},
        {"odd size", 61, 47, -7, 9, false},
        {"no shift", 63, 45, 0, 0, false},
        {"unrelated", 64, 48, 0, 0, true},
        {"unrelated odd", 59, 41, 0, 0, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::RNG rng(static_cast<uint64_t>(c.cols * 131 + c.rows * 7 + c.dx * 3 + c.dy));
        cv::Mat big(c.rows + 40, c.cols + 40, CV_32F);
        rng.fill(big, cv::RNG::UNIFORM, 0, 255);
        cv::GaussianBlur(big, big, cv::Size(), 1.2);
        const cv::Mat a = big(cv::Rect(20, 20, c.cols, c.rows)).clone();
        cv::Mat b = big(cv::Rect(20 + c.dx, 20 + c.dy, c.cols, c.rows)).clone();
        if (c.unrelated) rng.fill(b, cv::RNG::UNIFORM, 0, 255);
        cv::Mat noise(b.size(), CV_32F);
        rng.fill(noise, cv::RNG::NORMAL, 0, 4);
        b += noise;
        RegistrationPyramid reference, frame;
        reference.levels = {a};
        frame.levels = {b};
        reference.fullSize = frame.fullSize = a.size();
        const cv::Matx33d H = coarseTranslation(reference, frame);
        const cv::Point expected = plainCoarseShift(a, b);
        EXPECT_EQ(H(0, 2), expected.x);
        EXPECT_EQ(H(1, 2), expected.y);
        if (!c.unrelated) {
            EXPECT_EQ(expected.x, -c.dx);
            EXPECT_EQ(expected.y, -c.dy);
        }
    }
}

}  // namespace
}  // namespace clarivex


namespace clarivex {
namespace {

// The pyramid's levels are the formulas: the mean of factor x factor blocks (the integer
// sum times the reciprocal of the block's area), the (1 4 6 4 1) / 16 blur with replicated
// borders, every second pixel of that for the next level. Sizes with odd sides, a
// reduction of 1, 2 and 4, and levels only a few pixels wide, where the blur's border
// columns are most of the row.
cv::Mat plainBinomial(const cv::Mat& in) {
    auto clampIndex = [](int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
    cv::Mat horizontal(in.size(), CV_32F), out(in.size(), CV_32F);
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x) {
            const float* s = in.ptr<float>(y);
            horizontal.at<float>(y, x) =
                ((s[clampIndex(x - 2, in.cols)] + s[clampIndex(x + 2, in.cols)]) +
                 4.0f * (s[clampIndex(x - 1, in.cols)] + s[clampIndex(x + 1, in.cols)]) + 6.0f * s[x]) *
                (1.0f / 16.0f);
        }
    for (int y = 0; y < in.rows; ++y)
        for (int x = 0; x < in.cols; ++x) {
            auto v = [&](int dy) { return horizontal.at<float>(clampIndex(y + dy, in.rows), x); };
            out.at<float>(y, x) = ((v(-2) + v(2)) + 4.0f * (v(-1) + v(1)) + 6.0f * v(0)) * (1.0f / 16.0f);
        }
    return out;
}

TEST(DirectAlignment, PyramidLevelsAreTheBoxMeansAndBlursOfTheFormulas) {
    const cv::Size kSizes[] = {{1441, 1067}, {703, 31}, {5, 3}, {3, 40}, {4, 26}, {1, 30}};
    cv::RNG rng(83);
    for (const cv::Size size : kSizes) {
        SCOPED_TRACE(::testing::Message() << size.width << " x " << size.height);
        cv::Mat luma(size, CV_8UC1);
        rng.fill(luma, cv::RNG::UNIFORM, 0, 256);
        luma.at<uint8_t>(0, 0) = 255;
        const RegistrationPyramid pyramid = buildRegistrationPyramid(luma);
        const int f = pyramid.reduction;
        cv::Mat level(size.height / f, size.width / f, CV_32F);
        for (int y = 0; y < level.rows; ++y)
            for (int x = 0; x < level.cols; ++x) {
                uint32_t sum = 0;
                for (int r = 0; r < f; ++r)
                    for (int c = 0; c < f; ++c) sum += luma.at<uint8_t>(y * f + r, x * f + c);
                level.at<float>(y, x) = static_cast<float>(sum) * (1.0f / static_cast<float>(f * f));
            }
        ASSERT_FALSE(pyramid.levels.empty());
        for (size_t k = 0; k < pyramid.levels.size(); ++k) {
            SCOPED_TRACE(k);
            const cv::Mat expected = plainBinomial(level);
            ASSERT_EQ(pyramid.levels[k].size(), expected.size());
            EXPECT_EQ(cv::norm(pyramid.levels[k], expected, cv::NORM_INF), 0.0);
            cv::Mat next(expected.rows / 2, expected.cols / 2, CV_32F);
            for (int y = 0; y < next.rows; ++y)
                for (int x = 0; x < next.cols; ++x) next.at<float>(y, x) = expected.at<float>(2 * y, 2 * x);
            level = next;
        }
    }
}

}  // namespace
}  // namespace clarivex
