/*
 * Adds a batch of weighted samples into an 8 x 8 normal matrix and its right-hand side, once as a
 * plain loop and once with two-lane vectors. Both add to what A and b already hold, so the caller
 * clears them before the first batch and may then sum several batches in turn. The two group their
 * products alike, (w J[r]) first, so a change to the arithmetic of one has to be made in the other
 * too.
 */
#include "registration/normal_equations.h"

#include "platform/simd.h"

namespace clarivex {

// rows picks the Jacobian row only, while weights and residuals are indexed by k itself. A row
// listed twice therefore counts twice, each time with its own weight and residual. A count of 0
// leaves A and b as they were.
void accumulateNormalEquationsScalar(const double* jacobian, const int* rows, const double* weights,
                                     const double* residuals, int count, double* A, double* b) {
    for (int k = 0; k < count; ++k) {
        // Widened before the scaling: where long has 64 bits, 8 * rows[k] cannot overflow int for
        // large indices.
        const double* J = jacobian + 8 * static_cast<long>(rows[k]);
        const double w = weights[k], e = residuals[k];
        for (int r = 0; r < 8; ++r) {
            // With w = 2, J[r] = 3, e = 0.5 and J[c] = 4, wj is 6, b[r] gains 3 and A[8 r + c]
            // gains 24.
            const double wj = w * J[r];
            b[r] += wj * e;
            for (int c = 0; c <= r; ++c) A[8 * r + c] += wj * J[c];
        }
    }
}

// Columns in pairs: row r sums the pairs up to the one holding its diagonal (20 pairs for
// the 36 entries; the odd rows' extra entry above the diagonal is the undefined part).
// The sums stay in registers over all samples; each lane adds its products in the order
// of the samples, as the scalar loop does.
void accumulateNormalEquationsNeon(const double* jacobian, const int* rows, const double* weights,
                                   const double* residuals, int count, double* A, double* b) {
    // The name gives row, then pair: a51 holds A[42] and A[43], row 5, columns 2 and 3.
    float64x2_t a0 = vld1q_f64(A + 0);
    float64x2_t a1 = vld1q_f64(A + 8);
    float64x2_t a20 = vld1q_f64(A + 16), a21 = vld1q_f64(A + 18);
    float64x2_t a30 = vld1q_f64(A + 24), a31 = vld1q_f64(A + 26);
    float64x2_t a40 = vld1q_f64(A + 32), a41 = vld1q_f64(A + 34), a42 = vld1q_f64(A + 36);
    float64x2_t a50 = vld1q_f64(A + 40), a51 = vld1q_f64(A + 42), a52 = vld1q_f64(A + 44);
    float64x2_t a60 = vld1q_f64(A + 48), a61 = vld1q_f64(A + 50), a62 = vld1q_f64(A + 52),
                a63 = vld1q_f64(A + 54);
    float64x2_t a70 = vld1q_f64(A + 56), a71 = vld1q_f64(A + 58), a72 = vld1q_f64(A + 60),
                a73 = vld1q_f64(A + 62);
    float64x2_t b0 = vld1q_f64(b), b1 = vld1q_f64(b + 2), b2 = vld1q_f64(b + 4), b3 = vld1q_f64(b + 6);
    for (int k = 0; k < count; ++k) {
        const double* J = jacobian + 8 * static_cast<long>(rows[k]);
        const float64x2_t j0 = vld1q_f64(J), j1 = vld1q_f64(J + 2), j2 = vld1q_f64(J + 4),
                          j3 = vld1q_f64(J + 6);
        const float64x2_t w = vdupq_n_f64(weights[k]), e = vdupq_n_f64(residuals[k]);
        const float64x2_t wj0 = vmulq_f64(w, j0), wj1 = vmulq_f64(w, j1), wj2 = vmulq_f64(w, j2),
                          wj3 = vmulq_f64(w, j3);
        // Multiply and add stay separate steps, as in the scalar loop; a fused vfmaq_f64 would
        // round once instead of twice and could change the last bits.
        b0 = vaddq_f64(b0, vmulq_f64(wj0, e));
        b1 = vaddq_f64(b1, vmulq_f64(wj1, e));
        b2 = vaddq_f64(b2, vmulq_f64(wj2, e));
        b3 = vaddq_f64(b3, vmulq_f64(wj3, e));
        // Each r fills both lanes with one weighted entry, so r5 is w J[5] twice and r5 * j1 gives
        // columns 2 and 3 of row 5.
        const float64x2_t r0 = vdupq_laneq_f64(wj0, 0), r1 = vdupq_laneq_f64(wj0, 1);
        const float64x2_t r2 = vdupq_laneq_f64(wj1, 0), r3 = vdupq_laneq_f64(wj1, 1);
        const float64x2_t r4 = vdupq_laneq_f64(wj2, 0), r5 = vdupq_laneq_f64(wj2, 1);
        const float64x2_t r6 = vdupq_laneq_f64(wj3, 0), r7 = vdupq_laneq_f64(wj3, 1);
        a0 = vaddq_f64(a0, vmulq_f64(r0, j0));
        a1 = vaddq_f64(a1, vmulq_f64(r1, j0));
        a20 = vaddq_f64(a20, vmulq_f64(r2, j0));
        a21 = vaddq_f64(a21, vmulq_f64(r2, j1));
        a30 = vaddq_f64(a30, vmulq_f64(r3, j0));
        a31 = vaddq_f64(a31, vmulq_f64(r3, j1));
        a40 = vaddq_f64(a40, vmulq_f64(r4, j0));
        a41 = vaddq_f64(a41, vmulq_f64(r4, j1));
        a42 = vaddq_f64(a42, vmulq_f64(r4, j2));
        a50 = vaddq_f64(a50, vmulq_f64(r5, j0));
        a51 = vaddq_f64(a51, vmulq_f64(r5, j1));
        a52 = vaddq_f64(a52, vmulq_f64(r5, j2));
        a60 = vaddq_f64(a60, vmulq_f64(r6, j0));
        a61 = vaddq_f64(a61, vmulq_f64(r6, j1));
        a62 = vaddq_f64(a62, vmulq_f64(r6, j2));
        a63 = vaddq_f64(a63, vmulq_f64(r6, j3));
        a70 = vaddq_f64(a70, vmulq_f64(r7, j0));
        a71 = vaddq_f64(a71, vmulq_f64(r7, j1));
        a72 = vaddq_f64(a72, vmulq_f64(r7, j2));
        a73 = vaddq_f64(a73, vmulq_f64(r7, j3));
    }
    // These stores also write A[1], A[19], A[37] and A[55], above the diagonal, which the scalar
    // loop leaves untouched; compare the two results on the lower triangle only.
    vst1q_f64(A + 0, a0);
    vst1q_f64(A + 8, a1);
    vst1q_f64(A + 16, a20);
    vst1q_f64(A + 18, a21);
    vst1q_f64(A + 24, a30);
    vst1q_f64(A + 26, a31);
    vst1q_f64(A + 32, a40);
    vst1q_f64(A + 34, a41);
    vst1q_f64(A + 36, a42);
    vst1q_f64(A + 40, a50);
    vst1q_f64(A + 42, a51);
    vst1q_f64(A + 44, a52);
    vst1q_f64(A + 48, a60);
    vst1q_f64(A + 50, a61);
    vst1q_f64(A + 52, a62);
    vst1q_f64(A + 54, a63);
    vst1q_f64(A + 56, a70);
    vst1q_f64(A + 58, a71);
    vst1q_f64(A + 60, a72);
    vst1q_f64(A + 62, a73);
    vst1q_f64(b, b0);
    vst1q_f64(b + 2, b1);
    vst1q_f64(b + 4, b2);
    vst1q_f64(b + 6, b3);
}

}  // namespace clarivex
