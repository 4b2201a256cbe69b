// AlignImageNV21 through the public header: views, strides, flags, fall-back and logs.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "registration/nv21_warp.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::BracketOptions;
using testing::GuardedBuffer;
using testing::LogCapture;
using testing::makeBracket;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A bracket whose frames differ only mildly in focus, so that the estimate is accurate
// to a fraction of a pixel (strong defocus is covered by the estimation tests).
BracketOptions mildFocus() {
    BracketOptions options;
    options.blurSigma = 0.7;
    return options;
}

// Packs a plane into rows of `stride` bytes, the padding filled with a marker byte.
std::vector<uint8_t> packed(const cv::Mat& plane, size_t stride, uint8_t padding = 0xA5) {
    const size_t rowBytes = plane.cols * plane.elemSize();
    std::vector<uint8_t> out(stride * plane.rows, padding);
    for (int r = 0; r < plane.rows; ++r) std::memcpy(&out[r * stride], plane.ptr(r), rowBytes);
    return out;
}

struct Outputs {
    std::vector<uint8_t> y, vu;
    double H[9];
    int result;
};

Outputs align(const testing::Nv21Image& ref, const testing::Nv21Image& src, uint32_t strideIn,
              uint32_t strideOut, int32_t flag, const double* inH = kIdentity) {
    const uint32_t w = static_cast<uint32_t>(ref.y.cols), h = static_cast<uint32_t>(ref.y.rows);
    const size_t in = strideIn ? strideIn : w, out = strideOut ? strideOut : w;
    const auto refY = packed(ref.y, in), srcY = packed(src.y, in), srcVU = packed(src.vu, in);
    Outputs o;
    o.y.assign(out * h, 0x11);
    o.vu.assign(out * (h / 2), 0x22);
    o.result = AlignImageNV21(refY.data(), nullptr, strideIn, 0, srcY.data(), srcVU.data(), strideIn,
                              0, w, h, inH, o.y.data(), o.vu.data(), strideOut, strideOut, o.H,
                              flag);
    return o;
}

cv::Matx33d matrixOf(const double* h) { return cv::Matx33d(h); }

// The warp the function must have done: registerImageNV21 of the source by outH.
void expectWarpedBy(const Outputs& o, const testing::Nv21Image& src, size_t strideOut) {
    cv::Mat H(3, 3, CV_64F, const_cast<double*>(o.H));
    cv::Mat y, vu;
    registerImageNV21(H, src.y, src.vu, y, vu);
    const int w = src.y.cols, h = src.y.rows;
    const cv::Mat outY(h, w, CV_8UC1, const_cast<uint8_t*>(o.y.data()), strideOut);
    const cv::Mat outVU(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(o.vu.data()), strideOut);
    EXPECT_EQ(cv::norm(outY, y, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(outVU, vu, cv::NORM_INF), 0);
    // Padding beyond the rows is not written.
    if (strideOut > static_cast<size_t>(w)) {
        EXPECT_EQ(o.y[w], 0x11);
    }
}

TEST(AlignImageNV21, RegistersAFrameAndWarpsBothPlanes) {
    BracketOptions options = mildFocus();
    options.shiftPixels = 14;
    options.scalePercent = 1.5;
    const auto bracket = makeBracket(options);
    struct Case {
        const char* name;
        uint32_t strideIn, strideOut;
    };
    const Case cases[] = {{"packed strides (0)", 0, 0}, {"padded strides", 672, 704}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outputs o = align(bracket.nv21[0], bracket.nv21[1], c.strideIn, c.strideOut, 0);
        EXPECT_EQ(o.result, 1);
        EXPECT_LT(testing::cornerError(matrixOf(o.H), bracket.toFrame[1], options.size), 0.5);
        expectWarpedBy(o, bracket.nv21[1], c.strideOut ? c.strideOut : 640);
    }
}

TEST(AlignImageNV21, LogsVersionSizeAndStatus) {
    const auto bracket = makeBracket(mildFocus());
    LogCapture log;
    align(bracket.nv21[0], bracket.nv21[1], 0, 0, 0);
    ASSERT_GE(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[0].text, "Output fusing: mainline\n");
    EXPECT_EQ(log.lines()[1].text, "widthY 640, heightY 480\n");
    const int status = log.find("computeHomographyLum: 1\n");
    EXPECT_GT(status, 1);
    EXPECT_FALSE(log.contains("Compute Homography Failed!\n"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.tag, "AF_bracketing_fusion");
}

// Flag 1 estimates on luma thresholded at 100: a scene that never exceeds 100 becomes
// all zero, the estimate fails and the identity is used, logged and still warped.
TEST(AlignImageNV21, DarkSceneWithBinarisedEstimationFallsBackToTheIdentity) {
    const auto bracket = makeBracket(mildFocus());
    testing::Nv21Image ref{bracket.nv21[0].y * 0.35, bracket.nv21[0].vu};
    testing::Nv21Image src{bracket.nv21[1].y * 0.35, bracket.nv21[1].vu};
    double maxValue = 0;
    cv::minMaxLoc(ref.y, nullptr, &maxValue);
    ASSERT_LE(maxValue, 100);
    const auto refBefore = ref.y.clone(), srcBefore = src.y.clone();
    LogCapture log;
    const Outputs o = align(ref, src, 0, 0, 1);
    EXPECT_EQ(o.result, 1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(o.H[i], kIdentity[i]) << i;
    const int status = log.find("computeHomographyLum: 0\n");
    ASSERT_GE(status, 0);
    EXPECT_EQ(log.find("Compute Homography Failed!\n"), status + 1);
    expectWarpedBy(o, src, 640);
    // The binarisation works on copies.
    EXPECT_EQ(cv::norm(ref.y, refBefore, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(src.y, srcBefore, cv::NORM_INF), 0);
    // With the unchanged luma (flag 0) the same dark pair registers.
    const Outputs plain = align(ref, src, 0, 0, 0);
    EXPECT_LT(testing::cornerError(matrixOf(plain.H), bracket.toFrame[1], ref.y.size()), 0.5);
}

// Flag 1 on a scene around the threshold: the binarised planes keep only the contours
// at level 100, and a contour moves where the two frames differ in focus unless the edge
// is symmetric about 100, so the estimate is coarser than on the unchanged luma (over six
// scenes 0.24 to 1.27 px against 0.08 to 0.23 px) but no fall-back happens.
TEST(AlignImageNV21, BinarisedEstimationRegistersATexturedScene) {
    struct Case {
        cv::Size size;
        double maxCornerError;
    };
    const Case cases[] = {{{640, 480}, 1.5}, {{1280, 960}, 1.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size);
        BracketOptions options = mildFocus();
        options.size = c.size;
        options.shiftPixels = 14;
        options.scalePercent = 1.5;
        const auto bracket = makeBracket(options);
        LogCapture log;
        const Outputs o = align(bracket.nv21[0], bracket.nv21[1], 0, 0, 1);
        EXPECT_TRUE(log.contains("computeHomographyLum: 1\n"));
        EXPECT_LT(testing::cornerError(matrixOf(o.H), bracket.toFrame[1], c.size), c.maxCornerError);
        // The warp uses the original planes, not the binarised ones.
        expectWarpedBy(o, bracket.nv21[1], c.size.width);
    }
}

// Only 1 selects the binarised estimation; 0 and 2 (or anything else) are identical.
TEST(AlignImageNV21, FlagsOtherThanOneUseTheUnchangedLuma) {
    const auto bracket = makeBracket(mildFocus());
    const Outputs zero = align(bracket.nv21[0], bracket.nv21[1], 0, 0, 0);
    for (const int32_t flag : {2, -1, 7}) {
        SCOPED_TRACE(flag);
        const Outputs other = align(bracket.nv21[0], bracket.nv21[1], 0, 0, flag);
        EXPECT_EQ(std::memcmp(zero.H, other.H, sizeof zero.H), 0);
        EXPECT_EQ(zero.y, other.y);
        EXPECT_EQ(zero.vu, other.vu);
    }
}

// The caller's inH is composed after the estimate: inH * estimate.
TEST(AlignImageNV21, ComposesTheCallersHomography) {
    const auto bracket = makeBracket(mildFocus());
    const Outputs plain = align(bracket.nv21[0], bracket.nv21[1], 0, 0, 0);
    const double inH[9] = {1, 0, -3, 0, 1, 2, 0, 0, 1};
    const Outputs chained = align(bracket.nv21[0], bracket.nv21[1], 0, 0, 0, inH);
    const cv::Matx33d expected = matrixOf(inH) * matrixOf(plain.H);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(chained.H[i], expected.val[i], 1e-12) << i;
}

// A non-finite inH cannot give a usable warp: the identity is used and logged.
TEST(AlignImageNV21, NonFiniteInputHomographyFallsBackToTheIdentity) {
    const auto bracket = makeBracket(mildFocus());
    const double inH[9] = {1, 0, std::numeric_limits<double>::quiet_NaN(), 0, 1, 0, 0, 0, 1};
    LogCapture log;
    const Outputs o = align(bracket.nv21[0], bracket.nv21[1], 0, 0, 0, inH);
    EXPECT_EQ(o.result, 1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(o.H[i], kIdentity[i]) << i;
    EXPECT_TRUE(log.contains("Compute Homography Failed!\n"));
    expectWarpedBy(o, bracket.nv21[1], 640);
}

// Frames at the smallest size the entry point allows, landscape and portrait, each plane
// flush against a guard page: any read or write outside a plane faults.
TEST(AlignImageNV21, SmallestFramesStayInsideTheirPlanes) {
    struct Case {
        cv::Size size;
        GuardedBuffer::Guard guard;
        bool flat;
    };
    const Case cases[] = {{{640, 480}, GuardedBuffer::Guard::Back, false},
                          {{640, 480}, GuardedBuffer::Guard::Front, false},
                          {{480, 640}, GuardedBuffer::Guard::Back, false},
                          {{480, 640}, GuardedBuffer::Guard::Front, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << (c.flat ? " flat" : " textured"));
        BracketOptions options = mildFocus();
        options.size = c.size;
        options.shiftPixels = 30;
        const auto bracket = makeBracket(options);
        const size_t w = c.size.width, h = c.size.height;
        GuardedBuffer refY(w * h, c.guard), srcY(w * h, c.guard), srcVU(w * h / 2, c.guard);
        GuardedBuffer outY(w * h, c.guard), outVU(w * h / 2, c.guard);
        std::memcpy(refY.data(), bracket.nv21[0].y.data, w * h);
        if (c.flat)
            std::memset(srcY.data(), 200, w * h);
        else
            std::memcpy(srcY.data(), bracket.nv21[1].y.data, w * h);
        std::memcpy(srcVU.data(), bracket.nv21[1].vu.data, w * h / 2);
        double outH[9];
        LogCapture log;
        EXPECT_EQ(AlignImageNV21(refY.data(), nullptr, 0, 0, srcY.data(), srcVU.data(), 0, 0,
                                 static_cast<uint32_t>(w), static_cast<uint32_t>(h), kIdentity,
                                 outY.data(), outVU.data(), 0, 0, outH, 0),
                  1);
        EXPECT_EQ(log.contains("Compute Homography Failed!\n"), c.flat);
        if (!c.flat) {
            EXPECT_LT(testing::cornerError(matrixOf(outH), bracket.toFrame[1], c.size), 0.5);
        }
    }
}

}  // namespace
}  // namespace clarivex
