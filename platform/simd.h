// NEON intrinsics for every build: the compiler's own on Arm, SIMDe's portable
// translation elsewhere. All vector code of the library includes this header only.
#pragma once

#if defined(__ARM_NEON) || defined(__aarch64__)
#include <arm_neon.h>
#define CLARIVEX_NATIVE_NEON 1
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#define CLARIVEX_NATIVE_NEON 0
#endif
