#include "registration/cubic_warp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

struct MatrixCase {
    const char* name;
    cv::Matx33d h;
};

cv::Matx33d translation(double dx, double dy) { return cv::Matx33d(1, 0, dx, 0, 1, dy, 0, 0, 1); }

// Motions of a bracket, matrices that map rows partly outside or behind the source, and
// values no estimator gives but a caller might pass.
std::vector<MatrixCase> matrixCases(cv::Size size) {
    std::vector<MatrixCase> cases = {
        {"identity", cv::Matx33d::eye()},
        {"integer shift", translation(3, -2)},
        {"half-pixel shift", translation(0.5, 0.5)},
        {"subpixel shift", translation(-7.3, 2.61)},
        {"breathing", testing::similarityAboutCentre(size, 1.7, -0.8, 1.021, 0.3)},
        {"perspective", cv::Matx33d(0.99, 0.01, 2.5, -0.012, 1.01, -1.5, 2e-4, -1e-4, 1)},
        {"zoom out", cv::Matx33d(3.5, 0.2, -40, -0.1, 3.0, -30, 0, 0, 1)},
        {"denominator crosses zero", cv::Matx33d(1, 0, 0, 0, 1, 0, -0.02, 0.001, 1)},
        {"negative denominator", cv::Matx33d(1, 0, 5, 0, 1, 3, 0, 0, -1)},
        {"zero", cv::Matx33d::zeros()},
        {"huge", cv::Matx33d(1e30, 1e30, 1e30, -1e30, 1e30, 1e30, 0, 0, 1)},
        {"NaN", cv::Matx33d(1, 0, kNaN, 0, 1, 0, 0, 0, 1)},
        {"infinite", cv::Matx33d(kInf, 0, 0, 0, 1, 0, 0, 0, 1)},
    };
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 4; ++i) {
        cv::Matx33d h = cv::Matx33d::eye();
        for (int k = 0; k < 9; ++k) h.val[k] += 0.05 * unit(rng);
        h(0, 2) = 20 * unit(rng);
        h(1, 2) = 20 * unit(rng);
        h(2, 0) *= 0.01;
        h(2, 1) *= 0.01;
        cases.push_back({"random", h});
    }
    return cases;
}

enum class Content { Random, Saturated, Extremes };

cv::Mat makePlane(int rows, int cols, int type, Content content, uint32_t seed) {
    cv::Mat plane(rows, cols, type);
    std::mt19937 rng(seed);
    uint8_t* p = plane.ptr<uint8_t>(0);
    for (size_t i = 0; i < plane.total() * plane.elemSize(); ++i) {
        switch (content) {
            case Content::Random: p[i] = static_cast<uint8_t>(rng()); break;
            case Content::Saturated: p[i] = 255; break;
            case Content::Extremes: p[i] = (rng() & 1) ? 255 : 0; break;
        }
    }
    return plane;
}

CubicSource sourceOf(const cv::Mat& plane) {
    return CubicSource{plane.data, plane.step[0], plane.cols, plane.rows};
}

constexpr uint8_t kSentinel = 0xA5;

TEST(CatmullRomTaps, SumToOneAndFollowTheCurve) {
    for (int bits : {13, 14})
    for (int f = 0; f < 256; ++f) {
        const int one = 1 << bits;
        int16_t w[4];
        catmullRomTaps(f, bits, w);
        EXPECT_EQ(w[0] + w[1] + w[2] + w[3], one) << "phase " << f;
        const double t = f / 256.0;
        const double exact[4] = {(-t * t * t + 2 * t * t - t) / 2, (3 * t * t * t - 5 * t * t + 2) / 2,
                                 (-3 * t * t * t + 4 * t * t + t) / 2, (t * t * t - t * t) / 2};
        // Three rounded products and shifts: within two units of the curve.
        for (int k = 0; k < 4; ++k)
            EXPECT_LE(std::abs(w[k] - exact[k] * one), 2.0) << "phase " << f << " tap " << k;
        if (f == 0) {
            EXPECT_EQ(w[1], one);
        }
    }
}

// Widths around the vector sizes (8 luma pixels, 4 chroma pairs), an odd prime and a
// real frame width; a small source so most matrices map inside and outside it.
TEST(CubicWarpRow, VectorMatchesScalarTwinByteForByte) {
    struct PlaneCase {
        bool chroma;
        std::vector<int> widths;
    };
    const PlaneCase planes[] = {{false, {1, 7, 8, 9, 15, 16, 17, 127, 4000}},
                                {true, {1, 3, 4, 5, 8, 9, 127, 2000}}};
    const Content contents[] = {Content::Random, Content::Saturated, Content::Extremes};
    for (const cv::Size sourceSize : {cv::Size(67, 45), cv::Size(2011, 23)}) {
    for (const PlaneCase& plane : planes) {
        for (Content content : contents) {
            const cv::Mat src = makePlane(sourceSize.height, sourceSize.width,
                                          plane.chroma ? CV_8UC2 : CV_8UC1, content, 11);
            const CubicSource source = sourceOf(src);
            for (const MatrixCase& mc : matrixCases(sourceSize)) {
                const cv::Matx33d h = plane.chroma ? chromaHomography(mc.h) : mc.h;
                for (int width : plane.widths) {
                    SCOPED_TRACE(::testing::Message() << mc.name << (plane.chroma ? " chroma" : " luma")
                                 << " source " << sourceSize
                                 << " width " << width << " content " << int(content));
                    const size_t bytes = static_cast<size_t>(width) * (plane.chroma ? 2 : 1);
                    std::vector<uint8_t> vec(bytes + 16, kSentinel), twin(bytes + 16, kSentinel);
                    std::vector<uint8_t> vecCov(width + 16, kSentinel), twinCov(width + 16, kSentinel);
                    for (int y : {0, 1, 20, 44, 300}) {
                        const CubicRowMapping row = cubicRowMapping(h, y);
                        if (plane.chroma) {
                            cubicWarpChromaRowNeon(source, row, vec.data(), width);
                            cubicWarpChromaRowScalar(source, row, twin.data(), 0, width);
                        } else {
                            cubicWarpLumaRowNeon(source, row, vec.data(), vecCov.data(), width);
                            cubicWarpLumaRowScalar(source, row, twin.data(), twinCov.data(), 0, width);
                        }
                        for (size_t i = 0; i < vec.size(); ++i)
                            ASSERT_EQ(vec[i], twin[i]) << "first mismatch at byte " << i << " (x "
                                                       << i / (plane.chroma ? 2 : 1) << ", y " << y << ")";
                        for (size_t i = 0; i < vecCov.size(); ++i)
                            ASSERT_EQ(vecCov[i], twinCov[i]) << "coverage at x " << i << ", y " << y;
                        for (size_t i = bytes; i < vec.size(); ++i) ASSERT_EQ(vec[i], kSentinel);
                    }
                }
            }
        }
    }
    }
}

cv::Mat warpLuma(const cv::Mat& src, const cv::Matx33d& h, cv::Mat* coverage = nullptr) {
    cv::Mat out(src.size(), CV_8UC1);
    if (coverage) coverage->create(src.size(), CV_8UC1);
    warpLumaCubicRows(src, h, out, coverage, 0, out.rows);
    return out;
}

cv::Mat warpChroma(const cv::Mat& srcVU, const cv::Matx33d& lumaH) {
    cv::Mat out(srcVU.size(), CV_8UC2);
    warpChromaCubicRows(srcVU, lumaH, out, 0, out.rows);
    return out;
}

// Output equals the source shifted by whole samples: out(x, y) = src(x + dx, y + dy)
// wherever that is inside, luma and chroma (a luma shift by even amounts is a whole
// chroma shift).
TEST(CubicWarp, IdentityAndIntegerShiftsCopySamplesExactly) {
    const cv::Mat y = makePlane(96, 130, CV_8UC1, Content::Random, 3);
    const cv::Mat vu = makePlane(48, 65, CV_8UC2, Content::Random, 4);
    struct Shift {
        int dx, dy;
    };
    for (const Shift s : {Shift{0, 0}, Shift{4, -2}, Shift{-6, 8}, Shift{1, 3}}) {
        SCOPED_TRACE(::testing::Message() << "shift " << s.dx << ", " << s.dy);
        cv::Mat coverage;
        const cv::Mat outY = warpLuma(y, translation(s.dx, s.dy), &coverage);
        for (int r = 0; r < y.rows; ++r)
            for (int c = 0; c < y.cols; ++c) {
                const int sr = r + s.dy, sc = c + s.dx;
                const bool inside = sr >= 0 && sr < y.rows && sc >= 0 && sc < y.cols;
                ASSERT_EQ(coverage.at<uint8_t>(r, c), inside ? 255 : 0) << c << ", " << r;
                if (inside) {
                    ASSERT_EQ(outY.at<uint8_t>(r, c), y.at<uint8_t>(sr, sc)) << c << ", " << r;
                }
            }
        if (s.dx % 2 != 0 || s.dy % 2 != 0) continue;
        const cv::Mat outVU = warpChroma(vu, translation(s.dx, s.dy));
        for (int r = 0; r < vu.rows; ++r)
            for (int c = 0; c < vu.cols; ++c) {
                const int sr = r + s.dy / 2, sc = c + s.dx / 2;
                if (sr < 0 || sr >= vu.rows || sc < 0 || sc >= vu.cols) continue;
                ASSERT_EQ(outVU.at<cv::Vec2b>(r, c), vu.at<cv::Vec2b>(sr, sc)) << c << ", " << r;
            }
    }
}

TEST(CubicWarp, ConstantPlaneStaysConstant) {
    for (const uint8_t level : {uint8_t(0), uint8_t(1), uint8_t(128), uint8_t(254), uint8_t(255)}) {
        const cv::Mat y(64, 80, CV_8UC1, cv::Scalar(level));
        const cv::Mat vu(32, 40, CV_8UC2, cv::Scalar(level, 255 - level));
        for (const MatrixCase& mc : matrixCases(y.size())) {
            SCOPED_TRACE(::testing::Message() << mc.name << " level " << int(level));
            EXPECT_EQ(cv::countNonZero(warpLuma(y, mc.h) != level), 0);
            std::vector<cv::Mat> channels;
            cv::split(warpChroma(vu, mc.h), channels);
            EXPECT_EQ(cv::countNonZero(channels[0] != level), 0);
            EXPECT_EQ(cv::countNonZero(channels[1] != 255 - level), 0);
        }
    }
}

// The same interpolation in double precision with exact Catmull-Rom weights.
double referenceSample(const cv::Mat& plane, int channel, double sx, double sy) {
    const int channels = plane.channels();
    const double fx = std::floor(sx), fy = std::floor(sy);
    const double tx = sx - fx, ty = sy - fy;
    auto weights = [](double t, double w[4]) {
        w[0] = (-t * t * t + 2 * t * t - t) / 2;
        w[1] = (3 * t * t * t - 5 * t * t + 2) / 2;
        w[2] = (-3 * t * t * t + 4 * t * t + t) / 2;
        w[3] = (t * t * t - t * t) / 2;
    };
    double wx[4], wy[4];
    weights(tx, wx);
    weights(ty, wy);
    double sum = 0;
    for (int j = 0; j < 4; ++j) {
        const int r = std::clamp(static_cast<int>(fy) - 1 + j, 0, plane.rows - 1);
        for (int i = 0; i < 4; ++i) {
            const int c = std::clamp(static_cast<int>(fx) - 1 + i, 0, plane.cols - 1);
            sum += wy[j] * wx[i] * plane.ptr<uint8_t>(r)[c * channels + channel];
        }
    }
    return std::clamp(sum, 0.0, 255.0);
}

cv::Point2d mapPoint(const cv::Matx33d& h, double x, double y) {
    const cv::Vec3d p = h * cv::Vec3d(x, y, 1.0);
    return {p[0] / p[2], p[1] / p[2]};
}

// Fixed-point taps, 1/256 phases and single-precision positions against the formula in
// double: a camera-like scene and pure noise (the steepest content there is).
TEST(CubicWarp, CloseToDoublePrecisionReference) {
    const cv::Size size = emulated() ? cv::Size(200, 150) : cv::Size(640, 480);
    struct Case {
        const char* name;
        cv::Mat plane;
        double maxError, meanError;
    };
    const Case cases[] = {
        {"scene", testing::makeTexturedLuma(size, 8), 1.0, 0.27},
        {"noise", makePlane(size.height, size.width, CV_8UC1, Content::Random, 5), 2.0, 0.3},
    };
    const cv::Matx33d h = testing::similarityAboutCentre(size, 3.37, -2.21, 1.017, 0.4) *
                          cv::Matx33d(1, 0, 0, 0, 1, 0, 3e-5, -2e-5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat out = warpLuma(c.plane, h);
        double maxError = 0, sumError = 0;
        for (int r = 0; r < size.height; ++r)
            for (int x = 0; x < size.width; ++x) {
                const cv::Point2d s = mapPoint(h, x, r);
                const double e = std::abs(out.at<uint8_t>(r, x) - referenceSample(c.plane, 0, s.x, s.y));
                maxError = std::max(maxError, e);
                sumError += e;
            }
        const double meanError = sumError / size.area();
        std::printf("%s: max error %.3f, mean %.4f\n", c.name, maxError, meanError);
        RecordProperty(std::string(c.name) + "MaxError", std::to_string(maxError));
        EXPECT_LE(maxError, c.maxError);
        EXPECT_LE(meanError, c.meanError);
    }
}

// The chroma grid is read at the centre of its 2 x 2 luma block: a smooth pattern sampled
// on both grids and warped stays the pattern at the mapped centres on both grids.
TEST(CubicWarp, ChromaSamplesFollowTheLumaMapping) {
    const cv::Size size(320, 240);
    auto pattern = [](double x, double y) {
        return 128 + 60 * std::sin(x * 0.11 + 0.3) * std::cos(y * 0.07) + 40 * std::sin((x + y) * 0.05);
    };
    cv::Mat y(size, CV_8UC1), vu(size / 2, CV_8UC2);
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) y.at<uint8_t>(r, c) = cv::saturate_cast<uint8_t>(pattern(c, r));
    for (int r = 0; r < vu.rows; ++r)
        for (int c = 0; c < vu.cols; ++c) {
            const uint8_t v = cv::saturate_cast<uint8_t>(pattern(2 * c + 0.5, 2 * r + 0.5));
            vu.at<cv::Vec2b>(r, c) = cv::Vec2b(v, static_cast<uint8_t>(255 - v));
        }
    const cv::Matx33d h = testing::similarityAboutCentre(size, 5.5, -3.25, 1.03, 1.0);
    cv::Mat outY, outVU, coverage;
    warpNV21Cubic(y, vu, h, outY, outVU, &coverage, nullptr);
    double worstLuma = 0, worstChroma = 0;
    // Where every tap is inside the plane (no border extension).
    auto interior = [](cv::Point2d s, cv::Size plane) {
        return s.x >= 1 && s.y >= 1 && s.x <= plane.width - 3 && s.y <= plane.height - 3;
    };
    for (int r = 0; r < size.height; ++r)
        for (int c = 0; c < size.width; ++c) {
            const cv::Point2d s = mapPoint(h, c, r);
            if (!interior(s, size)) continue;
            worstLuma = std::max(worstLuma, std::abs(outY.at<uint8_t>(r, c) - pattern(s.x, s.y)));
        }
    for (int r = 0; r < vu.rows; ++r)
        for (int c = 0; c < vu.cols; ++c) {
            const cv::Point2d s = mapPoint(h, 2 * c + 0.5, 2 * r + 0.5);
            if (!interior(cv::Point2d((s.x - 0.5) / 2, (s.y - 0.5) / 2), vu.size())) continue;
            const double expected = pattern(s.x, s.y);
            const cv::Vec2b got = outVU.at<cv::Vec2b>(r, c);
            worstChroma = std::max(worstChroma, std::abs(got[0] - expected));
            worstChroma = std::max(worstChroma, std::abs(got[1] - (255 - expected)));
        }
    // Half a chroma sample off would cost about 7 levels on this pattern.
    std::printf("pattern: worst luma %.3f, worst chroma %.3f\n", worstLuma, worstChroma);
    EXPECT_LE(worstLuma, 1.5);
    EXPECT_LE(worstChroma, 2.5);
}

// At a half-pixel offset bilinear interpolation averages neighbours and loses the fine
// texture; the cubic keeps much more of it. Energy of the 3 x 3 Laplacian relative to
// the source's.
TEST(CubicWarp, HalfPixelShiftKeepsDetailBetterThanBilinear) {
    const cv::Size size = emulated() ? cv::Size(240, 180) : cv::Size(640, 480);
    const cv::Mat src = testing::makeTexturedLuma(size, 21);
    const cv::Matx33d h = translation(0.5, 0.5);
    const cv::Mat cubic = warpLuma(src, h);
    cv::Mat bilinear;
    cv::warpAffine(src, bilinear, cv::Mat(cv::Matx23d(1, 0, 0.5, 0, 1, 0.5)), size,
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const cv::Rect inner(8, 8, size.width - 16, size.height - 16);
    const double source = testing::laplacianEnergy(src(inner));
    const double keptCubic = testing::laplacianEnergy(cubic(inner)) / source;
    const double keptBilinear = testing::laplacianEnergy(bilinear(inner)) / source;
    RecordProperty("keptCubic", std::to_string(keptCubic));
    RecordProperty("keptBilinear", std::to_string(keptBilinear));
    std::printf("Laplacian energy kept: cubic %.3f, bilinear %.3f\n", keptCubic, keptBilinear);
    EXPECT_GT(keptCubic, 1.6 * keptBilinear) << keptCubic << " vs " << keptBilinear;
}

// Runs every job on its own thread, so bands finish in any order; under emulation (where
// threads of this test stall) in reverse order on the calling thread.
void threadedRun(uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
    if (emulated()) {
        for (uint32_t i = count; i-- > 0;) job(i, jobContext);
        return;
    }
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < count; ++i) workers.emplace_back([=] { job(count - 1 - i, jobContext); });
    for (std::thread& w : workers) w.join();
}

TEST(CubicWarp, BandsOnAnExecutorGiveTheSerialBytes) {
    const cv::Size size(300, 200);
    const cv::Mat y = testing::makeTexturedLuma(size, 2);
    const cv::Mat vu = makePlane(size.height / 2, size.width / 2, CV_8UC2, Content::Random, 6);
    const cv::Matx33d h = testing::similarityAboutCentre(size, 2.3, 1.1, 0.98, -0.7);
    cv::Mat serialY, serialVU, serialCoverage;
    warpNV21Cubic(y, vu, h, serialY, serialVU, &serialCoverage, nullptr);
    const ClarivexExecutor executor{threadedRun, nullptr};
    cv::Mat bandY, bandVU, bandCoverage;
    warpNV21Cubic(y, vu, h, bandY, bandVU, &bandCoverage, &executor);
    EXPECT_EQ(cv::norm(serialY, bandY, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(serialVU, bandVU, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(serialCoverage, bandCoverage, cv::NORM_INF), 0);
    // Uneven row ranges by hand.
    cv::Mat pieces(size, CV_8UC1, cv::Scalar(0));
    for (const auto& range : {cv::Range(0, 7), cv::Range(7, 8), cv::Range(8, 150), cv::Range(150, 200)})
        warpLumaCubicRows(y, h, pieces, nullptr, range.start, range.end);
    EXPECT_EQ(cv::norm(serialY, pieces, cv::NORM_INF), 0);
}

// Views with padding (strides wider than the rows) and an output geometry other than
// the source's.
TEST(CubicWarp, StridedViewsAndOtherOutputSizes) {
    const cv::Mat bigY = makePlane(120, 200, CV_8UC1, Content::Random, 8);
    const cv::Mat bigVU = makePlane(60, 100, CV_8UC2, Content::Random, 9);
    const cv::Mat y = bigY(cv::Rect(10, 6, 150, 100)), vu = bigVU(cv::Rect(5, 3, 75, 50));
    const cv::Matx33d h = translation(2, 2);
    cv::Mat outY, outVU, coverage;
    warpNV21Cubic(y, vu, h, outY, outVU, &coverage, nullptr, cv::Size(64, 40));
    ASSERT_EQ(outY.size(), cv::Size(64, 40));
    ASSERT_EQ(outVU.size(), cv::Size(32, 20));
    EXPECT_EQ(cv::norm(outY, y(cv::Rect(2, 2, 64, 40)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(outVU, vu(cv::Rect(1, 1, 32, 20)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(coverage != 255), 0);
}

// FNV-1a over the pixel bytes of every row.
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
TEST(CubicWarp, PinnedDigestOnEveryTarget) {
    const cv::Mat y = makePlane(192, 256, CV_8UC1, Content::Random, 31);
    const cv::Mat vu = makePlane(96, 128, CV_8UC2, Content::Random, 32);
    const cv::Matx33d h(1.013, 0.021, -3.7, -0.018, 0.994, 2.35, 3.1e-5, -2.2e-5, 1.0);
    cv::Mat outY, outVU, coverage;
    warpNV21Cubic(y, vu, h, outY, outVU, &coverage, nullptr);
    std::printf("cubic warp digests: %016llx %016llx %016llx\n", (unsigned long long)digest(outY),
                (unsigned long long)digest(outVU), (unsigned long long)digest(coverage));
    EXPECT_EQ(digest(outY), 0xd2cc76c57e4062efull);
    EXPECT_EQ(digest(outVU), 0x97cdb22f52362d5dull);
    EXPECT_EQ(digest(coverage), 0x019fb007bdb8af28ull);
}

TEST(CubicWarp, EmptySourceGivesNoCoverage) {
    const cv::Mat empty;
    cv::Mat out(8, 8, CV_8UC1, cv::Scalar(7)), coverage(8, 8, CV_8UC1, cv::Scalar(7));
    warpLumaCubicRows(empty, cv::Matx33d::eye(), out, &coverage, 0, 8);
    EXPECT_EQ(cv::countNonZero(out), 0);
    EXPECT_EQ(cv::countNonZero(coverage), 0);
}

}  // namespace
}  // namespace clarivex
