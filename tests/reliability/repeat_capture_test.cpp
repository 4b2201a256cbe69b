// A camera process calls the library thousands of times: a run must leave nothing
// behind and give the same bytes every time. scripts/memcheck.sh runs the test below
// under valgrind, once and three times over, and requires the same heap in use at exit.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

SyntheticBracket smallBracket(int frames) {
    BracketOptions options;
    options.size = {640, 480};
    options.frames = frames;
    options.reference = 1;
    return makeBracket(options);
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
