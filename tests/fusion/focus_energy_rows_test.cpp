#include "fusion/focus_energy_rows.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace clarivex {
namespace {

const int kWidths[] = {1, 2, 7, 8, 9, 15, 16, 17, 33, 127, 4000};
constexpr int kSlack = 64;

// The smoothing and the Laplacian energy of the focus measure: vector and scalar forms
// agree on random rows and on the extremes (a 4080 ridge between zeros, where a block's
// sum of squares over four rows is largest).
TEST(FocusEnergyKernels, SmoothAndEnergyTwins) {
    std::mt19937 rng(9);
    for (int width : kWidths)
        for (bool extreme : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << (extreme ? " extreme" : " random"));
            std::vector<uint8_t> a(width + kSlack), b(a.size()), c(a.size());
            for (size_t i = 0; i < a.size(); ++i) {
                a[i] = extreme ? static_cast<uint8_t>((i & 1) * 255) : static_cast<uint8_t>(rng());
                b[i] = extreme ? 255 : static_cast<uint8_t>(rng());
                c[i] = extreme ? static_cast<uint8_t>(255 - a[i]) : static_cast<uint8_t>(rng());
            }
            std::vector<int16_t> vec(width + kSlack), twin(vec.size());
            focusSmoothRowNeon(a.data(), b.data(), c.data(), vec.data(), width);
            focusSmoothRowScalar(a.data(), b.data(), c.data(), twin.data(), 0, width);
            for (int x = 0; x < width; ++x) ASSERT_EQ(vec[x], twin[x]) << "smoothing differs at x " << x;

            // Smoothed rows with their replicated edges at [-1] and [width].
            std::vector<int16_t> up(width + kSlack), mid(up.size()), down(up.size());
            for (size_t i = 0; i < up.size(); ++i) {
                const bool odd = (i & 1) != 0;
                up[i] = static_cast<int16_t>(extreme ? 0 : rng() % 4081);
                mid[i] = static_cast<int16_t>(extreme ? (odd ? 4080 : 0) : rng() % 4081);
                down[i] = static_cast<int16_t>(extreme ? 0 : rng() % 4081);
            }
            for (int shift : {0, 1, 2}) {
                SCOPED_TRACE(::testing::Message() << "shift " << shift);
                const size_t blocks = static_cast<size_t>((width >> shift) + 1);
                std::vector<uint32_t> sums(blocks, 0), sumsTwin(blocks, 0), levels(blocks, 0), levelsTwin(blocks, 0);
                // Four rows into the same block row, as a 4 x 4 block receives them.
                for (int row = 0; row < 4; ++row) {
                    focusEnergyRowNeon(up.data() + 1, mid.data() + 1, down.data() + 1, a.data(), shift, sums.data(),
                                       levels.data(), width);
                    focusEnergyRowScalar(up.data() + 1, mid.data() + 1, down.data() + 1, a.data(), shift,
                                         sumsTwin.data(), levelsTwin.data(), 0, width);
                }
                for (size_t k = 0; k < blocks; ++k) {
                    ASSERT_EQ(sums[k], sumsTwin[k]) << "energy differs at block " << k;
                    ASSERT_EQ(levels[k], levelsTwin[k]) << "levels differ at block " << k;
                }
            }
        }
}

}  // namespace
}  // namespace clarivex
