// The validation of a registration: the same scene seen differently (complementary
// defocus, another exposure or white balance, noise) passes with its true homography;
// another scene, a model several pixels off, and frames with nothing to register fail
// with a reason that says which.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <opencv2/imgproc.hpp>

#include "registration/direct_alignment.h"
#include "registration/registration_check.h"
#include "support/emulation.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

cv::Size pairSize() {
    return testing::runningUnderEmulation() ? cv::Size(480, 360) : cv::Size(640, 480);
}

// The luma with the part selected by `region` blurred by a Gaussian of `sigma`.
cv::Mat blurredWhere(const cv::Mat& luma, double sigma, const std::function<bool(int, int)>& region) {
    cv::Mat blurred;
    cv::GaussianBlur(luma, blurred, cv::Size(), sigma);
    cv::Mat out = luma.clone();
    for (int y = 0; y < luma.rows; ++y)
        for (int x = 0; x < luma.cols; ++x)
            if (region(x, y)) out.at<uint8_t>(y, x) = blurred.at<uint8_t>(y, x);
    return out;
}

cv::Mat gainAndOffset(const cv::Mat& luma, double gain, double offset) {
    cv::Mat out;
    luma.convertTo(out, CV_8U, gain, offset);
    return out;
}

cv::Mat withNoise(const cv::Mat& luma, double sigma, uint64_t seed) {
    cv::Mat noise(luma.size(), CV_32F), out;
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, sigma);
    luma.convertTo(out, CV_32F);
    out += noise;
    out.convertTo(out, CV_8U);
    return out;
}

RegistrationVerdict check(const cv::Mat& reference, const cv::Mat& frame, const cv::Matx33d& H) {
    return checkRegistration(buildRegistrationPyramid(reference), buildRegistrationPyramid(frame), H);
}

// What the reference and the frame (before the camera's motion) look like.
struct SameSceneCase {
    const char* name;
    std::function<cv::Mat(const cv::Mat& scene)> reference, frame;
    double dx, dy, scale, degrees;
};

TEST(RegistrationCheck, TheSameSceneDifferentlyFocusedOrExposedPasses) {
    const cv::Size size = pairSize();
    const auto left = [&](int x, int) { return x < size.width / 2; };
    const auto right = [&](int x, int) { return x >= size.width / 2; };
    const auto centre = [&](int x, int y) {
        return std::hypot(x - size.width / 2, y - size.height / 2) < size.height / 3;
    };
    const auto outside = [&](int x, int y) { return !centre(x, y); };
    const auto same = [](const cv::Mat& scene) { return scene; };
    const SameSceneCase cases[] = {
        {"identical views, shifted", same, same, 12, -7, 1.0, 0.0},
        // Each frame sharp where the other is blurred: the defocus that defeated a check
        // on the finest level alone.
        {"complementary defocus 4, halves",
         [&](const cv::Mat& s) { return blurredWhere(s, 4, right); },
         [&](const cv::Mat& s) { return blurredWhere(s, 4, left); }, 9, 5, 1.02, 0.3},
        {"complementary defocus 7, centre and surround",
         [&](const cv::Mat& s) { return blurredWhere(s, 7, outside); },
         [&](const cv::Mat& s) { return blurredWhere(s, 7, centre); }, -6, 4, 0.97, -0.5},
        {"frame defocused everywhere, 3", same,
         [](const cv::Mat& s) {
             cv::Mat b;
             cv::GaussianBlur(s, b, cv::Size(), 3);
             return b;
         },
         20, 10, 1.03, 1.0},
        {"other exposure and white balance", same,
         [](const cv::Mat& s) { return gainAndOffset(s, 0.75, 30); }, -15, 8, 1.0, 0.5},
        {"noise 5 on both, defocus 4 on half",
         [](const cv::Mat& s) { return withNoise(s, 5, 3); },
         [&](const cv::Mat& s) { return withNoise(blurredWhere(s, 4, left), 5, 4); }, 4, 4, 1.01, 0.0},
    };
    // Two scenes natively, one under the emulator.
    for (uint64_t seed : {3u, 17u}) {
        if (seed != 3u && testing::runningUnderEmulation()) break;
        const cv::Mat scene = testing::makeTexturedLuma(size, seed);
        for (const SameSceneCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const cv::Matx33d H = testing::similarityAboutCentre(size, c.dx, c.dy, c.scale, c.degrees);
            const RegistrationVerdict verdict =
                check(c.reference(scene), testing::warpToFrame(c.frame(scene), H), H);
            std::printf("[ verdict  ] %-46s %3d of %3d matches agree, chance %.1g\n", c.name,
                        verdict.agreeingCells, verdict.matchedCells, verdict.chance);
            EXPECT_TRUE(verdict.accepted) << verdict.reason;
            EXPECT_EQ(verdict.reason, "");
        }
    }
}

// Models that must fail: of another scene (of the same kind of texture), or of the right
// scene but several pixels off.
struct WrongModelCase {
    const char* name;
    std::function<cv::Mat(const cv::Mat& scene, cv::Size size)> frame;
    double dx, dy, scale, degrees;  // the model that is checked
    const char* reasonPart;
};

TEST(RegistrationCheck, AnotherSceneOrAModelPixelsOffFails) {
    const cv::Size size = pairSize();
    const auto otherScene = [](uint64_t seed) {
        return [seed](const cv::Mat&, cv::Size s) { return testing::makeTexturedLuma(s, seed); };
    };
    const auto mirrored = [](const cv::Mat& scene, cv::Size) {
        cv::Mat out;
        cv::flip(scene, out, 0);
        return out;
    };
    const auto movedBy = [](double dx, double dy) {
        return [dx, dy](const cv::Mat& scene, cv::Size s) {
            return testing::warpToFrame(scene, testing::similarityAboutCentre(s, dx, dy, 1.0, 0.0));
        };
    };
    const WrongModelCase cases[] = {
        {"another scene, identity", otherScene(901), 0, 0, 1.0, 0.0, "another scene"},
        {"another scene, a hand-held motion", otherScene(902), 14, -9, 1.02, 0.6, "another scene"},
        {"another scene, a zoom", otherScene(903), -5, 3, 0.96, -1.2, "another scene"},
        {"the scene upside down", mirrored, 0, 0, 1.0, 0.0, "another scene"},
        {"the scene, model 4 px off", movedBy(4, 3), 0, 0, 1.0, 0.0, "another scene"},
        {"the scene, model 10 px off", movedBy(-10, 2), 0, 0, 1.0, 0.0, "another scene"},
    };
    const cv::Mat scene = testing::makeTexturedLuma(size, 5);
    const cv::Mat blurredHalf = blurredWhere(scene, 4, [&](int x, int) { return x < size.width / 2; });
    for (const WrongModelCase& c : cases) {
        for (const cv::Mat* reference : {&scene, &blurredHalf}) {
            if (reference != &scene && testing::runningUnderEmulation()) continue;
            SCOPED_TRACE(std::string(c.name) + (reference == &scene ? "" : ", reference half blurred"));
            const cv::Matx33d H = testing::similarityAboutCentre(size, c.dx, c.dy, c.scale, c.degrees);
            const RegistrationVerdict verdict = check(*reference, c.frame(scene, size), H);
            std::printf("[ verdict  ] %-34s %3d of %3d matches agree, chance %.1g: %s\n", c.name,
                        verdict.agreeingCells, verdict.matchedCells, verdict.chance, verdict.reason.c_str());
            EXPECT_FALSE(verdict.accepted);
            EXPECT_NE(verdict.reason.find(c.reasonPart), std::string::npos) << verdict.reason;
        }
    }
}

// Frames with nothing to register, named as such by both checks.
TEST(RegistrationCheck, FlatSaturatedBlackAndOtherSizeFramesAreNamed) {
    const cv::Size size = pairSize();
    const cv::Mat scene = testing::makeTexturedLuma(size, 7);
    cv::Mat mostlyWhite = cv::Mat(size, CV_8UC1, cv::Scalar(255));
    scene(cv::Rect(0, 0, size.width / 4, size.height / 4)).copyTo(mostlyWhite(cv::Rect(0, 0, size.width / 4, size.height / 4)));
    cv::Mat nearlyBlack;
    scene.convertTo(nearlyBlack, CV_8U, 0.02, 0);
    struct Case {
        const char* name;
        cv::Mat reference, frame;
        const char* reason;  // start of the reason
    };
    const Case cases[] = {
        {"flat frame", scene, cv::Mat(size, CV_8UC1, cv::Scalar(120)), "flat frame"},
        {"flat reference", cv::Mat(size, CV_8UC1, cv::Scalar(60)), scene, "flat reference"},
        {"white frame", scene, cv::Mat(size, CV_8UC1, cv::Scalar(255)), "saturated frame"},
        {"frame white but a corner", scene, mostlyWhite, "saturated frame"},
        {"black frame", scene, cv::Mat(size, CV_8UC1, cv::Scalar(0)), "black frame"},
        {"frame nearly black", scene, nearlyBlack, "black frame"},
        {"black reference", cv::Mat(size, CV_8UC1, cv::Scalar(2)), scene, "black reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RegistrationPyramid reference = buildRegistrationPyramid(c.reference);
        const RegistrationPyramid frame = buildRegistrationPyramid(c.frame);
        const RegistrationVerdict full = checkRegistration(reference, frame, cv::Matx33d::eye());
        const RegistrationVerdict quick = checkFlatness(reference, frame);
        EXPECT_FALSE(full.accepted);
        EXPECT_EQ(full.reason.rfind(c.reason, 0), 0u) << full.reason;
        EXPECT_EQ(quick.reason, full.reason);
    }
    // A frame of another size is never compared as if it had this one.
    cv::Mat smaller;
    cv::resize(scene, smaller, size / 2, 0, 0, cv::INTER_AREA);
    const RegistrationPyramid full = buildRegistrationPyramid(scene), half = buildRegistrationPyramid(smaller);
    const RegistrationVerdict other = checkRegistration(full, half, cv::Matx33d::eye());
    EXPECT_FALSE(other.accepted);
    EXPECT_EQ(other.reason.rfind("frame of another size", 0), 0u) << other.reason;
    EXPECT_EQ(checkFlatness(full, half).reason, other.reason);
}

// The check keeps the reference's corners between the frames of a stack. Frames that make
// cells reach different levels (complementary defocus, another scene, a model off, the
// reference's flat band without corners) must get, checked one after another with the
// kept corners, exactly the verdicts of checks that find every corner afresh.
TEST(RegistrationCheck, KeptReferenceCornersGiveTheVerdictsOfFreshChecks) {
    testing::BracketOptions options;
    options.size = pairSize();
    options.frames = 3;
    options.reference = 1;
    options.blurSigma = 4;
    options.shiftPixels = 9;
    const testing::SyntheticBracket bracket = testing::makeBracket(options);
    cv::Mat reference = bracket.nv21[1].y.clone();
    reference(cv::Rect(0, reference.rows / 3, reference.cols, reference.rows / 6)).setTo(128);
    const cv::Matx33d off = testing::similarityAboutCentre(options.size, 4, 3, 1.0, 0.0);
    struct Case {
        const char* name;
        cv::Mat frame;
        cv::Matx33d model;
    };
    const Case kCases[] = {
        {"first frame", bracket.nv21[0].y, bracket.toFrame[0]},
        {"another scene", testing::makeTexturedLuma(options.size, 12), bracket.toFrame[0]},
        {"third frame, model 4 px off", bracket.nv21[2].y, bracket.toFrame[2] * off},
        {"third frame", bracket.nv21[2].y, bracket.toFrame[2]},
    };
    const RegistrationPyramid referencePyramid = buildRegistrationPyramid(reference);
    CheckCorners kept;
    for (const Case& c : kCases) {
        // The emulator checks the first two only (seconds each).
        if (testing::runningUnderEmulation() && &c - kCases >= 2) break;
        SCOPED_TRACE(c.name);
        const RegistrationPyramid frame = buildRegistrationPyramid(c.frame);
        const RegistrationVerdict fresh = checkRegistration(referencePyramid, frame, c.model);
        const RegistrationVerdict withKept = checkRegistration(referencePyramid, frame, c.model, &kept);
        EXPECT_EQ(withKept.accepted, fresh.accepted);
        EXPECT_EQ(withKept.reason, fresh.reason);
        EXPECT_EQ(withKept.texturedCells, fresh.texturedCells);
        EXPECT_EQ(withKept.matchedCells, fresh.matchedCells);
        EXPECT_EQ(withKept.agreeingCells, fresh.agreeingCells);
        EXPECT_EQ(withKept.quadrants, fresh.quadrants);
    }
}

// The chance figure is the binomial upper tail; its plain-arithmetic sum agrees with the
// textbook formula over the range the check uses, including tails far below 1e-5.
TEST(RegistrationCheck, ChanceOfAgreementIsTheBinomialTail) {
    struct Case {
        int matched, agreeing;
        double p;
    };
    const Case cases[] = {{0, 0, 0.15}, {10, 0, 0.15}, {10, 1, 0.15}, {10, 10, 0.15}, {42, 16, 0.15},
                          {192, 8, 0.15}, {192, 40, 0.15}, {192, 120, 0.15}, {60, 30, 0.5}, {5, 6, 0.15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.agreeing) + " of " + std::to_string(c.matched));
        double expected = 0;
        for (int k = std::max(0, c.agreeing); k <= c.matched; ++k)
            expected += std::exp(std::lgamma(c.matched + 1.0) - std::lgamma(k + 1.0) -
                                 std::lgamma(c.matched - k + 1.0) + k * std::log(c.p) +
                                 (c.matched - k) * std::log1p(-c.p));
        const double chance = chanceOfAgreement(c.matched, c.agreeing, c.p);
        EXPECT_NEAR(chance, expected, 1e-9 * expected + 1e-300);
    }
}

}  // namespace
}  // namespace clarivex
