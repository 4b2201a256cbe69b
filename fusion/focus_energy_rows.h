// Row kernels of the focus energy (focusEnergy in focus_measure.h).
#pragma once

#include <cstdint>

namespace clarivex {

// 16 x the 3 x 3 binomial smoothing of the row between a (above) and c (below), edges
// replicated: out[x] = v[x - 1] + 2 v[x] + v[x + 1] with v = a + 2 b + c, at most 4080.
void focusSmoothRowScalar(const uint8_t* a, const uint8_t* b, const uint8_t* c, int16_t* out, int x,
                          int width);
void focusSmoothRowNeon(const uint8_t* a, const uint8_t* b, const uint8_t* c, int16_t* out, int width);

// Adds the squared Laplacian 4 m[x] - m[x - 1] - m[x + 1] - u[x] - d[x] of smoothed rows
// (m[-1] and m[width] readable: the replicated edges) to sums[x >> shift] and the source
// byte to levels[x >> shift], pixels [x, width). Blocks of at most 4 x 4 pixels (shift
// 0..2): a block's sum of squares stays below 16 x 16320^2 < 2^32.
void focusEnergyRowScalar(const int16_t* up, const int16_t* mid, const int16_t* down,
                          const uint8_t* source, int shift, uint32_t* sums, uint32_t* levels, int x,
                          int width);
void focusEnergyRowNeon(const int16_t* up, const int16_t* mid, const int16_t* down,
                        const uint8_t* source, int shift, uint32_t* sums, uint32_t* levels, int width);

}  // namespace clarivex
