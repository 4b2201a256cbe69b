/*
 * Does the row arithmetic that measures how well one frame, blurred, matches another. Luma rows
 * are halved to 2 x 2 means, blurred horizontally and then vertically, brought back to pixel size
 * by interpolating along rows and mixing pairs of rows, then compared with a luma row; the squared
 * differences are summed over a 3 x 3 window and the least sum is kept. Nothing here allocates or
 * holds state between calls: the caller owns all rows, including the extra samples that the blur,
 * upsampling and window read beyond `count`. The integer widths rely on Q4 values staying at or
 * below 4080.
 */
#include "fusion/transition_refinement_rows.h"

#include <algorithm>

#include "platform/simd.h"

namespace clarivex {
namespace {

// Half-up rounding of x / 2^shift without the overflow of x + 2^(shift - 1).
inline uint32_t roundShift(uint32_t x, int shift) { return (x >> shift) + ((x >> (shift - 1)) & 1u); }

}  // namespace

void defocusHalveLumaRowScalar(const uint8_t* a, const uint8_t* b, uint16_t* out, int u, int count) {
    for (; u < count; ++u)
        out[u] = static_cast<uint16_t>(4 * (a[2 * u] + a[2 * u + 1] + b[2 * u] + b[2 * u + 1]));
}

void defocusHalveLumaRowNeon(const uint8_t* a, const uint8_t* b, uint16_t* out, int count) {
    int u = 0;
    for (; u + 8 <= count; u += 8) {
        // Pairwise adds widen to 16 bits before anything can wrap: four bytes give at most 1020,
        // and 4080 after the shift. The factor 4 is the 16 of Q4 over the 4 pixels, so this mean
        // is exact and needs no rounding.
        const uint16x8_t sum = vpadalq_u8(vpaddlq_u8(vld1q_u8(a + 2 * u)), vld1q_u8(b + 2 * u));
        vst1q_u16(out + u, vshlq_n_u16(sum, 2));
    }
    // Resumes at the first output the vector loop left: with count = 20 it fills 16 to 19, and
    // with count below 8 it does the whole row.
    defocusHalveLumaRowScalar(a, b, out, u, count);
}

void defocusHalveRowScalar(const uint16_t* a, const uint16_t* b, uint16_t* out, int u, int count) {
    for (; u < count; ++u)
        out[u] = static_cast<uint16_t>((a[2 * u] + a[2 * u + 1] + b[2 * u] + b[2 * u + 1] + 2) >> 2);
}

void defocusHalveRowNeon(const uint16_t* a, const uint16_t* b, uint16_t* out, int count) {
    int u = 0;
    // Four Q4 values sum to at most 16320: 16 bits hold them.
    for (; u + 8 <= count; u += 8) {
        // The loads split even and odd samples into separate vectors, so a plain lane-wise add
        // joins each horizontal pair.
        const uint16x8x2_t pa = vld2q_u16(a + 2 * u), pb = vld2q_u16(b + 2 * u);
        const uint16x8_t sum = vaddq_u16(vaddq_u16(pa.val[0], pa.val[1]), vaddq_u16(pb.val[0], pb.val[1]));
        // The rounding shift adds the 2 itself, which gives the scalar form's half-up result.
        vst1q_u16(out + u, vrshrq_n_u16(sum, 2));
    }
    defocusHalveRowScalar(a, b, out, u, count);
}

void defocusBlurRowScalar(const uint16_t* in, DefocusTaps t, uint32_t* out, int c, int count) {
    for (; c < count; ++c) {
        uint32_t sum = 0;
        // The window starts at in[c] and is centred on in[c + radius], so the caller passes a
        // pointer `radius` samples left of the first output and must provide count + 2 radius
        // samples. A sum reaches at most 1024 x 4080 = 4177920.
        for (int i = 0; i <= 2 * t.radius; ++i) sum += static_cast<uint32_t>(t.taps[i]) * in[c + i];
        out[c] = sum;
    }
}

namespace {

// Eight horizontal sums from 16-bit inputs: the symmetric taps pair their two inputs
// first (two Q4 values fit 16 bits), one widening multiply per pair.
template <typename Load>
inline void blurEight(Load load, DefocusTaps t, uint32_t* out) {
    const int r = t.radius;
    const uint16x8_t centre = load(r);
    // The centre tap has no partner, so it starts the sums alone. Only taps[0 .. r] are read here,
    // so equality with the scalar form depends on the taps being symmetric.
    uint32x4_t lo = vmull_n_u16(vget_low_u16(centre), static_cast<uint16_t>(t.taps[r]));
    uint32x4_t hi = vmull_n_u16(vget_high_u16(centre), static_cast<uint16_t>(t.taps[r]));
    for (int i = 0; i < r; ++i) {
        const uint16x8_t pair = vaddq_u16(load(i), load(2 * r - i));
        const uint16_t tap = static_cast<uint16_t>(t.taps[i]);
        lo = vmlal_n_u16(lo, vget_low_u16(pair), tap);
        hi = vmlal_n_u16(hi, vget_high_u16(pair), tap);
    }
    vst1q_u32(out, lo);
    vst1q_u32(out + 4, hi);
}

}  // namespace

void defocusBlurRowNeon(const uint16_t* in, DefocusTaps t, uint32_t* out, int count) {
    int c = 0;
    // Lane m of load i holds in[c + m + i], so the eight lanes are eight neighbouring outputs. The
    // furthest sample read is the one the scalar form needs for output c + 7.
    for (; c + 8 <= count; c += 8) blurEight([&](int i) { return vld1q_u16(in + c + i); }, t, out + c);
    defocusBlurRowScalar(in, t, out, c, count);
}

void defocusBlurColumnScalar(const uint32_t* const* rows, DefocusTaps t, int shift, uint16_t* out, int c,
                             int count) {
    for (; c < count; ++c) {
        uint32_t sum = 0;
        // `rows` holds 2 radius + 1 pointers to horizontal sums, top to bottom, with rows[radius]
        // the row being produced.
        for (int j = 0; j <= 2 * t.radius; ++j) sum += static_cast<uint32_t>(t.taps[j]) * rows[j][c];
        // Both passes together multiply by 2^20. A flat Q4 input of 4080 comes back as 4080 with
        // shift 20; a flat 8-bit input of 255 gives 255 x 2^20, which shift 16 turns into 4080, so
        // the output is Q4 either way.
        out[c] = static_cast<uint16_t>(roundShift(sum, shift));
    }
}

void defocusBlurColumnNeon(const uint32_t* const* rows, DefocusTaps t, int shift, uint16_t* out, int count) {
    const int r = t.radius;
    int c = 0;
    // The vector shifts take compile-time constants, so only these two have a vector loop; another
    // shift leaves c at 0 and the scalar form does the whole row.
    if (shift == 16 || shift == 20) {
        for (; c + 4 <= count; c += 4) {
            uint32x4_t sum = vmulq_n_u32(vld1q_u32(rows[r] + c), static_cast<uint32_t>(t.taps[r]));
            // Pairs of rows first: each pair sum is a partial sum of the whole, so it fits too.
            for (int j = 0; j < r; ++j)
                sum = vmlaq_n_u32(sum, vaddq_u32(vld1q_u32(rows[j] + c), vld1q_u32(rows[2 * r - j] + c)),
                                  static_cast<uint32_t>(t.taps[j]));
            // The rounding shift does not wrap even near the top of 32 bits, matching roundShift,
            // and the results are small enough for the narrowing to lose nothing.
            const uint32x4_t rounded = shift == 16 ? vrshrq_n_u32(sum, 16) : vrshrq_n_u32(sum, 20);
            vst1_u16(out + c, vmovn_u32(rounded));
        }
    }
    defocusBlurColumnScalar(rows, t, shift, out, c, count);
}

namespace {

// The two samples around phase p of `factor` and their weights, which sum to 2 factor.
struct Phase {
    int first;  // offset of the first sample from k: -1 or 0
    uint32_t wa, wb;
};
// Gives the two neighbours and weights for pixel p of a coarse sample. For factor 4, p = 0 gives t
// = -3, so in[k - 1] weighs 3 and in[k] weighs 5; p = 2 gives t = 1, so in[k] weighs 7 and in[k +
// 1] weighs 1. For an even factor t is odd, so no pixel falls exactly on a sample.
inline Phase phaseOf(int factor, int p) {
    // Position k + t / (2 factor).
    const int t = 2 * p + 1 - factor;  // in 1 / (2 factor)
    if (t < 0) return {-1, static_cast<uint32_t>(-t), static_cast<uint32_t>(2 * factor + t)};
    return {0, static_cast<uint32_t>(2 * factor - t), static_cast<uint32_t>(t)};
}

}  // namespace

void defocusUpsampleRowScalar(const uint16_t* in, int factor, uint16_t* out, int c, int count) {
    // The weights sum to 2 factor, so dividing by 4 or 8 is a shift by 2 or 3.
    const int shift = factor == 2 ? 2 : 3;
    for (; c < count; ++c) {
        const int k = c / factor;
        const Phase ph = phaseOf(factor, c - k * factor);
        const uint32_t sum = ph.wa * in[k + ph.first] + ph.wb * in[k + ph.first + 1];
        out[c] = static_cast<uint16_t>((sum + (1u << (shift - 1))) >> shift);
    }
}

void defocusUpsampleRowNeon(const uint16_t* in, int factor, uint16_t* out, int count) {
    int c = 0;
    if (factor == 2) {
        // Pixels 2k and 2k + 1 of eight samples k: (in[k - 1] + 3 in[k]) / 4, (3 in[k] + in[k + 1]) / 4.
        for (; c + 16 <= count; c += 16) {
            // c advances by whole groups of 16, so it is a multiple of the factor and each block
            // starts at phase 0. The tail relies on nothing but c, from which it derives its own
            // phase.
            const int k = c / 2;
            const uint16x8_t before = vld1q_u16(in + k - 1), at = vld1q_u16(in + k), after = vld1q_u16(in + k + 1);
            const uint16x8_t three = vmulq_n_u16(at, 3);
            const uint16x8_t even = vrshrq_n_u16(vaddq_u16(before, three), 2);
            const uint16x8_t odd = vrshrq_n_u16(vaddq_u16(three, after), 2);
            // Zipping puts the two pixels of each sample side by side again, in row order.
            const uint16x8x2_t z = vzipq_u16(even, odd);
            vst1q_u16(out + c, z.val[0]);
            vst1q_u16(out + c + 8, z.val[1]);
        }
    } else if (factor == 4) {
        // Phases 0..3: (3 in[k - 1] + 5 in[k]), (in[k - 1] + 7 in[k]), (7 in[k] + in[k + 1]),
        // (5 in[k] + 3 in[k + 1]), all / 8. Eight times 4080 fits 16 bits.
        for (; c + 32 <= count; c += 32) {
            const int k = c / 4;
            const uint16x8_t before = vld1q_u16(in + k - 1), at = vld1q_u16(in + k), after = vld1q_u16(in + k + 1);
            const uint16x8_t p0 = vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(before, 3), at, 5), 3);
            const uint16x8_t p1 = vrshrq_n_u16(vmlaq_n_u16(before, at, 7), 3);
            const uint16x8_t p2 = vrshrq_n_u16(vmlaq_n_u16(after, at, 7), 3);
            const uint16x8_t p3 = vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(after, 3), at, 5), 3);
            // Interleave p0 p1 p2 p3 by two rounds of zips (a four-way store is byte by byte on x86).
            const uint16x8x2_t a = vzipq_u16(p0, p2), b = vzipq_u16(p1, p3);
            // The first round gives p0 p2 and p1 p3 alternating; zipping those gives p0 p1 p2 p3
            // for each sample in turn, `lo` for the first four samples and `hi` for the last four.
            const uint16x8x2_t lo = vzipq_u16(a.val[0], b.val[0]), hi = vzipq_u16(a.val[1], b.val[1]);
            vst1q_u16(out + c, lo.val[0]);
            vst1q_u16(out + c + 8, lo.val[1]);
            vst1q_u16(out + c + 16, hi.val[0]);
            vst1q_u16(out + c + 24, hi.val[1]);
        }
    }
    defocusUpsampleRowScalar(in, factor, out, c, count);
}

void defocusMixRowsScalar(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint16_t* out, int c,
                          int count) {
    // Relies on the weights summing to 4 or 8. With wa = 3, wb = 5, a = 16 and b = 32 the sum is
    // 208, plus 4 for rounding, and the shift by 3 gives 26.
    const int shift = wa + wb == 4 ? 2 : 3;
    for (; c < count; ++c) out[c] = static_cast<uint16_t>((wa * a[c] + wb * b[c] + (1u << (shift - 1))) >> shift);
}

void defocusMixRowsNeon(const uint16_t* a, const uint16_t* b, uint32_t wa, uint32_t wb, uint16_t* out, int count) {
    int c = 0;
    const uint16_t ua = static_cast<uint16_t>(wa), ub = static_cast<uint16_t>(wb);
    // The two loops differ only in the constant shift. The largest weighted sum, 8 x 4080 = 32640,
    // fits 16 bits with its rounding term.
    if (wa + wb == 4) {
        for (; c + 8 <= count; c += 8)
            vst1q_u16(out + c, vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(vld1q_u16(a + c), ua), vld1q_u16(b + c), ub), 2));
    } else if (wa + wb == 8) {
        for (; c + 8 <= count; c += 8)
            vst1q_u16(out + c, vrshrq_n_u16(vmlaq_n_u16(vmulq_n_u16(vld1q_u16(a + c), ua), vld1q_u16(b + c), ub), 3));
    }
    defocusMixRowsScalar(a, b, wa, wb, out, c, count);
}

void defocusSquaresRowScalar(const uint8_t* y, const uint16_t* blurred, uint32_t* out, int c, int count) {
    for (; c < count; ++c) {
        // The difference lies within -4080 to 4080, so its square is at most 16646400.
        const int32_t d = 16 * y[c] - blurred[c];
        const uint32_t magnitude = static_cast<uint32_t>(d < 0 ? -d : d);
        out[c] = magnitude * magnitude;
    }
}

void defocusSquaresRowNeon(const uint8_t* y, const uint16_t* blurred, uint32_t* out, int count) {
    int c = 0;
    for (; c + 8 <= count; c += 8) {
        // 16 y is at most 4080, so both operands are also valid signed 16-bit values and the
        // subtraction cannot wrap. The signed products are never negative, which makes reading
        // them as unsigned harmless.
        const int16x8_t d = vsubq_s16(vreinterpretq_s16_u16(vshll_n_u8(vld1_u8(y + c), 4)),
                                      vreinterpretq_s16_u16(vld1q_u16(blurred + c)));
        vst1q_u32(out + c, vreinterpretq_u32_s32(vmull_s16(vget_low_s16(d), vget_low_s16(d))));
        vst1q_u32(out + c + 4, vreinterpretq_u32_s32(vmull_s16(vget_high_s16(d), vget_high_s16(d))));
    }
    defocusSquaresRowScalar(y, blurred, out, c, count);
}

void defocusWindowRowScalar(const uint32_t* in, uint32_t* out, int c, int count) {
    // out[c] is centred on in[c + 1], so `in` starts one pixel to the left and holds count + 2
    // values. The weights sum to 8, so a result is at most 133171200.
    for (; c < count; ++c) out[c] = in[c] + 6 * in[c + 1] + in[c + 2];
}

void defocusWindowRowNeon(const uint32_t* in, uint32_t* out, int count) {
    int c = 0;
    for (; c + 4 <= count; c += 4)
        vst1q_u32(out + c, vmlaq_n_u32(vaddq_u32(vld1q_u32(in + c), vld1q_u32(in + c + 2)), vld1q_u32(in + c + 1), 6));
    defocusWindowRowScalar(in, out, c, count);
}

void defocusWindowColumnMinScalar(const uint32_t* a, const uint32_t* b, const uint32_t* d, bool first,
                                  uint32_t* out, int c, int count) {
    for (; c < count; ++c) {
        // The second pass multiplies by up to 8 again, to at most 1065369600, still within 32
        // bits.
        const uint32_t v = a[c] + 6 * b[c] + d[c];
        // The minimum is taken on whole window sums, so one blur has to explain the entire 3 x 3
        // neighbourhood. `out` carries the least value from call to call, so the first call for a
        // row must pass `first`, or stale contents would take part.
        out[c] = first ? v : std::min(out[c], v);
    }
}

void defocusWindowColumnMinNeon(const uint32_t* a, const uint32_t* b, const uint32_t* d, bool first,
                                uint32_t* out, int count) {
    int c = 0;
    for (; c + 4 <= count; c += 4) {
        const uint32x4_t v = vmlaq_n_u32(vaddq_u32(vld1q_u32(a + c), vld1q_u32(d + c)), vld1q_u32(b + c), 6);
        // With `first` set the old contents of `out` are not loaded, so the buffer needs no
        // initial value.
        vst1q_u32(out + c, first ? v : vminq_u32(vld1q_u32(out + c), v));
    }
    defocusWindowColumnMinScalar(a, b, d, first, out, c, count);
}

}  // namespace clarivex
