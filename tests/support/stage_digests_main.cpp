// Prints the stage digests of one fixed capture of every fusion type, one per line.
#include <cstdio>

#include <opencv2/core/utility.hpp>

#include "support/stage_digests.h"

int main() {
    // OpenCV's own worker threads never start: under qemu-user they hang the process, and
    // the digests are those of a capture on the caller's thread, as in the test binary.
    cv::setNumThreads(0);
    for (const std::string& line : clarivex::testing::stageDigests()) std::printf("%s\n", line.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
