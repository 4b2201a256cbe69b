// Frames pass through the tool's file formats exactly as the library's own converters
// would turn them, and a raw frame that goes out and back without fusion is unchanged.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/core.hpp>

#include "entry/nv21_bgr.h"
#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

// A scene with saturated patches (pure primaries, black, white) so clamping is reached.
cv::Mat sceneWithPrimaries(cv::Size size) {
    cv::Mat scene = makeTexturedScene(size, 11);
    const cv::Scalar patches[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 0, 0},
                                  {255, 255, 255}, {255, 255, 0}};
    for (int i = 0; i < 6; ++i) scene(cv::Rect(10 + 40 * i, 10, 33, 31)).setTo(patches[i]);
    return scene;
}

std::vector<uint8_t> planeBytes(const cv::Mat& y, const cv::Mat& vu) {
    std::vector<uint8_t> bytes;
    for (int r = 0; r < y.rows; ++r) bytes.insert(bytes.end(), y.ptr(r), y.ptr(r) + y.cols);
    for (int r = 0; r < vu.rows; ++r)
        bytes.insert(bytes.end(), vu.ptr(r), vu.ptr(r) + vu.cols * 2);
    return bytes;
}

// First differing byte as text, or "" when equal.
std::string firstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " +
                   std::to_string(b[i]);
    return "";
}

TEST(ToolConversion, PictureToRawMatchesTheLibraryConverter) {
    ScratchFolder scratch;
    const cv::Mat scene = sceneWithPrimaries({646, 482});
    writePicture(scratch.file("scene.png"), scene);
    ToolResult result = runTool({"convert", scratch.file("scene.png"), "-o", scratch.file("scene.nv21")});
    ASSERT_EQ(result.status, 0) << result.err;

    cv::Mat y, vu;
    clarivex::bgrToNv21(scene, y, vu);
    EXPECT_EQ(firstDifference(readBytes(scratch.file("scene.nv21")), planeBytes(y, vu)), "");
}

TEST(ToolConversion, RawToPictureMatchesTheLibraryConverterEvenOutOfGamut) {
    // Random planes hold every (Y, V, U) combination, most of them outside the RGB cube.
    ScratchFolder scratch;
    const cv::Size size(322, 242);
    cv::Mat y(size, CV_8UC1), vu(size.height / 2, size.width / 2, CV_8UC2);
    cv::RNG rng(7);
    rng.fill(y, cv::RNG::UNIFORM, 0, 256);
    rng.fill(vu, cv::RNG::UNIFORM, 0, 256);
    writeBytes(scratch.file("random.yuv"), planeBytes(y, vu));
    ToolResult result = runTool({"convert", scratch.file("random.yuv"), "--size", "322x242", "-o",
                                 scratch.file("random.png")});
    ASSERT_EQ(result.status, 0) << result.err;

    cv::Mat expected;
    clarivex::nv21ToBgr(y, vu, expected);
    cv::Mat written = readPicture(scratch.file("random.png"));
    ASSERT_EQ(written.size(), size);
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0.0);
}

TEST(ToolConversion, RawRoundTripWithoutFusionChangesNothingVisible) {
    ScratchFolder scratch;
    const cv::Size size(640, 480);
    Nv21Image camera = bgrToNv21Reference(sceneWithPrimaries(size));
    const std::vector<uint8_t> packed = planeBytes(camera.y, camera.vu);

    // Rows padded to a 704-byte stride, as camera buffers often are; the padding is junk.
    const int stride = 704;
    std::vector<uint8_t> padded(static_cast<size_t>(stride) * (size.height * 3 / 2), 0xee);
    for (int r = 0; r < size.height * 3 / 2; ++r)
        std::copy_n(packed.begin() + r * size.width, size.width, padded.begin() + r * stride);
    writeBytes(scratch.file("padded.nv21"), padded);

    // Raw to raw: the padding goes, every sample stays.
    ToolResult raw = runTool({"convert", scratch.file("padded.nv21"), "--size", "640x480",
                              "--stride", "704", "-o", scratch.file("packed.nv21")});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(firstDifference(readBytes(scratch.file("packed.nv21")), packed), "");

    // Raw to a lossless picture and back: at most one level of rounding per sample.
    ASSERT_EQ(runTool({"convert", scratch.file("padded.nv21"), "--size", "640x480", "--stride",
                       "704", "-o", scratch.file("frame.png")}).status, 0);
    ToolResult back = runTool({"convert", scratch.file("frame.png"), "-o", scratch.file("back.nv21")});
    ASSERT_EQ(back.status, 0) << back.err;
    const std::vector<uint8_t> returned = readBytes(scratch.file("back.nv21"));
    ASSERT_EQ(returned.size(), packed.size());
    cv::Mat backY(size, CV_8UC1, const_cast<uint8_t*>(returned.data()));
    cv::Mat backVU(size.height / 2, size.width / 2, CV_8UC2,
                   const_cast<uint8_t*>(returned.data()) + size.area());

    // Samples of colours inside the RGB cube come back within one level of rounding;
    // others (NV21 holds colours no picture can show) come back as the colour shown.
    int worstLuma = 0, worstChroma = 0;
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width; ++x) {
            const cv::Vec2b c = camera.vu.at<cv::Vec2b>(r / 2, x / 2);
            const int luma = 64 * camera.y.at<uint8_t>(r, x) + 32, v = c[0] - 128, u = c[1] - 128;
            const int rgb[] = {(luma + 113 * u) >> 6, (luma - 22 * u - 46 * v) >> 6, (luma + 90 * v) >> 6};
            if (*std::min_element(rgb, rgb + 3) < 0 || *std::max_element(rgb, rgb + 3) > 255) continue;
            worstLuma = std::max(worstLuma, std::abs(backY.at<uint8_t>(r, x) - camera.y.at<uint8_t>(r, x)));
            if (r % 2 == 0 && x % 2 == 0) {
                const cv::Vec2b b = backVU.at<cv::Vec2b>(r / 2, x / 2);
                worstChroma = std::max({worstChroma, std::abs(b[0] - c[0]), std::abs(b[1] - c[1])});
            }
        }
    EXPECT_LE(worstLuma, 1);
    EXPECT_LE(worstChroma, 1);

    // What anyone can see: the two frames rendered as pictures.
    cv::Mat before, after;
    clarivex::nv21ToBgr(camera.y, camera.vu, before);
    clarivex::nv21ToBgr(backY, backVU, after);
    EXPECT_GT(psnr(before, after), 50.0);
}

TEST(ToolConversion, OddPictureLosesItsLastColumnAndRowAndSaysSo) {
    ScratchFolder scratch;
    const cv::Mat scene = makeTexturedScene({641, 481}, 4);
    writePicture(scratch.file("odd.png"), scene);
    ToolResult result = runTool({"convert", scratch.file("odd.png"), "-o", scratch.file("even.nv21")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("'" + scratch.file("odd.png") + "' is 641x481"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("last column and last row are dropped (640x480)"), std::string::npos)
        << result.err;

    cv::Mat y, vu;
    clarivex::bgrToNv21(scene(cv::Rect(0, 0, 640, 480)).clone(), y, vu);
    EXPECT_EQ(firstDifference(readBytes(scratch.file("even.nv21")), planeBytes(y, vu)), "");
}

}  // namespace
}  // namespace clarivex::testing
