#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/column_sums.h"
#include "support/guard_buffer.h"

namespace clarivex {
namespace {

// The vector kernel against its scalar twin over many rows, on widths around the vector
// length (the row ends at a guard page, so a read past it faults), with random, zero and
// saturated bytes; 257 rows of 255 is the largest sum a column of a block takes.
TEST(ColumnSumsRow, VectorMatchesScalarByteForByte) {
    struct Case {
        const char* name;
        int rows;
        int fill;  // -1: random bytes
    };
    const Case kCases[] = {{"random", 40, -1}, {"zeros", 3, 0}, {"saturated 257 rows", 257, 255},
                           {"wrapping", 300, 255}};
    const int widths[] = {1, 7, 8, 15, 16, 17, 31, 33, 62, 3968};
    cv::RNG rng(59);
    for (const Case& c : kCases)
        for (int width : widths) {
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width));
            testing::GuardedBuffer row(static_cast<size_t>(width));
            std::vector<uint16_t> scalar(width), vector(width);
            for (int j = 0; j < width; ++j)
                scalar[j] = vector[j] = static_cast<uint16_t>(c.fill < 0 ? rng.uniform(0, 1000) : 0);
            for (int r = 0; r < c.rows; ++r) {
                for (int j = 0; j < width; ++j)
                    row.data()[j] = static_cast<uint8_t>(c.fill < 0 ? rng.uniform(0, 256) : c.fill);
                addRowToColumnSumsScalar(row.data(), scalar.data(), 0, width);
                addRowToColumnSumsNeon(row.data(), vector.data(), width);
            }
            for (int j = 0; j < width; ++j) ASSERT_EQ(vector[j], scalar[j]) << "x " << j;
            if (c.fill == 255 && c.rows == 257) {
                EXPECT_EQ(scalar[0], 257 * 255);
            }
        }
}

}  // namespace
}  // namespace clarivex
