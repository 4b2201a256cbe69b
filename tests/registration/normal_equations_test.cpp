#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/normal_equations.h"

namespace clarivex {
namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The vector sums against the scalar ones, bit for bit (the sign of a zero included), on
// the lower triangle and b: sample counts around nothing and one, rows taken out of order
// and repeated, weights of zero and of very different sizes, and sums that start from
// values already there (the fit adds into a cleared system, a caller may not).
TEST(NormalEquations, VectorMatchesScalarBitForBit) {
    struct Case {
        const char* name;
        int samples;  // rows of the Jacobian
        int count;    // terms summed
        double scale; // spread of the magnitudes, as a power of ten
        bool startNonZero;
    };
    const Case kCases[] = {
        {"nothing", 4, 0, 0, true},        {"one term", 4, 1, 0, false},
        {"two terms", 3, 2, 0, true},      {"seven terms", 16, 7, 3, false},
        {"many terms", 500, 2000, 6, true}, {"huge and tiny", 64, 300, 150, false},
    };
    cv::RNG rng(71);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<double> jacobian(static_cast<size_t>(c.samples) * 8);
        for (double& j : jacobian) {
            const int kind = rng.uniform(0, 10);
            j = kind == 0 ? 0.0 : kind == 1 ? -0.0 : rng.uniform(-1.0, 1.0) * std::pow(10.0, rng.uniform(-c.scale, c.scale));
        }
        std::vector<int> rows(static_cast<size_t>(c.count));
        std::vector<double> weights(rows.size()), residuals(rows.size());
        for (int k = 0; k < c.count; ++k) {
            rows[k] = rng.uniform(0, c.samples);
            weights[k] = rng.uniform(0, 8) == 0 ? 0.0 : rng.uniform(0.0, 1.0);
            residuals[k] = rng.uniform(0, 8) == 0 ? -0.0 : rng.uniform(-50.0, 50.0);
        }
        double A[2][64], b[2][8];
        for (int i = 0; i < 64; ++i) A[0][i] = A[1][i] = c.startNonZero ? rng.uniform(-1.0, 1.0) : 0.0;
        for (int i = 0; i < 8; ++i) b[0][i] = b[1][i] = c.startNonZero ? rng.uniform(-1.0, 1.0) : 0.0;
        accumulateNormalEquationsScalar(jacobian.data(), rows.data(), weights.data(), residuals.data(),
                                        c.count, A[0], b[0]);
        accumulateNormalEquationsNeon(jacobian.data(), rows.data(), weights.data(), residuals.data(),
                                      c.count, A[1], b[1]);
        for (int r = 0; r < 8; ++r) {
            EXPECT_TRUE(sameBits(b[0][r], b[1][r])) << "b " << r << ": " << b[0][r] << " vs " << b[1][r];
            for (int col = 0; col <= r; ++col)
                EXPECT_TRUE(sameBits(A[0][8 * r + col], A[1][8 * r + col]))
                    << "A " << r << "," << col << ": " << A[0][8 * r + col] << " vs " << A[1][8 * r + col];
        }
    }
}

// The scalar sums are the plain formulas: one term of a known row gives w J[r] e and
// w J[r] J[c] exactly.
TEST(NormalEquations, OneTermIsTheOuterProduct) {
    const double J[8] = {1, -2, 0.5, 3, 0, -1, 0.25, 4};
    const int rows[1] = {0};
    const double w[1] = {2}, e[1] = {-3};
    double A[64] = {}, b[8] = {};
    accumulateNormalEquationsNeon(J, rows, w, e, 1, A, b);
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(b[r], 2 * J[r] * -3);
        for (int c = 0; c <= r; ++c) EXPECT_EQ(A[8 * r + c], 2 * J[r] * J[c]);
    }
}

}  // namespace
}  // namespace clarivex
