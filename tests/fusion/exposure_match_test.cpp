#include "fusion/exposure_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// The tables as fixed point: where exposureAffine accepts a gain and offset, the vector
// and scalar rows reproduce the table on every byte value (clipped ends included); the
// fits a camera gives (small gains and offsets) are accepted, so the fast path is the
// usual one.
TEST(ExposureKernels, AffineRowsGiveTheTable) {
    struct Case {
        double gain, offset, centre;
        bool usual;  // must be accepted
    };
    const Case kCases[] = {{1.07, -3.2, 0.0, true},  {0.93, 5.5, 0.0, true},   {1.9, -60.0, 0.0, true},
                           {1.02, 1.5, 128.0, true}, {0.97, -2.25, 128.0, true}, {0.51, 95.0, 0.0, false},
                           {1.5, 0.5, 0.0, false},   {1.0, 0.0, 128.0, true}};
    std::mt19937 rng(41);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "gain " << c.gain << " offset " << c.offset << " centre " << c.centre);
        std::array<uint8_t, 256> table;
        for (int v = 0; v < 256; ++v) {
            const double mapped = c.centre + c.gain * (v - c.centre) + c.offset;
            table[v] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(mapped + 0.5))));
        }
        ExposureAffine affine{};
        const bool accepted = exposureAffine(c.gain, c.offset, c.centre, table, affine.multiplier[0], affine.addend[0]);
        if (c.usual) { EXPECT_TRUE(accepted); }
        if (!accepted) continue;
        affine.multiplier[1] = affine.multiplier[0];
        affine.addend[1] = affine.addend[0];
        // Every value at both parities, then random bytes at odd lengths.
        for (int count : {512, 1, 15, 17, 333}) {
            std::vector<uint8_t> bytes(count);
            for (int x = 0; x < count; ++x) bytes[x] = count == 512 ? static_cast<uint8_t>(x / 2) : static_cast<uint8_t>(rng());
            std::vector<uint8_t> vec(bytes), twin(bytes);
            exposureAffineRowNeon(affine, vec.data(), count);
            exposureAffineRowScalar(affine, twin.data(), 0, count);
            for (int x = 0; x < count; ++x) {
                ASSERT_EQ(vec[x], twin[x]) << "count " << count << " x " << x;
                ASSERT_EQ(twin[x], table[bytes[x]]) << "count " << count << " x " << x;
            }
        }
    }
    // Pairs take their own coefficients: V and U of one chroma row.
    ExposureAffine pair{{65536 * 11 / 10, 65536 * 9 / 10}, {-65536 * 3, 65536 * 7}};
    std::vector<uint8_t> bytes(64), twin;
    for (int x = 0; x < 64; ++x) bytes[x] = static_cast<uint8_t>(rng());
    twin = bytes;
    exposureAffineRowNeon(pair, bytes.data(), 64);
    exposureAffineRowScalar(pair, twin.data(), 0, 64);
    EXPECT_EQ(bytes, twin);
}

}  // namespace
}  // namespace clarivex
