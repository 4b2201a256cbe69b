#include "entry/output_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "entry/cubic_resize.h"
#include "entry/nv21_bgr.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::LogCapture;

// A frame-sized fused buffer pair, a first frame and output planes of W x H.
struct StageFixture {
    int width, height;
    cv::Mat fusedY, fusedVU;   // VU as 8UC2, stride W bytes
    std::vector<uint8_t> firstY, firstVU, outY, outVU;

    StageFixture(int w, int h, uint64_t seed = 1) : width(w), height(h) {
        const cv::Mat scene = testing::makeTexturedScene({w, h}, seed);
        testing::Nv21Image nv21 = testing::bgrToNv21Reference(scene);
        fusedY = nv21.y;
        fusedVU = nv21.vu;
        firstY.assign(static_cast<size_t>(w) * h, 0);
        firstVU.assign(static_cast<size_t>(w) * (h / 2), 0);
        for (size_t i = 0; i < firstY.size(); ++i) firstY[i] = static_cast<uint8_t>(i * 7);
        for (size_t i = 0; i < firstVU.size(); ++i) firstVU[i] = static_cast<uint8_t>(i * 13);
        outY.assign(firstY.size(), 0xEE);
        outVU.assign(firstVU.size(), 0xEE);
    }
    OutputPlanes planes() {
        return {firstY.data(), firstVU.data(), outY.data(), outVU.data(),
                static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    }
    bool outputIsFirstFrame() const { return outY == firstY && outVU == firstVU; }
};

// The fused path composes crop views, BGR, bicubic resize and NV21 in this order; the
// chroma view starts at half the crop offset.
TEST(OutputStage, FusedCropIsScaledToTheFrameAndConverted) {
    StageFixture f(64, 48);
    const CropRect crop{4, 6, 40, 30};
    LogCapture log;
    FusedCrop fused = convertFusedCrop(f.fusedY, f.fusedVU, crop);
    ASSERT_EQ(fused.allFocusImage.size(), cv::Size(40, 30));
    finishFusedCrop(fused, 0);
    restoreAndWriteOutput(fused, {true, true}, f.planes());

    cv::Mat bgr, resized, y, vu;
    nv21ToBgr(f.fusedY(cv::Rect(4, 6, 40, 30)), f.fusedVU(cv::Rect(2, 3, 20, 15)), bgr);
    resizeCubicBgr(bgr, resized, cv::Size(64, 48));  // cv::resize's bytes (x86_64)
    bgrToNv21(resized, y, vu);
    EXPECT_EQ(std::vector<uint8_t>(y.datastart, y.dataend), f.outY);
    EXPECT_EQ(std::vector<uint8_t>(vu.datastart, vu.dataend), f.outVU);

    const int restore = log.find("Restore image buffer\n");
    ASSERT_GE(restore, 0);
    EXPECT_EQ(log.findPrefix("allFocusImage ", restore), restore + 1);
    EXPECT_EQ(log.find("allFocusImage.cols 64, allFocusImage.rows 48\n"), restore + 2);
    EXPECT_EQ(log.find("Convert BGR to NV21\n"), restore + 3);
    EXPECT_EQ(log.find("Copy result to image buffer\n"), restore + 4);
    EXPECT_EQ(log.find("clarivexWrapper success 1\n"), restore + 5);
    EXPECT_EQ(log.find("Normal fusion image\n"), restore + 6);
}

struct FallbackCase {
    const char* name;
    bool fusionRan;
    bool runOk;
    CropRect crop;
    int frameWidth;       // the output planes' geometry
    bool restoresCrop;    // whether the resize path runs
};

const FallbackCase kFallbackCases[] = {
    {"alignment failed: finished but not written", true, false, {4, 6, 40, 30}, 64, true},
    {"fusion did not run", false, false, {0, 0, 0, 0}, 64, false},
    {"CropWithoutOverlapFallsBack", true, true, {0, 0, 0, 0}, 64, false},
    {"crop one pixel wide", true, true, {4, 6, 1, 30}, 64, false},
    {"crop without height", true, true, {4, 6, 40, 0}, 64, false},
    {"crop beyond the frame", true, true, {30, 6, 40, 30}, 64, false},
    {"crop origin far outside", true, true, {0xFFFFFFF0u, 6, 40, 30}, 64, false},
    {"odd frame width: restored, not written", true, true, {4, 6, 40, 30}, 63, true},
};

TEST(OutputStage, EveryFailureWritesTheFirstFrame) {
    for (const auto& c : kFallbackCases) {
        SCOPED_TRACE(c.name);
        StageFixture f(64, 48);
        LogCapture log;
        FusedCrop fused = convertFusedCrop(f.fusedY, f.fusedVU, c.crop);
        OutputPlanes planes = f.planes();
        planes.width = static_cast<uint32_t>(c.frameWidth);
        finishFusedCrop(fused, 0);
        restoreAndWriteOutput(fused, {c.fusionRan, c.runOk}, planes);
        if (c.frameWidth == 64) {
            EXPECT_TRUE(f.outputIsFirstFrame());
        } else {
            EXPECT_TRUE(std::equal(f.firstY.begin(), f.firstY.begin() + 63 * 48, f.outY.begin()));
        }
        EXPECT_EQ(log.contains("Restore image buffer\n"), c.restoresCrop);
        EXPECT_TRUE(log.contains("clarivexWrapper success 0\n"));
        EXPECT_EQ(log.lines().back().text, "Abnormal fusion image (center focus is output)\n");
        EXPECT_FALSE(log.contains("Normal fusion image\n"));
    }
}

// Finishing a type-1 crop: the statistics line, then the bright and dark classes of the
// fused luma at their original mean brightness, chroma halved toward neutral.
TEST(FinishPurpleShading, ClassesKeepTheirMeanAndChromaHalves) {
    cv::Mat luma(90, 100, CV_8UC1);
    cv::randu(luma, 0, 256);
    cv::GaussianBlur(luma, luma, cv::Size(), 2.0);
    cv::normalize(luma, luma, 60, 200, cv::NORM_MINMAX);  // no BGR clipping below
    const cv::Mat vu(45, 50, CV_8UC2, cv::Scalar(160, 100));
    cv::Mat bgr;
    nv21ToBgr(luma, vu, bgr);

    LogCapture log;
    finishPurpleShading(luma, bgr);
    ASSERT_EQ(bgr.size(), luma.size()) << "100 pixels or less on a side keeps the border";

    const cv::Mat bright = luma > 100;
    const int brightCount = cv::countNonZero(bright);
    const int line = log.findPrefix("cntW0 ");
    ASSERT_GE(line, 0);
    int cntW0 = -1, cntB0 = -1;
    ASSERT_EQ(std::sscanf(log.lines()[line].text.c_str(), "cntW0 %d, cntB0 %d", &cntW0, &cntB0), 2);
    EXPECT_EQ(cntW0, brightCount);
    EXPECT_EQ(cntB0, 90 * 100 - brightCount);

    cv::Mat y, outVU;
    bgrToNv21(bgr, y, outVU);
    // Truncation after the shift costs up to one level; the BGR round trip one more.
    EXPECT_NEAR(cv::mean(y, bright)[0], cv::mean(luma, bright)[0], 1.5);
    EXPECT_NEAR(cv::mean(y, ~bright)[0], cv::mean(luma, ~bright)[0], 1.5);
    const cv::Scalar chroma = cv::mean(outVU);
    EXPECT_NEAR(chroma[0], 128 + (160 - 128) / 2.0, 1.5);
    EXPECT_NEAR(chroma[1], 128 + (100 - 128) / 2.0, 1.5);
}

TEST(FinishPurpleShading, BorderCutOnlyWhenSomethingRemains) {
    struct Case {
        cv::Size crop;
        cv::Size finished;
    } const cases[] = {
        {{2, 2}, {2, 2}}, {{100, 100}, {100, 100}}, {{300, 100}, {300, 100}},
        {{101, 101}, {1, 1}}, {{320, 240}, {220, 140}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.crop);
        cv::Mat luma(c.crop, CV_8UC1, cv::Scalar(150)), vu(c.crop.height / 2, c.crop.width / 2, CV_8UC2,
                                                          cv::Scalar(128, 128));
        cv::Mat bgr;
        nv21ToBgr(luma, vu, bgr);
        LogCapture log;
        finishPurpleShading(luma, bgr);
        EXPECT_EQ(bgr.size(), c.finished);
    }
}

// No pixel above 100: the bright class is empty, its means are not numbers in the log,
// and only the dark class moves.
TEST(FinishPurpleShading, EmptyBrightClassLogsNotANumber) {
    cv::Mat luma(40, 60, CV_8UC1);
    cv::randu(luma, 10, 101);
    cv::Mat vu(20, 30, CV_8UC2, cv::Scalar(128, 128)), bgr;
    nv21ToBgr(luma, vu, bgr);
    LogCapture log;
    finishPurpleShading(luma, bgr);
    const int line = log.findPrefix("cntW0 0, cntB0 2400, avrgW ");
    ASSERT_GE(line, 0);
    EXPECT_NE(log.lines()[line].text.find("nan"), std::string::npos);
    cv::Mat y, outVU;
    bgrToNv21(bgr, y, outVU);
    EXPECT_NEAR(cv::mean(y)[0], cv::mean(luma)[0], 1.5);
}

// The type-1 stage as the capture runs it: statistics before the resize.
TEST(OutputStage, TypeOneLogsStatisticsBeforeRestoring) {
    StageFixture f(320, 240, 3);
    const CropRect crop{10, 10, 300, 220};
    LogCapture log;
    FusedCrop fused = convertFusedCrop(f.fusedY, f.fusedVU, crop);
    finishFusedCrop(fused, 1);
    restoreAndWriteOutput(fused, {true, true}, f.planes());
    const int stats = log.findPrefix("cntW0 ");
    ASSERT_GE(stats, 0);
    EXPECT_GT(log.find("Restore image buffer\n"), stats);
    EXPECT_EQ(log.lines().back().text, "Normal fusion image\n");
    EXPECT_FALSE(f.outputIsFirstFrame());
}

// Jobs in reverse order on the calling thread: bands that depended on running in order,
// or on state left by an earlier band, would show.
void runJobsBackwards(uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
    for (uint32_t i = count; i-- > 0;) job(i, jobContext);
}

// The streamed stage against its steps one whole image at a time (convert, finish, the
// whole-image resize, convert back): crops back to their frame of both resize paths (near
// the frame size, and scales the streamed resize leaves to OpenCV), every type, serially
// and on an executor.
TEST(OutputStage, StreamedRowsEqualTheWholeImageSteps) {
    struct Case {
        const char* name;
        int width, height;
        CropRect crop;
        int type;
    };
    const Case kCases[] = {
        {"type 0 near the frame", 320, 240, {2, 2, 316, 236}, 0},
        {"type 0 one axis unchanged", 320, 240, {0, 4, 320, 232}, 0},
        {"type 2 wide crop", 640, 480, {10, 2, 620, 470}, 2},
        {"type 0 beyond twice: cv::resize", 64, 48, {4, 6, 30, 22}, 0},
        {"type 1 near the frame", 320, 240, {4, 4, 312, 232}, 1},
        {"type 1 wide crop", 640, 480, {8, 6, 624, 468}, 1},
        {"type 1 small crop keeps its border", 200, 150, {4, 4, 100, 100}, 1},
        {"type 0 two pixels less", 640, 480, {0, 0, 638, 478}, 0},
        {"type 0 two pixels less, odd origin", 640, 480, {1, 1, 638, 478}, 0},
    };
    const ClarivexExecutor backwards = {runJobsBackwards, nullptr};
    for (const Case& c : kCases) {
        for (const ClarivexExecutor* executor : {static_cast<const ClarivexExecutor*>(nullptr), &backwards}) {
            SCOPED_TRACE(::testing::Message() << c.name << (executor ? " on an executor" : " serially"));
            StageFixture f(c.width, c.height, 5);
            LogCapture log;
            FusedCrop reference = convertFusedCrop(f.fusedY, f.fusedVU, c.crop);
            ASSERT_FALSE(reference.allFocusImage.empty());
            if (c.type == 1) finishPurpleShading(reference.luma, reference.allFocusImage);
            cv::Mat resized, y, vu;
            // Our resize has the bytes of x86_64 OpenCV's on every target (Debian's arm64 OpenCV
            // differs in a few); it is OpenCV's own outside its cases.
            resizeCubicBgr(reference.allFocusImage, resized, cv::Size(c.width, c.height));
            bgrToNv21(resized, y, vu);

            FusedCrop fused = fusedCropViews(f.fusedY, f.fusedVU, c.crop);
            finishFusedCrop(fused, c.type, executor);
            restoreAndWriteOutput(fused, {true, true}, f.planes(), executor);
            EXPECT_EQ(std::vector<uint8_t>(y.datastart, y.dataend), f.outY);
            EXPECT_EQ(std::vector<uint8_t>(vu.datastart, vu.dataend), f.outVU);
        }
    }
}

// A capture fuses over its first registered frame, which may live in the output planes:
// the stage then reads the fused crop from the planes it writes. Every row must be read
// before a row is written over it, serially (pairs held back in a queue) and on an
// executor or where the queue would be long (the crop copied out first).
TEST(OutputStage, FusedCropInsideTheOutputPlanesIsReadBeforeItIsOverwritten) {
    struct Case {
        const char* name;
        int width, height;
        CropRect crop;
        int type;
        bool emulated;  // also run under emulation (slow there)
    };
    const Case kCases[] = {
        {"type 0 two pixels less", 320, 240, {2, 2, 316, 236}, 0, false},
        {"type 0 two pixels less, odd origin", 320, 240, {1, 1, 318, 238}, 0, true},
        {"type 0 at the top edge", 320, 240, {0, 0, 316, 236}, 0, false},
        {"type 0 at the bottom edge", 320, 240, {4, 4, 316, 236}, 0, false},
        {"type 0 one axis unchanged", 320, 240, {0, 4, 320, 232}, 0, false},
        {"type 2 wide crop", 320, 240, {10, 2, 300, 234}, 2, false},
        {"type 1: the class luma in the output", 320, 240, {4, 4, 312, 232}, 1, true},
        {"type 0 far smaller crop", 320, 240, {40, 30, 200, 150}, 0, true},
        {"type 0 beyond twice: cv::resize", 64, 48, {4, 6, 30, 22}, 0, true},
    };
    const ClarivexExecutor backwards = {runJobsBackwards, nullptr};
    for (const Case& c : kCases) {
        if (testing::runningUnderEmulation() && !c.emulated) continue;
        for (const ClarivexExecutor* executor : {static_cast<const ClarivexExecutor*>(nullptr), &backwards}) {
            SCOPED_TRACE(::testing::Message() << c.name << (executor ? " on an executor" : " serially"));
            LogCapture log;
            StageFixture separate(c.width, c.height, 9);
            FusedCrop fused = fusedCropViews(separate.fusedY, separate.fusedVU, c.crop);
            finishFusedCrop(fused, c.type, executor);
            restoreAndWriteOutput(fused, {true, true}, separate.planes(), executor);

            StageFixture inPlace(c.width, c.height, 9);
            std::copy(inPlace.fusedY.datastart, inPlace.fusedY.dataend, inPlace.outY.begin());
            std::copy(inPlace.fusedVU.datastart, inPlace.fusedVU.dataend, inPlace.outVU.begin());
            const cv::Mat overY(c.height, c.width, CV_8UC1, inPlace.outY.data());
            const cv::Mat overVU(c.height / 2, c.width / 2, CV_8UC2, inPlace.outVU.data());
            FusedCrop over = fusedCropViews(overY, overVU, c.crop);
            finishFusedCrop(over, c.type, executor);
            restoreAndWriteOutput(over, {true, true}, inPlace.planes(), executor);
            EXPECT_EQ(inPlace.outY, separate.outY);
            EXPECT_EQ(inPlace.outVU, separate.outVU);
        }
    }
}

// The finish's blend equals OpenCV's addWeighted(0.5, 0.5, 0) on every pair of values.
TEST(FinishPurpleShading, BlendRowEqualsAddWeighted) {
    cv::Mat bgr(256, 256, CV_8UC3), edge(256, 256, CV_8UC1);
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            bgr.at<cv::Vec3b>(a, b) = cv::Vec3b(a, static_cast<uint8_t>(255 - a), static_cast<uint8_t>(a ^ 0x55));
            edge.at<uint8_t>(a, b) = static_cast<uint8_t>(b);
        }
    cv::Mat edge3, expected;
    cv::cvtColor(edge, edge3, cv::COLOR_GRAY2BGR);
    cv::addWeighted(bgr, 0.5, edge3, 0.5, 0.0, expected);
    for (int r = 0; r < bgr.rows; ++r) blendEdgeRow(bgr.ptr<uint8_t>(r), edge.ptr<uint8_t>(r), bgr.cols);
    EXPECT_EQ(cv::norm(bgr, expected, cv::NORM_INF), 0);
}

// The finish's row in NV21 against its three steps one after the other (convert, blend,
// convert back), and the vector version against the scalar one, byte for byte: even widths
// around the 16-pixel step and a real one, random bytes and bytes at the extremes (sums
// that saturate the converters, odd sums that round to even), with and without chroma.
TEST(FinishPurpleShading, BlendRowInNv21EqualsItsSteps) {
    const int kWidths[] = {2, 14, 16, 18, 30, 32, 34, 126, 3996};
    std::mt19937 rng(11);
    for (int width : kWidths) {
        for (bool extremes : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "width " << width << (extremes ? " extremes" : " random"));
            const auto draw = [&] {
                const uint32_t r = rng();
                return extremes ? static_cast<uint8_t>((r & 1) ? 255 - (r >> 8 & 1) : (r >> 8 & 1)) : static_cast<uint8_t>(r);
            };
            std::vector<uint8_t> y(width), vu(width), edge(width);
            for (size_t i = 0; i < y.size(); ++i) {
                y[i] = draw();
                vu[i] = draw();
                edge[i] = draw();
            }
            std::vector<uint8_t> bgr(3 * static_cast<size_t>(width));
            std::vector<uint8_t> stepsY(width), stepsVU(width);
            nv21ToBgrRowScalar(y.data(), vu.data(), bgr.data(), width);
            blendEdgeRow(bgr.data(), edge.data(), width);
            bgrToNv21RowScalar(bgr.data(), stepsY.data(), stepsVU.data(), width);
            for (bool chroma : {true, false}) {
                std::vector<uint8_t> scalarY(width, 1), scalarVU(width, 2), neonY(width, 3), neonVU(width, 4);
                blendEdgeNv21RowScalar(y.data(), vu.data(), edge.data(), scalarY.data(),
                                       chroma ? scalarVU.data() : nullptr, width);
                blendEdgeNv21RowNeon(y.data(), vu.data(), edge.data(), neonY.data(), chroma ? neonVU.data() : nullptr,
                                     width);
                for (int x = 0; x < width; ++x) {
                    ASSERT_EQ(scalarY[x], stepsY[x]) << "luma at x " << x;
                    ASSERT_EQ(neonY[x], scalarY[x]) << "luma at x " << x;
                    if (chroma) {
                        ASSERT_EQ(scalarVU[x], stepsVU[x]) << "chroma at x " << x;
                        ASSERT_EQ(neonVU[x], scalarVU[x]) << "chroma at x " << x;
                    } else {
                        ASSERT_EQ(neonVU[x], 4) << "chroma written at x " << x;
                    }
                }
            }
        }
    }
}

// The restore's class remap: tables that are shifts (saturating at both ends, the largest
// shifts both ways, none) go through the vector path, and any other table through the
// scalar one; both give the table's bytes, on classes that change at the threshold itself.
TEST(OutputStage, ClassRemapRowEqualsTheTables) {
    struct Case {
        int brightShift, darkShift;
        bool scrambleDark;  // one table no shift: the vector version must fall back
    };
    const Case kCases[] = {{3, -2, false}, {0, 0, false}, {255, -255, false}, {-40, 17, false}, {5, 1, true}};
    const int kWidths[] = {1, 15, 16, 17, 31, 127, 3896};
    std::mt19937 rng(21);
    for (const Case& c : kCases) {
        uint8_t bright[256], dark[256];
        for (int v = 0; v < 256; ++v) {
            bright[v] = static_cast<uint8_t>(std::min(255, std::max(0, v + c.brightShift)));
            dark[v] = static_cast<uint8_t>(std::min(255, std::max(0, v + c.darkShift)));
        }
        if (c.scrambleDark) std::swap(dark[10], dark[11]);
        const ClassTableShifts shifts = classTableShifts(bright, dark);
        SCOPED_TRACE(::testing::Message() << "shifts " << c.brightShift << ", " << c.darkShift);
        ASSERT_EQ(shifts.shifts, !c.scrambleDark);
        if (shifts.shifts) {
            EXPECT_EQ(shifts.bright, c.brightShift);
            EXPECT_EQ(shifts.dark, c.darkShift);
        }
        for (int width : kWidths) {
            std::vector<uint8_t> value(width), luma(width), neon(width, 7), twin(width, 9);
            for (int x = 0; x < width; ++x) {
                value[x] = static_cast<uint8_t>(rng());
                luma[x] = static_cast<uint8_t>(99 + rng() % 4);  // 99, 100 dark; 101, 102 bright
            }
            remapByClassRowNeon(value.data(), luma.data(), bright, dark, shifts, neon.data(), width);
            remapByClassRowScalar(value.data(), luma.data(), bright, dark, twin.data(), width);
            ASSERT_EQ(neon, twin) << "width " << width;
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(neon[x], luma[x] > 100 ? bright[value[x]] : dark[value[x]]) << "width " << width << " x " << x;
        }
    }
}

// The logged class means come from float sums taken pixel by pixel in row-major order:
// at 640 x 480 the sums pass 2^24, where each add rounds and the order shows in the
// digits. The line must equal one made from the plain loop over the fused and the
// finished luma.
TEST(OutputStage, ClassMeansKeepTheirRowMajorFloatRounding) {
    StageFixture f(640, 480, 9);
    const CropRect crop{0, 0, 640, 480};
    LogCapture log;
    FusedCrop fused = fusedCropViews(f.fusedY, f.fusedVU, crop);
    finishFusedCrop(fused, 1);
    ASSERT_TRUE(fused.finished);
    const auto means = [&](const cv::Mat& values, float& bright, float& dark, int& brightCount, int& darkCount) {
        float brightSum = 0.0f, darkSum = 0.0f;
        brightCount = darkCount = 0;
        for (int r = 0; r < values.rows; ++r)
            for (int x = 0; x < values.cols; ++x) {
                if (fused.luma.at<uint8_t>(r, x) > 100) {
                    ++brightCount;
                    brightSum += static_cast<float>(values.at<uint8_t>(r, x));
                } else {
                    ++darkCount;
                    darkSum += static_cast<float>(values.at<uint8_t>(r, x));
                }
            }
        ASSERT_GT(brightSum, 16777216.0f) << "the scene must be large and bright enough to round";
        bright = brightSum / static_cast<float>(brightCount);
        dark = darkSum / static_cast<float>(darkCount);
    };
    float avrgW = 0, avrgB = 0, avrgW0 = 0, avrgB0 = 0;
    int cntW0 = 0, cntB0 = 0, blendedBright = 0, blendedDark = 0;
    means(fused.luma, avrgW, avrgB, cntW0, cntB0);
    means(fused.finishedY, avrgW0, avrgB0, blendedBright, blendedDark);
    char expected[256];
    std::snprintf(expected, sizeof expected, "cntW0 %d, cntB0 %d, avrgW %f, avrgB %f, avrgW0 %f, avrgB0 %f\n", cntW0,
                  cntB0, static_cast<double>(avrgW), static_cast<double>(avrgB), static_cast<double>(avrgW0),
                  static_cast<double>(avrgB0));
    const int line = log.findPrefix("cntW0 ");
    ASSERT_GE(line, 0);
    EXPECT_EQ(log.lines()[line].text, expected);
}

// The class sums without a chain of float adds against the plain loop, bit for bit: sums
// that pass 2^24 and climb through the binades to ulps of 128 and 256 (all 255), values
// that meet exactly half an ulp in every binade (ties to even), odd values (ties at an ulp
// of 2), random classes on the threshold itself and widths that leave vector tails.
TEST(OutputStage, ClassSumsEqualTheFloatLoop) {
    enum class Values { Random, All255, HalfUlps, Odd };
    struct Case {
        int width, height;
        Values values;
    };
    const bool emulated = testing::runningUnderEmulation();
    const Case kCases[] = {
        {2000, emulated ? 300 : 2100, Values::Random}, {4096, emulated ? 200 : 2100, Values::All255},
        {1024, emulated ? 300 : 1500, Values::HalfUlps}, {517, emulated ? 300 : 1200, Values::Odd},
        {1, 700, Values::Random},    {15, 300, Values::All255},    {17, 300, Values::HalfUlps},
    };
    std::mt19937 rng(31);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " values " << static_cast<int>(c.values));
        cv::Mat values(c.height, c.width, CV_8UC1), luma(c.height, c.width, CV_8UC1);
        for (int r = 0; r < c.height; ++r)
            for (int x = 0; x < c.width; ++x) {
                const uint32_t draw = rng();
                uint8_t v = static_cast<uint8_t>(draw);
                if (c.values == Values::All255) v = 255;
                if (c.values == Values::HalfUlps) v = static_cast<uint8_t>((1 + (draw & 7)) << (draw >> 3 & 7)) | 1u << (draw >> 3 & 7);
                if (c.values == Values::Odd) v |= 1;
                values.at<uint8_t>(r, x) = v;
                // Mostly bright in the long cases, so that one sum climbs high; on the threshold elsewhere.
                luma.at<uint8_t>(r, x) = static_cast<uint8_t>((draw >> 16) % 8 ? 101 + (draw >> 20) % 2 : 99 + (draw >> 20) % 2);
            }
        const ClassSums expected = sumByClassScalar(values, luma);
        const ClassSums ours = sumByClassNeon(values, luma);
        EXPECT_EQ(ours.brightCount, expected.brightCount);
        EXPECT_EQ(ours.darkCount, expected.darkCount);
        EXPECT_EQ(ours.brightSum, expected.brightSum);
        EXPECT_EQ(ours.darkSum, expected.darkSum);
    }
}

}  // namespace
}  // namespace clarivex
