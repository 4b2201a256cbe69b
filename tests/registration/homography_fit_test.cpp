/*
 * Holds the homography fit to a scalar reference, to known mappings and to degenerate input.
 * Points and a matrix go through mapped(), which fills `a` with the points and `b` with their
 * images; input() lends those arrays to the fit, and fit() returns nine row-major coefficients
 * together with the path taken. Several tests assert the path as well, since a correct matrix from
 * the wrong path would leave one set of sums untested.
 */
#include "registration/homography_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

namespace clarivex {
namespace {

// Packed (x, y) pairs and the index list 0..n-1 unless given.
struct PointSet {
    std::vector<float> a, b;
    std::vector<uint16_t> indices;

    // The result points into this object's vectors and owns nothing, so the PointSet must outlive
    // it and must not grow while it is in use. The pair count comes from `a` alone; `b` has to
    // hold as many.
    HomographyFitInput input() const {
        return {a.data(),
                b.data(),
                2,
                2,
                static_cast<uint32_t>(a.size() / 2),
                indices.data(),
                static_cast<uint32_t>(indices.size())};
    }
};

// Works in double and narrows to float only on return. The divisor is not checked, so callers must
// keep points off the line where it becomes zero.
cv::Point2f apply(const cv::Matx33d& H, float x, float y) {
    const double d = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    return {static_cast<float>((H(0, 0) * x + H(0, 1) * y + H(0, 2)) / d),
            static_cast<float>((H(1, 0) * x + H(1, 1) * y + H(1, 2)) / d)};
}

PointSet mapped(const std::vector<cv::Point2f>& points, const cv::Matx33d& H) {
    PointSet s;
    for (const cv::Point2f& p : points) {
        const cv::Point2f q = apply(H, p.x, p.y);
        s.a.insert(s.a.end(), {p.x, p.y});
        s.b.insert(s.b.end(), {q.x, q.y});
    }
    // Indices are 16 bits wide: beyond 65536 points iota would wrap and repeat pairs. The largest
    // set here has 1000.
    s.indices.resize(points.size());
    std::iota(s.indices.begin(), s.indices.end(), 0);
    return s;
}

std::vector<cv::Point2f> square(float side) { return {{0, 0}, {side, 0}, {0, side}, {side, side}}; }

struct Fit {
    float h[9];
    FitPath path;
};

Fit fit(const PointSet& s) {
    Fit f;
    f.path = fitHomographyTraced(s.input(), f.h);
    return f;
}

TEST(HomographyFit, VectorSumsMatchScalarLanesBitForBit) {
    cv::RNG rng(2024);
    const int counts[] = {4, 5, 6, 7, 8, 9, 13, 127, 1000};
    // Ranges small enough for single precision and pixel ranges that fall back.
    const float ranges[] = {1.0f, 8.0f, 40.0f, 4000.0f};
    // Counts how many of the 9 x 4 x 4 = 144 cases ran in single precision. If they all fell back
    // to double, the bitwise comparison would say nothing about the single-precision sums.
    int singleCases = 0;
    for (int count : counts) {
        for (float range : ranges) {
            for (int trial = 0; trial < 4; ++trial) {
                // Dividing the projective terms by the range bounds each product with a coordinate
                // by 1e-3, so the divisor stays between 0.998 and 1.002 at any range.
                const cv::Matx33d H(
                    1 + rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05), rng.uniform(-3.0, 3.0),
                    rng.uniform(-0.05, 0.05), 1 + rng.uniform(-0.05, 0.05), rng.uniform(-3.0, 3.0),
                    rng.uniform(-1e-3, 1e-3) / range, rng.uniform(-1e-3, 1e-3) / range, 1);
                std::vector<cv::Point2f> points;
                for (int i = 0; i < count; ++i)
                    points.emplace_back(rng.uniform(0.0f, range), rng.uniform(0.0f, range));
                PointSet s = mapped(points, H);
                for (float& v : s.b) v += rng.uniform(-0.5f, 0.5f) * range / 100;  // noise
                // Reversed indices change the order of summation and with it the rounding; both
                // forms must follow the index list in the same order to stay bit-identical.
                if (trial == 3) std::reverse(s.indices.begin(), s.indices.end());
                float vec[9], ref[9];
                fitHomographyNeon(s.input(), vec);
                fitHomographyScalar(s.input(), ref);
                float traced[9];
                if (fitHomographyTraced(s.input(), traced) == FitPath::SinglePrecision)
                    ++singleCases;
                for (int k = 0; k < 9; ++k) {
                    // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
                    ASSERT_EQ(std::memcmp(&vec[k], &ref[k], sizeof(float)), 0)
                        << "count " << count << " range " << range << " trial " << trial << " h"
                        << k << ": " << vec[k] << " vs " << ref[k];
                }
            }
        }
    }
    EXPECT_GT(singleCases, 20) << "the single-precision sums must be exercised";
}

TEST(HomographyFit, ConditioningDecidesThePath) {
    struct Case {
        const char* name;
        std::vector<cv::Point2f> points;
        cv::Matx33d H;
        FitPath path;
        float expected[9];
        float tolerance;
    };
    const cv::Matx33d identity = cv::Matx33d::eye();
    const cv::Matx33d shift(1, 0, 5, 0, 1, -3, 0, 0, 1);
    // The same square moves from single to double precision when its side grows from 5 to 200, so
    // scale alone can decide. Collinear and coincident points have no unique solution and give
    // eight zeros and a final 1; their tolerance of 0 demands exact values.
    const Case cases[] = {
        {"unit corners, translation",
         square(1),
         shift,
         FitPath::SinglePrecision,
         {1, 0, 5, 0, 1, -3, 0, 0, 1},
         1e-4f},
        {"5 x 5 corners, identity",
         square(5),
         identity,
         FitPath::SinglePrecision,
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         1e-4f},
        {"200 x 200 corners, identity",
         square(200),
         identity,
         FitPath::DoublePrecision,
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         1e-6f},
        {"four points on y = 0",
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
         identity,
         FitPath::DoublePrecision,
         {0, 0, 0, 0, 0, 0, 0, 0, 1},
         0.0f},
        {"four times the same point",
         {{7, 9}, {7, 9}, {7, 9}, {7, 9}},
         identity,
         FitPath::DoublePrecision,
         {0, 0, 0, 0, 0, 0, 0, 0, 1},
         0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Fit f = fit(mapped(c.points, c.H));
        EXPECT_EQ(f.path, c.path);
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(f.h[k], c.expected[k], c.tolerance) << "h" << k;
    }
}

TEST(HomographyFit, RecoversProjectiveMappingOnPixelCoordinates) {
    const cv::Matx33d H(1.02, 0.015, -7.5, -0.01, 0.99, 4.25, 2e-5, -1e-5, 1);
    cv::RNG rng(5);
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 200; ++i)
        points.emplace_back(rng.uniform(0.0f, 1000.0f), rng.uniform(0.0f, 750.0f));
    const Fit f = fit(mapped(points, H));
    EXPECT_EQ(f.path, FitPath::DoublePrecision);
    const cv::Matx33d got(f.h[0], f.h[1], f.h[2], f.h[3], f.h[4], f.h[5], f.h[6], f.h[7], f.h[8]);
    // Compares mapped corners instead of coefficients, because equal coefficient errors weigh
    // differently: 1e-6 in h[6] changes the divisor by 1e-3 at x = 1000, which moves the point by
    // about a pixel.
    for (cv::Point2f p :
         {cv::Point2f(0, 0), cv::Point2f(1000, 0), cv::Point2f(0, 750), cv::Point2f(1000, 750)}) {
        const cv::Point2f want = apply(H, p.x, p.y), have = apply(got, p.x, p.y);
        EXPECT_LT(cv::norm(want - have), 0.01) << p;
    }
}

TEST(HomographyFit, FewerThanFourIndicesGiveNineZeros) {
    PointSet s = mapped(square(10), cv::Matx33d::eye());
    for (uint32_t count : {0u, 1u, 3u}) {
        SCOPED_TRACE(count);
        HomographyFitInput in = s.input();
        // The arrays still hold four pairs; only the count is too small. Here h[8] is 0 as well,
        // which sets this result apart from the singular one, where it is 1.
        in.indexCount = count;
        float h[9], ref[9];
        std::fill(h, h + 9, 42.0f);
        std::fill(ref, ref + 9, 42.0f);
        EXPECT_EQ(fitHomographyTraced(in, h), FitPath::TooFewPoints);
        fitHomographyScalar(in, ref);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(h[k], 0.0f);
            EXPECT_EQ(ref[k], 0.0f);
        }
    }
    // Missing arrays are treated as no points at all.
    HomographyFitInput in = s.input();
    in.indices = nullptr;
    float h[9];
    fitHomographyNeon(in, h);
    for (float v : h) EXPECT_EQ(v, 0.0f);
}

TEST(HomographyFit, IndexListSelectsThePairsAndStridesApply) {
    // Points 1, 3, 5, 7 follow the translation; the others are poison that must not be read.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Point2f corners[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    // The floats that pad each stride stay NaN too, so a wrong stride spoils the result just as a
    // wrong index does. Pair 3 sits at a[9], a[10] and b[12], b[13].
    std::vector<float> a(8 * 3, nan), b(8 * 4, nan);  // strides 3 and 4
    const uint16_t picked[4] = {3, 1, 7, 5};
    for (int k = 0; k < 4; ++k) {
        const int i = picked[k];
        a[3 * i] = corners[k].x;
        a[3 * i + 1] = corners[k].y;
        b[4 * i] = corners[k].x + 5;
        b[4 * i + 1] = corners[k].y - 3;
    }
    HomographyFitInput in{a.data(), b.data(), 3, 4, 2 /* ignored */, picked, 4};
    float h[9], ref[9];
    EXPECT_EQ(fitHomographyTraced(in, h), FitPath::SinglePrecision);
    fitHomographyScalar(in, ref);
    const float expected[9] = {1, 0, 5, 0, 1, -3, 0, 0, 1};
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(h[k], expected[k], 1e-4f) << "h" << k;
        EXPECT_EQ(h[k], ref[k]);
    }
}

TEST(HomographyFit, NonFiniteCoordinatesGiveTheSingularResult) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float bad : {nan, inf, -inf}) {
        for (int where = 0; where < 4; ++where) {
            SCOPED_TRACE(::testing::Message() << bad << " in coordinate " << where);
            PointSet s = mapped(square(50), cv::Matx33d::eye());
            s.a.insert(s.a.end(), {10, 20});
            s.b.insert(s.b.end(), {10, 20});
            // Index 4 names the fifth pair, floats 8 and 9 after the four corners. `where` 0 and 1
            // spoil its x and y in `a`, 2 and 3 those in `b`. The four good corners alone would
            // give a valid fit, so the zeros must come from the bad value.
            s.indices.push_back(4);
            (where < 2 ? s.a : s.b)[8 + where % 2] = bad;
            const Fit f = fit(s);
            EXPECT_EQ(f.path, FitPath::DoublePrecision);
            for (int k = 0; k < 8; ++k) EXPECT_EQ(f.h[k], 0.0f) << "h" << k;
            EXPECT_EQ(f.h[8], 1.0f);
        }
    }
}

}  // namespace
}  // namespace clarivex
