/*
 * Runs checkAlignArguments and checkFusionArguments through tables of cases. Each case starts from
 * arguments that pass, applies its own change and gives the exact text expected on stdout, where
 * an empty text means the check passes. Matching the whole output also catches a second rule
 * reporting after the first has failed. The planes all point at one byte whatever size is claimed,
 * so the checks may compare these pointers but not read pixels through them.
 */
#include "entry/argument_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace clarivex {
namespace {

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
const double kSingular[9] = {1, 2, 3, 2, 4, 6, 0, 0, 1};      // rows 1 and 2 dependent
const double kNearlySingular[9] = {0.01, 0, 0, 0, 0.0099, 0, 0, 0, 1};  // det 0.000099
// With the matrix above, this pins the limit: 0.000099 must fail and 0.01 * 0.01 must pass.
const double kJustRegular[9] = {0.01, 0, 0, 0, 0.01, 0, 0, 0, 1};       // det 0.0001
const uint8_t kByte = 0;

// The initializers are positional, so they must follow the member order of AlignCheck: two
// homographies, six planes, width, height, then four strides equal to the width.
AlignCheck validAlign() {
    return {kIdentity, kIdentity, &kByte, &kByte, &kByte, &kByte, &kByte, &kByte,
            640, 480, 640, 640, 640, 640};
}

struct AlignCase {
    const char* name;
    std::function<void(AlignCheck&)> change;
    const char* message;  // empty: the check passes
};

// Rows with two faults fix the order of the rules, such as a null plane winning over width 2. The
// size rows accept 640 x 480 either way up but refuse 639 x 639, so neither the area nor the
// shorter side alone decides. Odd sides are reported with the luma stride message. A width of
// 0x80000000 gets past the size rule and fails at the stride rule, and a chroma stride of
// 0xFFFFFFFF counts as -1, below 640, although it is huge as unsigned.
const AlignCase kAlignCases[] = {
    {"valid 640 x 480", [](AlignCheck&) {}, ""},
    {"valid portrait 480 x 640", [](AlignCheck& c) { c.width = 480; c.height = 640; c.strideY = c.strideVU = c.registeredStrideY = c.registeredStrideVU = 480; }, ""},
    {"determinant exactly at the limit passes", [](AlignCheck& c) { c.referenceH = kJustRegular; }, ""},
    {"reference homography null", [](AlignCheck& c) { c.referenceH = nullptr; }, "\n m is NULL\n Homography pointers is NULL"},
    {"frame homography null", [](AlignCheck& c) { c.frameH = nullptr; }, "\n Homography pointers is NULL"},
    {"reference homography singular", [](AlignCheck& c) { c.referenceH = kSingular; }, "\n Homography pointers is NULL"},
    {"reference homography nearly singular", [](AlignCheck& c) { c.referenceH = kNearlySingular; }, "\n Homography pointers is NULL"},
    {"singular frame homography is not checked here", [](AlignCheck& c) { c.frameH = kSingular; }, ""},
    {"reference luma null", [](AlignCheck& c) { c.referenceY = nullptr; }, "\n Inpuy image pointers is NULL"},
    {"frame chroma null", [](AlignCheck& c) { c.frameVU = nullptr; }, "\n Inpuy image pointers is NULL"},
    {"registered chroma null", [](AlignCheck& c) { c.registeredVU = nullptr; }, "\n Inpuy image pointers is NULL"},
    {"pointers before sizes", [](AlignCheck& c) { c.registeredY = nullptr; c.width = 2; }, "\n Inpuy image pointers is NULL"},
    {"640 x 479", [](AlignCheck& c) { c.height = 479; }, "\n The image width and height is smaller than the specified value"},
    {"479 x 640", [](AlignCheck& c) { c.width = 479; c.height = 640; }, "\n The image width and height is smaller than the specified value"},
    {"639 x 639", [](AlignCheck& c) { c.width = 639; c.height = 639; }, "\n The image width and height is smaller than the specified value"},
    {"odd width", [](AlignCheck& c) { c.width = 641; c.strideY = c.strideVU = c.registeredStrideY = c.registeredStrideVU = 641; }, "\n 1. Stride is smaller than width"},
    {"odd height", [](AlignCheck& c) { c.height = 481; }, "\n 1. Stride is smaller than width"},
    {"width negative as signed", [](AlignCheck& c) { c.width = 0x80000000u; c.strideY = c.strideVU = c.registeredStrideY = c.registeredStrideVU = 0x80000000u; }, "\n 1. Stride is smaller than width"},
    {"luma stride below width", [](AlignCheck& c) { c.strideY = 638; }, "\n 1. Stride is smaller than width"},
    {"chroma stride below width", [](AlignCheck& c) { c.strideVU = 638; }, "\n 2. Stride is smaller than width"},
    {"chroma stride negative", [](AlignCheck& c) { c.strideVU = 0xFFFFFFFFu; }, "\n 2. Stride is smaller than width"},
    {"registered luma stride below width", [](AlignCheck& c) { c.registeredStrideY = 639; }, "\n Output stride is smaller than input width"},
    {"registered chroma stride below width", [](AlignCheck& c) { c.registeredStrideVU = 638; }, "\n Output stride of VU is smaller than input width"},
};

TEST(CheckAlignArguments, FirstFailingRuleWritesItsMessage) {
    for (const auto& c : kAlignCases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each row, so one row's change cannot leak into the next.
        AlignCheck check = validAlign();
        c.change(check);
        ::testing::internal::CaptureStdout();
        // Only this call sits between starting and ending the capture, and the capture must end
        // before the next row starts one, as googletest allows one stdout capture at a time.
        const bool passed = checkAlignArguments(check);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(passed, std::string(c.message).empty());
    }
}

// Holds the pointer arrays that a FusionCheck refers to, so a case can null a single plane or swap
// one homography.
struct Fixture {
    const uint8_t* y[3] = {&kByte, &kByte, &kByte};
    const uint8_t* vu[3] = {&kByte, &kByte, &kByte};
    const double* h[3] = {kIdentity, kIdentity, kIdentity};
};

// The result points into f, which must outlive it. A depth stride of 4576 is the smallest accepted
// for this 4000 x 3000 frame: the table expects 4575 to fail.
FusionCheck validFusion(Fixture& f) {
    return {3, f.y, f.vu, 4000, 3000, 4000, 4000, &kByte, 4576, f.h, 0, &kByte, &kByte, 4000, 4000};
}

struct FusionCase {
    const char* name;
    std::function<void(FusionCheck&, Fixture&)> change;
    // Empty means the check passes; null stands for the two messages that a null reference
    // homography prints.
    const char* message;
};

const char kHomographyMessage[] =
    "\n Homography pointers must not be NULL. Additionally homography matrices must not be close to singular";

// The homography rows show how many matrices are looked at. With three images, type 0 checks the
// first two and ignores a null third, while type 1 checks the third as well; type 2 with two
// images checks only the reference. Planes count only below numImages. An odd width of 3999 passes
// here, unlike in the align check, and a null fused chroma plane switches off the fused stride
// rules, so even stride 1 passes.
const FusionCase kFusionCases[] = {
    {"valid", [](FusionCheck&, Fixture&) {}, ""},
    {"no images", [](FusionCheck& c, Fixture&) { c.numImages = 0; }, "\n Number of images must be greater than 0 array of images must not be NULL"},
    {"no luma array", [](FusionCheck& c, Fixture&) { c.yPlanes = nullptr; }, "\n Number of images must be greater than 0 array of images must not be NULL"},
    {"a chroma plane null", [](FusionCheck&, Fixture& f) { f.vu[2] = nullptr; }, "\n None of the Y or VU channel image pointers must be NULL"},
    {"a null plane beyond numImages is not looked at", [](FusionCheck& c, Fixture& f) { c.numImages = 2; f.y[2] = nullptr; }, ""},
    {"640 x 479", [](FusionCheck& c, Fixture&) { c.width = 640; c.height = 479; }, "\n Images must have a minimum dimension along each direction"},
    {"height negative as signed", [](FusionCheck& c, Fixture&) { c.height = 0x80000000u; }, "\n Stride must be greater than width x numChannels 1"},
    {"luma stride below width", [](FusionCheck& c, Fixture&) { c.strideY = 3999; }, "\n Stride must be greater than width x numChannels 1"},
    {"odd width is not rejected here", [](FusionCheck& c, Fixture&) { c.width = 3999; }, ""},
    {"chroma stride below even width", [](FusionCheck& c, Fixture&) { c.strideVU = 3998; }, "\n Stride must be greater than width x numChannels 2"},
    {"depth map null", [](FusionCheck& c, Fixture&) { c.depthMap = nullptr; }, "\n depthMap pointer must not be NULL2"},
    {"depth stride 4575", [](FusionCheck& c, Fixture&) { c.depthStride = 4575; }, "\n depthMap stride must be greater than the minimum buffer width which is gotten by using getDepthMapBufferSize() function"},
    {"reference homography null", [](FusionCheck&, Fixture& f) { f.h[0] = nullptr; }, nullptr},
    {"middle homography singular", [](FusionCheck&, Fixture& f) { f.h[1] = kSingular; }, kHomographyMessage},
    {"last homography unchecked for type 0", [](FusionCheck&, Fixture& f) { f.h[2] = nullptr; }, ""},
    {"last homography checked for type 1", [](FusionCheck& c, Fixture& f) { c.flag_AFBTYPE = 1; f.h[2] = kSingular; }, kHomographyMessage},
    {"type 2 with two frames checks only the reference", [](FusionCheck& c, Fixture& f) { c.flag_AFBTYPE = 2; c.numImages = 2; f.h[1] = kSingular; }, ""},
    {"fused luma stride below width", [](FusionCheck& c, Fixture&) { c.fusedStrideY = 3999; }, "\n Width must be smaller than stride"},
    {"fused chroma stride below width", [](FusionCheck& c, Fixture&) { c.fusedStrideVU = 3999; }, "\n Width of Y-channel must be smaller than stride"},
    {"fused strides unchecked without fused planes", [](FusionCheck& c, Fixture&) { c.fusedVU = nullptr; c.fusedStrideY = 1; }, ""},
};

TEST(CheckFusionArguments, FirstFailingRuleWritesItsMessage) {
    for (const auto& c : kFusionCases) {
        SCOPED_TRACE(c.name);
        // Declared before check, which keeps pointers into it, and renewed for each row because
        // the changes write to it.
        Fixture fixture;
        FusionCheck check = validFusion(fixture);
        c.change(check, fixture);
        ::testing::internal::CaptureStdout();
        const bool passed = checkFusionArguments(check);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // A null reference homography first prints the null-matrix line and then the general
        // homography message, so the expected text joins both.
        const std::string expected =
            c.message ? c.message : std::string("\n m is NULL") + kHomographyMessage;
        EXPECT_EQ(out, expected);
        EXPECT_EQ(passed, expected.empty());
    }
}

TEST(Determinant3x3, CofactorExpansion) {
    const double m[9] = {2, -3, 1, 2, 0, -1, 1, 4, 5};
    // Along the first row: 2 * (0 * 5 + 1 * 4) + 3 * (2 * 5 + 1 * 1) + 1 * (2 * 4 - 0 * 1) = 8 +
    // 33 + 8 = 49. No term is zero, so a wrong sign on one of them changes the result; flipping
    // the middle one would give -17.
    EXPECT_DOUBLE_EQ(determinant3x3(m), 49.0);
    EXPECT_DOUBLE_EQ(determinant3x3(kIdentity), 1.0);
    // The second row is twice the first: 1 * 4 - 2 * 2 + 3 * 0 = 0.
    EXPECT_DOUBLE_EQ(determinant3x3(kSingular), 0.0);
}

}  // namespace
}  // namespace clarivex
