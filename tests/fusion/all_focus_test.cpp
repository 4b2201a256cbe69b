/*
 * Checks the composition that builds one sharp picture from luma and chroma frames and a depth map
 * whose values are frame indices. The smaller steps come first: depth to binary masks, then the
 * match of frame 1's brightness to frame 0's mean. computeAllFocusImage is then compared with
 * values worked out per pixel, and with a result put together from buildBinaryMasks,
 * brightnessNormalization and the mask fusion. LogCapture collects log lines around these calls,
 * because their text and order are compared too. The last test ties the mean made from a byte sum
 * to cv::meanStdDev.
 */
#include "fusion/all_focus.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "fusion/weighted_average.h"
#include "pipeline/executor.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/thread_pool.h"

namespace clarivex {
namespace {

using testing::LogCapture;

TEST(AllFocusComposition, MasksAreOneHotForTwoAndThreeFrames) {
    // Depth values 0..3; with two frames every non-zero value selects frame 1.
    const cv::Mat depth = (cv::Mat_<uint8_t>(2, 20) << 0, 1, 2, 3, 0, 0, 1, 1, 2, 2, 0, 1, 2, 0, 1,
                           2, 0, 1, 2, 0, 2, 1, 0, 2, 1, 0, 2, 1, 0, 0, 1, 2, 1, 0, 0, 1, 2, 1, 0, 1);
    for (size_t frames : {2u, 3u}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const std::vector<cv::Mat> masks = buildBinaryMasks(depth, frames);
        ASSERT_EQ(masks.size(), frames);
        for (int r = 0; r < depth.rows; ++r)
            for (int x = 0; x < depth.cols; ++x) {
                const int d = depth.at<uint8_t>(r, x);
                // With three frames the single depth value 3 names no frame, so no k matches it
                // and all three masks must be 0 there. With two frames the same value goes to
                // frame 1.
                const size_t owner = frames == 2 ? (d == 0 ? 0 : 1) : static_cast<size_t>(d);
                for (size_t k = 0; k < frames; ++k)
                    EXPECT_EQ(masks[k].at<uint8_t>(r, x), k == owner ? 255 : 0)
                        << "(" << x << ", " << r << ") mask " << k;
            }
    }
    for (size_t frames : {1u, 4u}) {
        const std::vector<cv::Mat> masks = buildBinaryMasks(depth, frames);
        ASSERT_EQ(masks.size(), frames);
        for (const cv::Mat& m : masks) EXPECT_TRUE(m.empty());
    }
}

TEST(AllFocusComposition, BrightnessNormalizationShiftsByTheRoundedMeanDifference) {
    struct Case {
        const char* name;
        int base0, base1;   // frame 0 constant, frame 1 constant (with a ramp added)
        int expectedShift;
    };
    const Case kCases[] = {
        {"frame 1 ten levels darker", 110, 100, 10},
        {"frame 1 brighter", 90, 100, -10},
        {"equal", 100, 100, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The same ramp on both, so the means differ by base0 - base1.
        cv::Mat y0(16, 32, CV_8UC1), y1(16, 32, CV_8UC1);
        for (int r = 0; r < 16; ++r)
            for (int x = 0; x < 32; ++x) {
                // The ramp runs from base - 15 to base + 16, that is within 75 to 126 over the
                // cases, so the cast does not wrap and the mean is base + 0.5 on both planes. The
                // difference of the means is therefore a whole number.
                y0.at<uint8_t>(r, x) = static_cast<uint8_t>(c.base0 - 15 + x);
                y1.at<uint8_t>(r, x) = static_cast<uint8_t>(c.base1 - 15 + x);
            }
        const cv::Mat before = y1.clone();
        LogCapture log;
        const cv::Mat adjusted = brightnessNormalization(y0, y1);
        EXPECT_EQ(cv::norm(y1, before, cv::NORM_INF), 0) << "the frame itself is not written";
        cv::Mat expected;
        before.convertTo(expected, CV_8U, 1, c.expectedShift);
        EXPECT_EQ(cv::norm(adjusted, expected, cv::NORM_INF), 0);
        ASSERT_EQ(log.lines().size(), 2u);
        EXPECT_EQ(log.lines()[0].priority, 4);
        char diff[64];
        std::snprintf(diff, sizeof diff, "\n diff %f", static_cast<double>(c.expectedShift));
        EXPECT_EQ(log.lines()[0].text, diff);
        EXPECT_EQ(log.lines()[1].text.rfind("brightnessNormalization runtime: ", 0), 0u);
    }
}

TEST(AllFocusComposition, BrightnessNormalizationSaturatesAndIgnoresSmallDifferences) {
    // Means 202.75 and 191.5: the shift is 11, and 250 saturates. A mean difference of
    // -0.4 rounds to no change.
    cv::Mat y0(4, 10, CV_8UC1, cv::Scalar(200)), y1(4, 10, CV_8UC1, cv::Scalar(190));
    // Over 40 pixels, 250, 255 and 205 add 50 + 55 + 5 = 110 to y0, or 2.75 to its mean; the
    // single 250 adds 60 to y1, or 1.5. The difference of 11.25 rounds to 11, so 250 becomes 261
    // and clips to 255, and 190 becomes 201.
    y1.at<uint8_t>(0, 0) = 250;
    y0.at<uint8_t>(0, 0) = 250;
    y0.at<uint8_t>(0, 1) = 255;
    y0.at<uint8_t>(0, 2) = 205;
    cv::Mat adjusted = brightnessNormalization(y0, y1);
    EXPECT_EQ(adjusted.at<uint8_t>(0, 0), 255);
    EXPECT_EQ(adjusted.at<uint8_t>(1, 1), 201);

    cv::Mat a(5, 5, CV_8UC1, cv::Scalar(100)), b(5, 5, CV_8UC1, cv::Scalar(100));
    for (int i = 0; i < 10; ++i) b.at<uint8_t>(i / 5, i % 5) = 101;  // mean(b) = 100.4
    adjusted = brightnessNormalization(a, b);
    EXPECT_EQ(cv::norm(adjusted, b, cv::NORM_INF), 0);
}

struct Scene {
    std::vector<cv::Mat> luma, vu;
    cv::Mat depth;
};

// Frame k has luma 40 + 60k + (a small per-pixel pattern) and VU (20 + 50k, 200 - 50k).
Scene makeScene(cv::Size size, int frames) {
    Scene s;
    for (int k = 0; k < frames; ++k) {
        // Declared inside the loop so that each frame owns its pixels, since push_back copies only
        // the matrix header. Luma tops out at 40 + 120 + 6 = 166, so nothing wraps.
        cv::Mat y(size, CV_8UC1), vu(size / 2, CV_8UC2, cv::Scalar(20 + 50 * k, 200 - 50 * k));
        for (int r = 0; r < size.height; ++r)
            for (int x = 0; x < size.width; ++x) y.at<uint8_t>(r, x) = static_cast<uint8_t>(40 + 60 * k + (x + r) % 7);
        s.luma.push_back(y);
        s.vu.push_back(vu);
    }
    // Blocks five pixels wide and three high step through the frame indices, so their borders fall
    // on odd as well as even positions and some cut through a 2 x 2 chroma block.
    s.depth.create(size, CV_8UC1);
    for (int r = 0; r < size.height; ++r)
        for (int x = 0; x < size.width; ++x) s.depth.at<uint8_t>(r, x) = static_cast<uint8_t>((x / 5 + r / 3) % frames);
    return s;
}

TEST(AllFocusComposition, EveryPixelComesFromTheFrameItsDepthNames) {
    for (int frames : {2, 3}) {
        SCOPED_TRACE(std::to_string(frames) + " frames");
        const Scene s = makeScene({46, 30}, frames);
        // const on the scene does not protect the pixels behind the matrix headers, so clones are
        // kept to show that the input luma is left alone.
        std::vector<cv::Mat> before;
        for (const cv::Mat& y : s.luma) before.push_back(y.clone());
        cv::Mat outY(30, 46, CV_8UC1, cv::Scalar(3)), outVU(15, 23, CV_8UC2, cv::Scalar(3, 3));
        const cv::Rect region(0, 0, 46, 30);
        LogCapture log;
        computeAllFocusImage(s.luma, s.vu, s.depth, outY, outVU, region, region, 0, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0);
        // Frame 1 is normalised to frame 0's mean: 60 levels darker (same pattern).
        for (int r = 0; r < 30; ++r)
            for (int x = 0; x < 46; ++x) {
                const int k = s.depth.at<uint8_t>(r, x);
                // A chosen frame has weight 255 in a sum that is shifted right by 8, so full
                // weight loses a little: frame 1 at luma 100 is first matched to 40, then 40 * 255
                // >> 8 = 39. Frame 2 is not brightness-matched and keeps its own level.
                int value = s.luma[k].at<uint8_t>(r, x);
                if (k == 1) value -= 60;
                ASSERT_EQ(outY.at<uint8_t>(r, x), value * 255 >> 8) << "(" << x << ", " << r << ")";
                // One chroma pair covers a 2 x 2 luma block and follows the depth of the block's
                // top-left pixel, so only even coordinates are compared.
                if (r % 2 == 0 && x % 2 == 0) {
                    ASSERT_EQ(outVU.at<cv::Vec2b>(r / 2, x / 2), s.vu[k].at<cv::Vec2b>(r / 2, x / 2));
                }
            }
        for (int k = 0; k < frames; ++k) EXPECT_EQ(cv::norm(s.luma[k], before[k], cv::NORM_INF), 0);
        const std::vector<std::string> head = {"croppedDepthMap.cols 46 croppedDepthMap.rows 30\n",
                                               "binaryMasks size " + std::to_string(frames) + "\n",
                                               "before croppedY\n", "after croppedY\n"};
        const std::vector<std::string> texts = log.texts();
        // Four opening lines, two from the brightness match, the line before the averaging and the
        // closing time make eight. The check must be fatal because fixed indices are read next.
        ASSERT_GE(texts.size(), 8u);
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 4), head);
        EXPECT_EQ(texts[4], "\n diff -60.000000");
        EXPECT_EQ(texts[6], "before computeWeightedAverageImageFAST_Qtr_Neon\n");
        EXPECT_EQ(texts.back().rfind("computeAllFocusImage: ", 0), 0u);
    }
}

TEST(AllFocusComposition, TypeTwoSkipsBrightnessMatching) {
    const Scene s = makeScene({200, 120}, 2);
    cv::Mat outY, outVU;
    outY.create(120, 200, CV_8UC1);
    outVU.create(60, 100, CV_8UC2);
    const cv::Rect region(0, 0, 200, 120);
    LogCapture log;
    computeAllFocusImage(s.luma, s.vu, s.depth, outY, outVU, region, region, 2, 20, 20, 20, 20,
                         100, 60, 20, 20, 3, 3);
    // The two frames differ by 60 levels, so a brightness match would have had a real difference
    // to log; -1 means that no line starts with the text.
    EXPECT_EQ(log.findPrefix("\n diff"), -1);
    EXPECT_EQ(log.findPrefix("brightnessNormalization runtime"), -1);
    EXPECT_TRUE(log.contains("computeWeightedAverageDualface type 2\n"));
}

TEST(AllFocusComposition, RegionsRestrictTheFramesAndTheOutput) {
    // Image region (4, 2, 20, 10) inside 32 x 16 planes; depth region at (1, 1).
    const Scene s = makeScene({32, 16}, 3);
    // The depth is 0 outside its own region, so reading it at the image region's offset would pick
    // frame 0 along the edges. Depth (1, 1) belongs to image pixel (4, 2), and depth (20, 10) to
    // (23, 11).
    cv::Mat depth(16, 32, CV_8UC1, cv::Scalar(0));
    cv::Mat(10, 20, CV_8UC1, cv::Scalar(2)).copyTo(depth(cv::Rect(1, 1, 20, 10)));
    cv::Mat outY(16, 32, CV_8UC1, cv::Scalar(3)), outVU(8, 16, CV_8UC2, cv::Scalar(3, 3));
    computeAllFocusImage(s.luma, s.vu, depth, outY, outVU, cv::Rect(4, 2, 20, 10),
                         cv::Rect(1, 1, 20, 10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 32; ++x) {
            const bool inside = x >= 4 && x < 24 && r >= 2 && r < 12;
            const int expected = inside ? s.luma[2].at<uint8_t>(r, x) * 255 >> 8 : 3;
            ASSERT_EQ(outY.at<uint8_t>(r, x), expected) << "(" << x << ", " << r << ")";
        }
    for (int r = 0; r < 8; ++r)
        for (int x = 0; x < 16; ++x) {
            // The chroma region is the luma region halved: (4, 2, 20, 10) becomes (2, 1, 10, 5).
            // Inside it the pair is frame 2's, 20 + 100 and 200 - 100; outside, the fill value 3
            // must survive.
            const bool inside = x >= 2 && x < 12 && r >= 1 && r < 6;
            const cv::Vec2b expected = inside ? cv::Vec2b(120, 100) : cv::Vec2b(3, 3);
            ASSERT_EQ(outVU.at<cv::Vec2b>(r, x), expected) << "(" << x << ", " << r << ")";
        }
}

// The composition makes its weights row by row from the depth map and applies frame 1's
// brightness match as it reads it; it must give the bytes and log lines of the whole-plane
// steps (masks, adjusted copy, then the mask fusion), for every type, two and three frames,
// odd sizes, depth values beyond the frame count, offsets that saturate, and with rows on
// workers.
TEST(AllFocusComposition, RowWeightsGiveTheBytesAndLinesOfWholeMasks) {
    struct Case {
        const char* name;
        int width, height, frames, type;
        int brightness1;  // added to frame 1's random luma (saturating)
        bool workers;
    };
    const Case kCases[] = {
        {"type 0, two frames", 66, 40, 2, 0, 0, false},
        {"type 0, three frames, odd size", 67, 41, 3, 0, 0, false},
        {"type 0, frame 1 much brighter", 48, 32, 2, 0, 150, false},
        {"type 0, frame 1 much darker", 51, 30, 3, 0, -150, false},
        {"type 1, two frames", 96, 64, 2, 1, 40, false},
        {"type 1, three frames, odd size", 97, 63, 3, 1, -40, false},
        {"type 2", 200, 120, 2, 2, 30, false},
        {"type 0, three frames on workers", 131, 77, 3, 0, 20, true},
        {"type 1, two frames on workers", 130, 76, 2, 1, -20, true},
    };
    cv::RNG rng(71);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.workers && testing::runningUnderEmulation()) continue;
        std::vector<cv::Mat> luma, vu;
        for (int k = 0; k < c.frames; ++k) {
            cv::Mat y(c.height, c.width, CV_8UC1), chroma(c.height / 2, c.width / 2, CV_8UC2);
            rng.fill(y, cv::RNG::UNIFORM, 0, 256);
            // Dark patches give type 1 edges to hand to frame 0.
            if (k == 0) y(cv::Rect(c.width / 4, c.height / 4, c.width / 3, c.height / 3)).setTo(20);
            if (k == 1) y.convertTo(y, CV_8U, 1, c.brightness1);
            rng.fill(chroma, cv::RNG::UNIFORM, 0, 256);
            luma.push_back(y);
            vu.push_back(chroma);
        }
        cv::Mat depth(c.height, c.width, CV_8UC1);
        rng.fill(depth, cv::RNG::UNIFORM, 0, c.frames + 2);  // includes values past the last frame
        const cv::Rect region(0, 0, c.width, c.height);
        const int32_t box[10] = {10, 10, 30, 30, 100, 50, 30, 30, 3, 5};

        // The pool is declared before the scope that uses its executor and so is destroyed after
        // it. The scope lasts to the end of the iteration, so the reference steps below run under
        // the same executor setting as the composition; cases without workers pass a null
        // executor.
        testing::ThreadPool pool(c.workers ? 3 : 0);
        const ClarivexExecutor executor = pool.executor();
        const ExecutorScope scope(c.workers ? &executor : nullptr);

        cv::Mat outY(c.height, c.width, CV_8UC1, cv::Scalar(7)), outVU(c.height / 2, c.width / 2, CV_8UC2, cv::Scalar(7, 7));
        LogCapture log;
        computeAllFocusImage(luma, vu, depth, outY, outVU, region, region, c.type, box[0], box[1],
                             box[2], box[3], box[4], box[5], box[6], box[7], box[8], box[9]);
        const std::vector<std::string> lines = log.texts();

        cv::Mat wantY(c.height, c.width, CV_8UC1, cv::Scalar(7)), wantVU(c.height / 2, c.width / 2, CV_8UC2, cv::Scalar(7, 7));
        LogCapture wholeLog;
        const std::vector<cv::Mat> masks = buildBinaryMasks(depth, static_cast<size_t>(c.frames));
        // Copies matrix headers only; replacing entry 1 below leaves luma[1] as it was.
        std::vector<cv::Mat> inputs = luma;
        if (c.type != 2) inputs[1] = brightnessNormalization(luma[0], luma[1]);
        computeWeightedAverageImageFAST_Qtr_Neon(inputs, vu, masks, wantY, wantVU, c.type, box[0],
                                                 box[1], box[2], box[3], box[4], box[5], box[6],
                                                 box[7], box[8], box[9]);
        std::vector<std::string> wholeLines = wholeLog.texts();

        EXPECT_EQ(cv::norm(outY, wantY, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(outVU, wantVU, cv::NORM_INF), 0);
        // Lines of the composition's own around the steps' lines; timings compare by name.
        auto named = [](std::vector<std::string> texts) {
            // Timing lines are cut at the first colon, which drops the measured milliseconds and
            // keeps the name.
            for (std::string& t : texts)
                if (t.find(" ms\n") != std::string::npos) t = t.substr(0, t.find(':'));
            return texts;
        };
        // The six extra lines are the four opening ones, the one before the averaging and the
        // closing time. The check has to be fatal, since the iterator arithmetic below relies on
        // that many lines.
        ASSERT_GE(lines.size(), wholeLines.size() + 6);
        std::vector<std::string> steps(lines.begin() + 4, lines.end() - 1);
        // Type 2 logs no brightness lines, so its averaging announcement comes first once the
        // opening lines are gone; for types 0 and 1 it is third, at index 2.
        const size_t split = c.type == 2 ? 0 : 2;  // after the brightness lines
        steps.erase(steps.begin() + static_cast<long>(split));  // "before computeWeighted..."
        EXPECT_EQ(named(steps), named(wholeLines));
    }
}

}  // namespace
}  // namespace clarivex

namespace clarivex {
namespace {

// The brightness match rounds the difference of two means: the means made from byte sums
// must be the very doubles cv::meanStdDev gives, or a difference near a half level could
// round the other way.
TEST(AllFocusComposition, MeansFromByteSumsAreMeanStdDevsBitForBit) {
    struct Case {
        cv::Size size;
        cv::Rect view;  // inside the plane; empty means the whole plane
        int low, high;  // uniform content range
    };
    const Case kCases[] = {
        {{1, 1}, {}, 0, 256},      {{17, 3}, {}, 0, 256},   {{640, 480}, {}, 0, 256},
        {{640, 480}, {3, 5, 611, 431}, 0, 256},             {{333, 91}, {}, 255, 256},
        {{320, 240}, {}, 0, 1},    {{1280, 961}, {1, 0, 1278, 960}, 100, 140},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.size << " view " << c.view);
        cv::Mat plane(c.size, CV_8UC1);
        cv::randu(plane, c.low, c.high);
        // A view keeps the parent's row step, so its rows are not contiguous; view.total() counts
        // only its own pixels.
        const cv::Mat view = c.view.area() > 0 ? plane(c.view) : plane;
        uint64_t sum = 0;
        for (int y = 0; y < view.rows; ++y)
            for (int x = 0; x < view.cols; ++x) sum += view.at<uint8_t>(y, x);
        cv::Scalar mean, deviation;
        cv::meanStdDev(view, mean, deviation);
        // EXPECT_EQ compares the doubles exactly; a tolerance, as in EXPECT_DOUBLE_EQ, would let
        // last-bit differences through.
        EXPECT_EQ(meanOfByteSum(sum, view.total()), mean[0]);
    }
    // Many small planes: sum / count and sum * (1 / count) differ for about a third of them.
    std::mt19937 rng(5);
    // The two ways to divide can part in the last bit: 49 ones give 49 / 49 = 1, but 49 * (1.0 /
    // 49) = 0.9999999999999999.
    for (int i = 0; i < 300; ++i) {
        cv::Mat plane(1 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 60), CV_8UC1);
        cv::randu(plane, 0, 256);
        // The double returned by cv::sum is exact here: the largest possible plane, 40 x 60 at
        // 255, sums to 612000.
        const uint64_t sum = static_cast<uint64_t>(cv::sum(plane)[0]);
        cv::Scalar mean, deviation;
        cv::meanStdDev(plane, mean, deviation);
        ASSERT_EQ(meanOfByteSum(sum, plane.total()), mean[0]) << plane.size();
    }
}

}  // namespace
}  // namespace clarivex
