// Running column sums of 8-bit rows: the block means of the framework path's plausibility
// check add a block's rows into 16-bit column sums, then a block's columns.
#pragma once

#include <cstdint>

namespace clarivex {

// sums[x] += row[x] for x in [x, width), in 16 bits (wrapping; callers add at most 257
// rows, so nothing wraps).
void addRowToColumnSumsScalar(const uint8_t* row, uint16_t* sums, int x, int width);
void addRowToColumnSumsNeon(const uint8_t* row, uint16_t* sums, int width);

}  // namespace clarivex
