/*
 * Checks that guarded buffers are writable up to their guarded edge and that one byte beyond it
 * kills the process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/guard_buffer.h"

namespace clarivex::testing {
namespace {

void touch(volatile uint8_t* p) { *p = *p + 1; }

TEST(GuardedBufferDeathTest, OneBytePastEitherEndFaults) {
    if (std::getenv("CLARIVEX_EMULATED")) GTEST_SKIP() << "death tests do not run under qemu-user";
    for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(10001)}) {
        SCOPED_TRACE(size);
        GuardedBuffer back(size);
        ASSERT_TRUE(back.ok());
        touch(back.data());
        // Only the guarded side is exact: with 4096-byte pages, size 4095 leaves one accessible
        // slack byte at the other end.
        touch(back.data() + size - 1);
        EXPECT_DEATH(touch(back.data() + size), "");
        GuardedBuffer front(size, GuardedBuffer::Guard::Front);
        touch(front.data() + size - 1);
        EXPECT_DEATH(touch(front.data() - 1), "");
    }
}

}  // namespace
}  // namespace clarivex::testing
