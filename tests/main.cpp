#include <gtest/gtest.h>

#include <opencv2/core.hpp>

int main(int argc, char** argv) {
    // OpenCV's worker pool busy-spins forever under qemu-user; the tests run its calls
    // on the calling thread (the library itself never changes this setting).
    cv::setNumThreads(0);
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests re-execute the binary, which is safe whatever threads OpenCV started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
