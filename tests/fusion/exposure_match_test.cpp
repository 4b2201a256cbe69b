#include "fusion/exposure_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// The block sums of the exposure fit: vector and scalar forms agree on random and
// saturated rows, for the fit's two shapes (16 x 16 luma, 8 x 8 VU pairs) and one the
// vector form leaves to the scalar one.
TEST(ExposureKernels, BlockSumsTwins) {
    struct Case {
        int block, channels;
    };
    const Case kCases[] = {{16, 1}, {8, 2}, {4, 1}};
    std::mt19937 rng(3);
    for (const Case& c : kCases)
        for (int blocks : {1, 2, 7, 250})
            for (bool saturate : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "block " << c.block << " channels " << c.channels << " blocks "
                                                  << blocks << (saturate ? " saturated" : " random"));
                const size_t width = static_cast<size_t>(blocks) * c.block * c.channels;
                std::vector<std::vector<uint8_t>> plane(static_cast<size_t>(c.block), std::vector<uint8_t>(width));
                std::vector<const uint8_t*> rows;
                for (auto& row : plane) {
                    for (uint8_t& v : row) v = saturate ? 255 : static_cast<uint8_t>(rng());
                    rows.push_back(row.data());
                }
                std::vector<uint32_t> vec(static_cast<size_t>(blocks) * c.channels), twin(vec.size());
                blockSumsRowNeon(rows.data(), c.block, c.channels, blocks, vec.data());
                blockSumsRowScalar(rows.data(), c.block, c.channels, blocks, twin.data(), 0);
                for (size_t i = 0; i < vec.size(); ++i) ASSERT_EQ(vec[i], twin[i]) << "first mismatch at sum " << i;
                if (saturate) {
                    EXPECT_EQ(twin[0], 255u * c.block * c.block);
                }
            }
}

// The tables as fixed point: where exposureAffine accepts a gain and offset, the vector
// and scalar rows reproduce the table on every byte value (clipped ends included); the
// fits a camera gives (small gains and offsets) are accepted, so the fast path is the
// usual one.
TEST(ExposureKernels, AffineRowsGiveTheTable) {
    struct Case {
        double gain, offset, centre;
        bool usual;  // must be accepted
    };
    const Case kCases[] = {{1.07, -3.2, 0.0, true},  {0.93, 5.5, 0.0, true},   {1.9, -60.0, 0.0, true},
                           {1.02, 1.5, 128.0, true}, {0.97, -2.25, 128.0, true}, {0.51, 95.0, 0.0, false},
                           {1.5, 0.5, 0.0, false},   {1.0, 0.0, 128.0, true}};
    std::mt19937 rng(41);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " offset " << c.offset << " centre " << c.centre);
        std::array<uint8_t, 256> table;
        for (int v = 0; v < 256; ++v) {
            const double mapped = c.centre + c.gain * (v - c.centre) + c.offset;
            table[v] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(mapped + 0.5))));
        }
        ExposureAffine affine{};
        const bool accepted = exposureAffine(c.gain, c.offset, c.centre, table, affine.multiplier[0], affine.addend[0]);
        if (c.usual) { EXPECT_TRUE(accepted); }
        if (!accepted) continue;
        affine.multiplier[1] = affine.multiplier[0];
        affine.addend[1] = affine.addend[0];
        // Every value at both parities, then random bytes at odd lengths.
        for (int count : {512, 1, 15, 17, 333}) {
            std::vector<uint8_t> bytes(count);
            for (int x = 0; x < count; ++x) bytes[x] = count == 512 ? static_cast<uint8_t>(x / 2) : static_cast<uint8_t>(rng());
            std::vector<uint8_t> vec(bytes), twin(bytes);
            exposureAffineRowNeon(affine, vec.data(), count);
            exposureAffineRowScalar(affine, twin.data(), 0, count);
            for (int x = 0; x < count; ++x) {
                ASSERT_EQ(vec[x], twin[x]) << "count " << count << " x " << x;
                ASSERT_EQ(twin[x], table[bytes[x]]) << "count " << count << " x " << x;
            }
        }
    }
    // Pairs take their own coefficients: V and U of one chroma row.
    ExposureAffine pair{{65536 * 11 / 10, 65536 * 9 / 10}, {-65536 * 3, 65536 * 7}};
    std::vector<uint8_t> bytes(64), twin;
    for (int x = 0; x < 64; ++x) bytes[x] = static_cast<uint8_t>(rng());
    twin = bytes;
    exposureAffineRowNeon(pair, bytes.data(), 64);
    exposureAffineRowScalar(pair, twin.data(), 0, 64);
    EXPECT_EQ(bytes, twin);
}


// The blocks the fit takes: exactly those where coverage holds at every even row and
// column, for frame-edge gaps, lone gaps at odd and even places, a perspective wedge and
// sizes that leave a partial block row and column out.
TEST(ExposureFit, BlockCoverageTakesBlocksCoveredAtEveryEvenSample) {
    struct Case {
        const char* name;
        cv::Size size;
        int pattern;
    };
    const Case kCases[] = {{"full", {320, 240}, 0},        {"left and top edge", {320, 240}, 1},
                           {"lone gaps", {333, 250}, 2},    {"wedge", {333, 250}, 3},
                           {"random gaps", {320, 240}, 4},  {"smaller than a block", {15, 40}, 4}};
    std::mt19937 rng(5);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat coverage(c.size, CV_8UC1, cv::Scalar(255));
        if (c.pattern == 1) {
            coverage.colRange(0, 7).setTo(0);
            coverage.rowRange(0, 19).setTo(0);
        } else if (c.pattern == 2) {
            coverage.at<uint8_t>(17, 33) = 0;   // odd column: kept
            coverage.at<uint8_t>(33, 64) = 0;   // odd row: kept
            coverage.at<uint8_t>(64, 100) = 0;  // even row and column: block (4, 6) left out
            coverage.at<uint8_t>(2, 330) = 0;   // beyond the last whole block column
        } else if (c.pattern == 3) {
            for (int y = 0; y < c.size.height; ++y) coverage.row(y).colRange(c.size.width - 1 - y / 3, c.size.width).setTo(0);
        } else if (c.pattern == 4) {
            for (int k = 0; k < 60; ++k) {
                const int y = static_cast<int>(rng() % c.size.height), x = static_cast<int>(rng() % c.size.width);
                coverage.row(y).colRange(x, std::min(c.size.width, x + static_cast<int>(rng() % 40))).setTo(0);
            }
        }
        const cv::Mat blocks = exposureBlockCoverage(coverage);
        ASSERT_EQ(blocks.rows, c.size.height / 16);
        ASSERT_EQ(blocks.cols, c.size.width / 16);
        for (int by = 0; by < blocks.rows; ++by)
            for (int bx = 0; bx < blocks.cols; ++bx) {
                bool covered = true;
                for (int y = 16 * by; y < 16 * by + 16; y += 2)
                    for (int x = 16 * bx; x < 16 * bx + 16; x += 2) covered = covered && coverage.at<uint8_t>(y, x) != 0;
                ASSERT_EQ(blocks.at<uint8_t>(by, bx), covered ? 1 : 0) << "block (" << bx << ", " << by << ")";
            }
    }
}

// The plain robust fit: every residual ranked, a flag per dropped sample.
bool plainRobustFit(const std::vector<double>& ref, const std::vector<double>& frame, double centre, bool luma,
                    double& gain, double& offset) {
    const size_t n = ref.size();
    if (n < 16) return false;
    std::vector<char> keep(n);
    for (size_t i = 0; i < n; ++i)
        keep[i] = !luma || (frame[i] > 6.0 && frame[i] < 249.0 && ref[i] > 6.0 && ref[i] < 249.0);
    gain = 1.0;
    offset = 0.0;
    for (int round = 0; round < 3; ++round) {
        double count = 0, mf = 0, mr = 0;
        for (size_t i = 0; i < n; ++i)
            if (keep[i]) { count += 1; mf += frame[i] - centre; mr += ref[i] - centre; }
        if (count < 16) return false;
        mf /= count;
        mr /= count;
        double sff = 0, sfr = 0;
        for (size_t i = 0; i < n; ++i)
            if (keep[i]) {
                const double df = frame[i] - centre - mf, dr = ref[i] - centre - mr;
                sff += df * df;
                sfr += df * dr;
            }
        gain = sff > 4.0 * count ? sfr / sff : 1.0;
        offset = mr - gain * mf;
        if (round == 2) break;
        std::vector<double> residual;
        for (size_t i = 0; i < n; ++i)
            if (keep[i]) residual.push_back(std::fabs(ref[i] - centre - gain * (frame[i] - centre) - offset));
        std::sort(residual.begin(), residual.end());
        const double limit = std::max(1.5, 3.0 * residual[residual.size() / 2]);
        for (size_t i = 0; i < n; ++i)
            if (keep[i] && std::fabs(ref[i] - centre - gain * (frame[i] - centre) - offset) > limit) keep[i] = 0;
    }
    return gain > 0.5 && gain < 2.0 && std::fabs(offset) < 96.0;
}

// The robust fit gives the plain definition's gain and offset to the last bit, whether the
// median residual is under half a level (the floor decides), a few levels, or far beyond
// (the fit's coarse buckets), with outliers, clipped luma and too few samples.
TEST(ExposureFit, RobustFitMatchesThePlainDefinition) {
    struct Case {
        const char* name;
        int samples;
        double gain, offset, noise, outliers;  // noise: spread of the residuals in levels
        double centre;
        bool luma;
    };
    const Case kCases[] = {{"matched, quiet", 3000, 1.0, 0.0, 0.2, 0.0, 0.0, true},
                           {"gain and offset, quiet", 3000, 1.1, -4.0, 0.3, 0.05, 0.0, true},
                           {"a few levels of noise", 3000, 0.95, 3.0, 2.5, 0.1, 0.0, true},
                           {"far beyond the buckets", 2000, 1.2, 10.0, 30.0, 0.2, 0.0, true},
                           {"chroma about 128", 2500, 1.02, 1.5, 1.2, 0.05, 128.0, false},
                           {"clipped luma", 2000, 1.3, 40.0, 0.8, 0.0, 0.0, true},
                           {"too few samples", 15, 1.0, 0.0, 0.5, 0.0, 0.0, true}};
    std::mt19937 rng(17);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::uniform_real_distribution<double> level(0.0, 255.0), unit(0.0, 1.0);
        std::normal_distribution<double> noise(0.0, c.noise);
        std::vector<double> ref, frame;
        for (int i = 0; i < c.samples; ++i) {
            const double f = level(rng);
            double r = c.centre + c.gain * (f - c.centre) + c.offset + noise(rng);
            if (unit(rng) < c.outliers) r += 40.0 * unit(rng) - 20.0;
            frame.push_back(f);
            ref.push_back(std::min(255.0, std::max(0.0, r)));
        }
        double gain = 0, offset = 0, plainGain = 0, plainOffset = 0;
        const bool fitted = robustExposureFit(ref, frame, c.centre, c.luma, gain, offset);
        const bool plain = plainRobustFit(ref, frame, c.centre, c.luma, plainGain, plainOffset);
        ASSERT_EQ(fitted, plain);
        if (!plain) continue;
        EXPECT_EQ(gain, plainGain);
        EXPECT_EQ(offset, plainOffset);
    }
}

// A focus bracket: one frame defocused over most of the picture, the other sharp and with
// its own exposure. The fitted gain is the exposures' ratio, not pulled towards the
// defocused frame's narrower spread (fitted on single 16 px blocks it was 1-2 % off here,
// 5-8 % on hand-held pairs, and the sharp frame's detail lost that much contrast).
TEST(ExposureFit, GainOfAFocusBracketIsNotBiasedByDefocus) {
    struct Case {
        const char* name;
        bool referenceDefocused;
        double gain, offset;  // frame = gain * scene + offset
    };
    const Case kCases[] = {{"reference defocused", true, 1.0, 6.0},
                           {"frame defocused", false, 1.0, -6.0},
                           {"reference defocused, frame darker", true, 0.85, 10.0},
                           {"frame defocused and brighter", false, 1.1, -4.0}};
    const cv::Size size(320, 240);
    cv::Mat scene;
    // Fine texture over shading that changes across the picture, as in a photograph.
    cv::cvtColor(testing::makeTexturedScene(size, 3), scene, cv::COLOR_BGR2GRAY);
    cv::Mat shading(3, 4, CV_32F), texture;
    cv::RNG(7).fill(shading, cv::RNG::UNIFORM, -60.0, 60.0);
    cv::resize(shading, shading, size, 0, 0, cv::INTER_CUBIC);
    scene.convertTo(texture, CV_32F, 0.5, 64.0);
    cv::Mat(texture + shading).convertTo(scene, CV_8U);
    // Defocus over all but the right sixth.
    cv::Mat defocused;
    cv::GaussianBlur(scene, defocused, cv::Size(0, 0), 4.0);
    const cv::Rect sharpStrip(size.width * 5 / 6, 0, size.width / 6, size.height);
    scene(sharpStrip).copyTo(defocused(sharpStrip));
    const cv::Mat vu(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(120, 136));
    const cv::Mat coverage(size, CV_8UC1, cv::Scalar(255));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Mat& reference = c.referenceDefocused ? defocused : scene;
        cv::Mat frame;
        (c.referenceDefocused ? scene : defocused).convertTo(frame, CV_8U, c.gain, c.offset);
        const ExposureMatch match = fitExposure(reference, vu, frame, vu, coverage);
        EXPECT_NEAR(match.gain[0], 1.0 / c.gain, 0.008);
        EXPECT_NEAR(match.gain[0] * (128.0 * c.gain + c.offset) + match.offset[0], 128.0, 1.0);
    }
}


// The whole fit against its definition: the means of every window of 4 x 4 blocks (16 x 16
// luma pixels, 8 x 8 VU pairs) that the coverage holds at every even sample, in the order of
// the windows' first blocks, into the plain robust fit; the same gains and offsets to the
// last bit, with gaps at the frame's edges and inside.
TEST(ExposureFit, FitTakesTheMeansOfEveryCoveredWindow) {
    const cv::Size size(333, 250);
    std::mt19937 rng(29);
    // Ramps (a spread that carries a gain) under fine random texture.
    cv::Mat refY(size, CV_8UC1), refVU(size.height / 2, size.width / 2, CV_8UC2);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            refY.at<uint8_t>(y, x) = static_cast<uint8_t>(20 + x / 2 + y / 4 + rng() % 16);
    for (int y = 0; y < refVU.rows; ++y)
        for (int x = 0; x < refVU.cols; ++x)
            refVU.at<cv::Vec2b>(y, x) = cv::Vec2b(static_cast<uint8_t>(90 + x / 3 + rng() % 8),
                                                  static_cast<uint8_t>(170 - y / 3 - rng() % 8));
    cv::Mat frameY, frameVU;
    refY.convertTo(frameY, CV_8U, 0.9, 7.0);
    refVU.convertTo(frameVU, CV_8U, 1.0, -3.0);
    cv::Mat noise(size, CV_8UC1);
    cv::randu(noise, 0, 3);
    frameY += noise;
    cv::Mat coverage(size, CV_8UC1, cv::Scalar(255));
    coverage.colRange(0, 21).setTo(0);
    coverage.rowRange(230, 250).setTo(0);
    coverage(cv::Rect(150, 100, 3, 2)).setTo(0);
    const ExposureMatch match = fitExposure(refY, refVU, frameY, frameVU, coverage);

    const cv::Mat blocks = exposureBlockCoverage(coverage);
    const int w = 4;
    ASSERT_GE((blocks.rows - w + 1) * (blocks.cols - w + 1), 64);
    struct Plane {
        const cv::Mat &ref, &frame;
        int block, channels, channel;
        double centre;
    };
    const Plane planes[] = {{refY, frameY, 16, 1, 0, 0.0}, {refVU, frameVU, 8, 2, 0, 128.0}, {refVU, frameVU, 8, 2, 1, 128.0}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(::testing::Message() << "channel " << k);
        const Plane& p = planes[k];
        std::vector<double> ref, frame;
        const int side = w * p.block;
        for (int by = 0; by + w <= blocks.rows; ++by)
            for (int bx = 0; bx + w <= blocks.cols; ++bx) {
                if (cv::countNonZero(blocks(cv::Rect(bx, by, w, w))) != w * w) continue;
                double sumRef = 0, sumFrame = 0;
                for (int y = by * p.block; y < by * p.block + side; ++y)
                    for (int x = bx * p.block; x < bx * p.block + side; ++x) {
                        sumRef += p.ref.ptr<uint8_t>(y)[x * p.channels + p.channel];
                        sumFrame += p.frame.ptr<uint8_t>(y)[x * p.channels + p.channel];
                    }
                ref.push_back(sumRef / (side * side));
                frame.push_back(sumFrame / (side * side));
            }
        double gain = 1.0, offset = 0.0;
        if (!plainRobustFit(ref, frame, p.centre, k == 0, gain, offset)) {
            gain = 1.0;
            offset = 0.0;
        }
        EXPECT_EQ(match.gain[k], gain);
        EXPECT_EQ(match.offset[k], offset);
    }
    EXPECT_NEAR(match.gain[0], 1.0 / 0.9, 0.02);
    EXPECT_NEAR(match.offset[1], 3.0, 0.5);
}

}  // namespace
}  // namespace clarivex
