// Prints the stage digests of one fixed capture of every fusion type, one per line.
#include <cstdio>

#include "support/stage_digests.h"

int main() {
    for (const std::string& line : clarivex::testing::stageDigests()) std::printf("%s\n", line.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
