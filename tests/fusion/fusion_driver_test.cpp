/*
 * Runs RunClarivex on synthetic NV21 brackets and checks the reported crop and map size, the log
 * lines and their order, and which bytes of the caller's planes change. A Call owns the input
 * planes, homographies and output buffers, and its outputs start from marker values that the tests
 * can recognise. Tests adjust its fields between construction and run(), then read the results
 * from the same object. Where a depth map is expected byte for byte, it comes from computeDepthMap
 * on views of the same input planes, which pins the cropping and strides rather than the quality
 * of the map.
 */
#include "fusion/fusion_driver.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "fusion/depth_map.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::GuardedBuffer;
using testing::LogCapture;

// NV21 frames in caller-owned planes of a given stride, plus everything RunClarivex takes.
struct Call {
    uint32_t width = 0, height = 0, strideY = 0, strideVU = 0;
    std::vector<std::vector<uint8_t>> y, vu;
    std::vector<const uint8_t*> yPlanes, vuPlanes;
    std::vector<std::vector<double>> h;
    std::vector<const double*> homographies;
    std::vector<uint8_t> depth;
    uint32_t depthStride = kMaxDepthMapSide;
    std::vector<uint8_t> outY, outVU;
    bool withOutput = true;
    uint32_t outStrideY = 0, outStrideVU = 0;
    bool skipRoi = true;
    int32_t type = 0;
    int32_t face[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The 9s are markers: a refused crop has to overwrite them with zeros, so an untouched value
    // shows up as a failure.
    uint32_t crop[4] = {9, 9, 9, 9};
    uint32_t depthW = 9, depthH = 9;
    uint8_t* depthBuffer = nullptr;  // overrides `depth` when set

    // A stride of 0 packs the planes at the frame width. The strides passed to RunClarivex are
    // separate fields, so a test can change them afterwards without the planes being laid out
    // again.
    Call(const std::vector<testing::Nv21Image>& frames, uint32_t stride) {
        width = static_cast<uint32_t>(frames[0].y.cols);
        height = static_cast<uint32_t>(frames[0].y.rows);
        strideY = strideVU = stride;
        const uint32_t planeStride = stride ? stride : width;
        for (const auto& f : frames) {
            std::vector<uint8_t> yp(size_t(planeStride) * height, 0), vup(size_t(planeStride) * (height / 2), 0);
            // A stride below the width keeps the left part of every row.
            const uint32_t rowBytes = std::min(width, planeStride);
            for (uint32_t r = 0; r < height; ++r) std::copy(f.y.ptr(r), f.y.ptr(r) + rowBytes, yp.data() + r * planeStride);
            for (uint32_t r = 0; r < height / 2; ++r)
                std::copy(f.vu.ptr(r), f.vu.ptr(r) + rowBytes, vup.data() + r * planeStride);
            y.push_back(std::move(yp));
            vu.push_back(std::move(vup));
            // Identity in row-major order, so frames count as aligned until a test replaces an
            // entry.
            h.push_back({1, 0, 0, 0, 1, 0, 0, 0, 1});
        }
        // These pointers refer to storage owned by y, vu and h. A copied Call would still point
        // into the original's buffers, and resizing one of the inner vectors would leave its
        // pointer dangling.
        for (size_t i = 0; i < frames.size(); ++i) {
            yPlanes.push_back(y[i].data());
            vuPlanes.push_back(vu[i].data());
            homographies.push_back(h[i].data());
        }
        outStrideY = outStrideVU = planeStride;
        // 7 marks an output byte as unwritten; the tests count the bytes that still hold it.
        outY.assign(size_t(planeStride) * height, 7);
        outVU.assign(size_t(planeStride) * (height / 2), 7);
    }

    int run() {
        // The map buffer is allocated on the first run only and filled with 200, which is above
        // every frame index used here, so unwritten bytes stand out. A second run on the same Call
        // keeps the earlier map. With depthBuffer set, depth stays empty.
        if (!depthBuffer && depth.empty()) depth.assign(size_t(kMaxDepthMapSide) * kMaxDepthMapSide, 200);
        return RunClarivex(yPlanes.data(), vuPlanes.data(), static_cast<uint32_t>(yPlanes.size()), strideY,
                           strideVU, width, height, homographies.data(),
                           depthBuffer ? depthBuffer : depth.data(), depthStride, crop[0], crop[1],
                           crop[2], crop[3], depthW, depthH, withOutput ? outY.data() : nullptr,
                           withOutput ? outVU.data() : nullptr, outStrideY, outStrideVU, skipRoi, type,
                           face[0], face[1], face[2], face[3], face[4], face[5], face[6], face[7],
                           face[8], face[9]);
    }
    // A view onto outY without a copy, valid only while this Call lives and outY keeps its
    // storage.
    cv::Mat outLuma() { return cv::Mat(int(height), int(width), CV_8UC1, outY.data(), outStrideY); }
};

// Each frame gets its own seed, so the frames show different scenes and a pixel taken from the
// wrong one is likely to differ.
std::vector<testing::Nv21Image> texturedFrames(cv::Size size, int count, uint64_t seed) {
    std::vector<testing::Nv21Image> frames;
    for (int i = 0; i < count; ++i) {
        cv::Mat bgr = testing::makeTexturedScene(size, seed + i);
        frames.push_back(testing::bgrToNv21Reference(bgr));
    }
    return frames;
}

TEST(FusionDriver, DepthMapSizeFollowsTheLargerSide) {
    struct Case {
        int w, h, expectedW, expectedH;
    };
    // Sizes up to 4576 stay as they are; beyond that both sides shrink by the same factor and the
    // fraction is dropped. 4600 x 3450 gives 3450 * 4576 / 4600 = 3432, and 9000 x 64 gives 32.5,
    // hence 32.
    const Case kCases[] = {{3998, 2998, 3998, 2998}, {4576, 4576, 4576, 4576}, {4600, 3450, 4576, 3432},
                           {3450, 4600, 3432, 4576}, {9000, 64, 4576, 32},    {2, 2, 2, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        EXPECT_EQ(depthMapSizeForCrop(c.w, c.h), cv::Size(c.expectedW, c.expectedH));
    }
}

TEST(FusionDriver, SkipRoiCropsTwoPixelsAndWritesTheMapInPlace) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    // The emulated run uses a smaller frame; the expectations below are derived from size, so they
    // hold for both.
    const cv::Size size = emulated ? cv::Size(640, 480) : cv::Size(4000, 3000);
    Call call(texturedFrames(size, 2, 3), uint32_t(size.width));
    call.withOutput = false;
    LogCapture log;
    EXPECT_EQ(call.run(), 1);
    const uint32_t w = uint32_t(size.width) - 2, h = uint32_t(size.height) - 2;
    EXPECT_EQ(call.crop[0], 0u);
    EXPECT_EQ(call.crop[1], 0u);
    EXPECT_EQ(call.crop[2], w);
    EXPECT_EQ(call.crop[3], h);
    EXPECT_EQ(call.depthW, w);
    EXPECT_EQ(call.depthH, h);
    // With skipRoi the alignment step does not run, so its line must be missing.
    EXPECT_FALSE(log.contains("Image aligning: mainline\n"));
    EXPECT_TRUE(log.contains("allFocusStrideY " + std::to_string(call.outStrideY) + " allFocusStrideVU " +
                             std::to_string(call.outStrideVU) + " "));
    EXPECT_TRUE(log.contains("cropRoiX 0 cropRoiY 0 cropRoiWidth " + std::to_string(w) + " cropRoiHeight " +
                             std::to_string(h) + " depthRoiX 0 depthRoiY 0\n"));
    EXPECT_GE(log.findPrefix("computeDepthMap: "), 0);
    // No composition without output planes.
    EXPECT_EQ(log.findPrefix("cropRoiWidth "), -1);
    EXPECT_EQ(std::count(call.outY.begin(), call.outY.end(), 7), static_cast<long>(call.outY.size()));

    // The buffer holds the map of the crop's luma views, at the buffer's stride.
    std::vector<cv::Mat> views;
    // The crop starts at (0, 0), so a view needs only the smaller size and the full frame width as
    // its stride. The const_cast is there because cv::Mat takes a non-const data pointer.
    for (const auto& plane : call.y)
        views.emplace_back(int(h), int(w), CV_8UC1, const_cast<uint8_t*>(plane.data()), size_t(size.width));
    cv::Mat expected;
    computeDepthMap(views, expected);
    const cv::Mat written(int(h), int(w), CV_8UC1, call.depth.data(), kMaxDepthMapSide);
    EXPECT_EQ(cv::norm(written, expected, cv::NORM_INF), 0);
    // Index w is the first byte after row 0 of the map, inside the gap between the map's width and
    // the buffer's stride.
    EXPECT_EQ(call.depth[w], 200) << "bytes past the map's width are not touched";
}

// A refused crop: a zero crop and map size reported, the refusal logged at debug
// priority, no depth map computed, and not one byte of the outputs or the map written.
void expectNothingFused(const Call& call, const LogCapture& log) {
    for (uint32_t v : call.crop) EXPECT_EQ(v, 0u);
    EXPECT_EQ(call.depthW, 0u);
    EXPECT_EQ(call.depthH, 0u);
    const int refused = log.findPrefix("RunClarivex: no common crop");
    // The index is used on the next line, so a missing log line has to stop here. ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_GE(refused, 0);
    EXPECT_EQ(log.lines()[refused].priority, 3);
    EXPECT_EQ(log.findPrefix("computeDepthMap"), -1);
    EXPECT_EQ(std::count(call.outY.begin(), call.outY.end(), 7), static_cast<long>(call.outY.size()));
    EXPECT_EQ(std::count(call.outVU.begin(), call.outVU.end(), 7), static_cast<long>(call.outVU.size()));
    EXPECT_EQ(std::count(call.depth.begin(), call.depth.end(), 200), static_cast<long>(call.depth.size()));
}

TEST(FusionDriver, CropWithoutAreaIsRefused) {
    // skipRoi on frames of width 2 or 1 gives a crop 0 or -1 wide.
    struct Case {
        uint32_t width, height;
    };
    // Taking two pixels off each side length gives widths of 0 and -1, then a height of 0. The
    // last case leaves a width of 1, which is positive but refused as well.
    const Case kCases[] = {{2, 64}, {1, 64}, {64, 2}, {3, 64}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // The planes are built at 64 x 64 and only the reported size is lowered afterwards. The
        // stride stays 64, so the buffers remain larger than the frame they describe.
        Call call(texturedFrames({64, 64}, 2, 1), 64);
        call.width = c.width;
        call.height = c.height;
        LogCapture log;
        // A refusal still returns 1, so the return value alone does not tell it from a fused
        // result.
        EXPECT_EQ(call.run(), 1);
        expectNothingFused(call, log);
    }
}

TEST(FusionDriver, CropWithoutOverlapFallsBack) {
    // Frame 1 shifted entirely off the reference: no region is covered by both.
    struct Case {
        const char* name;
        double dx, dy;
    };
    // Each shift exceeds the 640 x 480 frame along at least one axis, which is enough to leave no
    // common area.
    const Case kCases[] = {{"right", 5000, 0}, {"above", 0, -3000}, {"diagonal", -700, 500}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Call call(texturedFrames({640, 480}, 2, 6), 640);
        call.skipRoi = false;
        // Nine values go into a vector that already holds nine, so its storage is reused and the
        // pointer kept in homographies sees the new matrix.
        call.h[1] = {1, 0, c.dx, 0, 1, c.dy, 0, 0, 1};
        LogCapture log;
        EXPECT_EQ(call.run(), 1);
        EXPECT_TRUE(log.contains("Image aligning: mainline\n"));
        expectNothingFused(call, log);
    }
}

TEST(FusionDriver, IdentityHomographiesCropToTheInnerEvenRectangle) {
    Call call(texturedFrames({640, 480}, 3, 6), 640);
    call.skipRoi = false;
    LogCapture log;
    call.run();
    EXPECT_EQ(call.crop[0], 0u);
    EXPECT_EQ(call.crop[1], 0u);
    // Even with identity homographies the computed crop is two pixels smaller each way, the same
    // size as with skipRoi.
    EXPECT_EQ(call.crop[2], 638u);
    EXPECT_EQ(call.crop[3], 478u);
    const int aligning = log.find("Image aligning: mainline\n");
    const int strides = log.find("allFocusStrideY 640 allFocusStrideVU 640 ");
    const int crop = log.find("cropRoiX 0 cropRoiY 0 cropRoiWidth 638 cropRoiHeight 478 depthRoiX 0 depthRoiY 0\n");
    ASSERT_GE(aligning, 0);
    EXPECT_GT(strides, aligning);
    // The crop line must directly follow the stride line, whereas the composition line checked
    // next only has to come later.
    EXPECT_EQ(crop, strides + 1);
    EXPECT_GT(log.find("cropRoiWidth 638 cropRoiHeight 478 depthMapWidth 638 depthMapHeight 478\n"), crop);
}

TEST(FusionDriver, CropLargerThanTheBufferComposesAtFullResolution) {
    // A 4602 x 70 bracket: crop 4600 x 68, reported map 4576 x 67.
    const cv::Size size(4602, 70);
    std::vector<testing::Nv21Image> frames = texturedFrames(size, 2, 8);
    // Frame 0 sharp on the left half, frame 1 on the right.
    cv::GaussianBlur(frames[0].y.colRange(2301, 4602), frames[0].y.colRange(2301, 4602), cv::Size(0, 0), 3);
    cv::GaussianBlur(frames[1].y.colRange(0, 2301), frames[1].y.colRange(0, 2301), cv::Size(0, 0), 3);
    Call call(frames, 4602);
    const int mapW = 4576, mapH = 67;
    // The buffer ends where the reported map ends at the caller's stride.
    GuardedBuffer buffer(size_t(kMaxDepthMapSide) * (mapH - 1) + mapW);
    // The full 4600 x 68 map does not fit in this buffer, so only the reduced map may be written
    // to it.
    call.depthBuffer = buffer.data();
    LogCapture log;
    call.run();
    EXPECT_EQ(call.crop[2], 4600u);
    EXPECT_EQ(call.crop[3], 68u);
    EXPECT_EQ(call.depthW, uint32_t(mapW));
    EXPECT_EQ(call.depthH, uint32_t(mapH));
    EXPECT_TRUE(log.contains("cropRoiWidth 4600 cropRoiHeight 68 depthMapWidth 4576 depthMapHeight 67\n"));

    std::vector<cv::Mat> views;
    for (const auto& plane : call.y)
        views.emplace_back(68, 4600, CV_8UC1, const_cast<uint8_t*>(plane.data()), size_t(4602));
    cv::Mat full;
    computeDepthMap(views, full);
    cv::Mat expectedSmall;
    // Map values are frame indices, so the reduction has to pick existing values; averaging 0 and
    // 1 would not name a frame.
    cv::resize(full, expectedSmall, cv::Size(mapW, mapH), 0, 0, cv::INTER_NEAREST);
    const cv::Mat written(mapH, mapW, CV_8UC1, buffer.data(), kMaxDepthMapSide);
    EXPECT_EQ(cv::norm(written, expectedSmall, cv::NORM_INF), 0);

    // Every fused pixel follows the full-resolution map.
    const double diff = cv::mean(views[0])[0] - cv::mean(views[1])[0];
    cv::Mat adjusted1;
    cv::add(views[1], cv::Scalar(cvRound(diff)), adjusted1, cv::noArray(), CV_8U);
    const cv::Mat out(68, 4600, CV_8UC1, call.outY.data(), 4602);
    for (int r = 0; r < 68; ++r)
        for (int x = 0; x < 4600; ++x) {
            // The output is scaled by 255/256 and rounded down: 200 becomes 51000 >> 8 = 199, and
            // 255 becomes 254.
            const int source = full.at<uint8_t>(r, x) == 0 ? views[0].at<uint8_t>(r, x) : adjusted1.at<uint8_t>(r, x);
            ASSERT_EQ(out.at<uint8_t>(r, x), source * 255 >> 8) << "(" << x << ", " << r << ")";
        }
}

TEST(FusionDriver, ZeroStridesMeanTheCropWidth) {
    // With skipRoi the crop is width - 2 wide: planes packed at that width.
    const cv::Size size(100, 60);
    const std::vector<testing::Nv21Image> frames = texturedFrames(size, 3, 5);
    Call packed(frames, 98);
    // Zeroed only after construction: building with stride 0 would pack the planes at the frame
    // width of 100 instead of the crop width of 98.
    packed.strideY = packed.strideVU = 0;
    packed.outStrideY = packed.outStrideVU = 0;
    packed.depthStride = 0;
    Call explicitStrides(frames, 98);
    explicitStrides.depthStride = 98;
    packed.run();
    explicitStrides.run();
    EXPECT_EQ(packed.outY, explicitStrides.outY);
    EXPECT_EQ(packed.outVU, explicitStrides.outVU);
    // The map is 98 x 58. With both strides at 98 its rows lie back to back, so one flat
    // comparison covers all of it.
    EXPECT_TRUE(std::equal(packed.depth.begin(), packed.depth.begin() + 98 * 58, explicitStrides.depth.begin()));
}

TEST(FusionDriver, OutputOutsideTheCropIsUntouched) {
    const cv::Size size(120, 80);
    // The stride of 128 leaves 8 padding bytes after each 120-pixel row, so writes into the
    // padding can be seen too.
    Call call(texturedFrames(size, 2, 2), 128);
    for (int type : {0, 1, 2}) {
        SCOPED_TRACE("type " + std::to_string(type));
        // The Call is reused for each type, so the markers are restored to keep one run's output
        // from counting in the next.
        std::fill(call.outY.begin(), call.outY.end(), 7);
        std::fill(call.outVU.begin(), call.outVU.end(), 7);
        call.type = type;
        call.run();
        const cv::Mat planeY(80, 128, CV_8UC1, call.outY.data());
        const cv::Mat planeVU(40, 128, CV_8UC1, call.outVU.data());
        // A fused pixel may happen to be 7. It is then missing from both counts, so the comparison
        // still holds.
        EXPECT_EQ(cv::countNonZero(planeY != 7), cv::countNonZero(planeY(cv::Rect(0, 0, 118, 78)) != 7));
        EXPECT_EQ(cv::countNonZero(planeY.colRange(118, 128) != 7), 0);
        EXPECT_EQ(cv::countNonZero(planeY.rowRange(78, 80) != 7), 0);
        EXPECT_EQ(cv::countNonZero(planeVU.colRange(118, 128) != 7), 0);
        // The 78 luma rows of the crop have 39 chroma rows, so row 39 is the first one outside.
        EXPECT_EQ(cv::countNonZero(planeVU.rowRange(39, 40) != 7), 0);
    }
}

// Near half sharp in frame 0, far half in frame 1: the map picks the sharp frame and the
// fused crop approaches the all-in-focus truth.
TEST(FusionDriver, TwoFrameSceneFusesTowardsTheSharpTruth) {
    testing::BracketOptions options;
    options.size = cv::Size(640, 480);
    options.frames = 2;
    // Without shift, scale or rotation the frames line up with each other and with the truth,
    // which suits the identity homographies in Call.
    options.shiftPixels = 0;
    options.scalePercent = 0;
    options.rotationDegrees = 0;
    options.seed = 21;
    const testing::SyntheticBracket bracket = testing::makeBracket(options);
    Call call(bracket.nv21, 640);
    call.run();
    const cv::Rect crop(0, 0, 638, 478);
    const cv::Mat depth(478, 638, CV_8UC1, call.depth.data(), kMaxDepthMapSide);
    // Away from the band boundary (x = 320) by more than the blur's reach.
    int right = 0, total = 0;
    for (int r = 0; r < 478; ++r)
        for (int x = 0; x < 638; ++x) {
            // Leaves out columns 309 to 331, where blur from the neighbouring half can decide the
            // choice.
            if (std::abs(x - 320) < 12) continue;
            const int expected = x < 320 ? 0 : 1;
            right += depth.at<uint8_t>(r, x) == expected;
            ++total;
        }
    const double correct = double(right) / total;
    const cv::Mat fused = call.outLuma()(crop);
    const cv::Mat truth = bracket.truthLuma(crop);
    const double fusedPsnr = testing::psnr(fused, truth);
    const double frame0Psnr = testing::psnr(bracket.nv21[0].y(crop), truth);
    const double frame1Psnr = testing::psnr(bracket.nv21[1].y(crop), truth);
    std::printf("two-frame scene: depth correct %.4f away from the boundary, PSNR fused %.2f dB, "
                "frame 0 %.2f dB, frame 1 %.2f dB\n", correct, fusedPsnr, frame0Psnr, frame1Psnr);
    EXPECT_GT(correct, 0.9);
    EXPECT_GT(fusedPsnr, 30.0);
    // The 5 dB margin is over the better input frame, so simply copying one of the two cannot
    // pass.
    EXPECT_GT(fusedPsnr, std::max(frame0Psnr, frame1Psnr) + 5.0);
}

}  // namespace
}  // namespace clarivex
