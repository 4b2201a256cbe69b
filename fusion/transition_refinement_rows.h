// Row kernels of the defocus refinement: the blurs (at half and quarter resolution, where
// they hold nearly all they carry), the upsampling back to pixels, and the windowed squared
// residual. Every vector
// form hands its tail to the scalar form; both give the same values. Values are luma in
// Q4 (16 x levels, at most 4080) unless stated.
#pragma once

#include <cstdint>

namespace clarivex {

// Symmetric integer taps (sum 1024) of one axis: taps[0 .. 2 radius].
struct DefocusTaps {
    const int32_t* taps;
    int radius;
};

// out[u] = 4 (a[2u] + a[2u + 1] + b[2u] + b[2u + 1]): a 2 x 2 sum of luma, in Q4.
void defocusHalveLumaRowScalar(const uint8_t* a, const uint8_t* b, uint16_t* out, int u, int count);
void defocusHalveLumaRowNeon(const uint8_t* a, const uint8_t* b, uint16_t* out, int count);

// out[u] = (a[2u] + a[2u + 1] + b[2u] + b[2u + 1] + 2) >> 2: the 2 x 2 mean of Q4 values.
void defocusHalveRowScalar(const uint16_t* a, const uint16_t* b, uint16_t* out, int u, int count);
void defocusHalveRowNeon(const uint16_t* a, const uint16_t* b, uint16_t* out, int count);

// Horizontal pass: out[c] = sum_i taps[i] in[c + i], i in [0, 2 radius] (exact).
void defocusBlurRowScalar(const uint16_t* in, DefocusTaps t, uint32_t* out, int c, int count);
void defocusBlurRowNeon(const uint16_t* in, DefocusTaps t, uint32_t* out, int count);

// Vertical pass: out[c] = round(sum_j taps[j] rows[j][c] / 2^shift), half up, shift 20
// (Q4 through both passes; 16 for 8-bit values). The sums stay below 2^32.
void defocusBlurColumnScalar(const uint32_t* const* rows, DefocusTaps t, int shift, uint16_t* out, int c,
                             int count);
void defocusBlurColumnNeon(const uint32_t* const* rows, DefocusTaps t, int shift, uint16_t* out, int count);

// One row upsampled by `factor` (2 or 4) to pixels, linear with the grids' centres aligned:
// out[c] for pixel c of a row whose pixel 0 lies at the start of sample k = 0 of `in`
// (in[-1] and in[count / factor + 1] are read). Pixel c = factor k + p sits at
// k + (2p + 1 - factor) / (2 factor) on the coarse grid; the two samples around it are
// weighed in quarters (factor 2) or eighths (factor 4), rounded half up.
void defocusUpsampleRowScalar(const uint16_t* in, int factor, uint16_t* out, int c, int count);
void defocusUpsampleRowNeon(const uint16_t* in, int factor, uint16_t* out, int count);

// out[c] = (wa a[c] + wb b[c] + (wa + wb) / 2) / (wa + wb), wa + wb = 4 or 8.
void defocusMixRowsScalar(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint16_t* out, int c,
                          int count);
void defocusMixRowsNeon(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint16_t* out, int count);

// out[c] = (16 y[c] - blurred[c])^2 (Q8 squared levels).
void defocusSquaresRowScalar(const uint8_t* y, const uint16_t* blurred, uint32_t* out, int c, int count);
void defocusSquaresRowNeon(const uint8_t* y, const uint16_t* blurred, uint32_t* out, int count);

// Horizontal window [1 6 1]: out[c] = in[c] + 6 in[c + 1] + in[c + 2].
void defocusWindowRowScalar(const uint32_t* in, uint32_t* out, int c, int count);
void defocusWindowRowNeon(const uint32_t* in, uint32_t* out, int count);

// Vertical window [1 6 1] of window rows, kept as the least so far:
// out[c] = min(out[c], a[c] + 6 b[c] + d[c]) (first: the value itself).
void defocusWindowColumnMinScalar(const uint32_t* a, const uint32_t* b, const uint32_t* d, bool first,
                                  uint32_t* out, int c, int count);
void defocusWindowColumnMinNeon(const uint32_t* a, const uint32_t* b, const uint32_t* d, bool first,
                                uint32_t* out, int count);

}  // namespace clarivex
