// The stack API's exact mode is the framework path: for the same frames and metadata its
// output bytes equal TarnFusionAlgorithmEntry's, whatever the strides of the stack's
// planes, and its report says what the framework did.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

struct ExactCase {
    const char* name;
    int frames;
    int32_t mode, sceneType;
    uint32_t lens[3];
    cv::Size size;
    uint32_t padding;        // extra bytes per row of the stack's planes
    int32_t expectedStatus;
    uint32_t expectedFused;  // frames the framework fuses (numImages)
};

// A plane with `padding` bytes of noise after every row.
struct PaddedPlane {
    std::vector<uint8_t> bytes;
    uint32_t stride = 0;
    PaddedPlane(const cv::Mat& plane, uint32_t padding) {
        const size_t row = plane.cols * plane.elemSize();
        stride = static_cast<uint32_t>(row + padding);
        bytes.assign(stride * plane.rows, 0x3C);
        for (int r = 0; r < plane.rows; ++r) std::memcpy(&bytes[r * stride], plane.ptr(r), row);
    }
};

TEST(StackExact, OutputEqualsTheFrameworkEntryPoint) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    const ExactCase cases[] = {
        {"two frames type 0", 2, 0, 0, {0, 0, 0}, {640, 480}, 0, CLARIVEX_STATUS_FUSED, 2},
        {"two frames padded rows", 2, 0, 0, {0, 0, 0}, {640, 480}, 38, CLARIVEX_STATUS_FUSED, 2},
        {"three frames tilted", 3, 0, 0, {290, 240, 265}, {640, 480}, 6, CLARIVEX_STATUS_FUSED, 3},
        {"three frames, check fails", 3, 0, 0, {239, 264, 289}, {640, 480}, 0, CLARIVEX_STATUS_FUSED, 2},
        {"type 1 purple shading", 3, 1, 0, {240, 265, 290}, {640, 480}, 0, CLARIVEX_STATUS_FUSED, 2},
        {"type 2 dual face", 2, 1, 6, {250, 260, 0}, {640, 480}, 2, CLARIVEX_STATUS_FUSED, 2},
        {"below 640 x 480", 2, 0, 0, {0, 0, 0}, {320, 240}, 0, CLARIVEX_STATUS_FELL_BACK, 2},
        {"portrait", 2, 0, 0, {0, 0, 0}, {480, 640}, 4, CLARIVEX_STATUS_FUSED, 2},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (emulated && c.frames == 3 && c.mode == 1) continue;  // keep qemu runs short
        testing::BracketOptions bracketOptions;
        bracketOptions.size = c.size;
        bracketOptions.frames = c.frames;
        bracketOptions.reference = 1;
        bracketOptions.seed = 31;
        const testing::SyntheticBracket b = testing::makeBracket(bracketOptions);
        AfInfo info{};
        info.isAFMFDOFMode = c.mode;
        info.triggeredSceneType = c.sceneType;
        info.x0 = 100, info.y0 = 80, info.w0 = 120, info.h0 = 120;
        info.x1 = 400, info.y1 = 200, info.w1 = 100, info.h1 = 100;
        for (int i = 0; i < 3; ++i) info.faceFocusLensPos[i] = c.lens[i];

        // The entry point, with planes packed at the width.
        const size_t lumaBytes = static_cast<size_t>(c.size.area());
        std::vector<uint8_t> entryY(lumaBytes), entryVU(lumaBytes / 2);
        ASSERT_EQ(TarnFusionAlgorithmDUALFACEEntry(&info), 0);
        const testing::Nv21Image& first = b.nv21[0];
        const testing::Nv21Image& second = b.nv21[1];
        const testing::Nv21Image* third = c.frames == 3 ? &b.nv21[2] : nullptr;
        TarnFusionAlgorithmEntry(first.y.data, first.vu.data, third ? third->y.data : nullptr,
                                 third ? third->vu.data : nullptr, second.y.data, second.vu.data,
                                 entryY.data(), entryVU.data(), c.size.width, c.size.height,
                                 c.size.width);
        AfInfo cleared{};
        TarnFusionAlgorithmDUALFACEEntry(&cleared);

        // The stack API, with padded planes and the metadata as an option.
        std::vector<PaddedPlane> planes;
        std::vector<ClarivexFrame> frames;
        for (int i = 0; i < c.frames; ++i) {
            planes.emplace_back(b.nv21[i].y, c.padding);
            planes.emplace_back(b.nv21[i].vu, c.padding);
        }
        for (int i = 0; i < c.frames; ++i)
            frames.push_back({planes[2 * i].bytes.data(), planes[2 * i + 1].bytes.data(),
                              planes[2 * i].stride, planes[2 * i + 1].stride});
        const uint32_t outStride = c.size.width + c.padding;
        std::vector<uint8_t> stackY(outStride * c.size.height, 0x11), stackVU(outStride * c.size.height / 2, 0x11);
        std::vector<uint8_t> depth(lumaBytes, 0xEE);
        ClarivexStackOutput output{stackY.data(), stackVU.data(), outStride, outStride,
                                   depth.data(), static_cast<uint32_t>(c.size.width), nullptr, 0};
        ClarivexStackOptions options{};
        options.structSize = sizeof options;
        options.mode = CLARIVEX_MODE_EXACT;
        options.referenceIndex = 1;
        options.afInfo = &info;
        ClarivexStackReport report{};
        report.structSize = sizeof report;
        ASSERT_EQ(ClarivexFuseStack(frames.data(), c.frames, c.size.width, c.size.height, &options,
                                    &output, &report),
                  CLARIVEX_OK);

        for (int r = 0; r < c.size.height; ++r)
            ASSERT_EQ(std::memcmp(&stackY[r * outStride], &entryY[r * c.size.width], c.size.width), 0)
                << "luma row " << r;
        for (int r = 0; r < c.size.height / 2; ++r)
            ASSERT_EQ(std::memcmp(&stackVU[r * outStride], &entryVU[r * c.size.width], c.size.width), 0)
                << "chroma row " << r;
        // The padding after each output row is the caller's, never written.
        if (c.padding > 0) {
            EXPECT_EQ(stackY[c.size.width], 0x11);
        }

        EXPECT_EQ(report.status, c.expectedStatus) << report.message;
        EXPECT_EQ(report.frames[1].state, CLARIVEX_FRAME_REFERENCE);
        EXPECT_EQ(report.frames[0].state, c.expectedStatus == CLARIVEX_STATUS_FUSED
                                              ? CLARIVEX_FRAME_USED
                                              : report.frames[0].state);
        if (c.frames == 3) {
            EXPECT_EQ(report.frames[2].state,
                      c.expectedFused == 3 ? CLARIVEX_FRAME_USED : CLARIVEX_FRAME_NOT_SELECTED);
        }
        if (c.expectedStatus == CLARIVEX_STATUS_FUSED) {
            // The depth map covers the fused region, at the top-left of the buffer.
            ASSERT_GT(report.regionWidth, 0u);
            EXPECT_NE(depth[0], 0xEE);
            EXPECT_LE(report.regionX + report.regionWidth, static_cast<uint32_t>(c.size.width));
            if (c.mode == 0 && report.regionWidth < static_cast<uint32_t>(c.size.width)) {
                EXPECT_EQ(depth[report.regionWidth], 0xEE);
            }
        } else {
            EXPECT_EQ(report.fallbackReason, CLARIVEX_FALLBACK_FRAME_TOO_SMALL);
        }
    }
}

// A three-frame capture whose third frame is another scene falls back; the report names
// that frame as rejected and says of the other (registered, but left out with the whole
// capture) that it was not used because of it, rather than blaming it too.
TEST(StackExact, TheFrameOfAnotherSceneIsTheOneReportedRejected) {
    testing::BracketOptions bracketOptions;
    bracketOptions.size = {640, 480};
    bracketOptions.frames = 3;
    bracketOptions.reference = 1;
    bracketOptions.seed = 33;
    const testing::SyntheticBracket b = testing::makeBracket(bracketOptions);
    const testing::Nv21Image other = testing::bgrToNv21Reference(testing::makeTexturedScene({640, 480}, 977));
    // The other scene as the first frame or as the third: reasons name frames by their
    // index in the caller's array, not by the framework's slots.
    for (const uint32_t otherAt : {2u, 0u}) {
        SCOPED_TRACE("another scene at index " + std::to_string(otherAt));
        const testing::Nv21Image* images[3] = {&b.nv21[0], &b.nv21[1], &b.nv21[2]};
        images[otherAt] = &other;
        const uint32_t registered = otherAt == 2 ? 0 : 2;
        std::vector<ClarivexFrame> frames;
        for (const testing::Nv21Image* image : images)
            frames.push_back({image->y.data, image->vu.data, 640, 640});
        AfInfo info{};
        const uint32_t lens[3] = {290, 240, 265};  // passes the tilted angle check: three frames
        for (int i = 0; i < 3; ++i) info.faceFocusLensPos[i] = lens[i];
        ClarivexStackOptions options{};
        options.structSize = sizeof options;
        options.mode = CLARIVEX_MODE_EXACT;
        options.referenceIndex = 1;
        options.afInfo = &info;
        std::vector<uint8_t> y(640 * 480), vu(640 * 240);
        ClarivexStackOutput output{y.data(), vu.data(), 640, 640, nullptr, 0, nullptr, 0};
        ClarivexStackReport report{};
        report.structSize = sizeof report;
        ASSERT_EQ(ClarivexFuseStack(frames.data(), 3, 640, 480, &options, &output, &report), CLARIVEX_OK);
        EXPECT_EQ(report.status, CLARIVEX_STATUS_FELL_BACK);
        EXPECT_EQ(report.fallbackReason, CLARIVEX_FALLBACK_FRAMEWORK_CHECK);
        EXPECT_EQ(report.frames[1].state, CLARIVEX_FRAME_REFERENCE);
        EXPECT_EQ(report.frames[otherAt].state, CLARIVEX_FRAME_REJECTED);
        EXPECT_STREQ(report.frames[otherAt].reason, "does not match the reference (another scene?)");
        EXPECT_EQ(report.frames[registered].state, CLARIVEX_FRAME_NOT_SELECTED);
        EXPECT_EQ(std::string(report.frames[registered].reason),
                  "the capture fell back: frame " + std::to_string(otherAt) +
                      " does not match the reference (another scene?)");
        // The output is the framework's fall-back frame, the first.
        EXPECT_EQ(std::memcmp(y.data(), images[0]->y.data, y.size()), 0);
    }
}

}  // namespace
}  // namespace clarivex
