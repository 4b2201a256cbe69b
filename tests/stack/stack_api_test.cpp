// The stack API through the public header: argument refusals that write nothing, the
// quality mode's registration and exclusions as the report tells them, and concurrent
// calls that give the bytes of serial ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/emulation.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::Nv21Image;

// A caller's input: images owns the pixels and frames holds raw pointers into them, in the same
// order. After an entry of images is replaced, rebuild must run, or frames still points at the old
// picture.
struct Stack {
    std::vector<Nv21Image> images;
    std::vector<ClarivexFrame> frames;
    cv::Size size;

    void add(const Nv21Image& image) {
        // A cv::Mat copy shares its pixels, so the clone keeps one stack's data apart from the
        // bracket it came from and from other stacks.
        images.push_back({image.y.clone(), image.vu.clone()});
        size = image.y.size();
        rebuild();
    }
    // Fills frames anew from images, which also undoes a pointer or stride that a test changed by
    // hand.
    void rebuild() {
        frames.clear();
        for (const Nv21Image& image : images)
            frames.push_back({image.y.data, image.vu.data, static_cast<uint32_t>(image.y.step),
                              static_cast<uint32_t>(image.vu.step)});
    }
};

// Output planes with a canary fill and one spare row, so a write past the planes shows.
struct Output {
    std::vector<uint8_t> y, vu, depth;
    // Points into the vectors above. Moving an Output keeps these pointers good because the heap
    // buffers move along, but a copy would still point at the buffers of the one it was copied
    // from.
    ClarivexStackOutput planes{};
    explicit Output(cv::Size size, bool withDepth = false) {
        y.assign(static_cast<size_t>(size.width) * (size.height + 1), 0xA5);
        vu.assign(static_cast<size_t>(size.width) * (size.height / 2 + 1), 0xA5);
        planes.y = y.data();
        planes.vu = vu.data();
        // An interleaved VU row has half as many pairs as the luma row has pixels, at two bytes
        // each, so both strides equal the width.
        planes.strideY = planes.strideVU = static_cast<uint32_t>(size.width);
        if (withDepth) {
            depth.assign(static_cast<size_t>(size.width) * (size.height + 1), 0xA5);
            planes.depth = depth.data();
            planes.depthStride = static_cast<uint32_t>(size.width);
        }
    }
    // True while each byte still has the canary value, the spare rows included. Without a depth
    // plane the depth vector is empty and counts as untouched.
    bool untouched() const {
        auto all = [](const std::vector<uint8_t>& v) {
            for (uint8_t b : v)
                if (b != 0xA5) return false;
            return true;
        };
        return all(y) && all(vu) && all(depth);
    }
    // Wraps the luma buffer without copying it, so the view must not outlive this Output. The
    // spare row lies outside the view.
    cv::Mat lumaView(cv::Size size) const {
        return cv::Mat(size, CV_8UC1, const_cast<uint8_t*>(y.data()));
    }
};

// The braces zero the fields not set here, so afInfo stays null unless a test sets it.
ClarivexStackOptions qualityOptions(uint32_t reference) {
    ClarivexStackOptions options{};
    options.structSize = sizeof options;
    options.mode = CLARIVEX_MODE_QUALITY;
    options.referenceIndex = reference;
    return options;
}

// Filled with a pattern rather than zeros, so that even a zero written by a refused call shows up
// in a byte comparison. The size is set last because the fill would overwrite it, and a size that
// is too small is refused.
ClarivexStackReport emptyReport() {
    ClarivexStackReport report;
    std::memset(&report, 0x5A, sizeof report);
    report.structSize = sizeof report;
    return report;
}

// Emulated runs take a quarter of the pixels. Tests derive their rectangles and strides from the
// size instead of assuming 640 x 480.
cv::Size testSize() {
    return std::getenv("CLARIVEX_EMULATED") ? cv::Size(320, 240) : cv::Size(640, 480);
}

// The distortion settings are the same for all tests here; only the frame count, the reference and
// the seed of the scene vary. The result also holds the true homographies and luma that the
// registration tests compare with.
testing::SyntheticBracket bracket(int frames, int reference, uint64_t seed) {
    testing::BracketOptions options;
    options.size = testSize();
    options.frames = frames;
    options.reference = reference;
    options.shiftPixels = 9;
    options.scalePercent = 1.5;
    options.rotationDegrees = 0.5;
    options.seed = seed;
    return testing::makeBracket(options);
}

Stack stackOf(const testing::SyntheticBracket& b) {
    Stack stack;
    for (const Nv21Image& image : b.nv21) stack.add(image);
    return stack;
}

// Both sides store the nine values row by row, so a plain copy in index order gives the matrix.
cv::Matx33d reportedHomography(const ClarivexStackReport& report, int frame) {
    cv::Matx33d H;
    for (int i = 0; i < 9; ++i) H.val[i] = report.frames[frame].homography[i];
    return H;
}

// One way to spoil an otherwise good call. The function gets references to all the arguments just
// before the call and changes what the case is about, and the call must then return the expected
// code.
struct ArgumentCase {
    const char* name;
    int32_t expected;
    std::function<void(Stack&, uint32_t& count, uint32_t& width, uint32_t& height,
                       ClarivexStackOptions&, ClarivexStackOutput&, ClarivexStackReport&,
                       AfInfo&)>
        mutate;
};

// Each case starts from a valid three-frame call in quality mode with reference 1. The output
// planes and the report must be the same bytes after the refusal as before it.
TEST(StackApiArguments, EveryBadArgumentIsRefusedAndNothingIsWritten) {
    const float nan = std::nanf("");
    const ArgumentCase cases[] = {
        {"frame count 1", CLARIVEX_ERROR_FRAME_COUNT,
         [](Stack&, uint32_t& n, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { n = 1; }},
        {"frame count 33", CLARIVEX_ERROR_FRAME_COUNT,
         [](Stack&, uint32_t& n, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { n = 33; }},
        {"exact with 4 frames", CLARIVEX_ERROR_FRAME_COUNT,
         [](Stack&, uint32_t& n, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) {
             // The array behind the call still has three entries, so the count has to be refused
             // before a fourth frame is looked at. The same holds for the case with 33.
             n = 4;
             o.mode = CLARIVEX_MODE_EXACT;
         }},
        {"null Y plane", CLARIVEX_ERROR_NULL_ARGUMENT,
         [](Stack& s, uint32_t&, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { s.frames[2].y = nullptr; }},
        {"null VU plane", CLARIVEX_ERROR_NULL_ARGUMENT,
         [](Stack& s, uint32_t&, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { s.frames[0].vu = nullptr; }},
        {"null output Y", CLARIVEX_ERROR_NULL_ARGUMENT,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto&, auto& out, auto&, auto&) { out.y = nullptr; }},
        {"reference out of range", CLARIVEX_ERROR_REFERENCE_INDEX,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) { o.referenceIndex = 3; }},
        {"exact with reference 0", CLARIVEX_ERROR_REFERENCE_INDEX,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) {
             // Three frames are a valid count in this mode, as the case with 4 needs them to be,
             // so the reference index is what is left to refuse.
             o.mode = CLARIVEX_MODE_EXACT;
             o.referenceIndex = 0;
         }},
        {"odd width", CLARIVEX_ERROR_SIZE,
         [](Stack&, uint32_t&, uint32_t& w, uint32_t&, auto&, auto&, auto&, auto&) { w -= 1; }},
        {"odd height", CLARIVEX_ERROR_SIZE,
         [](Stack&, uint32_t&, uint32_t&, uint32_t& h, auto&, auto&, auto&, auto&) { h -= 1; }},
        {"too small", CLARIVEX_ERROR_SIZE,
         [](Stack&, uint32_t&, uint32_t& w, uint32_t&, auto&, auto&, auto&, auto&) { w = 62; }},
        {"too large", CLARIVEX_ERROR_SIZE,
         [](Stack&, uint32_t&, uint32_t& w, uint32_t& h, auto&, auto&, auto&, auto&) {
             // Both sides are even, so the odd-size rule does not catch them. Their product is 2
             // to the power 62, which is 0 when cut to 32 bits, so a size check on a 32-bit
             // product would see an empty picture.
             w = 0x80000000u;
             h = 0x80000000u;
         }},
        {"frame stride below width", CLARIVEX_ERROR_STRIDE,
         [](Stack& s, uint32_t&, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { s.frames[1].strideY -= 2; }},
        {"frame VU stride below width", CLARIVEX_ERROR_STRIDE,
         [](Stack& s, uint32_t&, uint32_t&, uint32_t&, auto&, auto&, auto&, auto&) { s.frames[1].strideVU = 0; }},
        {"output stride below width", CLARIVEX_ERROR_STRIDE,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto&, auto& out, auto&, auto&) { out.strideVU -= 2; }},
        {"depth stride below width", CLARIVEX_ERROR_STRIDE,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto&, auto& out, auto&, auto&) {
             // The depth plane is optional and its stride matters only when there is one, so the
             // case needs a pointer that is not null. The luma buffer serves, as a refused call
             // does not write to it.
             out.depth = out.y;
             out.depthStride = 10;
         }},
        {"options struct size 0", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) { o.structSize = 0; }},
        {"options struct size too small", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) { o.structSize = 12; }},
        {"options struct size garbage", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) { o.structSize = 0xFFFFFFFFu; }},
        {"unknown mode", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, auto&) { o.mode = 7; }},
        {"NaN focus distance", CLARIVEX_ERROR_OPTIONS,
         [nan](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, AfInfo& info) {
             // The metadata reaches the call only through the options, so the case must set the
             // pointer as well as the bad value.
             info.centerFocusDistance = nan;
             o.afInfo = &info;
         }},
        {"infinite focus distance", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto& o, auto&, auto&, AfInfo& info) {
             info.cornerFocusDistance2 = INFINITY;
             o.afInfo = &info;
         }},
        {"report struct size too small", CLARIVEX_ERROR_OPTIONS,
         [](Stack&, uint32_t&, uint32_t&, uint32_t&, auto&, auto&, auto& r, auto&) { r.structSize = 8; }},
    };
    const testing::SyntheticBracket b = bracket(3, 1, 3);
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case because the mutations change frame pointers and strides in
        // place.
        Stack stack = stackOf(b);
        uint32_t count = 3, width = stack.size.width, height = stack.size.height;
        ClarivexStackOptions options = qualityOptions(1);
        Output output(stack.size);
        // A copy of the plane description, so that a case can null a pointer or shrink a stride.
        // It still points at the buffers of output, which is why the canary check below holds for
        // it.
        ClarivexStackOutput planes = output.planes;
        ClarivexStackReport report = emptyReport();
        AfInfo info{};
        c.mutate(stack, count, width, height, options, planes, report, info);
        // Taken after the mutation, since a case may change the report itself, as the one with the
        // small struct size does.
        const ClarivexStackReport before = report;
        EXPECT_EQ(ClarivexFuseStack(stack.frames.data(), count, width, height, &options, &planes, &report),
                  c.expected);
        EXPECT_TRUE(output.untouched());
        EXPECT_EQ(std::memcmp(&before, &report, sizeof report), 0) << "the report was written";
    }
    // Null frames, options and output.
    Stack stack = stackOf(b);
    ClarivexStackOptions options = qualityOptions(1);
    Output output(stack.size);
    const uint32_t w = stack.size.width, h = stack.size.height;
    EXPECT_EQ(ClarivexFuseStack(nullptr, 3, w, h, &options, &output.planes, nullptr), CLARIVEX_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(ClarivexFuseStack(stack.frames.data(), 3, w, h, nullptr, &output.planes, nullptr),
              CLARIVEX_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(ClarivexFuseStack(stack.frames.data(), 3, w, h, &options, nullptr, nullptr),
              CLARIVEX_ERROR_NULL_ARGUMENT);
    EXPECT_TRUE(output.untouched());
    EXPECT_STRNE(ClarivexResultText(CLARIVEX_ERROR_STRIDE), ClarivexResultText(CLARIVEX_ERROR_SIZE));
}

// Registers frames 0 and 2 against the middle one and compares each reported homography with the
// one the bracket was made with.
TEST(StackApiQuality, RegistersEveryFrameOfASyntheticBracket) {
    const testing::SyntheticBracket b = bracket(3, 1, 5);
    Stack stack = stackOf(b);
    const ClarivexStackOptions options = qualityOptions(1);
    Output output(stack.size, true);
    ClarivexStackReport report = emptyReport();
    // Stops the test on failure, because the report would then still hold its fill pattern and the
    // checks below would read nonsense.
    ASSERT_EQ(ClarivexFuseStack(stack.frames.data(), 3, stack.size.width, stack.size.height, &options,
                                &output.planes, &report),
              CLARIVEX_OK);
    // Rules out only the fall-back for want of a registered frame. Whether the fusion fell back
    // for another reason is not tested here.
    EXPECT_NE(report.fallbackReason, CLARIVEX_FALLBACK_NO_FRAME_REGISTERED) << report.message;
    EXPECT_EQ(report.frameCount, 3u);
    EXPECT_EQ(report.frames[1].state, CLARIVEX_FRAME_REFERENCE);
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.frames[i].state, CLARIVEX_FRAME_USED) << report.frames[i].reason;
        EXPECT_STREQ(report.frames[i].reason, "");
        // The error is measured at the picture's corners, where a small error in rotation or scale
        // moves a point further than it does near the centre.
        EXPECT_LT(testing::cornerError(reportedHomography(report, i), b.toFrame[i], stack.size), 0.25);
    }
    EXPECT_EQ(report.regionWidth, static_cast<uint32_t>(stack.size.width));
    EXPECT_EQ(report.regionHeight, static_cast<uint32_t>(stack.size.height));
    // Must stop the test when it fails, as the next line reads the first stage.
    ASSERT_GE(report.stageCount, 1u);
    EXPECT_STREQ(report.stages[0].name, "registration");
    // The spare row after each plane is never written.
    EXPECT_EQ(output.y[static_cast<size_t>(stack.size.width) * stack.size.height], 0xA5);
    // Width times height is the index of the first spare byte: 307200 for 640 x 480.
    EXPECT_EQ(output.depth[static_cast<size_t>(stack.size.width) * stack.size.height], 0xA5);
}

// Frames that must never be fused: what the caller passes beside a good reference.
struct ExclusionCase {
    const char* name;
    // Makes the bad frame in the size of the reference. The makers share one signature so that
    // they fit in a table, and those that need no reference ignore it.
    std::function<Nv21Image(const Nv21Image& reference, cv::Size size)> make;
    const char* reasonPart;  // a word the report's reason must contain
};

// Mid-grey with neutral chroma has no detail to match. The VU plane has half the width and height
// with two channels, so a 640 x 480 frame gets 320 x 240 pairs.
Nv21Image flatFrame(const Nv21Image&, cv::Size size) {
    return {cv::Mat(size, CV_8UC1, cv::Scalar(118)), cv::Mat(size / 2, CV_8UC2, cv::Scalar(128, 128))};
}

// Clipped to white but for a strip of the scene along the top.
Nv21Image saturatedFrame(const Nv21Image& reference, cv::Size size) {
    // The strip is a multiple of two rows high: 480 / 16 * 2 gives 60 rows of real detail above
    // 420 white ones. With it the frame is not uniform, and the reason must still name the
    // saturation.
    Nv21Image out = {cv::Mat(size, CV_8UC1, cv::Scalar(255)), cv::Mat(size / 2, CV_8UC2, cv::Scalar(128, 128))};
    reference.y(cv::Rect(0, 0, size.width, size.height / 16 * 2)).copyTo(out.y(cv::Rect(0, 0, size.width, size.height / 16 * 2)));
    return out;
}

// As uniform as the flat frame, yet its case expects the word black, so darkness must win over
// flatness in the reported reason.
Nv21Image blackFrame(const Nv21Image&, cv::Size size) {
    return {cv::Mat(size, CV_8UC1, cv::Scalar(1)), cv::Mat(size / 2, CV_8UC2, cv::Scalar(128, 128))};
}

// The seed differs from those of the brackets it is used with, so the scene has texture of its own
// but shares none with the reference.
Nv21Image unrelatedScene(const Nv21Image&, cv::Size size) {
    return testing::bgrToNv21Reference(testing::makeTexturedScene(size, 991));
}

// A frame of another size as a caller would hand it over in this size: the smaller
// picture in the top-left corner of a grey frame.
Nv21Image smallerPicture(const Nv21Image& reference, cv::Size size) {
    Nv21Image out = flatFrame(reference, size);
    // The mask clears the lowest bit after the multiplication and division, so both sides are even
    // and the chroma size is exactly half: 640 x 480 gives 384 x 288, with 192 x 144 VU pairs.
    const cv::Size small(size.width * 3 / 5 & ~1, size.height * 3 / 5 & ~1);
    // The target is a view into out that already has the requested size and type, so resize writes
    // into the frame instead of allocating a new picture.
    cv::resize(reference.y, out.y(cv::Rect({0, 0}, small)), small, 0, 0, cv::INTER_AREA);
    cv::resize(reference.vu, out.vu(cv::Rect({0, 0}, small / 2)), small / 2, 0, 0, cv::INTER_AREA);
    return out;
}

TEST(StackApiQuality, FramesOfAnotherSceneAreExcludedWithAReason) {
    const ExclusionCase cases[] = {
        {"flat frame", flatFrame, "flat"},
        {"saturated frame", saturatedFrame, "saturated"},
        {"black frame", blackFrame, "black"},
        {"unrelated scene", unrelatedScene, "scene"},
        {"smaller picture", smallerPicture, "scene"},
    };
    const testing::SyntheticBracket b = bracket(2, 0, 8);
    for (const ExclusionCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stack stack;
        stack.add(b.nv21[0]);
        stack.add(c.make(b.nv21[0], b.nv21[0].y.size()));
        const ClarivexStackOptions options = qualityOptions(0);
        Output output(stack.size, true);
        ClarivexStackReport report = emptyReport();
        // A stack in which no frame registers is not an error: the call returns OK and the report
        // tells of the fall-back.
        ASSERT_EQ(ClarivexFuseStack(stack.frames.data(), 2, stack.size.width, stack.size.height, &options,
                                    &output.planes, &report),
                  CLARIVEX_OK);
        EXPECT_EQ(report.status, CLARIVEX_STATUS_FELL_BACK);
        EXPECT_EQ(report.fallbackReason, CLARIVEX_FALLBACK_NO_FRAME_REGISTERED);
        // Either state will do, since a bad frame may fail to register at all or register and then
        // be turned down. The reason text is what tells the cases apart.
        EXPECT_TRUE(report.frames[1].state == CLARIVEX_FRAME_REJECTED ||
                    report.frames[1].state == CLARIVEX_FRAME_REGISTRATION_FAILED);
        EXPECT_NE(std::string(report.frames[1].reason), "");
        EXPECT_NE(std::string(report.frames[1].reason).find(c.reasonPart), std::string::npos)
            << report.frames[1].reason;
        std::printf("[ excluded ] %-16s %s\n", c.name, report.frames[1].reason);
        // The output is the reference, unchanged.
        EXPECT_EQ(cv::norm(output.lumaView(stack.size), b.nv21[0].y, cv::NORM_INF), 0);
    }
}

// One bad frame must cost only itself. The good frame comes before it in the stack and has to stay
// in use.
TEST(StackApiQuality, AnUnrelatedThirdFrameLeavesTheOthersInTheFusion) {
    const testing::SyntheticBracket b = bracket(2, 0, 9);
    Stack stack = stackOf(b);
    stack.add(unrelatedScene(b.nv21[0], stack.size));
    const ClarivexStackOptions options = qualityOptions(0);
    Output output(stack.size);
    ClarivexStackReport report = emptyReport();
    ASSERT_EQ(ClarivexFuseStack(stack.frames.data(), 3, stack.size.width, stack.size.height, &options,
                                &output.planes, &report),
              CLARIVEX_OK);
    EXPECT_EQ(report.frames[1].state, CLARIVEX_FRAME_USED) << report.frames[1].reason;
    EXPECT_EQ(report.frames[2].state, CLARIVEX_FRAME_REJECTED) << report.frames[2].reason;
    EXPECT_NE(report.fallbackReason, CLARIVEX_FALLBACK_NO_FRAME_REGISTERED);
}

// Goes through the single-frame call in three steps: a frame that registers and is warped, one of
// another scene that leaves the output alone, and refused arguments.
TEST(StackApiRegisterFrame, RegistersWarpsOrRejectsWithAReason) {
    const testing::SyntheticBracket b = bracket(2, 0, 12);
    Stack stack = stackOf(b);
    const uint32_t w = stack.size.width, h = stack.size.height;
    Output warped(stack.size);
    ClarivexFrameReport result{};
    ASSERT_EQ(ClarivexRegisterFrame(&stack.frames[0], &stack.frames[1], w, h, &warped.planes, &result),
              CLARIVEX_OK);
    EXPECT_EQ(result.state, CLARIVEX_FRAME_USED) << result.reason;
    // The accuracy targets are the registration tests' business; this bracket is small
    // and half defocused.
    EXPECT_LT(testing::cornerError(cv::Matx33d(result.homography), b.toFrame[1], stack.size), 0.5);
    // Where the frame is sharp (its half of the view) the warped frame is the scene.
    const cv::Rect sharp(w / 2 + w / 8, h / 8, w / 4, h - h / 4);
    // For 640 x 480 the rectangle covers columns 400 to 559 and rows 60 to 419. It keeps 80
    // columns away from both the middle of the view and the right edge, and 60 rows from the top
    // and bottom.
    cv::Mat difference;
    cv::absdiff(warped.lumaView(stack.size)(sharp), b.truthLuma(sharp), difference);
    // The mean is used rather than the largest difference, so single pixels at strong edges do not
    // decide the result.
    EXPECT_LT(cv::mean(difference)[0], 5.0);

    // Another scene: rejected, nothing warped.
    Stack other = stack;
    // The copied stack shares its pixels with the first one. Assigning a new image replaces only
    // this copy's entry, so stack stays usable for the argument checks below.
    other.images[1] = unrelatedScene(b.nv21[0], stack.size);
    // Until this runs, the copied frames still point at the good picture and the call would
    // register it.
    other.rebuild();
    Output untouched(stack.size);
    // As with a whole stack, a frame that does not match is a result and not an error, so the call
    // returns OK and the state carries the verdict.
    ASSERT_EQ(ClarivexRegisterFrame(&other.frames[0], &other.frames[1], w, h, &untouched.planes, &result),
              CLARIVEX_OK);
    EXPECT_NE(result.state, CLARIVEX_FRAME_USED);
    EXPECT_STRNE(result.reason, "");
    EXPECT_TRUE(untouched.untouched());

    // Arguments as the stack API checks them.
    EXPECT_EQ(ClarivexRegisterFrame(nullptr, &stack.frames[1], w, h, nullptr, &result), CLARIVEX_ERROR_NULL_ARGUMENT);
    EXPECT_EQ(ClarivexRegisterFrame(&stack.frames[0], &stack.frames[1], w, h, nullptr, nullptr),
              CLARIVEX_ERROR_NULL_ARGUMENT);
    // 639 for the large test size: odd, while the strides are still wide enough, so only the size
    // rule can refuse it.
    EXPECT_EQ(ClarivexRegisterFrame(&stack.frames[0], &stack.frames[1], w - 1, h, nullptr, &result),
              CLARIVEX_ERROR_SIZE);
    ClarivexFrame narrow = stack.frames[1];
    // Two bytes short of a full row of VU pairs. The pointers and the luma stride stay valid, so
    // the chroma stride alone is at fault.
    narrow.strideVU = w - 2;
    EXPECT_EQ(ClarivexRegisterFrame(&stack.frames[0], &narrow, w, h, &untouched.planes, &result),
              CLARIVEX_ERROR_STRIDE);
    EXPECT_TRUE(untouched.untouched());
}

// The API keeps no global state: calls on different stacks from several threads give
// exactly what the same calls give one after another.
TEST(StackApiConcurrent, CallsOnDifferentFramesGiveTheBytesOfSerialCalls) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    constexpr int kCalls = 4;
    std::vector<Stack> stacks;
    // Gives stacks of 2, 3, 2 and 3 frames, each with its own seed. Reference 1 exists in both
    // lengths, so one set of options fits them all.
    for (int i = 0; i < kCalls; ++i) stacks.push_back(stackOf(bracket(2 + i % 2, 1, 20 + i)));
    // The threads share stacks but only read it. The output and the report come from the caller,
    // and each call must get its own pair.
    auto run = [&](int i, Output& output, ClarivexStackReport& report) {
        const ClarivexStackOptions options = qualityOptions(1);
        const Stack& s = stacks[i];
        return ClarivexFuseStack(s.frames.data(), static_cast<uint32_t>(s.frames.size()), s.size.width,
                                 s.size.height, &options, &output.planes, &report);
    };
    std::vector<Output> serial, parallel;
    std::vector<ClarivexStackReport> serialReports(kCalls, emptyReport()), parallelReports(kCalls, emptyReport());
    for (int i = 0; i < kCalls; ++i) {
        // The vectors may grow here, which moves the Output objects. Their plane pointers stay
        // valid because the buffers they point into do not move.
        serial.emplace_back(stacks[i].size, true);
        parallel.emplace_back(stacks[i].size, true);
    }
    // Runs before a thread is started. A failed ASSERT returns from the test, and destroying a
    // thread that has not been joined would end the whole process.
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(run(i, serial[i], serialReports[i]), CLARIVEX_OK);
    std::vector<std::thread> threads;
    // Starts from a value other than OK, so a slot that was not written cannot pass for a success.
    // Each thread writes only its own element, so no lock is needed.
    std::vector<int32_t> results(kCalls, -100);
    for (int i = 0; i < kCalls; ++i)
        threads.emplace_back([&, i] { results[i] = run(i, parallel[i], parallelReports[i]); });
    // The outputs, reports and results may be read only after all threads are done.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], CLARIVEX_OK);
        // Compares whole buffers, spare rows included, so a stray write in one of the two runs
        // shows as well.
        EXPECT_EQ(serial[i].y, parallel[i].y);
        EXPECT_EQ(serial[i].vu, parallel[i].vu);
        EXPECT_EQ(serial[i].depth, parallel[i].depth);
        // The homographies must match bit for bit, with no tolerance. The other report fields are
        // not compared.
        for (uint32_t f = 0; f < serialReports[i].frameCount; ++f)
            EXPECT_EQ(std::memcmp(serialReports[i].frames[f].homography, parallelReports[i].frames[f].homography,
                                  sizeof(double) * 9),
                      0);
    }
}

}  // namespace
}  // namespace clarivex
