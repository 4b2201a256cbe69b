// IEEE single-precision division of four lanes: vdivq_f32 on aarch64; SIMDe lacks it, so
// SSE's divps on x86 and elsewhere lane by lane (the same quotients).
#pragma once

#include "platform/simd.h"

namespace clarivex {

inline float32x4_t divideLanes(float32x4_t a, float32x4_t b) {
#if defined(__aarch64__)
    return vdivq_f32(a, b);
#elif defined(SIMDE_X86_SSE_NATIVE)
    return simde_float32x4_from_m128(_mm_div_ps(simde_float32x4_to_m128(a), simde_float32x4_to_m128(b)));
#else
    float x[4], y[4];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int i = 0; i < 4; ++i) x[i] /= y[i];
    return vld1q_f32(x);
#endif
}

}  // namespace clarivex
