// Tests that run under qemu-aarch64 (scripts/cross-aarch64.sh sets CLARIVEX_EMULATED).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace clarivex::testing {

inline bool runningUnderEmulation() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

}  // namespace clarivex::testing

// qemu-aarch64 as CI runs it hangs in the first std::thread join (a plain two-thread
// program does too): a test that starts threads skips there and runs natively and under
// ThreadSanitizer (scripts/tsan.sh) instead.
#define CLARIVEX_SKIP_THREADS_UNDER_EMULATION()                                           \
    do {                                                                                  \
        if (::clarivex::testing::runningUnderEmulation())                                 \
            GTEST_SKIP() << "threads do not run under the user-mode emulator here";       \
    } while (0)
