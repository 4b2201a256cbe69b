// The same bracket must give the same bytes: on every run, in every process, and on
// every architecture. The stage digests (support/stage_digests.h) list every stage of one
// fixed capture of each type; scripts/determinism.sh compares the clarivex_stage_digests
// tool's output on x86_64 and under qemu-aarch64.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/stage_digests.h"

namespace clarivex::testing {
namespace {

TEST(Determinism, SameDigestsOnEveryRunInAProcess) {
    const std::vector<std::string> first = stageDigests();
    const std::vector<std::string> second = stageDigests();
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]);
}

// The digests of a fresh process (the digest tool) equal the ones computed here: nothing
// depends on addresses, uninitialised memory or state left by earlier tests. The child
// gets none of GoogleTest's variables, so a sharded or XML-reporting run of this binary
// does not leak into it.
TEST(Determinism, SameDigestsInAnotherProcess) {
    if (std::getenv("CLARIVEX_EMULATED"))
        GTEST_SKIP() << "under emulation the tool runs through qemu; "
                        "scripts/determinism.sh compares separate runs";
    const std::string command =
        std::string("env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_STATUS_FILE "
                    "-u GTEST_OUTPUT -u CLARIVEX_STAGE_DUMP '") +
        CLARIVEX_STAGE_DIGESTS_TOOL + "' 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::vector<std::string> theirs;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, child)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        theirs.push_back(line);
    }
    EXPECT_EQ(pclose(child), 0);
    const std::vector<std::string> ours = stageDigests();
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(theirs[i], ours[i]);
}

}  // namespace
}  // namespace clarivex::testing
