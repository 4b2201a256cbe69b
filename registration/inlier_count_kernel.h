// The vector body of the RANSAC inlier count, shared by the translation unit built for
// the target's baseline and, on x86 hosts without FMA in the baseline, one built for FMA
// hardware (chosen at run time). Internal to registration/.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/simd.h"
#include "registration/homography_fit.h"

namespace clarivex {
namespace {

// a + b * c with one rounding, on every target. Where the translation unit has no FMA
// instructions, SIMDe would split vfmaq_f32 into a multiply and an add, so each lane goes
// through the fused library function instead.
__attribute__((always_inline)) inline float32x4_t inlierFusedMultiplyAdd(float32x4_t a,
                                                                         float32x4_t b,
                                                                         float32x4_t c) {
#if CLARIVEX_NATIVE_NEON || defined(__FMA__)
    return vfmaq_f32(a, b, c);
#else
    float av[4], bv[4], cv_[4];
    vst1q_f32(av, a);
    vst1q_f32(bv, b);
    vst1q_f32(cv_, c);
    for (int i = 0; i < 4; ++i) av[i] = __builtin_fmaf(bv[i], cv_[i], av[i]);
    return vld1q_f32(av);
#endif
}

// Pairs per chunk of the compaction buffer (a multiple of four).
constexpr uint32_t kInlierChunk = 256;

// Whole groups of four of the list; writes their inliers in list order to outList and
// their number to *outCount, and returns the index of the first pair left for the tail.
// Inliers are gathered without a branch per pair (at half inliers it would miss every
// other time) into a local buffer, so outList past the count is never written.
__attribute__((always_inline)) inline uint32_t countInlierGroupsOfFour(
    const HomographyFitInput& input, const float h[9], uint16_t* outList, uint32_t* outCount,
    float threshold) {
    const float32x4_t h0 = vdupq_n_f32(h[0]), h1 = vdupq_n_f32(h[1]), h2 = vdupq_n_f32(h[2]);
    const float32x4_t h3 = vdupq_n_f32(h[3]), h4 = vdupq_n_f32(h[4]), h5 = vdupq_n_f32(h[5]);
    const float32x4_t h6 = vdupq_n_f32(h[6]), h7 = vdupq_n_f32(h[7]), h8 = vdupq_n_f32(h[8]);
    const float32x4_t t = vdupq_n_f32(threshold);
    const uint32_t groups = input.indexCount & ~3u;
    uint32_t count = 0;
    uint16_t chunkList[kInlierChunk];
    for (uint32_t start = 0; start < groups; start += kInlierChunk) {
        const uint32_t end = groups - start < kInlierChunk ? groups : start + kInlierChunk;
        uint32_t found = 0;
        for (uint32_t k = start; k < end; k += 4) {
            float xs[4], ys[4], us[4], vs[4];
            for (int lane = 0; lane < 4; ++lane) {
                const uint16_t i = input.indices[k + lane];
                const float* a = input.pointsA + static_cast<size_t>(input.strideA) * i;
                const float* b = input.pointsB + static_cast<size_t>(input.strideB) * i;
                xs[lane] = a[0];
                ys[lane] = a[1];
                us[lane] = b[0];
                vs[lane] = b[1];
            }
            const float32x4_t x = vld1q_f32(xs), y = vld1q_f32(ys);
            const float32x4_t u = vld1q_f32(us), v = vld1q_f32(vs);
            const float32x4_t w = inlierFusedMultiplyAdd(inlierFusedMultiplyAdd(h8, h6, x), h7, y);
            const float32x4_t px = inlierFusedMultiplyAdd(inlierFusedMultiplyAdd(h2, h0, x), h1, y);
            const float32x4_t py = inlierFusedMultiplyAdd(inlierFusedMultiplyAdd(h5, h3, x), h4, y);
            const float32x4_t minusW = vnegq_f32(w);
            const float32x4_t ex = inlierFusedMultiplyAdd(px, minusW, u);
            const float32x4_t ey = inlierFusedMultiplyAdd(py, minusW, v);
            const float32x4_t error = inlierFusedMultiplyAdd(vmulq_f32(ex, ex), ey, ey);
            // 1 per inlier lane.
            const uint32x4_t inlier =
                vshrq_n_u32(vcltq_f32(error, vmulq_f32(t, vmulq_f32(w, w))), 31);
            uint32_t lanes[4];
            vst1q_u32(lanes, inlier);
            for (int lane = 0; lane < 4; ++lane) {
                chunkList[found] = input.indices[k + lane];
                found += lanes[lane];
            }
        }
        std::memcpy(outList + count, chunkList, found * sizeof(uint16_t));
        count += found;
    }
    *outCount = count;
    return groups;
}

}  // namespace
}  // namespace clarivex
