/*
 * Tests the multiband blender at two depths: its row kernels, where vector and scalar forms must
 * agree element for element, and whole blends, judged by their properties, by pinned digests and
 * by a plain reference computation. The kernel tests go through forEachInput, which feeds random
 * and extreme rows of many lengths from one generator. The blend tests use the blend helper or
 * build a blender directly. At the end, a slow per-pixel model on Plane values rebuilds the
 * pyramid, the weighted means and the collapse, and the blender has to match it exactly in serial,
 * threaded, workspace and kept-weight runs.
 */
#include "fusion/multiband_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/workspace.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// The variable's presence decides, so setting it to an empty text or to 0 still counts as
// emulated.
bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// ---- Kernel twins ---------------------------------------------------------------------

// Element (or pixel) counts around the vector sizes (8 and 16), an odd prime, a real width.
const int kCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 127, 4000};
// Spare elements after the counted ones in the test rows, so that a kernel working in whole
// vectors stays inside the buffer at the end of a row. Their content is not compared.
constexpr int kSlack = 96;

template <typename T>
std::vector<T> randomRow(std::mt19937& rng, size_t n, int lo, int hi, bool saturate) {
    // The mapping from engine output to range is left to the standard library, so these rows can
    // differ between platforms. That is fine here because both forms read the same row; tests with
    // pinned results use randomImage instead.
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<T> v(n + kSlack);
    // The slack is filled too, so a kernel that lets elements past n leak into its result meets
    // arbitrary values there. A saturated row holds just lo and hi, which pushes sums to their
    // limits.
    for (T& x : v) x = static_cast<T>(saturate ? ((rng() & 1) ? hi : lo) : pick(rng));
    return v;
}

template <typename T>
void expectSame(const std::vector<T>& vec, const std::vector<T>& twin, size_t n) {
    // A fatal assertion leaves this helper but not its caller, so a kernel test carries on with
    // its remaining comparisons until forEachInput notices the failure.
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(vec[i], twin[i]) << "first mismatch at element " << i;
}

// Weights that vanish in every frame at single pixels and over a run wider than a vector,
// then runs of 24 pixels with all the weight in one frame (in turn, then a mixed run);
// pixel 30 has no weight at all.
template <typename T>
void shapeWeights(std::vector<std::vector<T>>& weights, int pixels) {
    const int frames = static_cast<int>(weights.size());
    for (auto& w : weights) {
        // Every fifth pixel loses its weight in all frames, which puts the zero-weight case next
        // to weighted pixels within one vector.
        for (int i = 0; i < pixels; i += 5) w[i] = 0;
        // The run of 19 zero pixels is longer than a vector of 16 bytes, so for long rows some
        // vectors can fall wholly inside it.
        for (int i = pixels / 2; i < std::min(pixels, pixels / 2 + 19); ++i) w[i] = 0;
    }
    // This stage stays in the first quarter of the row, clear of the zero run that starts at the
    // middle.
    for (int i = 0; i < pixels / 4; ++i) {
        // With 2 frames, pixels 0 to 23 belong to frame 0, 24 to 47 to frame 1, 48 to 71 stay
        // mixed, and then the pattern repeats.
        const int owner = (i / 24) % (frames + 1);
        if (owner == frames) continue;
        for (int k = 0; k < frames; ++k) {
            T& weight = weights[k][i];
            // The owner gets at least 1, which also brings back the pixels zeroed by the first
            // loop: pixel 5 ends with weight 1 in its owner and 0 elsewhere. Pixel 30 stays at
            // zero, a hole inside a one-owner run.
            weight = k != owner || i == 30 ? 0 : std::max<T>(weight, 1);
        }
    }
}

// Each case runs both forms on random and on saturated (extreme) rows of every count.
void forEachInput(const std::function<void(std::mt19937&, int, bool)>& body) {
    // One engine with a fixed seed serves all the runs in turn, so a failure can be repeated, but
    // adding a count or drawing more values in a body changes the data of later runs.
    std::mt19937 rng(42);
    for (bool saturate : {false, true})
        for (int count : kCounts) {
            SCOPED_TRACE(::testing::Message() << "count " << count << (saturate ? " saturated" : " random"));
            body(rng, count, saturate);
            // Stops after the first failing input; otherwise one broken kernel would report a
            // failure for each remaining count.
            if (::testing::Test::HasFatalFailure()) return;
        }
}

// The kernel takes five source rows and gives one row of weighted sums. With the weights 1, 4, 6,
// 4, 1 the largest results are 16 x 255 = 4080 for bytes and 16 x 4080 = 65280 for 16-bit levels,
// which still fits 16 bits unsigned.
TEST(MultibandKernels, ReduceColumnsTwins) {
    forEachInput([](std::mt19937& rng, int n, bool sat) {
        std::vector<uint8_t> b[5];
        std::vector<uint16_t> w[5];
        const uint8_t* bp[5];
        const uint16_t* wp[5];
        for (int m = 0; m < 5; ++m) {
            b[m] = randomRow<uint8_t>(rng, n, 0, 255, sat);
            w[m] = randomRow<uint16_t>(rng, n, 0, 4080, sat);
            bp[m] = b[m].data();
            wp[m] = w[m].data();
        }
        // The same output rows serve the 8-bit and then the 16-bit overload, each of which
        // overwrites the first n elements before they are compared.
        std::vector<uint16_t> vec(n + kSlack), twin(n + kSlack);
        reduceColumnsRowNeon(bp, vec.data(), n);
        reduceColumnsRowScalar(bp, twin.data(), 0, n);
        expectSame(vec, twin, n);
        reduceColumnsRowNeon(wp, vec.data(), n);
        reduceColumnsRowScalar(wp, twin.data(), 0, n);
        expectSame(vec, twin, n);
    });
}

// Covers the horizontal halves of both pyramid steps, for single planes and for interleaved pairs
// where neighbours lie two elements apart.
TEST(MultibandKernels, ReduceAndExpandRowTwins) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            // Reduce: a padded fine row of 2 * pixels + 4 column sums.
            const size_t fine = static_cast<size_t>(2 * pixels + 4) * channels;
            // Column sums of 16-bit levels reach 16 x 4080, those of 8-bit planes 16 x 255.
            const std::vector<uint16_t> sums = randomRow<uint16_t>(rng, fine, 0, 65280, sat);
            const std::vector<uint16_t> sums8 = randomRow<uint16_t>(rng, fine, 0, 4080, sat);
            // The shift sets the scale of the result. On sums of bytes, 16 x 4080 >> 4 gives 4080
            // for images and >> 5 gives 2040 for weights; on sums of 16-bit levels, 16 x 65280 >>
            // 8 keeps 4080.
            for (int shift : {4, 5, 8}) {
                SCOPED_TRACE(::testing::Message() << "shift " << shift);
                // Shifts 4 and 5 must get the smaller sums: 16 x 65280 >> 4 would be 65280, far
                // above the range that the later kernels are tested with.
                const std::vector<uint16_t>& input = shift == 8 ? sums : sums8;
                std::vector<uint16_t> vec(pixels * channels + kSlack), twin(vec.size());
                reduceRowNeon(input.data(), channels, shift, vec.data(), pixels);
                reduceRowScalar(input.data(), channels, shift, twin.data(), 0, pixels);
                expectSame(vec, twin, pixels * channels);
            }
            // Expand: a padded coarse row of vertically expanded values to `pixels` fine pixels.
            const size_t coarse = static_cast<size_t>((pixels + 1) / 2 + 2) * channels;
            // For 7 fine pixels the row holds (7 + 1) / 2 + 2 = 6 coarse ones: 4 real samples and
            // one of padding at either end, read by the first and last outputs.
            const std::vector<uint16_t> columns = randomRow<uint16_t>(rng, coarse, 0, 4080, sat);
            std::vector<uint16_t> vec(pixels * channels + kSlack), twin(vec.size());
            expandRowNeon(columns.data(), channels, vec.data(), pixels);
            expandRowScalar(columns.data(), channels, twin.data(), 0, pixels);
            expectSame(vec, twin, pixels * channels);
        }
    });
}

TEST(MultibandKernels, ElementwiseTwins) {
    forEachInput([](std::mt19937& rng, int n, bool sat) {
        const auto a = randomRow<uint16_t>(rng, n, 0, 4080, sat), b = randomRow<uint16_t>(rng, n, 0, 4080, sat),
                   c = randomRow<uint16_t>(rng, n, 0, 4080, sat);
        std::vector<uint16_t> u(n + kSlack), ut(n + kSlack);
        // Even and odd fine rows use different filters: expandFormula below takes all three coarse
        // rows for an even row, and just b and c for an odd one.
        for (bool odd : {false, true}) {
            expandColumnsRowNeon(a.data(), b.data(), c.data(), odd, u.data(), n);
            expandColumnsRowScalar(a.data(), b.data(), c.data(), odd, ut.data(), 0, n);
            expectSame(u, ut, n);
        }
        // Collapse and output on Laplacian values of either sign.
        auto level = randomRow<int16_t>(rng, n, -4080, 4080, sat);
        // The collapse adds into its level row in place, so each form needs its own copy of the
        // same start values.
        auto levelTwin = level;
        collapseRowNeon(a.data(), level.data(), n);
        collapseRowScalar(a.data(), levelTwin.data(), 0, n);
        expectSame(level, levelTwin, n);
        // Sums of base and detail run from -4080 to 8160 here, beyond what a byte can hold after
        // the shift by 4, so both ends of the output clamp are reached.
        const auto signedLevel = randomRow<int16_t>(rng, n, -4080, 4080, sat);
        std::vector<uint8_t> o(n + kSlack), ot(n + kSlack);
        blendOutputRowNeon(a.data(), signedLevel.data(), o.data(), n);
        blendOutputRowScalar(a.data(), signedLevel.data(), ot.data(), 0, n);
        expectSame(o, ot, n);
    });
}

// Checks the two steps of a weighted mean: adding one frame to the running sums, then dividing
// them, with the plain sum as the fallback where the weights add up to zero.
TEST(MultibandKernels, AccumulateAndMeanTwins) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            const size_t n = static_cast<size_t>(pixels) * channels;
            // Sums as large as 32 frames make them, of either sign.
            const auto start = randomRow<int32_t>(rng, n, -31 * 2040 * 4080, 31 * 2040 * 4080, sat);
            const auto startPlain = randomRow<int32_t>(rng, n, -31 * 4080, 31 * 4080, sat);
            const auto g = randomRow<uint16_t>(rng, n, 0, 4080, sat), e = randomRow<uint16_t>(rng, n, 0, 4080, sat);
            const auto w = randomRow<uint16_t>(rng, pixels, 0, 2040, sat);
            // The start values stand for 31 frames, and the call adds the 32nd: 31 x 2040 + 2040 =
            // 65280 fits the 16-bit weight sum, and 32 x 2040 x 4080 = 266342400 fits the 32-bit
            // numerator.
            const auto sums = randomRow<uint16_t>(rng, pixels, 0, 31 * 2040, sat);
            auto num = start, numTwin = start;
            auto plain = startPlain, plainTwin = startPlain;
            // Accumulation updates three arrays in place, so the two forms start from separate
            // copies and all three are compared.
            auto s16 = sums, s16Twin = sums;
            accumulateLevelRowNeon(g.data(), e.data(), w.data(), channels, num.data(), plain.data(), s16.data(), pixels);
            accumulateLevelRowScalar(g.data(), e.data(), w.data(), channels, numTwin.data(), plainTwin.data(),
                                     s16Twin.data(), 0, pixels);
            expectSame(num, numTwin, n);
            expectSame(plain, plainTwin, n);
            expectSame(s16, s16Twin, pixels);
            // Means with zero and non-zero weight sums, over 1, 3 and 32 frames.
            auto meanSums = sums;
            // Every third pixel takes the zero-sum path, so weighted and unweighted pixels sit
            // side by side within a vector.
            for (int i = 0; i < pixels; i += 3) meanSums[i] = 0;
            // Sums that the weights can make: |numerator| <= sum x 4080.
            auto numerators = start;
            for (size_t k = 0; k < n; ++k) {
                // There is one weight sum per pixel but one numerator per channel, hence the
                // division of the index. The limit is computed in 64 bits; a zero sum forces the
                // numerator to 0, and a sum of 2 allows at most 8160 in size.
                const int64_t limit = int64_t(meanSums[k / channels]) * 4080;
                numerators[k] = static_cast<int32_t>(std::max<int64_t>(-limit, std::min<int64_t>(limit, start[k])));
            }
            for (int frames : {1, 3, 32}) {
                std::vector<int16_t> mean(n + kSlack), meanTwin(n + kSlack);
                auto plains = startPlain;
                // Keeps the plain mean within 4080 in size, so that it fits the 16-bit result. For
                // one frame the sums are cut to that value; for 32 frames the limit of 130560
                // exceeds the 126480 drawn, so nothing is cut.
                for (auto& v : plains) v = std::max(-frames * 4080, std::min(frames * 4080, v));
                blendMeanRowNeon(numerators.data(), plains.data(), meanSums.data(), channels, frames, mean.data(), pixels);
                blendMeanRowScalar(numerators.data(), plains.data(), meanSums.data(), channels, frames, meanTwin.data(),
                                   0, pixels);
                expectSame(mean, meanTwin, n);
            }
        }
    });
}

// The full-resolution and the level rows over 1 to 32 frames: weights that vanish in
// every frame at some pixels (single ones and runs wider than a vector), values of either
// sign and the extremes, with and without a low-pass base (a level: without a collapse).
TEST(MultibandKernels, DetailAndLevelRowTwins) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2})
            for (int frames : {1, 2, 3, 32}) {
                SCOPED_TRACE(::testing::Message() << channels << " channels, " << frames << " frames");
                const size_t n = static_cast<size_t>(pixels) * channels;
                // Vertically expanded coarse rows, padded by a pixel on each side.
                const size_t coarse = static_cast<size_t>((pixels + 1) / 2 + 2) * channels;
                std::vector<std::vector<uint8_t>> images, weights;
                std::vector<std::vector<uint16_t>> lows;
                for (int k = 0; k < frames; ++k) {
                    images.push_back(randomRow<uint8_t>(rng, n, 0, 255, sat));
                    lows.push_back(randomRow<uint16_t>(rng, coarse, 0, 4080, sat));
                    weights.push_back(randomRow<uint8_t>(rng, pixels, 0, 255, sat));
                }
                // Shaping edits the rows in place and comes before the pointers are collected; the
                // row vectors are not resized after that, so the pointers stay valid.
                shapeWeights(weights, pixels);
                std::vector<const uint8_t*> g, w;
                std::vector<const uint16_t*> e;
                for (int k = 0; k < frames; ++k) {
                    g.push_back(images[k].data());
                    e.push_back(lows[k].data());
                    w.push_back(weights[k].data());
                }
                for (bool withBase : {true, false}) {
                    // Without a base the detail row still gets a real row, filled with zeros,
                    // whereas the level row further down gets a null pointer for the same case.
                    const auto base = withBase ? randomRow<uint16_t>(rng, coarse, 0, 4080, sat)
                                               : std::vector<uint16_t>(coarse + kSlack, 0);
                    std::vector<uint8_t> vec(n + kSlack), twin(n + kSlack);
                    blendDetailExpandRowNeon(g.data(), e.data(), w.data(), frames, base.data(), channels, vec.data(),
                                             pixels);
                    blendDetailExpandRowScalar(g.data(), e.data(), w.data(), frames, base.data(), channels,
                                               twin.data(), 0, pixels);
                    expectSame(vec, twin, n);
                }
                std::vector<std::vector<uint16_t>> levels, coarser, levelWeights;
                for (int k = 0; k < frames; ++k) {
                    levels.push_back(randomRow<uint16_t>(rng, n, 0, 4080, sat));
                    coarser.push_back(randomRow<uint16_t>(rng, n, 0, 4080, sat));
                    levelWeights.push_back(randomRow<uint16_t>(rng, pixels, 0, 2040, sat));
                }
                // Level weights are 16-bit with a top of 2040, so 32 frames can add up to 65280,
                // the largest weight sum that the accumulation test covers too.
                shapeWeights(levelWeights, pixels);
                std::vector<const uint16_t*> lg, le, lw;
                for (int k = 0; k < frames; ++k) {
                    lg.push_back(levels[k].data());
                    le.push_back(coarser[k].data());
                    lw.push_back(levelWeights[k].data());
                }
                const auto base = randomRow<uint16_t>(rng, n, 0, 4080, sat);
                // The null pointer selects the form without a collapse, where the result is the
                // signed mean itself; the cast gives both list entries the same type.
                for (const uint16_t* b : {base.data(), static_cast<const uint16_t*>(nullptr)}) {
                    std::vector<int16_t> vec(n + kSlack), twin(n + kSlack);
                    blendLevelRowNeon(lg.data(), le.data(), lw.data(), frames, b, channels, vec.data(), pixels);
                    blendLevelRowScalar(lg.data(), le.data(), lw.data(), frames, b, channels, twin.data(), 0, pixels);
                    expectSame(vec, twin, n);
                }
            }
    });
}

// ---- The blender ----------------------------------------------------------------------

cv::Mat randomImage(cv::Size size, int type, uint32_t seed) {
    // A newly allocated matrix is continuous, so one pointer can walk through all its bytes.
    cv::Mat m(size, type);
    std::mt19937 rng(seed);
    uint8_t* p = m.ptr<uint8_t>(0);
    // Takes the low byte of the raw engine output, whose sequence the C++ standard fixes. No
    // library distribution is involved, so the images are the same on all platforms, which the
    // pinned digests depend on.
    for (size_t i = 0; i < m.total() * m.elemSize(); ++i) p[i] = static_cast<uint8_t>(rng());
    return m;
}

// Size and channel count come from the first image, so the list must not be empty. A level count
// of 0 leaves the choice to the blender, and null pointers mean no executor and no workspace.
cv::Mat blend(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, int levels = 0,
              const ClarivexExecutor* executor = nullptr, Workspace* workspace = nullptr,
              int detail = MultibandBlender::kDefaultDetailLevels) {
    MultibandBlender blender(images[0].size(), images[0].channels(), levels, workspace, "test", executor, detail);
    cv::Mat out;
    blender.blendFrames(images, weights, out);
    return out;
}

// Detail levels: the coarse levels from level 1 up, and a deeper split.
const int kDetailLevels[] = {1, 3};

// A level count of 0 asks for the default, which depends on the size.
struct SizeCase {
    cv::Size size;
    int levels;
};
// Even and odd sides, a plane smaller than the kernel, default and few levels.
const SizeCase kSizes[] = {{{320, 240}, 0}, {{37, 23}, 4}, {{101, 64}, 0}, {{5, 3}, 3}, {{1, 1}, 0}, {{64, 48}, 1}};

// With equal frames, a mean returns the common value under any weights, so the detail and the base
// add up to 16 times the pixel again and (16 p + 8) >> 4 is p. The zero corner sends part of the
// image through the plain mean, which must be just as exact.
TEST(MultibandBlend, IdenticalFramesComeBackExactly) {
    for (const SizeCase& sc : kSizes)
        for (int channels : {1, 2})
            for (int frames : {1, 2, 3, 5})
                for (int detail : kDetailLevels) {
                SCOPED_TRACE(::testing::Message() << sc.size << " levels " << sc.levels << " channels "
                             << channels << " frames " << frames << " detail " << detail);
                const cv::Mat image = randomImage(sc.size, CV_8UC(channels), 3);
                std::vector<cv::Mat> images(frames, image), weights;
                for (int k = 0; k < frames; ++k) {
                    // The rounded-up half keeps the corner non-empty even for the 1 x 1 image,
                    // where the sole pixel then has no weight in any frame.
                    cv::Mat w = randomImage(sc.size, CV_8UC1, 10 + k);
                    // Zero weight for every frame in one corner.
                    w(cv::Rect(0, 0, (sc.size.width + 1) / 2, (sc.size.height + 1) / 2)).setTo(0);
                    weights.push_back(w);
                }
                EXPECT_EQ(cv::norm(blend(images, weights, sc.levels, nullptr, nullptr, detail), image, cv::NORM_INF), 0);
            }
}

// Filters whose weights add up to a power of two keep a constant: for value v, (256 v + 128) >> 8
// is v. The levels 0 and 255 would show a drift or a wrong clamp at the ends of the range.
TEST(MultibandBlend, ConstantImageStaysConstant) {
    for (const SizeCase& sc : kSizes)
        for (uint8_t level : {uint8_t(0), uint8_t(1), uint8_t(77), uint8_t(255)})
            for (int detail : kDetailLevels) {
                SCOPED_TRACE(::testing::Message() << sc.size << " level " << int(level) << " detail " << detail);
                const cv::Mat image(sc.size, CV_8UC1, cv::Scalar(level));
                const std::vector<cv::Mat> weights = {randomImage(sc.size, CV_8UC1, 1), randomImage(sc.size, CV_8UC1, 2)};
                EXPECT_EQ(cv::norm(blend({image, image}, weights, sc.levels, nullptr, nullptr, detail), image,
                                   cv::NORM_INF), 0);
            }
}

// Interleaved VU is blended like each channel alone under the same weights.
TEST(MultibandBlend, ChannelsBlendLikeSeparatePlanes) {
    const cv::Size size(150, 97);
    const std::vector<cv::Mat> vu = {randomImage(size, CV_8UC2, 1), randomImage(size, CV_8UC2, 2),
                                     randomImage(size, CV_8UC2, 3)};
    // The third frame has no weight anywhere, so it may affect just those pixels where the first
    // two weights are zero as well.
    const std::vector<cv::Mat> weights = {randomImage(size, CV_8UC1, 4), randomImage(size, CV_8UC1, 5),
                                          cv::Mat(size, CV_8UC1, cv::Scalar(0))};
    const cv::Mat together = blend(vu, weights);
    std::vector<cv::Mat> channels;
    cv::split(together, channels);
    for (int c = 0; c < 2; ++c) {
        std::vector<cv::Mat> planes;
        for (const cv::Mat& m : vu) {
            cv::Mat p;
            cv::extractChannel(m, p, c);
            planes.push_back(p);
        }
        EXPECT_EQ(cv::norm(blend(planes, weights), channels[c], cv::NORM_INF), 0) << "channel " << c;
    }
}

// Two different textures, one-hot weights split at the middle column: far from the seam
// the output is the chosen frame's pixels. The largest error as a function of the
// distance to the seam.
TEST(MultibandBlend, OneHotWeightsGiveTheFrameFarFromTheSeam) {
    const cv::Size size(512, 96);
    const int levels = 5;
    const cv::Mat a = testing::makeTexturedLuma(size, 1), b = testing::makeTexturedLuma(size, 2);
    cv::Mat wa(size, CV_8UC1, cv::Scalar(0)), wb(size, CV_8UC1, cv::Scalar(255));
    // The two masks are exact complements, 255 against 0, so at full resolution each pixel has a
    // single owner. Mixing near the seam comes from the reduced weights.
    wa.colRange(0, size.width / 2).setTo(255);
    wb.colRange(0, size.width / 2).setTo(0);
    const cv::Mat out = blend({a, b}, {wa, wb}, levels);
    std::vector<int> worst(size.width / 2, 0);  // by distance to the seam
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width; ++x) {
            const bool left = x < size.width / 2;
            // Both columns next to the seam have distance 0: x = 255 gives 256 - 1 - 255 and x =
            // 256 gives 256 - 256.
            const int distance = left ? size.width / 2 - 1 - x : x - size.width / 2;
            const int e = std::abs(out.at<uint8_t>(r, x) - (left ? a : b).at<uint8_t>(r, x));
            worst[distance] = std::max(worst[distance], e);
        }
    for (int d : {0, 4, 16, 32, 64, 96, 128})
        std::printf("one-hot seam, %d levels: max error %d at distance %d\n", levels, worst[d], d);
    // The top level's weights reach 2^(levels-1) * 2 fine pixels past the seam and more.
    const int far = 3 << (levels - 1);
    EXPECT_LE(*std::max_element(worst.begin() + far, worst.end()), 1);
    EXPECT_EQ(*std::max_element(worst.begin() + 2 * far, worst.end()), 0);
}

// A focus transition: the sharp edge from one frame, the blurred edge from the other,
// the weights switching at the edge or a few pixels from it. The output stays within
// the range of the inputs around it (no halo, no ringing).
TEST(MultibandBlend, NoHaloAtAWeightStepOnAnEdge) {
    const cv::Size size(256, 64);
    cv::Mat sharp(size, CV_8UC1, cv::Scalar(40));
    sharp.colRange(128, size.width).setTo(210);
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(0, 0), 3.0);
    for (int seam : {128, 124, 133}) {
        cv::Mat ws(size, CV_8UC1, cv::Scalar(0)), wb(size, CV_8UC1, cv::Scalar(255));
        // The sharp frame owns 40 columns around the seam and the blurred one the rest. For seam
        // 128 these are columns 108 to 147, so the weights change at 108 and 148 while the edge
        // lies at 128.
        ws.colRange(seam - 20, seam + 20).setTo(255);
        wb.colRange(seam - 20, seam + 20).setTo(0);
        const cv::Mat out = blend({sharp, blurred}, {ws, wb});
        double overshoot = 0;
        for (int x = 0; x < size.width; ++x) {
            // The range of both inputs within 2 pixels.
            int lo = 255, hi = 0;
            for (int t = std::max(0, x - 2); t <= std::min(size.width - 1, x + 2); ++t) {
                // Row 0 can stand for all rows, since the pattern varies just from left to right
                // and the vertical blur leaves it unchanged.
                lo = std::min({lo, int(sharp.at<uint8_t>(0, t)), int(blurred.at<uint8_t>(0, t))});
                hi = std::max({hi, int(sharp.at<uint8_t>(0, t)), int(blurred.at<uint8_t>(0, t))});
            }
            for (int r = 0; r < size.height; ++r) {
                const int v = out.at<uint8_t>(r, x);
                // Positive when the output leaves the local range on either side: with a range of
                // 40 to 210, an output of 213 counts 3 and one of 38 counts 2.
                overshoot = std::max({overshoot, double(v - hi), double(lo - v)});
            }
        }
        std::printf("edge seam at %d: overshoot %.0f levels\n", seam, overshoot);
        EXPECT_LE(overshoot, 2) << "seam " << seam;
    }
    // Two flat frames: a smooth, monotone transition between their levels.
    const cv::Mat dark(size, CV_8UC1, cv::Scalar(50)), bright(size, CV_8UC1, cv::Scalar(200));
    cv::Mat wd(size, CV_8UC1, cv::Scalar(0)), wbright(size, CV_8UC1, cv::Scalar(255));
    wd.colRange(0, 128).setTo(255);
    wbright.colRange(0, 128).setTo(0);
    const cv::Mat out = blend({dark, bright}, {wd, wbright});
    for (int x = 1; x < size.width; ++x) {
        // Blending brightness in bands could dip or peak beside a step; a row that does not fall
        // and stays between 50 and 200 rules out both.
        ASSERT_GE(out.at<uint8_t>(32, x), out.at<uint8_t>(32, x - 1)) << "x " << x;
        ASSERT_GE(out.at<uint8_t>(32, x), 50);
        ASSERT_LE(out.at<uint8_t>(32, x), 200);
    }
}

// The reference covers everything, the other frame only the right part (zero weight
// outside its coverage): where it has no weight at any level the output is the
// reference, and where no frame has weight at all, the plain mean.
TEST(MultibandBlend, PartialCoverage) {
    const cv::Size size(320, 120);
    const int levels = 4;
    const cv::Mat reference = testing::makeTexturedLuma(size, 5), other = testing::makeTexturedLuma(size, 6);
    cv::Mat wr(size, CV_8UC1, cv::Scalar(128)), wo(size, CV_8UC1, cv::Scalar(128));
    // Frame two has no weight in the left half, while the reference keeps 128 throughout, so at
    // full resolution the left half has one owner and the right half an even split.
    wo.colRange(0, 160).setTo(0);
    const cv::Mat out = blend({reference, other}, {wr, wo}, levels);
    // With 4 levels this is 24 pixels, so the exact match covers columns 0 to 111 and the mean is
    // checked from column 208 on; the stretch between them may mix.
    const int far = 3 << (levels - 1);
    EXPECT_EQ(cv::norm(out.colRange(0, 160 - 2 * far), reference.colRange(0, 160 - 2 * far), cv::NORM_INF), 0);
    // Equal weights on the right: the mean within rounding.
    cv::Mat mean;
    cv::addWeighted(reference, 0.5, other, 0.5, 0, mean);
    EXPECT_LE(cv::norm(out.colRange(160 + 2 * far, 320), mean.colRange(160 + 2 * far, 320), cv::NORM_INF), 1);
    // No weight anywhere for either frame.
    const cv::Mat zero(size, CV_8UC1, cv::Scalar(0));
    // Zero sums at all levels lead to the plain mean. The tolerance of 1 covers the difference
    // between rounding once, as addWeighted does, and rounding at several levels.
    EXPECT_LE(cv::norm(blend({reference, other}, {zero, zero}, levels), mean, cv::NORM_INF), 1);
}

// Runs every job on its own thread, so bands finish in any order; under emulation (where
// threads of this test stall) in reverse order on the calling thread.
uint64_t digest(const cv::Mat& image) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int r = 0; r < image.rows; ++r) {
        const uint8_t* row = image.ptr<uint8_t>(r);
        // The result depends on the order of the bytes, and the unsigned product wraps modulo 2^64
        // on all platforms. Going row by row over cols x elemSize bytes keeps any row padding out
        // of the hash.
        for (size_t i = 0; i < image.cols * image.elemSize(); ++i) hash = (hash ^ row[i]) * 0x100000001b3ull;
    }
    return hash;
}

// The same bytes on every target (x86_64 through SIMDe, aarch64 natively): inputs from
// the test's own generator, digests pinned.
TEST(MultibandBlend, PinnedDigestOnEveryTarget) {
    const cv::Size size(203, 131);
    uint64_t digests[2];
    for (int channels : {1, 2}) {
        std::vector<cv::Mat> images, weights;
        for (int k = 0; k < 3; ++k) {
            images.push_back(randomImage(size, CV_8UC(channels), 50 + k));
            cv::Mat w = randomImage(size, CV_8UC1, 60 + k);
            // Frame 0 keeps all its weights because the range is empty, frame 1 loses 40 columns
            // and frame 2 loses 80, so the left part has mostly one owner, then two, then three.
            w.colRange(0, 40 * k).setTo(0);
            weights.push_back(w);
        }
        digests[channels - 1] = digest(blend(images, weights));
    }
    // Printed before the checks, so that a failing run still shows both values. Any change to
    // rounding, default levels or inputs alters them.
    std::printf("multiband digests: %016llx %016llx\n", (unsigned long long)digests[0],
                (unsigned long long)digests[1]);
    EXPECT_EQ(digests[0], 0x4b9b61973e419618ull);
    EXPECT_EQ(digests[1], 0xbb5cc6cad42fa409ull);
}

// Stands in for the caller's thread pool: it has to run each index from 0 to count - 1 once and
// return after all of them are done, since the blender may use the results as soon as it returns.
// The last parameter, the executor's own context, is null here and ignored.
void threadedRun(uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
    if (emulated()) {
        // Testing before decrementing lets the unsigned index reach 0 without wrapping: a count of
        // 3 runs 2, 1, 0 and a count of 0 runs nothing.
        for (uint32_t i = count; i-- > 0;) job(i, jobContext);
        return;
    }
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < count; ++i) workers.emplace_back([=] { job(count - 1 - i, jobContext); });
    // Joining here keeps jobContext alive for the workers, and a std::thread destroyed while still
    // joinable would end the program.
    for (std::thread& w : workers) w.join();
}

// Neither the order in which bands finish nor the origin of the buffers may change a byte; the
// serial blend without a workspace is the yardstick.
TEST(MultibandBlend, ExecutorAndWorkspaceGiveTheSerialBytes) {
    const cv::Size size = emulated() ? cv::Size(160, 120) : cv::Size(400, 300);
    for (int channels : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << channels << " channels");
        const std::vector<cv::Mat> images = {randomImage(size, CV_8UC(channels), 1),
                                             randomImage(size, CV_8UC(channels), 2),
                                             randomImage(size, CV_8UC(channels), 3)};
        std::vector<cv::Mat> weights;
        for (int k = 0; k < 3; ++k) {
            cv::Mat w;
            cv::GaussianBlur(randomImage(size, CV_8UC1, 7 + k), w, cv::Size(0, 0), 4.0);
            weights.push_back(w);
        }
        const cv::Mat serial = blend(images, weights);
        const ClarivexExecutor executor{threadedRun, nullptr};
        EXPECT_EQ(cv::norm(blend(images, weights, 0, &executor), serial, cv::NORM_INF), 0);
        // The workspace's buffers hold the previous blend's values when reused.
        Workspace workspace;
        // The first call meets a new workspace and the second one its used buffers, so a value
        // read before being written would show up as a difference.
        EXPECT_EQ(cv::norm(blend(images, weights, 0, nullptr, &workspace), serial, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(blend(images, weights, 0, nullptr, &workspace), serial, cv::NORM_INF), 0);
    }
}

// The blend written from the formulas over whole planes, one pixel at a time.
struct Plane {
    int w = 0, h = 0, c = 0;
    std::vector<int> v;
    Plane() = default;
    Plane(int w_, int h_, int c_) : w(w_), h(h_), c(c_), v(static_cast<size_t>(w_) * h_ * c_, 0) {}
    // Element order is row, pixel, channel: in a plane 4 wide with 2 channels, (1, 2, 1) is (2 x 4
    // + 1) x 2 + 1 = 19. Nothing is range-checked, so callers map coordinates into the plane
    // first.
    int& at(int x, int y, int ch) { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
    int at(int x, int y, int ch) const { return v[(static_cast<size_t>(y) * w + x) * c + ch]; }
};

// Mirrors a coordinate about the border sample without repeating it: for n = 5, -2 becomes 2 and 5
// becomes 3. Tiny planes can need several turns: for n = 2, 3 becomes -1 and then 1.
int reflect101(int p, int n) {
    // A single sample has no neighbour to mirror to; without this exit, 1 and -1 would alternate
    // for ever.
    if (n == 1) return 0;
    while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
    return p;
}

// Halves a plane, rounding odd sides up, with the 5 x 5 product of the weights 1, 4, 6, 4, 1.
// These add up to 256, so a shift of 8 keeps the scale and a shift of 5 multiplies it by 8, taking
// a weight of 255 to 2040.
Plane reduceFormula(const Plane& f, int shift) {
    static const int k[5] = {1, 4, 6, 4, 1};
    Plane out((f.w + 1) / 2, (f.h + 1) / 2, f.c);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
            for (int ch = 0; ch < f.c; ++ch) {
                int sum = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        sum += k[dy + 2] * k[dx + 2] * f.at(reflect101(2 * x + dx, f.w), reflect101(2 * y + dy, f.h), ch);
                // Rounds once, after both directions have been summed, so the kernels' separate
                // column and row passes must not round in between.
                out.at(x, y, ch) = (sum + (1 << (shift - 1))) >> shift;
            }
    return out;
}

// The expand's coarse neighbour: mirrored about the first sample, and at the far end about
// the fine plane's last sample.
int neighbourFormula(int t, int coarse, int fine) {
    // The mirror at the near end gives sample 1. A plane with one sample has none, so sample 0 is
    // used again.
    if (t < 0) return coarse >= 2 ? 1 : 0;
    if (t < coarse) return t;
    // Coarse sample t lies at fine position 2 t. With 3 coarse samples, a fine side of 5 mirrors
    // position 6 about 4 to 2, which is sample 1; a side of 6 mirrors it about 5 to 4, which is
    // sample 2. The lower bound covers a side of 1.
    return std::max(0, fine % 2 == 1 ? coarse - 2 : coarse - 1);
}

// Doubles a plane to the given fine size, which must be passed in because 5 and 6 both reduce to
// 3. Columns are expanded first and rounded, then rows; swapping the two passes could change the
// last bit.
Plane expandFormula(const Plane& g, int fw, int fh) {
    Plane columns(g.w, fh, g.c), out(fw, fh, g.c);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < g.w; ++x)
            for (int ch = 0; ch < g.c; ++ch) {
                const int p = y >> 1;
                const int a = g.at(x, neighbourFormula(p - 1, g.h, fh), ch), b = g.at(x, p, ch),
                          c = g.at(x, neighbourFormula(p + 1, g.h, fh), ch);
                // An even row sits on a coarse sample and is smoothed, an odd one lies halfway
                // between two. For a, b, c = 0, 16, 32 the even result is (0 + 96 + 32 + 4) >> 3 =
                // 16 and the odd one (16 + 32 + 1) >> 1 = 24.
                columns.at(x, y, ch) = (y & 1) ? (b + c + 1) >> 1 : (a + 6 * b + c + 4) >> 3;
            }
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x)
            for (int ch = 0; ch < g.c; ++ch) {
                const int p = x >> 1;
                const int a = columns.at(neighbourFormula(p - 1, g.w, fw), y, ch), b = columns.at(p, y, ch),
                          c = columns.at(neighbourFormula(p + 1, g.w, fw), y, ch);
                out.at(x, y, ch) = (x & 1) ? (b + c + 1) >> 1 : (a + 6 * b + c + 4) >> 3;
            }
    return out;
}

// Images enter with scale 16, so 255 becomes 4080 and four fraction bits survive until the final
// shift; weights enter with scale 1.
Plane fromMat(const cv::Mat& m, int scale) {
    Plane p(m.cols, m.rows, m.channels());
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols * m.channels(); ++x) p.v[static_cast<size_t>(y) * m.cols * m.channels() + x] = scale * m.ptr<uint8_t>(y)[x];
    return p;
}

// Weighted means per element of values[k] under weights[k] (one per pixel).
Plane meanFormula(const std::vector<Plane>& values, const std::vector<Plane>& weights) {
    Plane out(values[0].w, values[0].h, values[0].c);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            int total = 0;
            for (const Plane& w : weights) total += w.at(x, y, 0);
            for (int ch = 0; ch < out.c; ++ch) {
                int weighted = 0, plain = 0;
                for (size_t k = 0; k < values.size(); ++k) {
                    weighted += weights[k].at(x, y, 0) * values[k].at(x, y, ch);
                    plain += values[k].at(x, y, ch);
                }
                // Single precision is part of the expected result, so a double here could round
                // differently from the blender. A zero weight total falls back to the plain mean,
                // which also avoids dividing by zero.
                const float q = total > 0 ? static_cast<float>(weighted) / static_cast<float>(total)
                                          : static_cast<float>(plain) / static_cast<float>(values.size());
                // In the default rounding mode halves go to the even neighbour: values 10 and 20
                // with weights 1 and 3 give 17.5 and so 18, while a plain mean of 0.5 gives 0.
                out.at(x, y, ch) = static_cast<int>(std::nearbyint(q));
            }
        }
    return out;
}

// Splits the image into full-resolution detail above level K and Laplacian levels from K up, takes
// the weighted mean of each part, collapses the levels down to K, expands that result to full size
// and adds the detail. The level count must be the real one, as 0 has no default here.
cv::Mat blendFormula(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, int levels, int detail) {
    // K is at least 1 and at most the top level: 2 levels with detail 5 give K = 1. With a single
    // level there is no pyramid and K is 0.
    const int top = levels - 1, K = top == 0 ? 0 : std::min(std::max(detail, 1), top);
    std::vector<std::vector<Plane>> lap(levels), wl(levels);  // per level, per frame
    std::vector<Plane> details, w0;
    std::vector<cv::Size> sizes{images[0].size()};
    for (int l = 1; l <= top; ++l) sizes.emplace_back((sizes.back().width + 1) / 2, (sizes.back().height + 1) / 2);
    for (size_t k = 0; k < images.size(); ++k) {
        std::vector<Plane> g{fromMat(images[k], 16)}, w{fromMat(weights[k], 1)};
        for (int l = 1; l <= top; ++l) {
            g.push_back(reduceFormula(g[l - 1], 8));
            // The first reduction of the weights uses a shift of 5 and raises them to at most
            // 2040; the later ones keep that scale. The extra bits hold small weights that would
            // round to 0 in a byte.
            w.push_back(l == 1 ? reduceFormula(fromMat(weights[k], 1), 5) : reduceFormula(w[l - 1], 8));
        }
        Plane low = g[K];
        // Expands step by step through the sizes of the finer levels, so the low-pass goes through
        // the same roundings as the base expansion at the end and cancels it for equal frames.
        for (int l = K; l >= 1; --l) low = expandFormula(low, g[l - 1].w, g[l - 1].h);
        Plane d = g[0];
        // With one level nothing is subtracted: the detail is the whole image at scale 16 and the
        // base stays zero.
        if (top > 0)
            for (size_t i = 0; i < d.v.size(); ++i) d.v[i] -= low.v[i];
        details.push_back(d);
        w0.push_back(w[0]);
        // Levels between 0 and K get no Laplacian, because the full-resolution detail already
        // contains their content; their entries in lap stay empty.
        for (int l = std::max(K, 1); l <= top; ++l) {
            Plane x = g[l];
            // The top level has nothing coarser to subtract, so it keeps its low-pass values and
            // gives the collapse its start.
            if (l < top) {
                const Plane e = expandFormula(g[l + 1], g[l].w, g[l].h);
                for (size_t i = 0; i < x.v.size(); ++i) x.v[i] -= e.v[i];
            }
            lap[l].push_back(x);
            wl[l].push_back(w[l]);
        }
    }
    const Plane rd = meanFormula(details, w0);
    Plane base(rd.w, rd.h, rd.c);
    if (top > 0) {
        Plane c = meanFormula(lap[top], wl[top]);
        // Skipped when K is the top level; the mean of the top level is then expanded directly.
        for (int l = top - 1; l >= K; --l) {
            const Plane e = expandFormula(c, lap[l][0].w, lap[l][0].h);
            c = meanFormula(lap[l], wl[l]);
            // The clamp to the range of 8-bit values times 16 is applied at each level and not
            // just at the end, since a cut value feeds into the next expansion.
            for (size_t i = 0; i < c.v.size(); ++i) c.v[i] = std::min(std::max(c.v[i] + e.v[i], 0), 4080);
        }
        // Takes the sizes from the list, as lap holds no planes below K to read them from.
        for (int l = K; l >= 1; --l) c = expandFormula(c, sizes[l - 1].width, sizes[l - 1].height);
        base = c;
    }
    cv::Mat out(images[0].size(), images[0].type());
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols * out.channels(); ++x) {
            const size_t i = static_cast<size_t>(y) * out.cols * out.channels() + x;
            // The 8 rounds while the shift removes the scale of 16. The detail can push the sum
            // past either end, so the clamp comes after the shift.
            out.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(std::min(std::max((base.v[i] + rd.v[i] + 8) >> 4, 0), 255));
        }
    return out;
}

// The banded, vector blend against the formulas: every plane shape, level and detail
// count, frame count, zero-weight areas (in some frames wider than a vector, in one
// corner in all of them), serially, on an executor, with a reused workspace (which then
// holds the previous blend's values) and with the weight rows kept between the passes.
TEST(MultibandBlend, BandsGiveTheBytesOfTheFormulas) {
    struct Case {
        cv::Size size;
        int channels, levels, detail, frames;
    };
    // The fields are size, channels, levels, detail and frames. Some entries ask for more detail
    // levels than the pyramid has, such as 2 levels with detail 5, and two have a single level.
    const Case kCases[] = {
        {{17, 13}, 1, 0, 1, 2}, {{64, 48}, 2, 0, 3, 3}, {{130, 97}, 1, 3, 3, 3}, {{131, 96}, 2, 1, 1, 2},
        {{160, 120}, 1, 0, 2, 4}, {{99, 201}, 2, 2, 5, 1}, {{40, 40}, 1, 8, 4, 5}, {{5, 3}, 1, 3, 3, 2},
        {{77, 35}, 2, 1, 1, 3}, {{63, 50}, 2, 2, 1, 3}, {{90, 70}, 1, 3, 1, 2},
    };
    const ClarivexExecutor executor{threadedRun, nullptr};
    // Shared by all the cases, so a run can meet buffers left by a blend of another size or
    // channel count.
    Workspace workspace;
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.channels << " channels, " << c.levels
                                          << " levels, detail " << c.detail << ", " << c.frames << " frames");
        std::vector<cv::Mat> images, weights;
        for (int k = 0; k < c.frames; ++k) {
            images.push_back(randomImage(c.size, CV_8UC(c.channels), 11 + k));
            cv::Mat w;
            cv::GaussianBlur(randomImage(c.size, CV_8UC1, 21 + k), w, cv::Size(0, 0), 3.0);
            // The zero area narrows with the frame index, to a half, a third, a quarter of the
            // width, so neighbouring regions differ in how many frames have weight there. The next
            // line clears a smaller corner in all frames.
            w(cv::Rect(0, 0, c.size.width / (k + 2), c.size.height / 2)).setTo(0);
            w(cv::Rect(0, 0, (c.size.width + 3) / 4, (c.size.height + 3) / 4)).setTo(0);
            weights.push_back(w);
        }
        // The formula needs the level count that the blender will choose itself when it is given
        // 0.
        const int levels = c.levels > 0 ? c.levels : MultibandBlender::defaultLevels(c.size);
        const cv::Mat expected = blendFormula(images, weights, levels, c.detail);
        for (int run = 0; run < 4; ++run) {
            SCOPED_TRACE(run == 0 ? "serial" : run == 1 ? "executor" : run == 2 ? "workspace" : "weights kept");
            MultibandBlender blender(c.size, c.channels, c.levels, run == 2 ? &workspace : nullptr, "test",
                                     run == 1 ? &executor : nullptr, c.detail);
            // The largest possible limit makes the blender keep the weight rows whatever the image
            // size; the other runs leave its own setting in place.
            if (run == 3) blender.keepWeightsUpTo(SIZE_MAX);
            cv::Mat out;
            blender.blendFrames(images, weights, out);
            // Checked first because cv::norm needs two images of the same size.
            ASSERT_EQ(out.size(), c.size);
            ASSERT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
        }
    }
}

}  // namespace
}  // namespace clarivex
