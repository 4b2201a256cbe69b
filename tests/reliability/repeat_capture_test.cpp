// A camera process calls the library thousands of times: a run must leave nothing
// behind and give the same bytes every time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

long residentKilobytes() {
    long pages = 0, resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

SyntheticBracket smallBracket(int frames) {
    BracketOptions options;
    options.size = {640, 480};
    options.frames = frames;
    options.reference = 1;
    return makeBracket(options);
}

TEST(RepeatedCaptures, ResidentMemoryDoesNotGrowAfterTheFirstFew) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    const int runs = emulated ? 30 : 200;
    const SyntheticBracket bracket = smallBracket(3);
    const AfInfo info = afInfoForType(0);
    long afterWarmUp = 0;
    for (int run = 0; run < runs; ++run) {
        const CaptureResult result = runCapture(bracket.nv21, &info);
        ASSERT_EQ(result.returned, 0);
        if (run == 9) afterWarmUp = residentKilobytes();
    }
    const long atEnd = residentKilobytes();
    ASSERT_GT(afterWarmUp, 0);
    // A leak of even one frame copy per run (300 KB) would add tens of megabytes.
    EXPECT_LT(atEnd - afterWarmUp, 8 * 1024) << "resident KB after run 10: " << afterWarmUp
                                             << ", after run " << runs << ": " << atEnd;
}

TEST(RepeatedCaptures, SameBracketGivesSameBytesEveryRun) {
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE(type);
        const SyntheticBracket bracket = smallBracket(type == 0 ? 3 : 2);
        const AfInfo info = afInfoForType(type);
        const CaptureResult first = runCapture(bracket.nv21, &info);
        for (int run = 0; run < 2; ++run) {
            const CaptureResult again = runCapture(bracket.nv21, &info);
            EXPECT_EQ(cv::norm(first.y, again.y, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(first.vu, again.vu, cv::NORM_INF), 0.0);
        }
    }
}

}  // namespace
}  // namespace clarivex::testing
