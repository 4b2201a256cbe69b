/*
 * Turns the energies of several frames into a confidence byte per block and an integer weight per
 * frame, one row at a time. The best rows gather `best` and `second` frame by frame; confidence
 * and power read them, so all frames must have passed first. The agreement and guided rows reshape
 * the weights, and the accumulate row must see each frame before the share row divides by the
 * total. All state lives in row buffers the caller owns, several updated in place.
 */
#include "fusion/focus_selection_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fusion/vector_divide.h"
#include "platform/simd.h"

namespace clarivex {

namespace {

inline float clamp01(float v) { return std::min(1.0f, std::max(0.0f, v)); }

// Four covered bytes as a lane mask (all ones where covered).
inline uint32x4_t coveredMask(const uint8_t* covered) {
    // memcpy reads exactly four bytes at any alignment; an eight-byte load could run past the end
    // of the row.
    uint32_t word;
    std::memcpy(&word, covered, sizeof word);
    const uint32x4_t wide = vmovl_u16(vget_low_u16(vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(word)))));
    // Testing a lane against itself gives all ones for any non-zero byte, matching the scalar test
    // `!= 0`.
    return vtstq_u32(wide, wide);
}

// Square roots of the lanes, correctly rounded on every target (IEEE), so both forms agree:
// the instruction on 64-bit Arm, lane by lane elsewhere (SIMDe has no vsqrtq_f32).
inline float32x4_t sqrtLanes(float32x4_t v) {
#if CLARIVEX_NATIVE_NEON && defined(__aarch64__)
    return vsqrtq_f32(v);
#else
    float lanes[4];
    vst1q_f32(lanes, v);
    for (float& lane : lanes) lane = std::sqrt(lane);
    return vld1q_f32(lanes);
#endif
}

inline float32x4_t clamp01(float32x4_t v) { return vminq_f32(vdupq_n_f32(1.0f), vmaxq_f32(vdupq_n_f32(0.0f), v)); }

}  // namespace

// Keeps the two largest values seen so far without sorting. With best 5 and second 3, a new 4
// gives second = max(3, min(4, 5)) = 4; a new 7 gives second = max(3, min(7, 5)) = 5, the old
// best, and then best = 7.
void selectionBestRowScalar(const float* energy, const uint8_t* covered, float floor, float* best,
                            float* second, int x, int width) {
    for (; x < width; ++x) {
        const float v = covered[x] != 0 ? energy[x] + floor : 0.0f;
        // Must come before the update of best: afterwards min(v, best) would be v itself, and
        // second would equal best whenever a frame wins.
        second[x] = std::max(second[x], std::min(v, best[x]));
        best[x] = std::max(best[x], v);
    }
}

void selectionBestRowNeon(const float* energy, const uint8_t* covered, float floor, float* best,
                          float* second, int width) {
    int x = 0;
    const float32x4_t f = vdupq_n_f32(floor);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t v = vreinterpretq_f32_u32(
            vandq_u32(coveredMask(covered + x), vreinterpretq_u32_f32(vaddq_f32(vld1q_f32(energy + x), f))));
        const float32x4_t b = vld1q_f32(best + x);
        vst1q_f32(second + x, vmaxq_f32(vld1q_f32(second + x), vminq_f32(v, b)));
        vst1q_f32(best + x, vmaxq_f32(b, v));
    }
    // x is now the largest multiple of four within width: a width of 10 leaves blocks 8 and 9 to
    // the scalar form, a width of 3 the whole row.
    selectionBestRowScalar(energy, covered, floor, best, second, x, width);
}

void selectionConfidenceRowScalar(const float* best, const float* second, float floor, uint8_t* out,
                                  int x, int width) {
    // best already contains the floor, so top - floor is the bare energy, and damping ends once it
    // reaches four floors. With floor 2, best 8 and second 4: 0.5 x 6 / 8 = 0.375, times 255 is
    // 95.625, stored as 96. Both best and floor must be above zero.
    const float span = 4.0f * floor;
    for (; x < width; ++x) {
        const float top = best[x];
        float c = 1.0f - second[x] / top;
        c *= clamp01((top - floor) / span);
        // Half up: the truncation, plus one where the fraction (exact) reaches a half.
        const float v = clamp01(c) * 255.0f;
        // v lies in 0..255, so the added one cannot pass 255: at 255 itself the fraction is zero.
        const int whole = static_cast<int>(v);
        out[x] = static_cast<uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
    }
}

void selectionConfidenceRowNeon(const float* best, const float* second, float floor, uint8_t* out,
                                int width) {
    int x = 0;
    const float32x4_t f = vdupq_n_f32(floor), span = vdupq_n_f32(4.0f * floor);
    for (; x + 8 <= width; x += 8) {
        int32x4_t rounded[2];
        for (int k = 0; k < 2; ++k) {
            const float32x4_t top = vld1q_f32(best + x + 4 * k);
            float32x4_t c = vsubq_f32(vdupq_n_f32(1.0f), divideLanes(vld1q_f32(second + x + 4 * k), top));
            c = vmulq_f32(c, clamp01(divideLanes(vsubq_f32(top, f), span)));
            const float32x4_t v = vmulq_f32(clamp01(c), vdupq_n_f32(255.0f));
            const int32x4_t whole = vcvtq_s32_f32(v);
            const uint32x4_t half = vcgeq_f32(vsubq_f32(v, vcvtq_f32_s32(whole)), vdupq_n_f32(0.5f));
            rounded[k] = vsubq_s32(whole, vreinterpretq_s32_u32(half));  // the mask is -1 where it rounds up
        }
        const uint16x8_t wide = vcombine_u16(vqmovun_s32(rounded[0]), vqmovun_s32(rounded[1]));
        vst1_u8(out + x, vqmovn_u16(wide));
    }
    selectionConfidenceRowScalar(best, second, floor, out, x, width);
}

void selectionContextRowScalar(float* energy, const float* wide, int x, int width) {
    // The geometric mean pulls a lone peak towards its surroundings: energy 16 with a window value
    // of 1 becomes 4.
    for (; x < width; ++x) energy[x] = std::sqrt(energy[x] * wide[x]);
}

void selectionContextRowNeon(float* energy, const float* wide, int width) {
    int x = 0;
    for (; x + 4 <= width; x += 4)
        vst1q_f32(energy + x, sqrtLanes(vmulq_f32(vld1q_f32(energy + x), vld1q_f32(wide + x))));
    selectionContextRowScalar(energy, wide, x, width);
}

// On entry weight holds the energy; the floor is added because best was built from floored
// energies, so the best covered frame comes out at 1. Each squaring doubles the exponent: four
// give the 16th power, and a ratio of 0.5 falls to 1/65536. Coverage is not applied here but in
// the agreement row.
void selectionPowerRowScalar(float* weight, const float* best, float floor, int squarings, int x,
                             int width) {
    for (; x < width; ++x) {
        float w = (weight[x] + floor) / best[x];
        for (int s = 0; s < squarings; ++s) w *= w;
        weight[x] = w;
    }
}

void selectionPowerRowNeon(float* weight, const float* best, float floor, int squarings, int width) {
    int x = 0;
    const float32x4_t f = vdupq_n_f32(floor);
    for (; x + 4 <= width; x += 4) {
        float32x4_t w = divideLanes(vaddq_f32(vld1q_f32(weight + x), f), vld1q_f32(best + x));
        for (int s = 0; s < squarings; ++s) w = vmulq_f32(w, w);
        vst1q_f32(weight + x, w);
    }
    selectionPowerRowScalar(weight, best, floor, squarings, x, width);
}

void selectionAgreementRowScalar(float* weight, const float* mean, const float* referenceMean,
                                 const uint8_t* covered, float full, float none, int x, int width) {
    // Needs none > full. With full 8 and none 32, a difference of 20 gives (32 - 20) / 24 = 0.5;
    // up to 8 the clamp holds the factor at 1, from 32 on at 0. The reference differs from itself
    // by 0 and keeps its weight.
    const float span = none - full;
    for (; x < width; ++x) {
        const float agree = clamp01((none - std::fabs(mean[x] - referenceMean[x])) / span);
        weight[x] = covered[x] != 0 ? weight[x] * agree : 0.0f;
    }
}

void selectionAgreementRowNeon(float* weight, const float* mean, const float* referenceMean,
                               const uint8_t* covered, float full, float none, int width) {
    int x = 0;
    const float32x4_t n = vdupq_n_f32(none), span = vdupq_n_f32(none - full);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t distance = vabsq_f32(vsubq_f32(vld1q_f32(mean + x), vld1q_f32(referenceMean + x)));
        const float32x4_t agree = clamp01(divideLanes(vsubq_f32(n, distance), span));
        const float32x4_t w = vmulq_f32(vld1q_f32(weight + x), agree);
        vst1q_f32(weight + x, vreinterpretq_f32_u32(vandq_u32(coveredMask(covered + x), vreinterpretq_u32_f32(w))));
    }
    selectionAgreementRowScalar(weight, mean, referenceMean, covered, full, none, x, width);
}

void selectionAccumulateRowScalar(const float* q, int32_t frame, float* total, float* top, int32_t* argmax,
                                  int x, int width) {
    for (; x < width; ++x) {
        total[x] += q[x];
        // The strict comparison leaves a tie with the earlier frame. It must read top before the
        // next line raises it, or no frame could win.
        argmax[x] = q[x] > top[x] ? frame : argmax[x];
        top[x] = std::max(top[x], q[x]);
    }
}

void selectionAccumulateRowNeon(const float* q, int32_t frame, float* total, float* top, int32_t* argmax,
                                int width) {
    int x = 0;
    const int32x4_t f = vdupq_n_s32(frame);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t v = vld1q_f32(q + x), t = vld1q_f32(top + x);
        vst1q_f32(total + x, vaddq_f32(vld1q_f32(total + x), v));
        vst1q_s32(argmax + x, vbslq_s32(vcgtq_f32(v, t), f, vld1q_s32(argmax + x)));
        vst1q_f32(top + x, vmaxq_f32(t, v));
    }
    selectionAccumulateRowScalar(q, frame, total, top, argmax, x, width);
}

// Truncation can leave the shares short of `one`: three equal frames with `one` = 512 get
// int(170.67) = 170 each, so assigned ends at 510 and tells the caller that 2 are missing. Where
// the total is near zero, assigned stays as it was.
void selectionShareRowScalar(const float* q, const float* total, int32_t one, uint16_t* out,
                             int32_t* assigned, int x, int width) {
    const float scale = static_cast<float>(one);
    for (; x < width; ++x) {
        const int32_t w = total[x] > 1e-6f ? std::min(one, static_cast<int32_t>(q[x] / total[x] * scale)) : 0;
        out[x] = static_cast<uint16_t>(w);
        assigned[x] += w;
    }
}

void selectionShareRowNeon(const float* q, const float* total, int32_t one, uint16_t* out,
                           int32_t* assigned, int width) {
    int x = 0;
    const float32x4_t scale = vdupq_n_f32(static_cast<float>(one)), least = vdupq_n_f32(1e-6f);
    const int32x4_t limit = vdupq_n_s32(one);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t t = vld1q_f32(total + x);
        const uint32x4_t some = vcgtq_f32(t, least);
        // Where the total is too small the quotient is not used (it may not be finite).
        const float32x4_t safe = vbslq_f32(some, t, vdupq_n_f32(1.0f));
        const int32x4_t share = vminq_s32(limit, vcvtq_s32_f32(vmulq_f32(divideLanes(vld1q_f32(q + x), safe), scale)));
        const int32x4_t w = vandq_s32(share, vreinterpretq_s32_u32(some));
        // vmovn keeps the low 16 bits without saturating, as the scalar cast does, so `one` has to
        // fit in 16 bits.
        vst1_u16(out + x, vmovn_u32(vreinterpretq_u32_s32(w)));
        vst1q_s32(assigned + x, vaddq_s32(vld1q_s32(assigned + x), w));
    }
    selectionShareRowScalar(q, total, one, out, assigned, x, width);
}

// Starts from rows[0] itself, so count must be at least 1. Both forms add in the same order
// because a float sum depends on it.
void boxColumnSumRowScalar(const float* const* rows, int count, float* out, int x, int width) {
    for (; x < width; ++x) {
        float sum = rows[0][x];
        for (int j = 1; j < count; ++j) sum += rows[j][x];
        out[x] = sum;
    }
}

void boxColumnSumRowNeon(const float* const* rows, int count, float* out, int width) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        float32x4_t sum = vld1q_f32(rows[0] + x);
        for (int j = 1; j < count; ++j) sum = vaddq_f32(sum, vld1q_f32(rows[j] + x));
        vst1q_f32(out + x, sum);
    }
    boxColumnSumRowScalar(rows, count, out, x, width);
}

// padded points at the row's first pixel, not at the start of its border, hence the negative
// indices. With r = 1, scale 1/3 and values 3, 6, 9 the result is 18 / 3 = 6. The cost grows with
// r, as each window is summed afresh.
void boxWindowRowScalar(const float* padded, int r, float scale, float* out, int x, int width) {
    for (; x < width; ++x) {
        float sum = padded[x - r];
        for (int i = -r + 1; i <= r; ++i) sum += padded[x + i];
        out[x] = sum * scale;
    }
}

void boxWindowRowNeon(const float* padded, int r, float scale, float* out, int width) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        // The lanes are four neighbouring windows. The furthest load ends at x + 3 + r, at most
        // width - 1 + r, the last readable value.
        float32x4_t sum = vld1q_f32(padded + x - r);
        for (int i = -r + 1; i <= r; ++i) sum = vaddq_f32(sum, vld1q_f32(padded + x + i));
        vst1q_f32(out + x, vmulq_n_f32(sum, scale));
    }
    boxWindowRowScalar(padded, r, scale, out, x, width);
}

void guidedCoefficientsRowScalar(float* a, float* b, const float* meanI, const float* varI, float eps, int x,
                                 int width) {
    for (; x < width; ++x) {
        // a enters as the window mean of guide times weight, b as the mean of the weight. With a
        // 0.25, b 0.4, meanI 0.5, varI 0.049 and eps 0.001, av = 0.05 / 0.05 = 1 and b becomes
        // -0.1. On a flat guide av tends to 0 and b stays the plain mean; eps keeps the divisor
        // above zero.
        const float av = (a[x] - meanI[x] * b[x]) / (varI[x] + eps);
        a[x] = av;
        b[x] = b[x] - av * meanI[x];
    }
}

void guidedCoefficientsRowNeon(float* a, float* b, const float* meanI, const float* varI, float eps, int width) {
    int x = 0;
    const float32x4_t e = vdupq_n_f32(eps);
    for (; x + 4 <= width; x += 4) {
        const float32x4_t mi = vld1q_f32(meanI + x), mp = vld1q_f32(b + x);
        const float32x4_t av =
            divideLanes(vsubq_f32(vld1q_f32(a + x), vmulq_f32(mi, mp)), vaddq_f32(vld1q_f32(varI + x), e));
        vst1q_f32(a + x, av);
        vst1q_f32(b + x, vsubq_f32(mp, vmulq_f32(av, mi)));
    }
    guidedCoefficientsRowScalar(a, b, meanI, varI, eps, x, width);
}

void guidedOutputRowScalar(const float* meanA, const float* meanB, const float* guide, const uint8_t* covered,
                           float* out, int x, int width) {
    for (; x < width; ++x) {
        const float v = clamp01(meanA[x] * guide[x] + meanB[x]);
        // Smoothing can spread weight from covered neighbours into an uncovered block, so coverage
        // is applied to the result as well.
        out[x] = (covered == nullptr || covered[x] != 0) ? v : 0.0f;
    }
}

void guidedOutputRowNeon(const float* meanA, const float* meanB, const float* guide, const uint8_t* covered,
                         float* out, int width) {
    int x = 0;
    for (; x + 4 <= width; x += 4) {
        float32x4_t v = clamp01(vaddq_f32(vmulq_f32(vld1q_f32(meanA + x), vld1q_f32(guide + x)), vld1q_f32(meanB + x)));
        if (covered != nullptr) v = vreinterpretq_f32_u32(vandq_u32(coveredMask(covered + x), vreinterpretq_u32_f32(v)));
        vst1q_f32(out + x, v);
    }
    guidedOutputRowScalar(meanA, meanB, guide, covered, out, x, width);
}

}  // namespace clarivex
