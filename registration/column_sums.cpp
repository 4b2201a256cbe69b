/*
 * Adds one row of bytes into 16-bit column sums, sixteen columns at a time, with the scalar loop
 * finishing the rest.
 */
#include "registration/column_sums.h"

#include "platform/simd.h"

namespace clarivex {

void addRowToColumnSumsScalar(const uint8_t* row, uint16_t* sums, int x, int width) {
    for (; x < width; ++x) sums[x] = static_cast<uint16_t>(sums[x] + row[x]);
}

void addRowToColumnSumsNeon(const uint8_t* row, uint16_t* sums, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t bytes = vld1q_u8(row + x);
        vst1q_u16(sums + x, vaddw_u8(vld1q_u16(sums + x), vget_low_u8(bytes)));
        vst1q_u16(sums + x + 8, vaddw_u8(vld1q_u16(sums + x + 8), vget_high_u8(bytes)));
    }
    // A width of 20 leaves x at 16, so columns 16 to 19 are added here.
    addRowToColumnSumsScalar(row, sums, x, width);
}

}  // namespace clarivex
