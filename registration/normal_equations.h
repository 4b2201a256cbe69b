// The weighted normal equations of the direct fit's eight parameters, summed over its
// samples.
#pragma once

namespace clarivex {

// For each k in [0, count), with the Jacobian row J = jacobian + 8 * rows[k], the weight
// w = weights[k] and the residual e = residuals[k]:
//   b[r] += (w J[r]) e   and   A[8 r + c] += (w J[r]) J[c] for c <= r,
// every sum taken in the order of k. A is row-major 8 x 8; what it holds above the
// diagonal is left undefined (the fit mirrors the lower triangle).
void accumulateNormalEquationsScalar(const double* jacobian, const int* rows, const double* weights,
                                     const double* residuals, int count, double* A, double* b);
void accumulateNormalEquationsNeon(const double* jacobian, const int* rows, const double* weights,
                                   const double* residuals, int count, double* A, double* b);

}  // namespace clarivex
