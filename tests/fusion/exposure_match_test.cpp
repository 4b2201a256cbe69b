#include "fusion/exposure_match.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace clarivex {
namespace {

// The block sums of the exposure fit: vector and scalar forms agree on random and
// saturated rows, for the fit's two shapes (16 x 16 luma, 8 x 8 VU pairs) and one the
// vector form leaves to the scalar one.
TEST(ExposureKernels, BlockSumsTwins) {
    struct Case {
        int block, channels;
    };
    const Case kCases[] = {{16, 1}, {8, 2}, {4, 1}};
    std::mt19937 rng(3);
    for (const Case& c : kCases)
        for (int blocks : {1, 2, 7, 250})
            for (bool saturate : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "block " << c.block << " channels " << c.channels << " blocks "
                                                  << blocks << (saturate ? " saturated" : " random"));
                const size_t width = static_cast<size_t>(blocks) * c.block * c.channels;
                std::vector<std::vector<uint8_t>> plane(static_cast<size_t>(c.block), std::vector<uint8_t>(width));
                std::vector<const uint8_t*> rows;
                for (auto& row : plane) {
                    for (uint8_t& v : row) v = saturate ? 255 : static_cast<uint8_t>(rng());
                    rows.push_back(row.data());
                }
                std::vector<uint32_t> vec(static_cast<size_t>(blocks) * c.channels), twin(vec.size());
                blockSumsRowNeon(rows.data(), c.block, c.channels, blocks, vec.data());
                blockSumsRowScalar(rows.data(), c.block, c.channels, blocks, twin.data(), 0);
                for (size_t i = 0; i < vec.size(); ++i) ASSERT_EQ(vec[i], twin[i]) << "first mismatch at sum " << i;
                if (saturate) {
                    EXPECT_EQ(twin[0], 255u * c.block * c.block);
                }
            }
}

}  // namespace
}  // namespace clarivex
