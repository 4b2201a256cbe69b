/*
 * Fits a homography with its last entry fixed at 1 to indexed point pairs by linear least squares.
 * The pairs are reduced to a small set of sums, the sums fill 8x8 normal equations, and a Cholesky
 * solve gives the other eight entries. Single precision is tried first; if the sums are badly
 * scaled or the solve fails, the pairs are summed again in double. The vector and scalar entry
 * points differ only in how they build the single-precision sums, and both group the additions
 * alike, so a change to one summing path has to be made in the other.
 */
#include "registration/homography_fit.h"

#include <cmath>
#include <cstddef>

#include "platform/simd.h"

namespace clarivex {
namespace {

// The distinct entries of the 8x8 normal equations. r stands for u^2 + v^2.
template <typename T>
struct FitSums {
    // A field name lists the factors summed: xy is the sum of x * y, uxy the sum of u * x * y. The
    // number of pairs is not stored here and is passed separately.
    T xx, xy, yy, x, y;
    T uxx, uxy, uyy, ux, uy, u;
    T vxx, vxy, vyy, vx, vy, v;
    T rxx, rxy, ryy, rx, ry;
};

// Every sum in one place, so that the vector lanes, the scalar lanes, the tail and the
// double-precision path form each product the same way.
#define CLARIVEX_FIT_SUM_FIELDS(F)                                                               \
    F(xx)                                                                                        \
    F(xy) F(yy) F(x) F(y) F(uxx) F(uxy) F(uyy) F(ux) F(uy) F(u) F(vxx) F(vxy) F(vyy) F(vx) F(vy) \
        F(v) F(rxx) F(rxy) F(ryy) F(rx) F(ry)

// The field list macro expands to one assignment for each sum, so a sum added to the struct must
// be added to the list too, or it starts uninitialised.
template <typename T>
FitSums<T> zeroSums() {
    FitSums<T> s;
#define CLARIVEX_ZERO(f) s.f = T(0);
    CLARIVEX_FIT_SUM_FIELDS(CLARIVEX_ZERO)
#undef CLARIVEX_ZERO
    return s;
}

template <typename T>
void addCorrespondence(FitSums<T>& s, T x, T y, T u, T v) {
    const T xx = x * x, xy = x * y, yy = y * y;
    // The u row and the v row of a pair both feed the last two unknowns, and their squares add up:
    // u = 2, v = 3, x = 1 adds 4 + 9 = 13 to rxx.
    const T r = u * u + v * v;
    s.xx += xx;
    s.xy += xy;
    s.yy += yy;
    s.x += x;
    s.y += y;
    s.uxx += u * xx;
    s.uxy += u * xy;
    s.uyy += u * yy;
    s.ux += u * x;
    s.uy += u * y;
    s.u += u;
    s.vxx += v * xx;
    s.vxy += v * xy;
    s.vyy += v * yy;
    s.vx += v * x;
    s.vy += v * y;
    s.v += v;
    s.rxx += r * xx;
    s.rxy += r * xy;
    s.ryy += r * yy;
    s.rx += r * x;
    s.ry += r * y;
}

struct Correspondence {
    float x, y, u, v;
};

// Strides count floats, not bytes: stride 2 and index 3 read floats 6 and 7. Each index must
// address a point in both arrays.
Correspondence correspondence(const HomographyFitInput& in, uint32_t k) {
    const size_t i = in.indices[k];
    const float* a = in.pointsA + static_cast<size_t>(in.strideA) * i;
    const float* b = in.pointsB + static_cast<size_t>(in.strideB) * i;
    return {a[0], a[1], b[0], b[1]};
}

// Sums of the correspondences after the whole groups of four, one at a time.
void addTail(FitSums<float>& s, const HomographyFitInput& in) {
    // Clearing the low two bits gives the first pair outside the groups of four: for 10 pairs the
    // tail is 8 and 9.
    for (uint32_t k = in.indexCount & ~3u; k < in.indexCount; ++k) {
        const Correspondence c = correspondence(in, k);
        addCorrespondence(s, c.x, c.y, c.u, c.v);
    }
}

// Lane k holds correspondences 4i + k; lanes are combined as (l0 + l1) + (l2 + l3).
FitSums<float> singleSumsScalar(const HomographyFitInput& in) {
    FitSums<float> lanes[4] = {zeroSums<float>(), zeroSums<float>(), zeroSums<float>(),
                               zeroSums<float>()};
    // With 10 pairs, lane 0 sums pairs 0 and 4, lane 1 pairs 1 and 5, and so on.
    for (uint32_t k = 0; k + 4 <= in.indexCount; k += 4) {
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const Correspondence c = correspondence(in, k + lane);
            addCorrespondence(lanes[lane], c.x, c.y, c.u, c.v);
        }
    }
    FitSums<float> s;
// Float addition depends on its order, so this grouping has to stay the same as in laneSum.
#define CLARIVEX_REDUCE(f) s.f = (lanes[0].f + lanes[1].f) + (lanes[2].f + lanes[3].f);
    CLARIVEX_FIT_SUM_FIELDS(CLARIVEX_REDUCE)
#undef CLARIVEX_REDUCE
    addTail(s, in);
    return s;
}

struct VectorSums {
#define CLARIVEX_DECLARE(f) float32x4_t f;
    CLARIVEX_FIT_SUM_FIELDS(CLARIVEX_DECLARE)
#undef CLARIVEX_DECLARE
};

// Adds the lanes in the same pairs as the reduction in singleSumsScalar.
float laneSum(float32x4_t a) {
    return (vgetq_lane_f32(a, 0) + vgetq_lane_f32(a, 1)) +
           (vgetq_lane_f32(a, 2) + vgetq_lane_f32(a, 3));
}

// Vector twin of singleSumsScalar: each register lane plays the part of one entry of its lanes
// array, and the tail is added after the reduction in both.
FitSums<float> singleSumsNeon(const HomographyFitInput& in) {
    VectorSums s;
#define CLARIVEX_ZERO(f) s.f = vdupq_n_f32(0.0f);
    CLARIVEX_FIT_SUM_FIELDS(CLARIVEX_ZERO)
#undef CLARIVEX_ZERO
    for (uint32_t k = 0; k + 4 <= in.indexCount; k += 4) {
        // Indexed pairs need not be adjacent in memory, so four are gathered into arrays before
        // loading.
        float xs[4], ys[4], us[4], vs[4];
        for (uint32_t lane = 0; lane < 4; ++lane) {
            const Correspondence c = correspondence(in, k + lane);
            xs[lane] = c.x;
            ys[lane] = c.y;
            us[lane] = c.u;
            vs[lane] = c.v;
        }
        const float32x4_t x = vld1q_f32(xs), y = vld1q_f32(ys);
        const float32x4_t u = vld1q_f32(us), v = vld1q_f32(vs);
        // Multiplication and addition are separate steps here and below; a fused form would round
        // once instead of twice and could drift from the scalar sums.
        const float32x4_t xx = vmulq_f32(x, x), xy = vmulq_f32(x, y), yy = vmulq_f32(y, y);
        const float32x4_t r = vaddq_f32(vmulq_f32(u, u), vmulq_f32(v, v));
        s.xx = vaddq_f32(s.xx, xx);
        s.xy = vaddq_f32(s.xy, xy);
        s.yy = vaddq_f32(s.yy, yy);
        s.x = vaddq_f32(s.x, x);
        s.y = vaddq_f32(s.y, y);
        s.uxx = vaddq_f32(s.uxx, vmulq_f32(u, xx));
        s.uxy = vaddq_f32(s.uxy, vmulq_f32(u, xy));
        s.uyy = vaddq_f32(s.uyy, vmulq_f32(u, yy));
        s.ux = vaddq_f32(s.ux, vmulq_f32(u, x));
        s.uy = vaddq_f32(s.uy, vmulq_f32(u, y));
        s.u = vaddq_f32(s.u, u);
        s.vxx = vaddq_f32(s.vxx, vmulq_f32(v, xx));
        s.vxy = vaddq_f32(s.vxy, vmulq_f32(v, xy));
        s.vyy = vaddq_f32(s.vyy, vmulq_f32(v, yy));
        s.vx = vaddq_f32(s.vx, vmulq_f32(v, x));
        s.vy = vaddq_f32(s.vy, vmulq_f32(v, y));
        s.v = vaddq_f32(s.v, v);
        s.rxx = vaddq_f32(s.rxx, vmulq_f32(r, xx));
        s.rxy = vaddq_f32(s.rxy, vmulq_f32(r, xy));
        s.ryy = vaddq_f32(s.ryy, vmulq_f32(r, yy));
        s.rx = vaddq_f32(s.rx, vmulq_f32(r, x));
        s.ry = vaddq_f32(s.ry, vmulq_f32(r, y));
    }
    FitSums<float> total;
#define CLARIVEX_REDUCE(f) total.f = laneSum(s.f);
    CLARIVEX_FIT_SUM_FIELDS(CLARIVEX_REDUCE)
#undef CLARIVEX_REDUCE
    addTail(total, in);
    return total;
}

// Normal equations for h0..h7 with h8 = 1: rows (x, y, 1, 0, 0, 0, -ux, -uy) -> u and
// (0, 0, 0, x, y, 1, -vx, -vy) -> v, summed as outer products.
template <typename T>
void normalEquations(const FitSums<T>& s, T count, T M[8][8], T b[8]) {
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) M[i][j] = T(0);
    // clang-format off
    M[0][0] = s.xx; M[0][1] = s.xy; M[0][2] = s.x;  M[0][6] = -s.uxx; M[0][7] = -s.uxy;
    // Entry (i, j) sums the products of columns i and j over both rows of each pair: y times -uy
    // gives -uyy at (1, 7). Columns 0 to 2 and 3 to 5 are never nonzero in the same row, so that
    // block stays 0.
    M[1][1] = s.yy; M[1][2] = s.y;  M[1][6] = -s.uxy; M[1][7] = -s.uyy;
    M[2][2] = count; M[2][6] = -s.ux; M[2][7] = -s.uy;
    M[3][3] = s.xx; M[3][4] = s.xy; M[3][5] = s.x;  M[3][6] = -s.vxx; M[3][7] = -s.vxy;
    M[4][4] = s.yy; M[4][5] = s.y;  M[4][6] = -s.vxy; M[4][7] = -s.vyy;
    M[5][5] = count; M[5][6] = -s.vx; M[5][7] = -s.vy;
    M[6][6] = s.rxx; M[6][7] = s.rxy; M[7][7] = s.ryy;
    // Mirrors the upper triangle downward, so it must follow the assignments above. choleskySolve
    // reads only the diagonal and the lower triangle.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < i; ++j) M[i][j] = M[j][i];
    // Each row's coefficients times its target: for unknown 6 that is -ux * u - vx * v, which sums
    // to -rx.
    b[0] = s.ux; b[1] = s.uy; b[2] = s.u;
    b[3] = s.vx; b[4] = s.vy; b[5] = s.v;
    b[6] = -s.rx; b[7] = -s.ry;
    // clang-format on
}

// Cholesky M = L L^T column by column, then L y = b and L^T h = y. False when a pivot
// is not positive (NaN included).
template <typename T>
bool choleskySolve(const T M[8][8], const T b[8], T h[8]) {
    // h is not written until the factorisation has succeeded, so a false return leaves it as it
    // was.
    T L[8][8] = {};
    for (int j = 0; j < 8; ++j) {
        T pivot = M[j][j];
        for (int k = 0; k < j; ++k) pivot -= L[j][k] * L[j][k];
        // Written as a negated comparison because NaN compares false and must be refused as well;
        // this also keeps the square root and the divisions by L[j][j] away from zero.
        if (!(pivot > T(0))) return false;
        L[j][j] = std::sqrt(pivot);
        for (int i = j + 1; i < 8; ++i) {
            T sum = M[i][j];
            for (int k = 0; k < j; ++k) sum -= L[i][k] * L[j][k];
            L[i][j] = sum / L[j][j];
        }
    }
    T y[8];
    // Forward substitution: y[i] needs only the earlier entries.
    for (int i = 0; i < 8; ++i) {
        T sum = b[i];
        for (int k = 0; k < i; ++k) sum -= L[i][k] * y[k];
        y[i] = sum / L[i][i];
    }
    // Back substitution from the last unknown; L[k][i] reads L as its transpose.
    for (int i = 7; i >= 0; --i) {
        T sum = y[i];
        for (int k = i + 1; k < 8; ++k) sum -= L[k][i] * h[k];
        h[i] = sum / L[i][i];
    }
    return true;
}

// The five distinct diagonal values must be positive and within a factor of 10^8 of
// each other (reciprocal square roots within 10^4).
bool wellConditioned(const FitSums<float>& s, float count) {
    // xx, yy and count each occur twice on the diagonal of M, which leaves five values to compare.
    const float diagonal[5] = {s.xx, s.yy, count, s.rxx, s.ryy};
    float reciprocalRoot[5];
    for (int i = 0; i < 5; ++i) {
        if (!(diagonal[i] > 0.0f)) return false;
        reciprocalRoot[i] = 1.0f / std::sqrt(diagonal[i]);
    }
    // A count of 100 gives 0.1 and an rxx of 1e12 gives 1e-6; 0.1 exceeds 10000 * 1e-6 = 0.01, so
    // the fit goes to double. A sum that overflowed to infinity gives 0 and is refused the same
    // way.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            if (reciprocalRoot[i] > 10000.0f * reciprocalRoot[j]) return false;
    return true;
}

void clear(float h[9]) {
    for (int i = 0; i < 9; ++i) h[i] = 0.0f;
}

// Four pairs supply eight equations, the minimum for eight unknowns.
bool usable(const HomographyFitInput& in) {
    return in.indexCount >= 4 && in.pointsA && in.pointsB && in.indices;
}

// Shared by both entry points. The returned path names the precision used last, not whether a
// solution was found.
FitPath finishFit(const HomographyFitInput& in, const FitSums<float>& single, float h[9]) {
    const float countF = static_cast<float>(in.indexCount);
    if (wellConditioned(single, countF)) {
        float M[8][8], b[8], solution[8];
        normalEquations(single, countF, M, b);
        if (choleskySolve(M, b, solution)) {
            for (int i = 0; i < 8; ++i) h[i] = solution[i];
            h[8] = 1.0f;
            return FitPath::SinglePrecision;
        }
    }
    clear(h);
    // Summed afresh from the points, because widening the float sums would keep the rounding they
    // already carry.
    FitSums<double> sums = zeroSums<double>();
    for (uint32_t k = 0; k < in.indexCount; ++k) {
        const Correspondence c = correspondence(in, k);
        addCorrespondence<double>(sums, c.x, c.y, c.u, c.v);
    }
    double M[8][8], b[8], solution[8];
    normalEquations(sums, static_cast<double>(in.indexCount), M, b);
    // If this solve fails too, h stays at eight zeros followed by 1.
    if (choleskySolve(M, b, solution)) {
        for (int i = 0; i < 8; ++i) h[i] = static_cast<float>(solution[i]);
    }
    h[8] = 1.0f;
    return FitPath::DoublePrecision;
}

}  // namespace

// With fewer than four pairs or a null array all nine entries are 0, so h[8] tells this case from
// a failed solve, where it is 1.
FitPath fitHomographyTraced(const HomographyFitInput& input, float h[9]) {
    clear(h);
    if (!usable(input)) return FitPath::TooFewPoints;
    return finishFit(input, singleSumsNeon(input), h);
}

void fitHomographyNeon(const HomographyFitInput& input, float h[9]) { fitHomographyTraced(input, h); }

// Same steps as the traced fit with the scalar sums, without reporting the path.
void fitHomographyScalar(const HomographyFitInput& input, float h[9]) {
    clear(h);
    if (!usable(input)) return;
    finishFit(input, singleSumsScalar(input), h);
}

}  // namespace clarivex
