// Fused captures of synthetic brackets through the public entry points only: the output
// is the fused image, in the reference (second) frame's geometry, sharper than every
// single frame and closer to the all-in-focus truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace {

using clarivex::testing::LogCapture;
using clarivex::testing::LogLine;
using clarivex::testing::SyntheticBracket;

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

cv::Size bracketSize() { return emulated() ? cv::Size(640, 480) : cv::Size(1024, 768); }

// Frames in the framework's order: first (index 0), second = reference (index 1), third.
const SyntheticBracket& bracket() {
    static const SyntheticBracket b = [] {
        clarivex::testing::BracketOptions options;
        options.size = bracketSize();
        options.frames = 3;
        options.reference = 1;
        options.shiftPixels = 5.0;
        options.scalePercent = 0.8;
        options.seed = 5;
        return clarivex::testing::makeBracket(options);
    }();
    return b;
}

void storeMetadata(int32_t mode, int32_t scene, uint32_t lens0, uint32_t lens1, uint32_t lens2) {
    AfInfo info{};
    const cv::Size size = bracketSize();
    info.isAFMFDOFMode = mode;
    info.triggeredSceneType = scene;
    info.x0 = size.width / 8, info.y0 = size.height / 4, info.w0 = size.width / 4, info.h0 = size.height / 3;
    info.x1 = size.width / 2, info.y1 = size.height / 3, info.w1 = size.width / 4, info.h1 = size.height / 4;
    info.faceFocusLensPos[0] = lens0;
    info.faceFocusLensPos[1] = lens1;
    info.faceFocusLensPos[2] = lens2;
    LogCapture quiet;
    TarnFusionAlgorithmDUALFACEEntry(&info);
}

struct Fused {
    cv::Mat y, vu;
    std::vector<LogLine> log;
    std::string out;
    cv::Rect crop;

    int find(const std::string& text, size_t from = 0) const {
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].text == text) return static_cast<int>(i);
        return -1;
    }
    // The outcome line: the last of "Normal ..." / "Abnormal ..." before the timings.
    std::string outcome() const {
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->text.find("fusion image") != std::string::npos) return it->text;
        return "";
    }
};

Fused capture(int frames) {
    const SyntheticBracket& b = bracket();
    const cv::Size size = bracketSize();
    Fused f;
    f.y.create(size, CV_8UC1);
    f.vu.create(size.height / 2, size.width / 2, CV_8UC2);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(TarnFusionAlgorithmEntry(b.nv21[0].y.data, b.nv21[0].vu.data,
                                       frames == 3 ? b.nv21[2].y.data : nullptr,
                                       frames == 3 ? b.nv21[2].vu.data : nullptr, b.nv21[1].y.data,
                                       b.nv21[1].vu.data, f.y.data, f.vu.data,
                                       static_cast<uint32_t>(size.width),
                                       static_cast<uint32_t>(size.height),
                                       static_cast<uint32_t>(size.width)),
              0);
    f.out = ::testing::internal::GetCapturedStdout();
    f.log = log.lines();
    for (const auto& line : f.log) {
        int x, y, w, h;
        if (std::sscanf(line.text.c_str(), "cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d\n",
                        &x, &y, &w, &h) == 4 && line.text.find("depthRoi") == std::string::npos)
            f.crop = cv::Rect(x, y, w, h);
    }
    return f;
}

// A luma plane in the geometry of the output: its crop scaled back to the frame size.
cv::Mat asOutput(const cv::Mat& luma, const cv::Rect& crop) {
    cv::Mat scaled;
    cv::resize(luma(crop), scaled, luma.size(), 0, 0, cv::INTER_CUBIC);
    return scaled;
}

struct Quality {
    double sharpness;  // mean squared Laplacian
    double psnr;       // against the all-in-focus truth, in dB
};

Quality measure(const cv::Mat& outputLuma, const cv::Rect& crop) {
    const cv::Mat truth = asOutput(bracket().truthLuma, crop);
    return {clarivex::testing::laplacianEnergy(outputLuma), clarivex::testing::psnr(outputLuma, truth)};
}

struct TypeCase {
    const char* name;
    int32_t mode, scene;
    int frames;
};

class FusedCapture : public ::testing::TestWithParam<TypeCase> {};

// Types 0 and 1 fuse the bracket: sharper than every single frame treated the same way,
// and closer to the truth than the reference frame.
TEST_P(FusedCapture, SharperThanEveryFrameAndCloserToTheTruth) {
    const TypeCase& c = GetParam();
    storeMetadata(c.mode, c.scene, 240, 265, c.frames == 3 ? 290 : 500);
    const Fused f = capture(c.frames);
    ASSERT_EQ(f.outcome(), "Normal fusion image\n");
    EXPECT_TRUE(f.find("numImages = " + std::to_string(c.frames) + "\n") >= 0);
    ASSERT_GT(f.crop.area(), 0);

    const Quality fused = measure(f.y, f.crop);
    double bestSharpness = 0, referencePsnr = 0;
    for (int i = 0; i < c.frames; ++i) {
        const Quality single = measure(asOutput(bracket().nv21[i].y, f.crop), f.crop);
        bestSharpness = std::max(bestSharpness, single.sharpness);
        if (i == 1) referencePsnr = single.psnr;
        std::printf("[ figures  ] %s frame %d: Laplacian energy %.1f, PSNR %.2f dB\n", c.name, i,
                    single.sharpness, single.psnr);
    }
    std::printf("[ figures  ] %s truth: Laplacian energy %.1f\n", c.name,
                clarivex::testing::laplacianEnergy(asOutput(bracket().truthLuma, f.crop)));
    std::printf("[ figures  ] %s fused: Laplacian energy %.1f, PSNR %.2f dB, crop %dx%d+%d+%d\n",
                c.name, fused.sharpness, fused.psnr, f.crop.width, f.crop.height, f.crop.x, f.crop.y);
    EXPECT_GT(fused.sharpness, 1.1 * bestSharpness);
    EXPECT_GT(fused.psnr, referencePsnr + 1.0);
}

const TypeCase kFusedCases[] = {
    {"type 0, two frames", 0, 0, 2},
    {"type 0, three frames", 0, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Types, FusedCapture, ::testing::ValuesIn(kFusedCases),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                             return std::string(info.param.frames == 3 ? "ThreeFrames" : "TwoFrames");
                         });

// The purple-shading type: fused, finished (statistics line), and different from type 0.
TEST(FusedCaptureTypes, PurpleShadingIsFinishedBeforeTheRestore) {
    storeMetadata(1, 0, 240, 265, 290);
    const Fused f = capture(3);
    ASSERT_EQ(f.outcome(), "Normal fusion image\n");
    EXPECT_GE(f.find("numImages = 2\n"), 0);
    int stats = -1;
    for (size_t i = 0; i < f.log.size(); ++i)
        if (f.log[i].text.rfind("cntW0 ", 0) == 0) stats = static_cast<int>(i);
    ASSERT_GE(stats, 0);
    EXPECT_GT(f.find("Restore image buffer\n"), stats);

    storeMetadata(0, 0, 240, 265, 500);
    const Fused plain = capture(2);
    EXPECT_GT(cv::norm(f.y, plain.y, cv::NORM_L1), 0.0);
}

// The dual-face type registers nothing, fuses on the whole frame less a 2-pixel margin,
// and keeps the reference frame's geometry.
TEST(FusedCaptureTypes, DualFaceSharpensTheReferenceWithoutAlignment) {
    storeMetadata(1, 6, 240, 300, 290);
    const Fused f = capture(2);
    ASSERT_EQ(f.outcome(), "Normal fusion image\n");
    EXPECT_GE(f.find("Registered images wihout alignment\n"), 0);
    EXPECT_LT(f.find("Aligning 1 \n"), 0);
    const cv::Size size = bracketSize();
    EXPECT_EQ(f.crop, cv::Rect(0, 0, size.width - 2, size.height - 2));
    const cv::Mat reference = asOutput(bracket().nv21[1].y, f.crop);
    const cv::Mat first = asOutput(bracket().nv21[0].y, f.crop);
    // Reference geometry: much closer to the second frame than to the first.
    EXPECT_GT(clarivex::testing::psnr(f.y, reference), clarivex::testing::psnr(f.y, first) + 3.0);
}

// An odd stride passes the fusion checks of the dual-face type (it aligns nothing), but no
// NV21 frame can be written from it: the first frame is the output.
TEST(FusedCaptureTypes, DualFaceWithOddStrideOutputsTheFirstFrame) {
    storeMetadata(1, 6, 240, 300, 290);
    const cv::Size size = bracketSize();
    const uint32_t stride = static_cast<uint32_t>(size.width) + 1;
    auto pad = [&](const cv::Mat& plane, int rows) {
        std::vector<uint8_t> bytes(static_cast<size_t>(stride) * rows, 0);
        for (int r = 0; r < rows; ++r) std::memcpy(&bytes[r * stride], plane.ptr(r), size.width);
        return bytes;
    };
    const auto firstY = pad(bracket().nv21[0].y, size.height);
    const auto firstVU = pad(bracket().nv21[0].vu, size.height / 2);
    const auto secondY = pad(bracket().nv21[1].y, size.height);
    const auto secondVU = pad(bracket().nv21[1].vu, size.height / 2);
    std::vector<uint8_t> outY(firstY.size()), outVU(firstVU.size());
    LogCapture log;
    ::testing::internal::CaptureStdout();
    TarnFusionAlgorithmEntry(firstY.data(), firstVU.data(), nullptr, nullptr, secondY.data(),
                             secondVU.data(), outY.data(), outVU.data(), stride,
                             static_cast<uint32_t>(size.height), stride);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(log.contains("RunClarivex failed\n"));
    EXPECT_TRUE(log.contains("Abnormal fusion image (center focus is output)\n"));
    EXPECT_EQ(outY, firstY);
    EXPECT_EQ(outVU, firstVU);
}

// A framework may hand an input frame's own planes as the output: the run reads its
// frames in place (and keeps a registered frame in the output planes only when they hold
// no input), so the output must still be the fused image of the untouched frames.
TEST(FusedCaptureTypes, OutputOverAnInputFrameIsTheFusedImage) {
    struct Case {
        const char* name;
        int32_t mode, scene;
        int frames;
        int overwritten;  // bracket index whose planes receive the output
    };
    const Case kCases[] = {
        {"type 0 over the first frame", 0, 0, 2, 0},
        {"type 0 over the reference", 0, 0, 2, 1},
        {"type 2 over the first frame", 1, 6, 2, 0},
        {"three frames over the third frame", 0, 0, 3, 2},
    };
    const cv::Size size = bracketSize();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (emulated() && c.frames == 3) continue;  // the overlap checks are the same code there
        storeMetadata(c.mode, c.scene, 240, c.frames == 3 ? 265 : 300, c.frames == 3 ? 290 : 500);
        const Fused separate = capture(c.frames);
        ASSERT_EQ(separate.outcome(), "Normal fusion image\n");
        cv::Mat y[3], vu[3];
        for (int i = 0; i < 3; ++i) {
            y[i] = bracket().nv21[i].y.clone();
            vu[i] = bracket().nv21[i].vu.clone();
        }
        LogCapture log;
        ::testing::internal::CaptureStdout();
        TarnFusionAlgorithmEntry(y[0].data, vu[0].data, c.frames == 3 ? y[2].data : nullptr,
                                 c.frames == 3 ? vu[2].data : nullptr, y[1].data, vu[1].data,
                                 y[c.overwritten].data, vu[c.overwritten].data,
                                 static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height),
                                 static_cast<uint32_t>(size.width));
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.contains("Normal fusion image\n"));
        EXPECT_EQ(cv::norm(y[c.overwritten], separate.y, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(vu[c.overwritten], separate.vu, cv::NORM_INF), 0.0);
    }
}

// A capture fuses over its first registered frame (slot 1) to spare a frame of fresh
// pages: the fused planes must equal those of a fusion into planes of their own, for
// every type and frame count.
TEST(FusedCaptureTypes, FusionOverTheFirstRegisteredFrameEqualsFreshPlanes) {
    clarivex::testing::BracketOptions options;
    options.size = {320, 240};
    options.frames = 3;
    options.reference = 0;
    options.shiftPixels = 0.0;
    options.seed = 11;
    const SyntheticBracket b = clarivex::testing::makeBracket(options);
    const uint32_t w = 320, h = 240, depthStride = 4576;
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const double* homographies[3] = {identity, identity, identity};
    struct Case {
        int32_t type;
        uint32_t frames;
    };
    const Case kCases[] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.frames << " frames");
        const auto fuse = [&](bool overFrame1, cv::Mat& fusedY, cv::Mat& fusedVU) {
            cv::Mat y[3], vu[3];
            const uint8_t* yPlanes[3];
            const uint8_t* vuPlanes[3];
            for (int i = 0; i < 3; ++i) {
                y[i] = b.nv21[i].y.clone();
                vu[i] = b.nv21[i].vu.clone();
                yPlanes[i] = y[i].data;
                vuPlanes[i] = vu[i].data;
            }
            if (overFrame1) {
                fusedY = y[1];
                fusedVU = vu[1];
            } else {
                fusedY = cv::Mat(h, w, CV_8UC1, cv::Scalar(0));
                fusedVU = cv::Mat(h / 2, w / 2, CV_8UC2, cv::Scalar(0, 0));
            }
            std::vector<uint8_t> depth(static_cast<size_t>(depthStride) * h);
            uint32_t x0 = 0, y0 = 0, cw = 0, ch = 0, dw = 0, dh = 0;
            LogCapture quiet;
            RunClarivex(yPlanes, vuPlanes, c.frames, w, w, w, h, homographies, depth.data(), depthStride, x0,
                        y0, cw, ch, dw, dh, fusedY.data, fusedVU.data, w, w, c.type == 2, c.type, 40, 60, 80,
                        80, 180, 70, 80, 80, 240, 270);
            // Only the crop is fused; the rest of frame 1's planes is not compared.
            EXPECT_GT(cw, 0u);
            fusedY = fusedY(cv::Rect(x0, y0, cw, ch)).clone();
            fusedVU = fusedVU(cv::Rect(x0 / 2, y0 / 2, cw / 2, ch / 2)).clone();
        };
        cv::Mat freshY, freshVU, overY, overVU;
        fuse(false, freshY, freshVU);
        fuse(true, overY, overVU);
        EXPECT_EQ(cv::norm(freshY, overY, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(freshVU, overVU, cv::NORM_INF), 0.0);
    }
}

// The log of one fused run, from start to end: the lines that tell what happened.
TEST(FusedCaptureTypes, LogOfAFusedRun) {
    storeMetadata(0, 0, 240, 265, 290);
    const Fused f = capture(3);
    ASSERT_FALSE(f.log.empty());
    EXPECT_EQ(f.log.front().text, "===== Clarivex start =====\n");
    EXPECT_EQ(f.log.back().text, "===== Clarivex end =====\n");
    const char* const story[] = {
        " => flag_AFBTYPE 0", "numImages = 3\n", "Copy YUV to buffer\n",
        "Registering to 1st image...\n", "Aligning 1 \n", "Output fusing: mainline\n",
        "Aligned 1, status: 1\n", "Aligning 2 \n", "Aligned 2, status: 1\n",
        "Registered images \n", "Image aligning: mainline\n", "Clarivex done\n",
        "Restore image buffer\n", "Convert BGR to NV21\n", "Copy result to image buffer\n",
        "clarivexWrapper success 1\n", "Normal fusion image\n", "===== Clarivex end =====\n"};
    size_t from = 0;
    for (const char* line : story) {
        const int at = f.find(line, from);
        ASSERT_GE(at, 0) << "missing or out of order: " << line;
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_LT(f.find("RunClarivex failed\n"), 0);
    EXPECT_EQ(f.out, "\n\n" + std::string(66, '*') + "\n" + std::string(66, '*') + "\n");
    // Every timed step of the library reports in milliseconds.
    int timed = 0;
    for (const auto& line : f.log) timed += line.text.size() > 4 && line.text.find(" ms\n") != std::string::npos;
    EXPECT_GE(timed, 4);
}

}  // namespace
