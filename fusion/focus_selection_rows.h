// Row kernels of the focus selection (selectFocus in focus_selection.h). Each scalar form
// handles pixels [x, width); each vector form the whole row, its tail by the scalar form.
// All values are finite and non-negative where the selection calls them.
#pragma once

#include <cstdint>

namespace clarivex {

// The running best and second best of the floored energies: v = covered ? energy + floor
// : 0; second = max(second, min(v, best)); best = max(best, v).
void selectionBestRowScalar(const float* energy, const uint8_t* covered, float floor, float* best,
                            float* second, int x, int width);
void selectionBestRowNeon(const float* energy, const uint8_t* covered, float floor, float* best,
                          float* second, int width);

// Confidence 0..255: c = (1 - second / best) x clamp01((best - floor) / (4 floor)), then
// clamp01(c) x 255 rounded half up.
void selectionConfidenceRowScalar(const float* best, const float* second, float floor, uint8_t* out,
                                  int x, int width);
void selectionConfidenceRowNeon(const float* best, const float* second, float floor, uint8_t* out,
                                int width);

// The energy in context, in place: e = sqrt(e x wide) (correctly rounded, as vsqrtq is).
void selectionContextRowScalar(float* energy, const float* wide, int x, int width);
void selectionContextRowNeon(float* energy, const float* wide, int width);

// Raw weight in place: w = (w + floor) / best, squared `squarings` times.
void selectionPowerRowScalar(float* weight, const float* best, float floor, int squarings, int x,
                             int width);
void selectionPowerRowNeon(float* weight, const float* best, float floor, int squarings, int width);

// The agreement with the reference's brightness, in place: w = covered ? w x clamp01((none -
// |mean - referenceMean|) / (none - full)) : 0.
void selectionAgreementRowScalar(float* weight, const float* mean, const float* referenceMean,
                                 const uint8_t* covered, float full, float none, int x, int width);
void selectionAgreementRowNeon(float* weight, const float* mean, const float* referenceMean,
                               const uint8_t* covered, float full, float none, int width);

// Frame `frame` joins the sums of the normalisation: total += q; argmax = q > top ? frame :
// argmax; top = max(top, q).
void selectionAccumulateRowScalar(const float* q, int32_t frame, float* total, float* top, int32_t* argmax,
                                  int x, int width);
void selectionAccumulateRowNeon(const float* q, int32_t frame, float* total, float* top, int32_t* argmax,
                                int width);

// A frame's share of `one`: w = total > 1e-6 ? min(one, int(q / total x one)) : 0 (the
// product truncated); assigned += w.
void selectionShareRowScalar(const float* q, const float* total, int32_t one, uint16_t* out,
                             int32_t* assigned, int x, int width);
void selectionShareRowNeon(const float* q, const float* total, int32_t one, uint16_t* out,
                           int32_t* assigned, int width);

// The guided filter's coefficients in place: a = (cov - meanI x meanP) / (varI + eps)
// (cov in a), b = meanP - a x meanI (meanP in b).
void guidedCoefficientsRowScalar(float* a, float* b, const float* meanI, const float* varI, float eps, int x,
                                 int width);
void guidedCoefficientsRowNeon(float* a, float* b, const float* meanI, const float* varI, float eps, int width);

// Its output: clamp01(meanA x guide + meanB), 0 where `covered` (may be null: all
// covered) is 0.
void guidedOutputRowScalar(const float* meanA, const float* meanB, const float* guide, const uint8_t* covered,
                           float* out, int x, int width);
void guidedOutputRowNeon(const float* meanA, const float* meanB, const float* guide, const uint8_t* covered,
                         float* out, int width);

// Small box windows in float (the guided filter's and the energy's): the sum down a column
// of `count` rows, rows[0] first; and along a row, out[x] = (padded[x - r] + ... +
// padded[x + r]) x scale, left to right, where padded[-r] .. padded[width + r - 1] are readable.
void boxColumnSumRowScalar(const float* const* rows, int count, float* out, int x, int width);
void boxColumnSumRowNeon(const float* const* rows, int count, float* out, int width);
void boxWindowRowScalar(const float* padded, int r, float scale, float* out, int x, int width);
void boxWindowRowNeon(const float* padded, int r, float scale, float* out, int width);

}  // namespace clarivex
