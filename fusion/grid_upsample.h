// The selection's block grid upsampled to 8-bit pixel values (the blend weights and the
// confidence), row by row. Same interpolation as GridRowInterpolator (bilinear in exact
// units: a value v of the grid becomes 4^(shift + 1) v), then scaled to 8 bits:
//   out = (u * multiplier + 2^(roundShift - 1)) >> roundShift,
// where u is the interpolated value. Grid cell c covers pixels [c 2^shift, (c + 1) 2^shift);
// edge cells are replicated.
#pragma once

#include <cstdint>

namespace clarivex {

// The two grid rows (or columns) around pixel v and their weights, which sum to 2^(shift + 1).
struct GridTaps {
    int a, b;
    uint32_t wa, wb;
};
GridTaps gridTaps(int v, int cells, int shift);

// One output row: `above` and `below` are the grid rows of the row's vertical taps with
// weights weightAbove + weightBelow = 2^(shift + 1); gridCols cells per row.
struct GridUpsampleRow {
    const uint16_t* above;
    const uint16_t* below;
    uint32_t weightAbove, weightBelow;
    int gridCols;
    int shift;          // 0..2
    uint32_t multiplier;  // at most 255
    int roundShift;     // 1..31
};

// Pixels [x, width).
void gridUpsampleRowScalar(const GridUpsampleRow& row, uint8_t* out, int x, int width);
// The whole row. Grid values at most 1023 (the sums stay in 16 bits); `scratch` holds
// gridCols + 2 + 16 values. Shifts 0 to 2 with roundShift <= 16 and
// multiplier 2^(16 - roundShift) < 2^16 are vectorised (the blend weights' scaling,
// 255 / 2^(2 shift + 11), and the plain rounding 1 / 2^(2 shift + 2) in 16-bit arithmetic),
// others use the scalar form.
void gridUpsampleRowNeon(const GridUpsampleRow& row, uint16_t* scratch, uint8_t* out, int width);

}  // namespace clarivex
