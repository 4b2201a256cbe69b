// The quality mode's validation on real brackets, through the public API: every pair of
// ../shared/data (the hand-held and rendered multi-focus pairs, every pair of the pcb
// stack) is registered and accepted, every pcb triple fuses all three frames, and real
// photographs of different scenes are excluded with a reason. The pcb frames are shrunk
// to a quarter of their sides for the pairs (the registration sees them at that size
// anyway) and smaller again for the triples. Native builds only (they decode JPEG).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/shared_data.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// Instrumented builds run ten times slower; there the pairs are those with the middle
// frame and the two ends, the triples those holding both ends.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kInstrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kInstrumented = true;
#else
constexpr bool kInstrumented = false;
#endif
#else
constexpr bool kInstrumented = false;
#endif

const std::string kData = sharedDataFolder();

// A photograph as NV21, shrunk to `size` when given, cropped to even sides.
Nv21Image load(const std::string& path, cv::Size size = {}) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    if (size.area() > 0) cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
    return bgrToNv21Reference(bgr(cv::Rect(0, 0, bgr.cols & ~1, bgr.rows & ~1)).clone());
}

ClarivexFrame frameOf(const Nv21Image& image) {
    return {image.y.data, image.vu.data, static_cast<uint32_t>(image.y.step),
            static_cast<uint32_t>(image.vu.step)};
}

ClarivexFrameReport registerPair(const Nv21Image& reference, const Nv21Image& frame) {
    const ClarivexFrame a = frameOf(reference), b = frameOf(frame);
    ClarivexFrameReport result{};
    const int32_t code = ClarivexRegisterFrame(&a, &b, static_cast<uint32_t>(reference.y.cols),
                                               static_cast<uint32_t>(reference.y.rows), nullptr, &result);
    EXPECT_EQ(code, CLARIVEX_OK);
    return result;
}

std::string pairFile(const std::string& name, char side) {
    return kData + "/multi-focus-pairs/" + name + "/" + name + "_" + side + ".jpg";
}

const char* const kPairs[] = {"lytro_03", "lytro_10", "mffw_03", "mffw_04", "mffw_07", "mffw_08", "mffw_10"};

std::vector<Nv21Image> pcbFrames(cv::Size size) {
    std::vector<Nv21Image> frames;
    for (int i = 1; i <= 7; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/pcb-focus-stack/pcb_%03d.jpg", i);
        frames.push_back(load(kData + name, size));
        if (frames.back().y.empty()) return {};
    }
    return frames;
}

// Pairs that an earlier check rejected as another scene: complementary defocus (each frame
// sharp where the other is blurred), white balance, an already registered pair.
TEST(RealBracketValidation, EveryMultiFocusPairIsAccepted) {
    int tested = 0;
    for (const char* name : kPairs) {
        SCOPED_TRACE(name);
        const Nv21Image a = load(pairFile(name, 'A')), b = load(pairFile(name, 'B'));
        if (a.y.empty() || b.y.empty()) continue;
        ASSERT_EQ(a.y.size(), b.y.size());
        const ClarivexFrameReport result = registerPair(a, b);
        std::printf("[ pair     ] %-8s %s\n", name, result.state == CLARIVEX_FRAME_USED ? "accepted" : result.reason);
        EXPECT_EQ(result.state, CLARIVEX_FRAME_USED) << result.reason;
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no multi-focus pairs in " << kData;
}

TEST(RealBracketValidation, EveryPcbPairIsAcceptedAndEveryTripleFusesAllFrames) {
    const std::vector<Nv21Image> pcb = pcbFrames({512, 384});
    if (pcb.empty()) GTEST_SKIP() << "no pcb stack in " << kData;
    const int count = static_cast<int>(pcb.size());
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j) {
            if (kInstrumented && i != count / 2 && j != count / 2 && (i != 0 || j != count - 1)) continue;
            SCOPED_TRACE("pcb " + std::to_string(i + 1) + " and " + std::to_string(j + 1));
            const ClarivexFrameReport result = registerPair(pcb[i], pcb[j]);
            EXPECT_EQ(result.state, CLARIVEX_FRAME_USED) << result.reason;
        }
    // Triples with the middle frame as the reference, smaller again (the fusion's time).
    std::vector<Nv21Image> small(pcb.size());
    for (size_t i = 0; i < pcb.size(); ++i) {
        cv::resize(pcb[i].y, small[i].y, {384, 288}, 0, 0, cv::INTER_AREA);
        cv::resize(pcb[i].vu, small[i].vu, {192, 144}, 0, 0, cv::INTER_AREA);
    }
    const uint32_t w = 384, h = 288;
    std::vector<uint8_t> outY(static_cast<size_t>(w) * h), outVU(static_cast<size_t>(w) * h / 2);
    for (int i = 0; i < count; ++i)
        for (int j = i + 1; j < count; ++j)
            for (int k = j + 1; k < count; ++k) {
                if (kInstrumented && (i != 0 || k != count - 1)) continue;
                SCOPED_TRACE("pcb " + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ", " +
                             std::to_string(k + 1));
                const ClarivexFrame frames[3] = {frameOf(small[i]), frameOf(small[j]), frameOf(small[k])};
                ClarivexStackOptions options{};
                options.structSize = sizeof options;
                options.mode = CLARIVEX_MODE_QUALITY;
                options.referenceIndex = 1;
                ClarivexStackOutput output{};
                output.y = outY.data();
                output.vu = outVU.data();
                output.strideY = output.strideVU = w;
                ClarivexStackReport report{};
                report.structSize = sizeof report;
                ASSERT_EQ(ClarivexFuseStack(frames, 3, w, h, &options, &output, &report), CLARIVEX_OK);
                EXPECT_EQ(report.status, CLARIVEX_STATUS_FUSED) << report.message;
                EXPECT_EQ(report.frames[0].state, CLARIVEX_FRAME_USED) << report.frames[0].reason;
                EXPECT_EQ(report.frames[1].state, CLARIVEX_FRAME_REFERENCE);
                EXPECT_EQ(report.frames[2].state, CLARIVEX_FRAME_USED) << report.frames[2].reason;
            }
}

// Real photographs of different scenes, shrunk to one size: excluded, never registered.
TEST(RealBracketValidation, RealPhotographsOfDifferentScenesAreExcluded) {
    struct Case {
        std::string reference, frame;
    };
    const std::string pcb = kData + "/pcb-focus-stack/pcb_004.jpg";
    const Case cases[] = {
        {pairFile("mffw_03", 'A'), pairFile("mffw_04", 'B')},
        {pairFile("lytro_03", 'A'), pairFile("lytro_10", 'B')},  // two rendered portraits
        {pairFile("mffw_07", 'A'), pairFile("mffw_08", 'A')},    // two garden scenes
        {pairFile("mffw_10", 'B'), pairFile("mffw_08", 'B')},
        {pcb, pairFile("mffw_04", 'A')},
        {pairFile("lytro_10", 'A'), pcb},
    };
    const cv::Size size(512, 384);
    int tested = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference + " against " + c.frame);
        const Nv21Image a = load(c.reference, size), b = load(c.frame, size);
        if (a.y.empty() || b.y.empty()) continue;
        const ClarivexFrameReport result = registerPair(a, b);
        std::printf("[ excluded ] %s\n", result.reason);
        EXPECT_TRUE(result.state == CLARIVEX_FRAME_REJECTED ||
                    result.state == CLARIVEX_FRAME_REGISTRATION_FAILED);
        EXPECT_STRNE(result.reason, "");
        ++tested;
    }
    // A pcb frame against itself upside down: the same texture, another scene.
    const Nv21Image a = load(pcb, size);
    if (!a.y.empty()) {
        Nv21Image flipped{cv::Mat(), cv::Mat()};
        cv::flip(a.y, flipped.y, -1);
        cv::flip(a.vu, flipped.vu, -1);
        const ClarivexFrameReport result = registerPair(a, flipped);
        EXPECT_EQ(result.state, CLARIVEX_FRAME_REJECTED) << "upside down";
        ++tested;
    }
    if (tested == 0) GTEST_SKIP() << "no real frames in " << kData;
}

}  // namespace
}  // namespace clarivex::testing
