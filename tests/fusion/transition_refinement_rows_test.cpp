/*
 * Runs each row kernel of the defocus refinement twice on the same input, once in vector form and
 * once in scalar form, and demands equal outputs. One test walks through widths, fills and
 * kernels, drawing its inputs from a single generator, so adding or moving a draw changes the
 * random data of the checks after it. On constant inputs it also checks a scalar result against a
 * known value, since two forms that agree could still share an error.
 */
#include "fusion/transition_refinement_rows.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "fusion/transition_refinement.h"

namespace clarivex {
namespace {

// Widths just below, at and just above 4, 8, 16 and 32 give a kernel working in such blocks no
// remainder, a short one and a nearly full one; 1 and 3 may leave it no full block at all.
const int kWidths[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 127, 200};

// Inputs: random over the whole range, every value at its largest (the sums' limits), or
// alternating between the extremes.
enum class Fill { Random, Largest, Alternating };
const Fill kFills[] = {Fill::Random, Fill::Largest, Fill::Alternating};
const char* name(Fill f) { return f == Fill::Random ? "random" : f == Fill::Largest ? "largest" : "alternating"; }

// Draws from rng for Random alone; the other fills leave the generator where it was. Alternating
// starts with 0 at even indices, so rows filled this way line up. The cast narrows silently, so
// largest has to fit T.
template <typename T>
std::vector<T> values(size_t count, uint32_t largest, Fill fill, std::mt19937& rng) {
    std::vector<T> v(count);
    std::uniform_int_distribution<uint32_t> pick(0, largest);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<T>(fill == Fill::Random ? pick(rng) : fill == Fill::Largest ? largest : (i % 2) * largest);
    return v;
}

// Compares the first count elements, which both vectors must hold; they may be longer. ASSERT_EQ
// here leaves this helper alone, so the test goes on to its next kernel after a difference.
template <typename T>
void expectSame(const std::vector<T>& vec, const std::vector<T>& twin, int count) {
    for (int x = 0; x < count; ++x) ASSERT_EQ(vec[x], twin[x]) << "first difference at x = " << x;
}

constexpr uint32_t kLargestQ4 = 4080;

// Every kernel's vector form against its scalar twin, byte for byte; on constant inputs
// (the largest values) a blur, a mean and an upsampling give that constant back, which
// also shows that no sum overflows.
TEST(DefocusRows, VectorMatchesScalarTwin) {
    std::mt19937 rng(17);
    // kTaps keeps bare pointers into these two vectors, so they must outlive it and stay
    // unchanged. An odd tap count gives the radius by integer division: 7 taps give 3, 13 give 6.
    const std::vector<int32_t> smallTaps = defocusTaps(0.866), reducedTaps = defocusTaps(1.94);
    const DefocusTaps kTaps[] = {{smallTaps.data(), static_cast<int>(smallTaps.size() / 2)},
                                 {reducedTaps.data(), static_cast<int>(reducedTaps.size() / 2)}};
    for (const int width : kWidths)
        for (const Fill fill : kFills) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " " << name(fill));
            const size_t n = static_cast<size_t>(width);
            {  // 2 x 2 sums of luma and means of Q4 values
                const auto a = values<uint8_t>(2 * n, 255, fill, rng), b = values<uint8_t>(2 * n, 255, fill, rng);
                std::vector<uint16_t> vec(n), twin(n);
                defocusHalveLumaRowNeon(a.data(), b.data(), vec.data(), width);
                defocusHalveLumaRowScalar(a.data(), b.data(), twin.data(), 0, width);
                expectSame(vec, twin, width);
                // Four samples of 255 sum to 1020, and the Q4 mean is four times that, 4080. The
                // last output is the one that falls in the remainder when the width leaves one.
                if (fill == Fill::Largest) { EXPECT_EQ(twin[n - 1], kLargestQ4); }
                const auto qa = values<uint16_t>(2 * n, kLargestQ4, fill, rng), qb = values<uint16_t>(2 * n, kLargestQ4, fill, rng);
                defocusHalveRowNeon(qa.data(), qb.data(), vec.data(), width);
                defocusHalveRowScalar(qa.data(), qb.data(), twin.data(), 0, width);
                expectSame(vec, twin, width);
                if (fill == Fill::Largest) { EXPECT_EQ(twin[n - 1], kLargestQ4); }
            }
            for (const DefocusTaps& t : kTaps) {  // horizontal and vertical passes of the blurs
                // An output needs radius samples on both sides of its own, so even width 1 with
                // radius 3 takes 7 samples.
                const size_t span = n + 2 * t.radius;
                const auto q = values<uint16_t>(span, kLargestQ4, fill, rng);
                std::vector<uint32_t> vec(n), twin(n);
                defocusBlurRowNeon(q.data(), t, vec.data(), width);
                defocusBlurRowScalar(q.data(), t, twin.data(), 0, width);
                expectSame(vec, twin, width);
                if (fill == Fill::Largest) { EXPECT_EQ(twin[0], kLargestQ4 * 1024); }
                // Both shifts must end in Q4. Taps sum to 1024 in each direction, a gain of 2^20:
                // rows from 8-bit luma reach 255 * 2^20, and a shift by 16 leaves 255 * 16 = 4080;
                // rows from Q4 reach 4080 * 2^20 = 4278190080, just under 2^32, and a shift by 20
                // leaves 4080.
                for (const int shift : {16, 20}) {
                    const uint32_t rowLargest = shift == 16 ? 255u * 1024 : kLargestQ4 * 1024;
                    std::vector<std::vector<uint32_t>> rows;
                    std::vector<const uint32_t*> pointers;
                    for (int j = 0; j <= 2 * t.radius; ++j) rows.push_back(values<uint32_t>(n, rowLargest, fill, rng));
                    for (const auto& r : rows) pointers.push_back(r.data());
                    std::vector<uint16_t> out(n), outTwin(n);
                    defocusBlurColumnNeon(pointers.data(), t, shift, out.data(), width);
                    defocusBlurColumnScalar(pointers.data(), t, shift, outTwin.data(), 0, width);
                    expectSame(out, outTwin, width);
                    if (fill == Fill::Largest) { EXPECT_EQ(outTwin[n - 1], shift == 16 ? 255u * 16 : kLargestQ4); }
                }
            }
            for (const int factor : {2, 4}) {  // upsampling along a row, then between rows
                // The kernels get a pointer to the second sample, so index -1 is readable, and so
                // are indices up to n / factor + 1. Width 1 with factor 4 still has three samples.
                const size_t samples = n / factor + 3;
                const auto in = values<uint16_t>(samples, kLargestQ4, fill, rng);
                std::vector<uint16_t> vec(n), twin(n);
                defocusUpsampleRowNeon(in.data() + 1, factor, vec.data(), width);
                defocusUpsampleRowScalar(in.data() + 1, factor, twin.data(), 0, width);
                expectSame(vec, twin, width);
                if (fill == Fill::Largest) { EXPECT_EQ(twin[n - 1], kLargestQ4); }
                const auto a = values<uint16_t>(n, kLargestQ4, fill, rng), b = values<uint16_t>(n, kLargestQ4, fill, rng);
                // The two weights sum to 2 * factor and neither is 0: factor 2 gives 1 and 3, 2
                // and 2, 3 and 1.
                for (uint32_t wa = 1; wa < 2u * factor; ++wa) {
                    defocusMixRowsNeon(a.data(), b.data(), wa, 2 * factor - wa, vec.data(), width);
                    defocusMixRowsScalar(a.data(), b.data(), wa, 2 * factor - wa, twin.data(), 0, width);
                    expectSame(vec, twin, width);
                    if (fill == Fill::Largest) { EXPECT_EQ(twin[0], kLargestQ4); }
                }
            }
            {  // squared residuals, the window along rows, the window down columns kept as the least
                // For Largest the blurred row alternates instead, because 16 * 255 - 4080 is 0 and
                // two constant rows would test nothing but zero residuals.
                const auto y = values<uint8_t>(n, 255, fill, rng);
                // The residual's extremes: 16 y against 0 and against 4080.
                const auto blurred = values<uint16_t>(n, kLargestQ4, fill == Fill::Largest ? Fill::Alternating : fill, rng);
                std::vector<uint32_t> vec(n + 2), twin(n + 2);
                defocusSquaresRowNeon(y.data(), blurred.data(), vec.data(), width);
                defocusSquaresRowScalar(y.data(), blurred.data(), twin.data(), 0, width);
                expectSame(vec, twin, width);
                const uint32_t largestSquare = kLargestQ4 * kLargestQ4;
                // The row window gets two squares more than it has outputs. Its weights add up to
                // 8, so the constant case gives 8 * 4080 * 4080 = 133171200, well within 32 bits.
                const auto squares = values<uint32_t>(n + 2, largestSquare, fill, rng);
                defocusWindowRowNeon(squares.data(), vec.data(), width);
                defocusWindowRowScalar(squares.data(), twin.data(), 0, width);
                expectSame(vec, twin, width);
                if (fill == Fill::Largest) { EXPECT_EQ(twin[0], 8 * largestSquare); }
                const auto r0 = values<uint32_t>(n, 8 * largestSquare, fill, rng), r1 = values<uint32_t>(n, 8 * largestSquare, fill, rng),
                           r2 = values<uint32_t>(n, 8 * largestSquare, fill, rng);
                for (const bool first : {true, false}) {
                    // Both copies start from the same random values, so a kernel that wrongly
                    // keeps or drops the earlier minimum shows up as a difference between them.
                    std::vector<uint32_t> least = values<uint32_t>(n, 0xffffffffu, Fill::Random, rng), leastTwin = least;
                    defocusWindowColumnMinNeon(r0.data(), r1.data(), r2.data(), first, least.data(), width);
                    defocusWindowColumnMinScalar(r0.data(), r1.data(), r2.data(), first, leastTwin.data(), 0, width);
                    expectSame(least, leastTwin, width);
                }
            }
        }
}

}  // namespace
}  // namespace clarivex
