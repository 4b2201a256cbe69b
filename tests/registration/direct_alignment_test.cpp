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

// 12 MP pairs take a few seconds each to make: run with CLARIVEX_LARGE_TESTS=1.
TEST(DirectAlignment, CornerErrorOnTwelveMegapixelPairs) {
    if (!std::getenv("CLARIVEX_LARGE_TESTS")) GTEST_SKIP() << "set CLARIVEX_LARGE_TESTS=1";
    expectCornerErrors(cv::Size(4000, 3000));
}

}  // namespace
}  // namespace clarivex
