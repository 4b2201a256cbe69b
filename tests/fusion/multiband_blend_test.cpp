#include "fusion/multiband_blend.h"

#include <gtest/gtest.h>

#include <algorithm>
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

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// ---- Kernel twins ---------------------------------------------------------------------

// Element (or pixel) counts around the vector sizes (8 and 16), an odd prime, a real width.
const int kCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 127, 4000};
constexpr int kSlack = 96;

template <typename T>
std::vector<T> randomRow(std::mt19937& rng, size_t n, int lo, int hi, bool saturate) {
    std::uniform_int_distribution<int> pick(lo, hi);
    std::vector<T> v(n + kSlack);
    for (T& x : v) x = static_cast<T>(saturate ? ((rng() & 1) ? hi : lo) : pick(rng));
    return v;
}

template <typename T>
void expectSame(const std::vector<T>& vec, const std::vector<T>& twin, size_t n) {
    for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(vec[i], twin[i]) << "first mismatch at element " << i;
}

// Each case runs both forms on random and on saturated (extreme) rows of every count.
void forEachInput(const std::function<void(std::mt19937&, int, bool)>& body) {
    std::mt19937 rng(42);
    for (bool saturate : {false, true})
        for (int count : kCounts) {
            SCOPED_TRACE(::testing::Message() << "count " << count << (saturate ? " saturated" : " random"));
            body(rng, count, saturate);
            if (::testing::Test::HasFatalFailure()) return;
        }
}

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
        std::vector<uint16_t> vec(n + kSlack), twin(n + kSlack);
        reduceColumnsRowNeon(bp, vec.data(), n);
        reduceColumnsRowScalar(bp, twin.data(), 0, n);
        expectSame(vec, twin, n);
        reduceColumnsRowNeon(wp, vec.data(), n);
        reduceColumnsRowScalar(wp, twin.data(), 0, n);
        expectSame(vec, twin, n);
    });
}

TEST(MultibandKernels, ReduceAndExpandRowTwins) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << channels << " channels");
            // Reduce: a padded fine row of 2 * pixels + 4 column sums.
            const size_t fine = static_cast<size_t>(2 * pixels + 4) * channels;
            // Column sums of 16-bit levels reach 16 x 4080, those of 8-bit planes 16 x 255.
            const std::vector<uint16_t> sums = randomRow<uint16_t>(rng, fine, 0, 65280, sat);
            const std::vector<uint16_t> sums8 = randomRow<uint16_t>(rng, fine, 0, 4080, sat);
            for (int shift : {4, 5, 8}) {
                SCOPED_TRACE(::testing::Message() << "shift " << shift);
                const std::vector<uint16_t>& input = shift == 8 ? sums : sums8;
                std::vector<uint16_t> vec(pixels * channels + kSlack), twin(vec.size());
                reduceRowNeon(input.data(), channels, shift, vec.data(), pixels);
                reduceRowScalar(input.data(), channels, shift, twin.data(), 0, pixels);
                expectSame(vec, twin, pixels * channels);
            }
            // Expand: a padded coarse row of vertical sums to `pixels` fine pixels.
            const size_t coarse = static_cast<size_t>((pixels + 1) / 2 + 2) * channels;
            const std::vector<uint16_t> columns = randomRow<uint16_t>(rng, coarse, 0, 32640, sat);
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
        const auto g8 = randomRow<uint8_t>(rng, n, 0, 255, sat);
        std::vector<uint16_t> u(n + kSlack), ut(n + kSlack);
        for (bool odd : {false, true}) {
            expandColumnsRowNeon(a.data(), b.data(), c.data(), odd, u.data(), n);
            expandColumnsRowScalar(a.data(), b.data(), c.data(), odd, ut.data(), 0, n);
            expectSame(u, ut, n);
        }
        weightQ3RowNeon(g8.data(), u.data(), n);
        weightQ3RowScalar(g8.data(), ut.data(), 0, n);
        expectSame(u, ut, n);
        std::vector<int16_t> s(n + kSlack), st(n + kSlack);
        laplacianRowNeon(g8.data(), a.data(), s.data(), n);
        laplacianRowScalar(g8.data(), a.data(), st.data(), 0, n);
        expectSame(s, st, n);
        laplacianRowNeon(b.data(), a.data(), s.data(), n);
        laplacianRowScalar(b.data(), a.data(), st.data(), 0, n);
        expectSame(s, st, n);
        // Collapse and output on Laplacian values of either sign.
        auto level = randomRow<int16_t>(rng, n, -4080, 4080, sat);
        auto levelTwin = level;
        collapseRowNeon(a.data(), level.data(), n);
        collapseRowScalar(a.data(), levelTwin.data(), 0, n);
        expectSame(level, levelTwin, n);
        const auto signedLevel = randomRow<int16_t>(rng, n, -4080, 4080, sat);
        std::vector<uint8_t> o(n + kSlack), ot(n + kSlack);
        blendOutputRowNeon(a.data(), signedLevel.data(), o.data(), n);
        blendOutputRowScalar(a.data(), signedLevel.data(), ot.data(), 0, n);
        expectSame(o, ot, n);
    });
}

TEST(MultibandKernels, AccumulateTwins) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2})
            for (int previous : {0, 1, 5, 31}) {
                SCOPED_TRACE(::testing::Message() << channels << " channels, " << previous << " frames before");
                const size_t n = static_cast<size_t>(pixels) * channels;
                const auto lap = randomRow<int16_t>(rng, n, -4080, 4080, sat);
                auto blended = randomRow<int16_t>(rng, n, -4080, 4080, sat);
                auto sums = randomRow<uint16_t>(rng, pixels, 0, previous * 2040, sat);
                auto weights = randomRow<uint16_t>(rng, pixels, 0, 2040, sat);
                // Zero weights and zero sums, apart and together.
                for (int i = 0; i < pixels; i += 3) weights[i] = 0;
                for (int i = 0; i < pixels; i += 5) sums[i] = 0;
                // Runs without weight longer than a vector, over non-zero sums: the mean stays.
                if (previous > 0)
                    for (int i = 8; i < std::min(pixels, 40); ++i) {
                        weights[i] = 0;
                        sums[i] = static_cast<uint16_t>(std::max<int>(sums[i], 1));
                    }
                auto blendedTwin = blended;
                auto sumsTwin = sums;
                blendAccumulateRowNeon(lap.data(), weights.data(), channels, previous, blended.data(),
                                       sums.data(), pixels);
                blendAccumulateRowScalar(lap.data(), weights.data(), channels, previous, blendedTwin.data(),
                                         sumsTwin.data(), 0, pixels);
                expectSame(blended, blendedTwin, n);
                expectSame(sums, sumsTwin, pixels);
            }
    });
}

// The blender writes the first frame's level and weight straight into its running mean
// (its buffers are not cleared): the accumulation from a zero sum gives exactly that,
// whatever the mean held before.
TEST(MultibandKernels, FirstFrameIsItsOwnMean) {
    forEachInput([](std::mt19937& rng, int pixels, bool sat) {
        for (int channels : {1, 2}) {
            const size_t n = static_cast<size_t>(pixels) * channels;
            const auto lap = randomRow<int16_t>(rng, n, -4080, 4080, sat);
            auto weights = randomRow<uint16_t>(rng, pixels, 0, 2040, sat);
            for (int i = 0; i < pixels; i += 3) weights[i] = 0;
            auto blended = randomRow<int16_t>(rng, n, -32768, 32767, sat);
            std::vector<uint16_t> sums(pixels + kSlack, 0);
            blendAccumulateRowNeon(lap.data(), weights.data(), channels, 0, blended.data(), sums.data(), pixels);
            expectSame(blended, lap, n);
            expectSame(sums, weights, pixels);
        }
    });
}

// ---- The blender ----------------------------------------------------------------------

cv::Mat randomImage(cv::Size size, int type, uint32_t seed) {
    cv::Mat m(size, type);
    std::mt19937 rng(seed);
    uint8_t* p = m.ptr<uint8_t>(0);
    for (size_t i = 0; i < m.total() * m.elemSize(); ++i) p[i] = static_cast<uint8_t>(rng());
    return m;
}

cv::Mat blend(const std::vector<cv::Mat>& images, const std::vector<cv::Mat>& weights, int levels = 0,
              const ClarivexExecutor* executor = nullptr, Workspace* workspace = nullptr) {
    MultibandBlender blender(images[0].size(), images[0].channels(), levels, workspace, "test", executor);
    for (size_t k = 0; k < images.size(); ++k) blender.add(images[k], weights[k]);
    cv::Mat out;
    blender.finish(out);
    return out;
}

struct SizeCase {
    cv::Size size;
    int levels;
};
// Even and odd sides, a plane smaller than the kernel, default and few levels.
const SizeCase kSizes[] = {{{320, 240}, 0}, {{37, 23}, 4}, {{101, 64}, 0}, {{5, 3}, 3}, {{1, 1}, 0}, {{64, 48}, 1}};

TEST(MultibandBlend, IdenticalFramesComeBackExactly) {
    for (const SizeCase& sc : kSizes)
        for (int channels : {1, 2})
            for (int frames : {1, 2, 3, 5}) {
                SCOPED_TRACE(::testing::Message() << sc.size << " levels " << sc.levels << " channels "
                             << channels << " frames " << frames);
                const cv::Mat image = randomImage(sc.size, CV_8UC(channels), 3);
                std::vector<cv::Mat> images(frames, image), weights;
                for (int k = 0; k < frames; ++k) {
                    cv::Mat w = randomImage(sc.size, CV_8UC1, 10 + k);
                    // Zero weight for every frame in one corner.
                    w(cv::Rect(0, 0, (sc.size.width + 1) / 2, (sc.size.height + 1) / 2)).setTo(0);
                    weights.push_back(w);
                }
                EXPECT_EQ(cv::norm(blend(images, weights, sc.levels), image, cv::NORM_INF), 0);
            }
}

TEST(MultibandBlend, ConstantImageStaysConstant) {
    for (const SizeCase& sc : kSizes)
        for (uint8_t level : {uint8_t(0), uint8_t(1), uint8_t(77), uint8_t(255)}) {
            SCOPED_TRACE(::testing::Message() << sc.size << " level " << int(level));
            const cv::Mat image(sc.size, CV_8UC1, cv::Scalar(level));
            const std::vector<cv::Mat> weights = {randomImage(sc.size, CV_8UC1, 1), randomImage(sc.size, CV_8UC1, 2)};
            EXPECT_EQ(cv::norm(blend({image, image}, weights, sc.levels), image, cv::NORM_INF), 0);
        }
}

// Interleaved VU is blended like each channel alone under the same weights.
TEST(MultibandBlend, ChannelsBlendLikeSeparatePlanes) {
    const cv::Size size(150, 97);
    const std::vector<cv::Mat> vu = {randomImage(size, CV_8UC2, 1), randomImage(size, CV_8UC2, 2),
                                     randomImage(size, CV_8UC2, 3)};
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
    wa.colRange(0, size.width / 2).setTo(255);
    wb.colRange(0, size.width / 2).setTo(0);
    const cv::Mat out = blend({a, b}, {wa, wb}, levels);
    std::vector<int> worst(size.width / 2, 0);  // by distance to the seam
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width; ++x) {
            const bool left = x < size.width / 2;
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
        ws.colRange(seam - 20, seam + 20).setTo(255);
        wb.colRange(seam - 20, seam + 20).setTo(0);
        const cv::Mat out = blend({sharp, blurred}, {ws, wb});
        double overshoot = 0;
        for (int x = 0; x < size.width; ++x) {
            // The range of both inputs within 2 pixels.
            int lo = 255, hi = 0;
            for (int t = std::max(0, x - 2); t <= std::min(size.width - 1, x + 2); ++t) {
                lo = std::min({lo, int(sharp.at<uint8_t>(0, t)), int(blurred.at<uint8_t>(0, t))});
                hi = std::max({hi, int(sharp.at<uint8_t>(0, t)), int(blurred.at<uint8_t>(0, t))});
            }
            for (int r = 0; r < size.height; ++r) {
                const int v = out.at<uint8_t>(r, x);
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
    wo.colRange(0, 160).setTo(0);
    const cv::Mat out = blend({reference, other}, {wr, wo}, levels);
    const int far = 3 << (levels - 1);
    EXPECT_EQ(cv::norm(out.colRange(0, 160 - 2 * far), reference.colRange(0, 160 - 2 * far), cv::NORM_INF), 0);
    // Equal weights on the right: the mean within rounding.
    cv::Mat mean;
    cv::addWeighted(reference, 0.5, other, 0.5, 0, mean);
    EXPECT_LE(cv::norm(out.colRange(160 + 2 * far, 320), mean.colRange(160 + 2 * far, 320), cv::NORM_INF), 1);
    // No weight anywhere for either frame.
    const cv::Mat zero(size, CV_8UC1, cv::Scalar(0));
    EXPECT_LE(cv::norm(blend({reference, other}, {zero, zero}, levels), mean, cv::NORM_INF), 1);
}

// Runs every job on its own thread, so bands finish in any order; under emulation (where
// threads of this test stall) in reverse order on the calling thread.
uint64_t digest(const cv::Mat& image) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int r = 0; r < image.rows; ++r) {
        const uint8_t* row = image.ptr<uint8_t>(r);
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
            w.colRange(0, 40 * k).setTo(0);
            weights.push_back(w);
        }
        digests[channels - 1] = digest(blend(images, weights));
    }
    std::printf("multiband digests: %016llx %016llx\n", (unsigned long long)digests[0],
                (unsigned long long)digests[1]);
    EXPECT_EQ(digests[0], 0x0e0b8217adc88359ull);
    EXPECT_EQ(digests[1], 0xfd67efa85da9bc17ull);
}

void threadedRun(uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
    if (emulated()) {
        for (uint32_t i = count; i-- > 0;) job(i, jobContext);
        return;
    }
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < count; ++i) workers.emplace_back([=] { job(count - 1 - i, jobContext); });
    for (std::thread& w : workers) w.join();
}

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
        EXPECT_EQ(cv::norm(blend(images, weights, 0, nullptr, &workspace), serial, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(blend(images, weights, 0, nullptr, &workspace), serial, cv::NORM_INF), 0);
    }
}

// All frames at once (levels 1 and up frame by frame, level 0 in bands) against add() for
// each frame and finish(): the same bytes for every plane shape, level count and frame
// count, serially, on an executor and with a reused workspace (which then holds the
// previous blend's values).
TEST(MultibandBlend, AllFramesAtOnceGiveTheBytesOfAddAndFinish) {
    struct Case {
        cv::Size size;
        int channels, levels, frames;
    };
    const Case kCases[] = {
        {{17, 13}, 1, 0, 2}, {{64, 48}, 2, 0, 3}, {{130, 97}, 1, 3, 3}, {{131, 96}, 2, 1, 2},
        {{320, 240}, 1, 0, 4}, {{99, 201}, 2, 2, 1}, {{40, 40}, 1, 8, 5},
    };
    const ClarivexExecutor executor{threadedRun, nullptr};
    Workspace workspace;
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.size << " " << c.channels << " channels, " << c.levels
                                          << " levels, " << c.frames << " frames");
        std::vector<cv::Mat> images, weights;
        for (int k = 0; k < c.frames; ++k) {
            images.push_back(randomImage(c.size, CV_8UC(c.channels), 11 + k));
            cv::Mat w;
            cv::GaussianBlur(randomImage(c.size, CV_8UC1, 21 + k), w, cv::Size(0, 0), 3.0);
            // Areas without weight, in some frames wider than a vector.
            w(cv::Rect(0, 0, c.size.width / (k + 2), c.size.height / 2)).setTo(0);
            weights.push_back(w);
        }
        const cv::Mat expected = blend(images, weights, c.levels);
        const MultibandBlender::WeightRow weightRow = [&](size_t k, int row, uint8_t* out) {
            std::memcpy(out, weights[k].ptr<uint8_t>(row), static_cast<size_t>(c.size.width));
        };
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run == 0 ? "serial" : (run == 1 ? "executor" : "workspace"));
            MultibandBlender blender(c.size, c.channels, c.levels, run == 2 ? &workspace : nullptr, "all",
                                     run == 1 ? &executor : nullptr);
            cv::Mat out;
            blender.blendFrames(images, weightRow, out);
            ASSERT_EQ(out.size(), c.size);
            ASSERT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
        }
    }
}

}  // namespace
}  // namespace clarivex
