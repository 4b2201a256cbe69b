#include "fusion/transition_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fusion/quality_fusion_stages.h"
#include "support/emulation.h"
#include "support/thread_pool.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

constexpr uint8_t kUntouched = 200;

cv::Mat noiseTexture(cv::Size size, unsigned seed) {
    cv::Mat t(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(t, cv::RNG::UNIFORM, 30, 226);
    cv::GaussianBlur(t, t, cv::Size(0, 0), 0.8);
    return t;
}

// The tiled refinement decides every pixel as its per-pixel definition does: the candidates
// are the labels within reach of the pixel's block, the least residual wins when the next
// one exceeds it by the factor and the margin, pixels of blocks with one label stay untouched.
// Sizes not a multiple of the tile (64) or of the coarse levels, several tiles, odd block
// edges and image borders included; on a host's workers the bytes are the same.
TEST(RefineByDefocus, TilesMatchThePerPixelDefinition) {
    struct Case {
        int width, height, shift, frames, reach;
        int64_t margin;
        int ratio16;
    };
    const Case kCases[] = {{70, 37, 1, 2, 1, 0, 16},     {37, 40, 2, 3, 1, 8192, 24}, {35, 20, 0, 3, 2, 100000, 40},
                           {147, 133, 2, 3, 2, 8192, 16}, {129, 67, 1, 2, 1, 0, 20},  {9, 6, 0, 2, 1, 0, 16},
                           {90, 70, 1, 5, 2, 0, 16},      {2, 3, 0, 2, 1, 0, 16},     {1, 1, 0, 2, 1, 0, 16}};
    testing::ThreadPool pool(testing::runningUnderEmulation() ? 0 : 3);
    const ClarivexExecutor executor = pool.executor();
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " shift " << c.shift << " frames " << c.frames);
        std::vector<cv::Mat> luma;
        const cv::Mat scene = noiseTexture(cv::Size(c.width, c.height), 3);
        for (int f = 0; f < c.frames; ++f) {
            cv::Mat blurred;
            cv::GaussianBlur(scene, blurred, cv::Size(0, 0), 1.0 + 1.5 * f);
            luma.push_back(blurred);
        }
        const int gw = (c.width + (1 << c.shift) - 1) >> c.shift, gh = (c.height + (1 << c.shift) - 1) >> c.shift;
        cv::Mat labels(gh, gw, CV_8UC1);
        std::mt19937 rng(7);
        // Patches of labels, so that some blocks see one label and others several.
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) labels.at<uint8_t>(y, x) = static_cast<uint8_t>(((x / 5 + y / 4) + (rng() % 7 == 0)) % c.frames);
        cv::Mat overrides(c.height, c.width, CV_8UC1, cv::Scalar(kUntouched));
        refineByDefocus(luma, labels, c.shift, c.reach, c.margin, c.ratio16, nullptr, overrides);
        cv::Mat onWorkers(c.height, c.width, CV_8UC1, cv::Scalar(kUntouched));
        refineByDefocus(luma, labels, c.shift, c.reach, c.margin, c.ratio16, &executor, onWorkers);
        ASSERT_EQ(cv::countNonZero(overrides != onWorkers), 0) << "the workers' bytes differ";
        const DefocusNoise noise = defocusNoise(luma);
        std::vector<std::vector<cv::Mat>> blurs;
        for (const cv::Mat& l : luma) blurs.push_back(defocusReferenceBlurs(l));
        int decided = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const int bx = std::min(gw - 1, x >> c.shift), by = std::min(gh - 1, y >> c.shift);
                std::vector<int> candidates;
                for (int f = 0; f < c.frames; ++f) {
                    bool seen = false;
                    for (int j = std::max(0, by - c.reach); j <= std::min(gh - 1, by + c.reach); ++j)
                        for (int i = std::max(0, bx - c.reach); i <= std::min(gw - 1, bx + c.reach); ++i)
                            seen = seen || labels.at<uint8_t>(j, i) == f;
                    if (seen) candidates.push_back(f);
                }
                uint8_t expected = kUntouched;
                if (candidates.size() > 1) {
                    const std::vector<int64_t> r = defocusResiduals(luma, blurs, candidates, x, y);
                    size_t best = 0;
                    for (size_t k = 1; k < r.size(); ++k) if (r[k] < r[best]) best = k;
                    int64_t second = INT64_MAX;
                    for (size_t k = 0; k < r.size(); ++k) if (k != best) second = std::min(second, r[k]);
                    const int64_t others = static_cast<int64_t>(candidates.size() - 1);
                    const double lead = static_cast<double>(second - r[best]);
                    if (16 * second > c.ratio16 * r[best] + 16 * (c.margin + noise.margin * others) &&
                        lead * lead > noise.cross * static_cast<double>(others) * static_cast<double>(r[best]))
                        expected = static_cast<uint8_t>(candidates[best]);
                }
                decided += expected != kUntouched;
                ASSERT_EQ(overrides.at<uint8_t>(y, x), expected) << "at " << x << "," << y;
            }
        // Frames of a few pixels only have to go through.
        if (c.width * c.height >= 50) {
            EXPECT_GT(decided, 0);
        }
    }
}

// The decisions and the noise margins are integers and correctly rounded doubles: the same
// bytes on every target (x86 through SIMDe, aarch64 natively). Pinned as a digest of the
// overrides of a noisy three-frame bracket (about half its pixels decided), and the margins.
TEST(RefineByDefocus, BytesArePinned) {
    const cv::Size size(147, 133);
    const int shift = 1;
    // Integer inputs only (no OpenCV filter or generator whose rounding could differ):
    // uniform noise smoothed by 1, 2 and 4 passes of a [1 2 1]^2 binomial, plus noise.
    std::mt19937 rng(21);
    cv::Mat scene(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) scene.at<uint8_t>(y, x) = static_cast<uint8_t>(30 + rng() % 196);
    auto binomial = [](const cv::Mat& in) {
        cv::Mat out(in.size(), CV_8UC1);
        auto at = [&](int y, int x) {
            return static_cast<int>(in.at<uint8_t>(std::min(in.rows - 1, std::max(0, y)), std::min(in.cols - 1, std::max(0, x))));
        };
        for (int y = 0; y < in.rows; ++y)
            for (int x = 0; x < in.cols; ++x) {
                int sum = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) sum += (2 - std::abs(i)) * (2 - std::abs(j)) * at(y + j, x + i);
                out.at<uint8_t>(y, x) = static_cast<uint8_t>((sum + 8) >> 4);
            }
        return out;
    };
    std::vector<cv::Mat> luma;
    cv::Mat blurred = scene;
    for (int f = 0; f < 3; ++f) {
        for (int pass = 0; pass < (f == 0 ? 1 : f == 1 ? 1 : 2); ++pass) blurred = binomial(blurred);
        cv::Mat noisy = blurred.clone();
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const int v = noisy.at<uint8_t>(y, x) + static_cast<int>(rng() % 7) - 3;
                noisy.at<uint8_t>(y, x) = static_cast<uint8_t>(std::min(255, std::max(0, v)));
            }
        luma.push_back(noisy);
    }
    cv::Mat labels((size.height + 1) >> shift, (size.width + 1) >> shift, CV_8UC1);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x) labels.at<uint8_t>(y, x) = static_cast<uint8_t>((x / 9 + y / 13) % 3);
    cv::Mat overrides(size, CV_8UC1, cv::Scalar(kUntouched));
    refineByDefocus(luma, labels, shift, 2, 8192, 16, nullptr, overrides);
    uint64_t digest = 1469598103934665603ull;  // FNV-1a
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) digest = (digest ^ overrides.at<uint8_t>(y, x)) * 1099511628211ull;
    const DefocusNoise noise = defocusNoise(luma);
    const int decided = cv::countNonZero(overrides != kUntouched);
    EXPECT_GT(decided, size.area() / 10);
    EXPECT_LT(decided, size.area());
    EXPECT_EQ(digest, 12829453055684242142ull);
    EXPECT_EQ(noise.margin, 573027);
    EXPECT_EQ(noise.cross, 717678.94738708832);
}

// The blurs at reduced resolution stand for true Gaussians of sigma 2, 4 and 8: on a plane
// of fine texture they stay within a fraction of a level of OpenCV's on average, away from
// the border (sigma 2 is the least exact: half resolution keeps 0.7 % of its response at
// the half grid's Nyquist frequency).
TEST(RefineByDefocus, ReducedBlursApproximateTheirSigmas) {
    const cv::Mat scene = noiseTexture(cv::Size(160, 128), 9);
    const std::vector<cv::Mat> blurs = defocusReferenceBlurs(scene);
    struct Case {
        double sigma, mean, worst;  // levels
    };
    const Case kCases[kDefocusBlurs] = {{2.0, 0.4, 2.0}, {4.0, 0.2, 0.75}, {8.0, 0.2, 0.75}};
    for (int s = 0; s < kDefocusBlurs; ++s) {
        const double sigma = kCases[s].sigma;
        SCOPED_TRACE(sigma);
        cv::Mat truth, ours;
        cv::Mat scene16;
        scene.convertTo(scene16, CV_32F, 16.0);
        cv::GaussianBlur(scene16, truth, cv::Size(0, 0), sigma, 0, cv::BORDER_REPLICATE);
        blurs[s].convertTo(ours, CV_32F);
        const cv::Rect inner(32, 32, 96, 64);
        cv::Mat diff = cv::abs(ours(inner) - truth(inner)) / 16.0;
        double worst = 0;
        cv::minMaxLoc(diff, nullptr, &worst);
        EXPECT_LT(cv::mean(diff)[0], kCases[s].mean) << worst;
        EXPECT_LT(worst, kCases[s].worst) << cv::mean(diff)[0];
    }
}

// The blur taps are the same integers on every target (they come from exp and rounding):
// pinned, and every blur's sum, symmetry and single peak.
TEST(RefineByDefocus, BlurTapsArePinned) {
    const std::vector<int32_t> kSigma2 = {2, 9, 28, 66, 124, 181, 204, 181, 124, 66, 28, 9, 2};
    const std::vector<int32_t> kSigma4 = {1,  3,  5,  8,  14, 22, 33, 47, 62, 77, 90, 99, 102,
                                          99, 90, 77, 62, 47, 33, 22, 14, 8,  5,  3,  1};
    const std::vector<int32_t> kSigma8 = {1,  1,  2,  2,  3,  4,  5,  7,  9,  11, 14, 17, 20, 23, 27, 31,
                                          35, 39, 42, 45, 48, 49, 51, 52, 51, 49, 48, 45, 42, 39, 35, 31,
                                          27, 23, 20, 17, 14, 11, 9,  7,  5,  4,  3,  2,  2,  1,  1};
    EXPECT_EQ(defocusTaps(2.0), kSigma2);
    // The taps the refinement blurs with at reduced resolution.
    EXPECT_EQ(defocusTaps(0.866), std::vector<int32_t>({1, 33, 242, 472, 242, 33, 1}));
    EXPECT_EQ(defocusTaps(1.94), std::vector<int32_t>({2, 8, 25, 64, 124, 184, 210, 184, 124, 64, 25, 8, 2}));
    EXPECT_EQ(defocusTaps(4.0), kSigma4);
    EXPECT_EQ(defocusTaps(8.0), kSigma8);
    for (const double sigma : {2.0, 4.0, 8.0}) {
        SCOPED_TRACE(sigma);
        const std::vector<int32_t> t = defocusTaps(sigma);
        ASSERT_EQ(t.size() % 2, 1u);
        ASSERT_LE(t.size(), static_cast<size_t>(2 * std::ceil(3 * sigma) + 1));
        int32_t sum = 0;
        for (size_t i = 0; i < t.size(); ++i) {
            sum += t[i];
            EXPECT_EQ(t[i], t[t.size() - 1 - i]);
            if (i > 0 && i <= t.size() / 2) {
                EXPECT_GE(t[i], t[i - 1]);
            }
            EXPECT_GT(t[i], 0);
        }
        EXPECT_EQ(sum, 1024);
    }
}

cv::Mat withNoise(const cv::Mat& luma, double sigma, unsigned seed) {
    if (sigma == 0) return luma.clone();
    cv::Mat noise(luma.size(), CV_32F), out;
    cv::RNG(seed).fill(noise, cv::RNG::NORMAL, 0, sigma);
    luma.convertTo(out, CV_32F);
    out += noise;
    out.convertTo(out, CV_8U);
    return out;
}

// A two-frame bracket with the focus transition at column 40: frame 0 sharp left of it,
// frame 1 right of it, each blurred (sigma 3) on its other side. The selection's labels put
// the change 4 pixels early; the refinement moves every textured pixel of the band to the
// frame that is sharp there, including those beside the boundary where the sharp side's
// blur spills across; under noise it still decides most of them, and rightly.
TEST(RefineByDefocus, MovesAMisplacedTransitionToTheSharpFrame) {
    struct Case {
        double noise;
        double decidedShare;
    };
    const Case kCases[] = {{0.0, 0.9}, {3.0, 0.75}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "noise " << c.noise);
        const cv::Size size(96, 64);
        const int boundary = 40, shift = 2;
        const cv::Mat scene = noiseTexture(size, 11);
        cv::Mat soft;
        cv::GaussianBlur(scene, soft, cv::Size(0, 0), 3.0);
        std::vector<cv::Mat> luma{soft.clone(), scene.clone()};
        scene(cv::Rect(0, 0, boundary, size.height)).copyTo(luma[0](cv::Rect(0, 0, boundary, size.height)));
        soft(cv::Rect(0, 0, boundary, size.height)).copyTo(luma[1](cv::Rect(0, 0, boundary, size.height)));
        luma[0] = withNoise(luma[0], c.noise, 1);
        luma[1] = withNoise(luma[1], c.noise, 2);
        cv::Mat labels(size.height >> shift, size.width >> shift, CV_8UC1, cv::Scalar(1));
        labels(cv::Rect(0, 0, (boundary - 4) >> shift, labels.rows)) = 0;
        cv::Mat overrides(size, CV_8UC1, cv::Scalar(kUntouched));
        refineByDefocus(luma, labels, shift, 1, 8192, 32, nullptr, overrides);
        int wrong = 0, decided = 0, band = 0;
        for (int y = 0; y < size.height; ++y)
            for (int x = 32; x < 40; ++x) {  // the band: blocks next to the labels' change
                ++band;
                const uint8_t o = overrides.at<uint8_t>(y, x);
                if (o == kUntouched) continue;
                ++decided;
                wrong += o != (x < boundary ? 0 : 1);
            }
        EXPECT_LE(wrong, band / 50);  // a few beside the boundary, where the window straddles it
        EXPECT_GT(decided, band * c.decidedShare) << band;
        // Away from the labels' change nothing is touched.
        EXPECT_EQ(cv::countNonZero(overrides(cv::Rect(0, 0, 32, size.height)) != kUntouched), 0);
        EXPECT_EQ(cv::countNonZero(overrides(cv::Rect(40, 0, 56, size.height)) != kUntouched), 0);
    }
}

// Two frames of one defocused scene that differ by their noise alone: whichever frame a
// pixel near the labels' change takes, the evidence is noise, so almost every pixel keeps
// its blend (without the noise margins three quarters of them would flip).
TEST(RefineByDefocus, NoiseAloneDecidesNothing) {
    const cv::Size size(128, 96);
    const int shift = 2;
    cv::Mat soft;
    cv::GaussianBlur(noiseTexture(size, 5), soft, cv::Size(0, 0), 3.0);
    for (const double sigma : {2.0, 4.0}) {
        SCOPED_TRACE(sigma);
        const std::vector<cv::Mat> luma{withNoise(soft, sigma, 3), withNoise(soft, sigma, 4)};
        cv::Mat labels(size.height >> shift, size.width >> shift, CV_8UC1, cv::Scalar(1));
        labels(cv::Rect(0, 0, labels.cols / 2, labels.rows)) = 0;
        cv::Mat overrides(size, CV_8UC1, cv::Scalar(kUntouched));
        refineByDefocus(luma, labels, shift, 2, 8192, 16, nullptr, overrides);
        const int band = 20 * size.height;  // five blocks of four columns
        EXPECT_LT(cv::countNonZero(overrides != kUntouched), band / 20);
    }
}

// The noise margin grows with the square of the frames' noise and is small without noise,
// on a frame half textured and half defocused (the estimate comes from the defocused half).
TEST(RefineByDefocus, NoiseMarginFollowsTheNoise) {
    const cv::Size size(256, 192);
    cv::Mat frame = noiseTexture(size, 8);
    cv::GaussianBlur(frame(cv::Rect(0, 0, 128, 192)), frame(cv::Rect(0, 0, 128, 192)), cv::Size(0, 0), 4.0);
    double margin[3], cross[3];
    const double kSigmas[] = {0.0, 2.0, 4.0};
    for (int i = 0; i < 3; ++i) {
        const DefocusNoise noise = defocusNoise({withNoise(frame, kSigmas[i], 6)});
        margin[i] = static_cast<double>(noise.margin);
        cross[i] = noise.cross;
    }
    // The detail term grows with the variance beyond the 8-bit rounding's, which is all a
    // noise-free frame has.
    EXPECT_LT(cross[0], cross[1] / 20) << cross[0] << " " << cross[1];
    EXPECT_NEAR(cross[2] / cross[1], 4.0, 1.5) << cross[1] << " " << cross[2];
    EXPECT_LT(margin[0], margin[1] / 8) << margin[0] << " " << margin[1];
    EXPECT_NEAR(margin[2] / margin[1], 4.0, 1.0) << margin[1] << " " << margin[2];
    // The noisiest frame sets it.
    EXPECT_EQ(defocusNoise({withNoise(frame, 2.0, 6), withNoise(frame, 4.0, 6)}).margin, static_cast<int64_t>(margin[2]));
}

// Through the quality fusion: on a two-frame bracket (sharp bands, sigma-3 defocus, the
// second frame moved) the refinement's pixels bring the fused luma closer to the truth
// near the focus transitions, and the depth map names the sharp frame more often there.
TEST(RefineByDefocus, FusionGetsCloserToTheTruthAtTransitions) {
    testing::BracketOptions options;
    options.size = {320, 240};
    options.frames = 2;
    options.blurSigma = 3.0;
    options.seed = 5;
    const testing::SyntheticBracket b = testing::makeBracket(options);
    std::vector<QualityFrame> q;
    for (size_t i = 0; i < b.nv21.size(); ++i) q.push_back({b.nv21[i].y, b.nv21[i].vu, b.toFrame[i], static_cast<uint8_t>(i)});
    // Within 12 pixels of the transition between the sharp masks, away from the frame's border.
    cv::Mat near;
    cv::dilate(b.sharpMask[0], near, cv::Mat(), cv::Point(-1, -1), 12);
    cv::Mat grown1;
    cv::dilate(b.sharpMask[1], grown1, cv::Mat(), cv::Point(-1, -1), 12);
    near &= grown1;
    near(cv::Rect(0, 0, 320, 16)) = 0;
    near(cv::Rect(0, 224, 320, 16)) = 0;
    near(cv::Rect(0, 0, 16, 240)) = 0;
    near(cv::Rect(304, 0, 16, 240)) = 0;
    ASSERT_GT(cv::countNonZero(near), 1000);
    double error[2], rightDepth[2];
    for (int on = 0; on < 2; ++on) {
        QualityTuning tuning;
        tuning.defocusMargin = on ? 8192 : -1;
        cv::Mat y(240, 320, CV_8UC1), vu(120, 160, CV_8UC2), depth(240, 320, CV_8UC1);
        fuseQualityTuned(q, 0, nullptr, nullptr, y, vu, &depth, nullptr, tuning);
        cv::Mat diff;
        cv::absdiff(y, b.truthLuma, diff);
        diff.convertTo(diff, CV_32F);
        error[on] = cv::mean(diff.mul(diff), near)[0];
        rightDepth[on] = cv::countNonZero((depth == 1) & b.sharpMask[1] & near) +
                         cv::countNonZero((depth == 0) & b.sharpMask[0] & near);
    }
    EXPECT_LT(error[1], 0.95 * error[0]) << error[0];
    EXPECT_GT(rightDepth[1], rightDepth[0]) << rightDepth[0] << " " << rightDepth[1];
}

}  // namespace
}  // namespace clarivex
