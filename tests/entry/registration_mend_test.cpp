// The entry point does not fuse a frame of another scene: the registration of unrelated
// content is refused after the alignment, with the "AlignImageNV21 failed" fall-back and a
// line that says why. Brackets of one scene fuse as before, however well the framework's
// estimate happens to fit them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// Both tests recognise the refusal line by this prefix alone, so the reason that follows it in the
// log can vary.
constexpr const char* kWhy = "Registered frame ";

// One bracket of a single scene. The type picks the AfInfo handed to the capture and does not
// alter the pictures; the other numbers are copied into BracketOptions.
struct BracketCase {
    const char* name;
    int frames;
    int type;
    double shift, scalePercent, degrees, blur;
    cv::Size size;
};

TEST(RegistrationMend, BracketsOfOneSceneStillFuse) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    const BracketCase cases[] = {
        {"two frames, small motion", 2, 0, 6, 1, 0.2, 3, {640, 480}},
        {"two frames, hand-held", 2, 0, 40, 3, 1.5, 3, {800, 600}},
        {"two frames, strong defocus", 2, 0, 12, 2, 0.5, 6, {640, 480}},
        {"three frames", 3, 0, 10, 2, 0.5, 3, {640, 480}},
        {"purple shading", 2, 1, 8, 1, 0.3, 3, {640, 480}},
        {"dual face", 2, 2, 8, 1, 0.3, 3, {640, 480}},
        {"large frame", 2, 0, 30, 2, 1.0, 3, {1280, 960}},
    };
    for (const BracketCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only widths above 800 are left out, so under emulation the 800 x 600 case still runs and
        // the 1280 x 960 one does not.
        if (emulated && c.size.width > 800) continue;
        BracketOptions options;
        options.size = c.size;
        options.frames = c.frames;
        options.reference = 1;
        options.shiftPixels = c.shift;
        options.scalePercent = c.scalePercent;
        options.rotationDegrees = c.degrees;
        options.blurSigma = c.blur;
        options.seed = 77;
        const SyntheticBracket b = makeBracket(options);
        const AfInfo info = afInfoForType(c.type);
        const CaptureResult result = runCapture(b.nv21, &info);
        EXPECT_TRUE(result.fused);
        // With a start position of 0, rfind can match only at the beginning of the text: it gives
        // 0 for a line that starts with the prefix and npos otherwise. A refusal line is thus an
        // error even when the result is fused.
        for (const LogLine& line : result.log) EXPECT_NE(line.text.rfind(kWhy, 0), 0u) << line.text;
    }
}

TEST(RegistrationMend, AnotherSceneFallsBackToTheFirstFrame) {
    const cv::Size size(640, 480);
    const Nv21Image first = bgrToNv21Reference(makeTexturedScene(size, 5));
    const Nv21Image second = bgrToNv21Reference(makeTexturedScene(size, 6));
    const Nv21Image third = bgrToNv21Reference(makeTexturedScene(size, 7));
    struct Case {
        const char* name;
        std::vector<Nv21Image> frames;
    };
    // In the second case frames 0 and 1 are the same picture, so only the third can cause the
    // refusal: one unrelated frame is enough to drop the whole bracket.
    const Case cases[] = {
        {"two unrelated frames", {first, second}},
        {"an unrelated third frame", {second, second, third}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AfInfo info = afInfoForType(0, true);
        const CaptureResult result = runCapture(c.frames, &info);
        EXPECT_FALSE(result.fused);
        EXPECT_TRUE(result.fellBack);
        bool explained = false;
        // Stays -1 when the exact failure line is not in the log. Index 0 is a valid hit, hence
        // the check for >= 0 below.
        int failedAt = -1;
        for (size_t i = 0; i < result.log.size(); ++i) {
            if (result.log[i].text.rfind(kWhy, 0) == 0) explained = true;
            if (result.log[i].text == "AlignImageNV21 failed\n") failedAt = static_cast<int>(i);
        }
        EXPECT_TRUE(explained);
        EXPECT_GE(failedAt, 0);
        // The fall-back is the first frame, byte for byte.
        EXPECT_EQ(cv::norm(result.y.colRange(0, size.width), c.frames[0].y, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace clarivex::testing
