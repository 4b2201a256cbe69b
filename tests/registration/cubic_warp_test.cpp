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

cv::Point2d mapPoint(const cv::Matx33d& h, double x, double y) {
    const cv::Vec3d p = h * cv::Vec3d(x, y, 1.0);
    return {p[0] / p[2], p[1] / p[2]};
}


// Keys' cubic convolution taps (a = -0.75) of phase t in double.
void exactTaps(double t, double w[4]) {
    auto kernel = [](double d) {
        const double a = -0.75, x = std::fabs(d);
        if (x <= 1) return (a + 2) * x * x * x - (a + 3) * x * x + 1;
        if (x < 2) return a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
        return 0.0;
    };
    for (int i = 0; i < 4; ++i) w[i] = kernel(i - 1 - t);
}

TEST(CubicTaps, TableFollowsTheKernel) {
    const int sign[4] = {-1, 1, 1, -1};
    for (int f = 0; f < 256; ++f) {
        SCOPED_TRACE(::testing::Message() << "phase " << f);
        const int16_t* e = cubicTapEntry(f);
        EXPECT_EQ(e[0], 0);
        for (int i = 5; i < 8; ++i) EXPECT_EQ(e[i], 0);
        const int16_t* w = e + 1;
        EXPECT_EQ(w[0] + w[1] + w[2] + w[3], 16384);
        double exact[4];
        exactTaps(f / 256.0, exact);
        // Rounded, the largest tap taking the remainder of the sum.
        for (int i = 0; i < 4; ++i) {
            EXPECT_LE(std::abs(w[i] - 16384 * exact[i]), 2.0) << "tap " << i;
            // The lobes' signs: a flipped or shifted tap shows here first.
            if (f > 0 && std::abs(exact[i]) * 16384 > 1) {
                EXPECT_EQ(w[i] > 0 ? 1 : -1, sign[i]) << "tap " << i;
            }
        }
        // Mirror image: phase 256 - f seen from the other side.
        if (f > 0) {
            const int16_t* m = cubicTapEntry(256 - f) + 1;
            for (int i = 0; i < 3; ++i) EXPECT_LE(std::abs(w[i + 1] - m[2 - i]), 1) << "tap " << i;
        }
    }
    const int16_t* zero = cubicTapEntry(0) + 1;
    EXPECT_EQ(zero[1], 16384);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(cubicTapEntry(256)[i], 0) << "pad entry " << i;
}

// Widths around the vector size (8 pixels), an odd prime and a real frame width; a small
// source so most matrices map inside and outside it.
TEST(CubicWarpKernels, PositionsMatchTheScalarTwin) {
    for (const cv::Size sourceSize : {cv::Size(67, 45), cv::Size(2011, 23)}) {
        for (const MatrixCase& mc : matrixCases(sourceSize)) {
            for (int width : {1, 7, 8, 9, 15, 16, 17, 127, 4000}) {
                SCOPED_TRACE(::testing::Message() << mc.name << " source " << sourceSize << " width " << width);
                std::vector<int32_t> vec(width + 8, -7), twin(width + 8, -7);
                std::vector<uint8_t> vecCov(width + 8, kSentinel), twinCov(width + 8, kSentinel);
                for (int y : {0, 1, 20, 44, 300}) {
                    const CubicRowMapping row = cubicRowMapping(mc.h, y, width);
                    const PositionRange vecRange =
                        warpPositionsRowNeon(row, sourceSize.width, sourceSize.height, vec.data(), vecCov.data(), width);
                    const PositionRange twinRange = warpPositionsRowScalar(row, sourceSize.width, sourceSize.height,
                                                                           twin.data(), twinCov.data(), 0, width);
                    ASSERT_EQ(vecRange.lowest, *std::min_element(twin.begin(), twin.begin() + width)) << "y " << y;
                    ASSERT_EQ(vecRange.highest, *std::max_element(twin.begin(), twin.begin() + width)) << "y " << y;
                    ASSERT_EQ(vecRange.lowest, twinRange.lowest) << "y " << y;
                    ASSERT_EQ(vecRange.highest, twinRange.highest) << "y " << y;
                    for (size_t i = 0; i < vec.size(); ++i) {
                        ASSERT_EQ(vec[i], twin[i]) << "x " << i << ", y " << y;
                        ASSERT_EQ(vecCov[i], twinCov[i]) << "coverage at x " << i << ", y " << y;
                    }
                    ASSERT_EQ(vec[width], -7);
                    ASSERT_EQ(vecCov[width], kSentinel);
                }
            }
        }
    }
}

// Rows of a bracket's motion take their positions from chords between every eighth
// pixel's: within a unit (1/256 pixel) and a half of the mapping in double, coverage
// equal to the exact one except within that distance of the plane's edges.
TEST(CubicWarpKernels, AnchoredPositionsFollowTheMapping) {
    const cv::Size size(1280, 960);
    const cv::Matx33d bracket = testing::similarityAboutCentre(size, 7.3, -4.1, 1.012, 0.35) *
                                cv::Matx33d(1, 0, 0, 0, 1, 0, 1.5e-6, -1.0e-6, 1);
    std::vector<int32_t> fixedX(size.width);
    std::vector<uint8_t> coverage(size.width);
    int anchoredRows = 0;
    for (int y = 0; y < size.height; y += 7) {
        const CubicRowMapping row = cubicRowMapping(bracket, y, size.width);
        anchoredRows += row.anchored;
        warpPositionsRowNeon(row, size.width, size.height, fixedX.data(), coverage.data(), size.width);
        for (int x = 0; x < size.width; ++x) {
            const cv::Point2d s = mapPoint(bracket, x, y);
            const double exact = 256 * std::clamp(s.x, -4.0, size.width + 3.0);
            ASSERT_LE(std::abs(fixedX[x] - exact), 1.5) << "x " << x << ", y " << y;
            const double margin = 1.5 / 256;
            const bool inside = s.x >= margin && s.y >= margin && s.x <= size.width - 1 - margin &&
                                s.y <= size.height - 1 - margin;
            const bool outside = s.x < -margin || s.y < -margin || s.x > size.width - 1 + margin ||
                                 s.y > size.height - 1 + margin;
            if (inside) {
                ASSERT_EQ(coverage[x], 255) << "x " << x << ", y " << y;
            }
            if (outside) {
                ASSERT_EQ(coverage[x], 0) << "x " << x << ", y " << y;
            }
        }
    }
    EXPECT_EQ(anchoredRows, (size.height + 6) / 7);
}

// Lines level, nearly level (groups of eight share a position), tilted up to the limit,
// crossing and outside the plane's top and bottom; ranges with unaligned heads and short
// tails.
TEST(CubicWarpKernels, VerticalPassMatchesTheScalarTwin) {
    struct Range {
        int begin, end;
    };
    // A narrow source at every range shape and content, and a wide one whose rows span
    // several chunks of group positions.
    struct Source {
        cv::Size size;
        std::vector<Range> ranges;
        std::vector<Content> contents;
    };
    const Source sources[] = {
        {{203, 41},
         {{0, 1}, {0, 7}, {0, 8}, {3, 12}, {5, 22}, {0, 127}, {9, 203}, {0, 203}, {196, 203}},
         {Content::Random, Content::Saturated, Content::Extremes}},
        {{1300, 41}, {{0, 1300}, {13, 1291}, {517, 1300}}, {Content::Random}},
    };
    for (const Source& s : sources) {
        const cv::Size sourceSize = s.size;
        const float h = static_cast<float>(sourceSize.height);
        const float offsets[] = {-30.0f, -3.3f, 0.0f, 0.5f, 1.7f, 20.37f, h - 2.2f, h + 1.0f, h + 20.0f};
        const float slopes[] = {0.0f, 1.0f / 200, -1.0f / 150, 1.0f / 128, 0.05f, -0.125f};
        const std::vector<Range>& ranges = s.ranges;
        const std::vector<Content>& contents = s.contents;
        for (bool chroma : {false, true}) {
            for (Content content : contents) {
                const cv::Mat src = makePlane(sourceSize.height, sourceSize.width, chroma ? CV_8UC2 : CV_8UC1, content, 13);
                const CubicSource source = sourceOf(src);
                for (float a : offsets) {
                    for (float b : slopes) {
                        const SourceLine line{a, b, true, std::fabs(b) <= 1.0f / 128};
                        for (const Range r : ranges) {
                            SCOPED_TRACE(::testing::Message() << (chroma ? "chroma" : "luma") << " content "
                                         << int(content) << " line " << a << " + " << b << " c, columns ["
                                         << r.begin << ", " << r.end << ")");
                            const size_t n = sourceSize.width + 8;
                            std::vector<int16_t> vecV(n, -9), vecU(n, -9), twinV(n, -9), twinU(n, -9);
                            if (chroma) {
                                verticalPassChromaRowNeon(source, line, vecV.data(), vecU.data(), r.begin, r.end);
                                verticalPassChromaRowScalar(source, line, twinV.data(), twinU.data(), r.begin, r.end);
                            } else {
                                verticalPassLumaRowNeon(source, line, vecV.data(), r.begin, r.end);
                                verticalPassLumaRowScalar(source, line, twinV.data(), r.begin, r.end);
                            }
                            for (size_t c = 0; c < n; ++c) {
                                ASSERT_EQ(vecV[c], twinV[c]) << "column " << c;
                                ASSERT_EQ(vecU[c], twinU[c]) << "column " << c << " (U)";
                                if (c < size_t(r.begin) || c >= size_t(r.end)) {
                                    ASSERT_EQ(vecV[c], -9) << "written outside the range at " << c;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// Column values over the whole range the vertical pass gives (Q6, about -3100..19400 for
// bytes), positions anywhere the clamp allows, in order as along a row and at random.
TEST(CubicWarpKernels, HorizontalPassMatchesTheScalarTwin) {
    constexpr int kColumns = 300, kPad = 16;
    enum class Values { Random, Highest, Lowest, Alternating };
    std::mt19937 rng(23);
    for (Values values : {Values::Random, Values::Highest, Values::Lowest, Values::Alternating}) {
        std::vector<int16_t> bufferV(kColumns + 2 * kPad), bufferU(kColumns + 2 * kPad);
        std::uniform_int_distribution<int> value(-3100, 19400);
        for (size_t i = 0; i < bufferV.size(); ++i) {
            switch (values) {
                case Values::Random:
                    bufferV[i] = static_cast<int16_t>(value(rng));
                    bufferU[i] = static_cast<int16_t>(value(rng));
                    break;
                case Values::Highest: bufferV[i] = bufferU[i] = 19400; break;
                case Values::Lowest: bufferV[i] = bufferU[i] = -3100; break;
                case Values::Alternating: bufferV[i] = bufferU[i] = (i & 1) ? 19400 : -3100; break;
            }
        }
        const int16_t* columnsV = bufferV.data() + kPad;
        const int16_t* columnsU = bufferU.data() + kPad;
        for (bool ordered : {true, false}) {
            for (int width : {1, 7, 8, 9, 15, 16, 17, 127, 290}) {
                SCOPED_TRACE(::testing::Message() << "values " << int(values) << (ordered ? " ordered" : " random")
                             << " width " << width);
                std::vector<int32_t> fixedX(width);
                std::uniform_int_distribution<int32_t> anywhere(-4 * 256, (kColumns - 1 + 4) * 256);
                for (int x = 0; x < width; ++x)
                    fixedX[x] = ordered ? -4 * 256 + x * 263 + (x * x) % 97 : anywhere(rng);
                for (bool chroma : {false, true}) {
                    const size_t bytes = static_cast<size_t>(width) * (chroma ? 2 : 1);
                    std::vector<uint8_t> vec(bytes + 16, kSentinel), twin(bytes + 16, kSentinel);
                    if (chroma) {
                        horizontalPassChromaRowNeon(columnsV, columnsU, fixedX.data(), vec.data(), width);
                        horizontalPassChromaRowScalar(columnsV, columnsU, fixedX.data(), twin.data(), 0, width);
                    } else {
                        horizontalPassLumaRowNeon(columnsV, fixedX.data(), vec.data(), width);
                        horizontalPassLumaRowScalar(columnsV, fixedX.data(), twin.data(), 0, width);
                    }
                    for (size_t i = 0; i < vec.size(); ++i)
                        ASSERT_EQ(vec[i], twin[i]) << (chroma ? "chroma" : "luma") << " byte " << i;
                    for (size_t i = bytes; i < vec.size(); ++i) ASSERT_EQ(vec[i], kSentinel);
                }
            }
        }
    }
}

// The whole rows (positions, the columns each row needs, the replicated border) against
// the scalar twins run over every source column: a column's value does not depend on
// which of them a row needs.
TEST(CubicWarpKernels, RowsMatchTheScalarTwinsOverWholeColumns) {
    for (const cv::Size sourceSize : {cv::Size(67, 45), cv::Size(301, 37)}) {
        for (bool chroma : {false, true}) {
            const cv::Mat src = makePlane(sourceSize.height, sourceSize.width, chroma ? CV_8UC2 : CV_8UC1,
                                          Content::Random, 17);
            const CubicSource source = sourceOf(src);
            for (const MatrixCase& mc : matrixCases(sourceSize)) {
                SCOPED_TRACE(::testing::Message() << mc.name << (chroma ? " chroma" : " luma") << " source "
                             << sourceSize);
                const cv::Size outSize(sourceSize.width + 13, sourceSize.height);
                cv::Mat out(outSize, chroma ? CV_8UC2 : CV_8UC1), coverage(outSize, CV_8UC1);
                const cv::Matx33d h = chroma ? chromaHomography(mc.h) : mc.h;
                if (chroma) {
                    warpChromaCubicRows(src, mc.h, out, 0, outSize.height);
                } else {
                    warpLumaCubicRows(src, mc.h, out, &coverage, 0, outSize.height);
                }
                const int pad = 16, w = sourceSize.width;
                std::vector<int16_t> bufferV(w + 2 * pad), bufferU(w + 2 * pad);
                std::vector<int32_t> fixedX(outSize.width);
                std::vector<uint8_t> rowCoverage(outSize.width), expected(outSize.width * 2);
                for (int y = 0; y < outSize.height; ++y) {
                    const SourceLine line = sourceLine(h, y);
                    if (!line.usable) continue;  // sampled directly; checked against the formula below
                    warpPositionsRowScalar(cubicRowMapping(h, y, outSize.width), w, sourceSize.height, fixedX.data(),
                                           rowCoverage.data(), 0, outSize.width);
                    int16_t* v = bufferV.data() + pad;
                    int16_t* u = bufferU.data() + pad;
                    if (chroma) {
                        verticalPassChromaRowScalar(source, line, v, u, 0, w);
                    } else {
                        verticalPassLumaRowScalar(source, line, v, 0, w);
                    }
                    for (int i = 0; i < pad; ++i) {
                        v[-1 - i] = v[0], u[-1 - i] = u[0];
                        v[w + i] = v[w - 1], u[w + i] = u[w - 1];
                    }
                    if (chroma) {
                        horizontalPassChromaRowScalar(v, u, fixedX.data(), expected.data(), 0, outSize.width);
                    } else {
                        horizontalPassLumaRowScalar(v, fixedX.data(), expected.data(), 0, outSize.width);
                    }
                    const uint8_t* got = out.ptr<uint8_t>(y);
                    for (int i = 0; i < outSize.width * (chroma ? 2 : 1); ++i)
                        ASSERT_EQ(got[i], expected[i]) << "byte " << i << ", y " << y;
                    if (!chroma) {
                        for (int x = 0; x < outSize.width; ++x)
                            ASSERT_EQ(coverage.at<uint8_t>(y, x), rowCoverage[x]) << "coverage x " << x << ", y " << y;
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

// The warp's definition in double precision with exact taps: each of the four tap columns
// resampled vertically at `columnY(column)`, then horizontally at sx.
template <typename ColumnY>
double referenceSample(const cv::Mat& plane, double sx, ColumnY columnY) {
    const double fx = std::floor(sx);
    double wx[4];
    exactTaps(sx - fx, wx);
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = std::clamp(static_cast<int>(fx) - 1 + i, 0, plane.cols - 1);
        const double sy = columnY(c);
        const double fy = std::floor(sy);
        double wy[4];
        exactTaps(sy - fy, wy);
        double column = 0;
        for (int j = 0; j < 4; ++j) {
            const int r = std::clamp(static_cast<int>(fy) - 1 + j, 0, plane.rows - 1);
            column += wy[j] * plane.at<uint8_t>(r, c);
        }
        sum += wx[i] * column;
    }
    return std::clamp(sum, 0.0, 255.0);
}

// The reference warp of pixel (x, y): along the row's source line (per column, or per
// aligned group of eight on a nearly level line) or, on rows without a usable line, at
// the pixel's own position; `direct` forces the latter everywhere.
double referencePixel(const cv::Mat& plane, const cv::Matx33d& h, int x, int y, bool direct) {
    const cv::Point2d s = mapPoint(h, x, y);
    const cv::Vec3d p = h * cv::Vec3d(0, y, 1.0), h0(h(0, 0), h(1, 0), h(2, 0));
    const cv::Vec3d l = p.cross(h0);
    const double b = -l[0] / l[1], a = -l[2] / l[1];
    if (direct || !(std::fabs(b) <= 0.125)) return referenceSample(plane, s.x, [&](int) { return s.y; });
    const bool grouped = std::fabs(b) <= 1.0 / 128;
    return referenceSample(plane, s.x, [&](int c) { return a + b * (grouped ? (c & ~7) + 3.5 : c); });
}

struct ErrorStats {
    double max = 0, mean = 0;
};

// Every third pixel of every third row (the reference is slow).
ErrorStats compareToReference(const cv::Mat& plane, const cv::Matx33d& h, bool direct, int border) {
    const cv::Mat out = warpLuma(plane, h);
    ErrorStats e;
    int n = 0;
    for (int r = border; r < plane.rows - border; r += 3)
        for (int x = border + r % 3; x < plane.cols - border; x += 3) {
            const double d = std::abs(out.at<uint8_t>(r, x) - referencePixel(plane, h, x, r, direct));
            e.max = std::max(e.max, d);
            e.mean += d;
            ++n;
        }
    e.mean /= std::max(n, 1);
    return e;
}

// Fixed-point taps, 1/256 positions and single-precision mapping against the definition
// in double (the output's own rounding alone costs 0.25 on average), for the three ways a row is sampled: a bracket's slight rotation (groups of
// eight share a vertical position), a 3 degree rotation (every column its own) and a 10
// degree one (no usable line: every pixel at its own position). Content: a camera-like
// scene and pure noise (the steepest there is).
TEST(CubicWarp, CloseToDoublePrecisionReference) {
    const cv::Size size = emulated() ? cv::Size(160, 120) : cv::Size(400, 300);
    const cv::Mat scene = testing::makeTexturedLuma(size, 8);
    const cv::Mat noise = makePlane(size.height, size.width, CV_8UC1, Content::Random, 5);
    const cv::Matx33d tilt(1, 0, 0, 0, 1, 0, 3e-5, -2e-5, 1);
    struct Case {
        const char* name;
        const cv::Mat* plane;
        cv::Matx33d h;
        double maxError, meanError;
    };
    const Case cases[] = {
        {"bracket, scene", &scene, testing::similarityAboutCentre(size, 3.37, -2.21, 1.017, 0.4) * tilt, 1.0, 0.27},
        {"bracket, noise", &noise, testing::similarityAboutCentre(size, 3.37, -2.21, 1.017, 0.4) * tilt, 1.5, 0.3},
        {"3 degrees, noise", &noise, testing::similarityAboutCentre(size, -1.3, 0.6, 0.99, 3.0), 1.5, 0.3},
        {"10 degrees, noise", &noise, testing::similarityAboutCentre(size, 2.5, 1.5, 1.0, 10.0), 1.5, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorStats e = compareToReference(*c.plane, c.h, false, 0);
        std::printf("%s: max error %.3f, mean %.4f\n", c.name, e.max, e.mean);
        EXPECT_LE(e.max, c.maxError);
        EXPECT_LE(e.mean, c.meanError);
    }
    // The two passes against a direct 4 x 4 sum at each pixel's own position: the
    // footprint's tilt and the shared group positions (under 0.03 px here) cost little on
    // a camera-like scene: a few levels at its steepest texture, nothing on average.
    const ErrorStats e = compareToReference(scene, cases[0].h, true, 4);
    std::printf("two passes against the direct sum: max %.3f, mean %.4f\n", e.max, e.mean);
    EXPECT_LE(e.max, 6.0);
    EXPECT_LE(e.mean, 0.35);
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
// texture; Catmull-Rom keeps more of it and Keys' a = -0.75 more again (as OpenCV's cubic,
// the same kernel). Energy of the 3 x 3 Laplacian relative to the source's.
TEST(CubicWarp, HalfPixelShiftKeepsDetailBetterThanCatmullRom) {
    const cv::Size size = emulated() ? cv::Size(240, 180) : cv::Size(640, 480);
    const cv::Mat src = testing::makeTexturedLuma(size, 21);
    const cv::Mat ours = warpLuma(src, translation(0.5, 0.5));
    const cv::Mat shift(cv::Matx23d(1, 0, 0.5, 0, 1, 0.5));
    cv::Mat bilinear, cubic, catmullRom;
    cv::warpAffine(src, bilinear, shift, size, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    cv::warpAffine(src, cubic, shift, size, cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const cv::Mat half = (cv::Mat_<float>(1, 4) << -1 / 16.f, 9 / 16.f, 9 / 16.f, -1 / 16.f);
    cv::sepFilter2D(src, catmullRom, CV_8U, half, half.t(), cv::Point(1, 1), 0, cv::BORDER_REPLICATE);
    const cv::Rect inner(8, 8, size.width - 16, size.height - 16);
    const double source = testing::laplacianEnergy(src(inner));
    auto kept = [&](const cv::Mat& m) { return testing::laplacianEnergy(m(inner)) / source; };
    std::printf("Laplacian energy kept: ours %.3f, OpenCV cubic %.3f, Catmull-Rom %.3f, bilinear %.3f\n", kept(ours),
                kept(cubic), kept(catmullRom), kept(bilinear));
    EXPECT_GT(kept(ours), 1.6 * kept(bilinear));
    EXPECT_GT(kept(ours), 1.1 * kept(catmullRom));
    EXPECT_NEAR(kept(ours), kept(cubic), 0.03 * kept(cubic));
}

// The cubic rings at an ideal step by its negative lobe, at most 11 % of the step
// (Catmull-Rom 7 %), and hardly at all at an edge a camera gives (blurred over a pixel or
// two). Steps across x and y at sub-pixel offsets.
TEST(CubicWarp, HardEdgesRingOnlyAsTheKernelDoes) {
    const cv::Size size(64, 48);
    struct Case {
        const char* name;
        bool vertical;
        double offset, blurSigma;
        double maxOvershoot;  // beyond the flat sides, in levels
    };
    const int lo = 40, hi = 200;
    const Case cases[] = {
        {"ideal vertical edge, half pixel", true, 0.5, 0.0, 0.12 * (hi - lo)},
        {"ideal vertical edge, quarter pixel", true, 0.25, 0.0, 0.12 * (hi - lo)},
        {"ideal horizontal edge, 0.7 pixel", false, 0.7, 0.0, 0.12 * (hi - lo)},
        {"camera vertical edge, half pixel", true, 0.5, 1.0, 2.0},
        {"camera horizontal edge, 0.3 pixel", false, 0.3, 1.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat src(size, CV_8UC1, cv::Scalar(lo));
        if (c.vertical) {
            src.colRange(size.width / 2, size.width) = hi;
        } else {
            src.rowRange(size.height / 2, size.height) = hi;
        }
        if (c.blurSigma > 0) cv::GaussianBlur(src, src, cv::Size(0, 0), c.blurSigma);
        double srcLo, srcHi, outLo, outHi;
        cv::minMaxLoc(src, &srcLo, &srcHi);
        cv::minMaxLoc(warpLuma(src, c.vertical ? translation(c.offset, 0) : translation(0, c.offset)), &outLo, &outHi);
        std::printf("%s: %g..%g from %g..%g\n", c.name, outLo, outHi, srcLo, srcHi);
        EXPECT_LE(outHi - srcHi, c.maxOvershoot);
        EXPECT_LE(srcLo - outLo, c.maxOvershoot);
        if (c.blurSigma == 0) {
            EXPECT_GT(outHi, srcHi);  // a kernel without negative lobes would not ring
        }
    }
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
    EXPECT_EQ(digest(outY), 0x248c3e580c54f91full);
    EXPECT_EQ(digest(outVU), 0x6b91c3c3fb33bb7full);
    EXPECT_EQ(digest(coverage), 0x18fba1360e4ea5e7ull);
}

// The widest plane the stack API takes (positions near the fixed-point limit, the most
// column groups per row): an integer shift still copies.
TEST(CubicWarp, WidestPlaneShiftsExactly) {
    const cv::Mat y = makePlane(6, CLARIVEX_STACK_MAX_SIDE, CV_8UC1, Content::Random, 41);
    cv::Mat coverage;
    const cv::Mat out = warpLuma(y, translation(3, 1), &coverage);
    EXPECT_EQ(cv::norm(out(cv::Rect(0, 0, y.cols - 3, 5)), y(cv::Rect(3, 1, y.cols - 3, 5)), cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(coverage(cv::Rect(0, 0, y.cols - 3, 5)) != 255), 0);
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
