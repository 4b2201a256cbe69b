// Registration of whole stacks: every frame registered towards the reference through its
// neighbours, whatever the motion between neighbours.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "registration/stack_registration.h"
#include "support/emulation.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// Frames each sharp in their own band, blurred (sigma 3) elsewhere. The bracket generator
// moves the frames alternately one way and the other, so neighbours differ by twice the
// motion: a frame cannot simply start where its neighbour was. Small motions too, where
// it can, on one side of the reference.
TEST(StackRegistration, EveryFrameOfALongStackIsRegistered) {
    struct Case {
        const char* name;
        int frames, reference;
        double shift, scalePercent, degrees;
    };
    const Case kCases[] = {
        {"5 frames, neighbours 24 px apart", 5, 2, 12, 2.0, 0.5},
        {"3 frames on one side, small motions", 3, 0, 2, 0.5, 0.1},
    };
    const bool emulated = testing::runningUnderEmulation();
    for (const Case& c : kCases) {
        if (emulated && c.frames != 5) continue;  // seconds each under the emulator
        SCOPED_TRACE(c.name);
        testing::BracketOptions options;
        options.size = emulated ? cv::Size(256, 192) : cv::Size(320, 240);
        options.frames = c.frames;
        options.reference = c.reference;
        options.shiftPixels = c.shift * options.size.width / 320;
        options.scalePercent = c.scalePercent;
        options.rotationDegrees = c.degrees;
        options.seed = 9;
        const testing::SyntheticBracket b = testing::makeBracket(options);
        std::vector<cv::Mat> lumas;
        for (const auto& frame : b.nv21) lumas.push_back(frame.y);
        const std::vector<FrameRegistration> result = registerStack(lumas, static_cast<size_t>(c.reference));
        ASSERT_EQ(result.size(), lumas.size());
        for (int i = 0; i < c.frames; ++i) {
            SCOPED_TRACE(i);
            if (i == c.reference) {
                EXPECT_EQ(result[i].state, FrameRegistrationState::Reference);
                continue;
            }
            EXPECT_EQ(result[i].state, FrameRegistrationState::Registered) << result[i].reason;
            const double error = testing::cornerError(result[i].toFrame, b.toFrame[i], options.size);
            std::printf("[ stack    ] %-34s frame %d %.3f px\n", c.name, i, error);
            EXPECT_LT(error, 0.25);
        }
    }
}

}  // namespace
}  // namespace clarivex
