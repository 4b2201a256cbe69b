// The quality fusion: exactness where nothing is to be fused, the choice of the sharp
// frame, the blend's arithmetic, exposure matching, coverage, schedules and bad frames.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "fusion/quality_fusion.h"
#include "fusion/quality_fusion_stages.h"
#include "fusion/grid_interpolation.h"
#include "pipeline/workspace.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

using testing::Nv21Image;

struct Fused {
    cv::Mat y, vu, depth, confidence;
    QualityFusionResult result;
};

Fused fuse(const std::vector<Nv21Image>& frames, const std::vector<cv::Matx33d>& homographies,
           size_t reference, const ClarivexExecutor* executor = nullptr, Workspace* workspace = nullptr) {
    std::vector<QualityFrame> q;
    for (size_t i = 0; i < frames.size(); ++i)
        q.push_back({frames[i].y, frames[i].vu, homographies[i], static_cast<uint8_t>(i)});
    Fused f;
    f.y.create(frames[reference].y.size(), CV_8UC1);
    f.vu.create(frames[reference].vu.size(), CV_8UC2);
    f.depth.create(frames[reference].y.size(), CV_8UC1);
    f.confidence.create(frames[reference].y.size(), CV_8UC1);
    f.result = fuseQuality(q, reference, executor, workspace, f.y, f.vu, &f.depth, &f.confidence);
    return f;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

Nv21Image sceneFrame(cv::Size size, uint64_t seed) {
    return testing::bgrToNv21Reference(testing::makeTexturedScene(size, seed));
}

Nv21Image constantFrame(cv::Size size, uint8_t y, uint8_t v, uint8_t u) {
    return {cv::Mat(size, CV_8UC1, cv::Scalar(y)),
            cv::Mat(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(v, u))};
}

// Identical frames, or frames with nothing to choose between, give the reference back
// byte for byte: no resampling of the reference, no rounding drift, no darkening.
TEST(QualityFusion, IdenticalFramesReturnTheReferenceExactly) {
    struct Case {
        const char* name;
        cv::Size size;
        int frames;
        size_t reference;
        int kind;  // 0 scene, 1 flat grey, 2 black, 3 saturated
    };
    const Case kCases[] = {
        {"scene 2", {320, 240}, 2, 0, 0}, {"scene 3 ref 1", {322, 178}, 3, 1, 0},
        {"scene 5 ref 4", {256, 192}, 5, 4, 0}, {"flat", {320, 240}, 3, 1, 1},
        {"black", {128, 96}, 2, 1, 2},  {"saturated", {128, 96}, 2, 0, 3},
        {"smallest", {64, 64}, 2, 0, 0},   {"32 frames", {96, 64}, 32, 31, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Nv21Image frame = c.kind == 0   ? sceneFrame(c.size, 3)
                          : c.kind == 1 ? constantFrame(c.size, 128, 140, 110)
                          : c.kind == 2 ? constantFrame(c.size, 0, 128, 128)
                                        : constantFrame(c.size, 255, 255, 255);
        std::vector<Nv21Image> frames(c.frames, frame);
        std::vector<cv::Matx33d> h(c.frames, cv::Matx33d::eye());
        const Fused f = fuse(frames, h, c.reference);
        EXPECT_TRUE(f.result.fused);
        EXPECT_TRUE(sameBytes(f.y, frame.y));
        EXPECT_TRUE(sameBytes(f.vu, frame.vu));
    }
}

TEST(QualityFusion, UpsampledWeightsKeepTheirSumEverywhere) {
    const cv::Size grid(13, 7);
    cv::RNG rng(9);
    cv::Mat a(grid, CV_16UC1), b(grid, CV_16UC1);
    rng.fill(a, cv::RNG::UNIFORM, 0, kSelectionOne + 1);
    b = kSelectionOne - a;
    for (int shift = 0; shift <= 2; ++shift) {
        SCOPED_TRACE(shift);
        const int width = grid.width << shift;
        const uint32_t expected = kSelectionOne * (2u << shift) * (2u << shift);
        std::vector<uint32_t> ra(width), rb(width);
        for (int y = 0; y < (grid.height << shift); ++y) {
            upsampleGridRow(a, shift, y, width, ra.data());
            upsampleGridRow(b, shift, y, width, rb.data());
            for (int x = 0; x < width; ++x) ASSERT_EQ(ra[x] + rb[x], expected) << x << ", " << y;
        }
    }
}

// A bracket with known motion: the fused frame is much closer to the all-in-focus truth
// than any frame, and the depth map names the sharp frame where it is sharp.
TEST(QualityFusion, FusedBracketApproachesTheTruth) {
    struct Case {
        int frames;
        int reference;
        double sigma;
    };
    const Case kCases[] = {{2, 0, 3.0}, {3, 1, 2.5}, {6, 2, 3.0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frames);
        testing::BracketOptions options;
        options.size = {480, 360};
        options.frames = c.frames;
        options.reference = c.reference;
        options.blurSigma = c.sigma;
        const testing::SyntheticBracket bracket = testing::makeBracket(options);
        const Fused f = fuse(bracket.nv21, bracket.toFrame, c.reference);
        const cv::Rect inner(24, 24, options.size.width - 48, options.size.height - 48);
        double bestSingle = 0;
        for (const auto& frame : bracket.nv21)
            bestSingle = std::max(bestSingle, testing::psnr(frame.y(inner), bracket.truthLuma(inner)));
        const double fused = testing::psnr(f.y(inner), bracket.truthLuma(inner));
        EXPECT_GT(fused, bestSingle + 6.0) << fused << " dB, best frame " << bestSingle;
        EXPECT_GT(fused, 33.0);
        for (int i = 0; i < c.frames; ++i) {
            // Away from the band edges the sharp frame is chosen, with confidence. (Near the
            // image's edges a moved frame may not cover the reference: others are used there.)
            cv::Mat core;
            cv::erode(bracket.sharpMask[i], core, cv::Mat::ones(41, 41, CV_8U));
            core(cv::Rect(0, 0, core.cols, 24)) = 0;
            core(cv::Rect(0, core.rows - 24, core.cols, 24)) = 0;
            core(cv::Rect(0, 0, 24, core.rows)) = 0;
            core(cv::Rect(core.cols - 24, 0, 24, core.rows)) = 0;
            const double total = cv::countNonZero(core);
            const double right = cv::countNonZero((f.depth == i) & core);
            std::string chosen;
            for (int k = 0; k < c.frames; ++k)
                chosen += " " + std::to_string(cv::countNonZero((f.depth == k) & core));
            EXPECT_GT(right / total, 0.95) << "frame " << i << ", labels chosen in its band:" << chosen;
            EXPECT_GT(cv::mean(f.confidence, core)[0], 60.0);
        }
    }
}

// Exposure: a darker, offset frame is brought to the reference's brightness before it is
// chosen or blended, so the fused frame has no brightness step.
TEST(QualityFusion, ExposureDifferenceIsMatched) {
    const cv::Size size(320, 240);
    const Nv21Image ref = sceneFrame(size, 4);
    Nv21Image other{cv::Mat(), cv::Mat()};
    ref.y.convertTo(other.y, CV_8U, 0.8, 12.0);
    ref.vu.convertTo(other.vu, CV_8U, 1.0, 6.0);
    cv::Mat coverage(size, CV_8UC1, cv::Scalar(255));
    const ExposureMatch match = fitExposure(ref.y, ref.vu, other.y, other.vu, coverage);
    EXPECT_NEAR(match.gain[0], 1.25, 0.02);
    EXPECT_NEAR(match.offset[0], -15.0, 1.5);
    EXPECT_NEAR(match.offset[1], -6.0, 0.5);
    EXPECT_NEAR(match.offset[2], -6.0, 0.5);
    const Fused f = fuse({ref, other}, {cv::Matx33d::eye(), cv::Matx33d::eye()}, 0);
    EXPECT_LT(std::abs(cv::mean(f.y)[0] - cv::mean(ref.y)[0]), 0.5);
    EXPECT_GT(testing::psnr(f.y, ref.y), 38.0);
}

// A frame shifted far: where it has no pixels the reference alone is used, with no seam.
TEST(QualityFusion, UncoveredAreaComesFromTheFramesThatCoverIt) {
    const cv::Size size(320, 240);
    const cv::Mat scene = testing::makeTexturedScene(size, 8);
    const Nv21Image ref = testing::bgrToNv21Reference(scene);
    // The other frame sees the scene shifted by 80 px and is sharp (the reference is blurred),
    // so it is chosen wherever it covers the reference.
    const cv::Matx33d H(1, 0, 80, 0, 1, 0, 0, 0, 1);
    cv::Mat blurred;
    cv::GaussianBlur(scene, blurred, cv::Size(), 3.0);
    Nv21Image blurredRef = testing::bgrToNv21Reference(blurred);
    const Nv21Image other = testing::bgrToNv21Reference(testing::warpToFrame(scene, H));
    const Fused f = fuse({blurredRef, other}, {cv::Matx33d::eye(), H}, 0);
    // Columns >= 240 map outside the other frame: the blurred reference there.
    const cv::Rect uncovered(256, 0, 64, 240), covered(16, 16, 200, 208);
    EXPECT_LT(cv::norm(f.y(uncovered), blurredRef.y(uncovered), cv::NORM_L1) / uncovered.area(), 0.6);
    EXPECT_EQ(cv::countNonZero(f.depth(uncovered) != 0), 0);
    EXPECT_GT(testing::psnr(f.y(covered), ref.y(covered)), 30.0);
    EXPECT_GT(cv::countNonZero(f.depth(covered) == 1), covered.area() * 95 / 100);
}

// Bad brackets: unrelated scenes, flat, black and saturated frames beside a real one.
// No crash, outputs of the right size, and a flat frame never replaces detail.
TEST(QualityFusion, BadFramesGiveASoundFusion) {
    const cv::Size size(256, 192);
    const Nv21Image ref = sceneFrame(size, 21);
    struct Case {
        const char* name;
        Nv21Image other;
    };
    const Case kCases[] = {
        {"another scene", sceneFrame(size, 99)},
        {"flat", constantFrame(size, 90, 128, 128)},
        {"black", constantFrame(size, 0, 128, 128)},
        {"saturated", constantFrame(size, 255, 128, 128)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Fused f = fuse({ref, c.other}, {cv::Matx33d::eye(), cv::Matx33d(1.1, 0, 9, 0, 1.1, 4, 0, 0, 1)}, 0);
        ASSERT_EQ(f.y.size(), size);
        if (std::string(c.name) != "another scene") {
            EXPECT_GT(testing::psnr(f.y, ref.y), 35.0);
        }
    }
}

// Rows on an executor (jobs run concurrently and out of order) and buffers from a
// workspace (twice, so the second run reuses dirty buffers) give the serial bytes.
TEST(QualityFusion, ExecutorAndWorkspaceGiveTheSerialBytes) {
    testing::BracketOptions options;
    options.size = {320, 240};
    options.frames = 3;
    options.reference = 1;
    const testing::SyntheticBracket bracket = testing::makeBracket(options);
    const Fused serial = fuse(bracket.nv21, bracket.toFrame, 1);

    // Under emulation threads are slow to the point of stalling: the jobs then run on the
    // calling thread in reverse order, which still shows that bands are independent.
    static bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    ClarivexExecutor executor;
    executor.executorContext = nullptr;
    executor.run = [](uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
        std::atomic<int32_t> next(static_cast<int32_t>(count) - 1);
        auto worker = [&] {
            for (int32_t i = next--; i >= 0; i = next--) job(static_cast<uint32_t>(i), jobContext);
        };
        if (emulated) {
            worker();
            return;
        }
        std::thread a(worker), b(worker);
        worker();
        a.join();
        b.join();
    };
    Workspace workspace;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const Fused parallel = fuse(bracket.nv21, bracket.toFrame, 1, &executor, &workspace);
        EXPECT_TRUE(sameBytes(parallel.y, serial.y));
        EXPECT_TRUE(sameBytes(parallel.vu, serial.vu));
        EXPECT_TRUE(sameBytes(parallel.depth, serial.depth));
        EXPECT_TRUE(sameBytes(parallel.confidence, serial.confidence));
    }
    EXPECT_GT(workspace.bytesHeld(), 0u);
}

// Two frames, each sharp on one side of a boundary that no block edge meets: the pixels
// between the blocks of the two frames come from the sharp side, not a mix of a sharp and
// a blurred frame. Orientations and sizes that put the boundary at every block phase.
TEST(QualityFusion, FocusTransitionBetweenBlocksFollowsTheSharpFrame) {
    struct Case {
        cv::Size size;
        int boundary;   // first column (or row) of frame 1's sharp side
        bool vertical;  // boundary between columns
    };
    const Case kCases[] = {{{320, 240}, 157, true}, {{320, 240}, 118, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.boundary);
        const cv::Mat scene = testing::makeTexturedScene(c.size, 31);
        cv::Mat blurred;
        cv::GaussianBlur(scene, blurred, cv::Size(), 3.0);
        cv::Mat side(c.size, CV_8UC1, cv::Scalar(0));
        if (c.vertical) side.colRange(c.boundary, c.size.width) = 255;
        else side.rowRange(c.boundary, c.size.height) = 255;
        cv::Mat a = scene.clone(), b = blurred.clone();
        blurred.copyTo(a, side);
        scene.copyTo(b, side);
        const Nv21Image truth = testing::bgrToNv21Reference(scene);
        const std::vector<Nv21Image> frames{testing::bgrToNv21Reference(a), testing::bgrToNv21Reference(b)};
        const std::vector<cv::Matx33d> h(2, cv::Matx33d::eye());
        std::vector<QualityFrame> q;
        for (size_t i = 0; i < frames.size(); ++i) q.push_back({frames[i].y, frames[i].vu, h[i], static_cast<uint8_t>(i)});
        // A band of 4 px on each side of the boundary, away from the image's edges.
        const int margin = 16;
        const cv::Rect band = c.vertical ? cv::Rect(c.boundary - 4, margin, 8, c.size.height - 2 * margin)
                                         : cv::Rect(margin, c.boundary - 4, c.size.width - 2 * margin, 8);
        double error[2];
        cv::Mat depth[2];
        for (int refine = 0; refine < 2; ++refine) {
            QualityTuning tuning;
            if (refine == 0) tuning.transitionRatio = 0.0;
            cv::Mat y(c.size, CV_8UC1), vu(c.size.height / 2, c.size.width / 2, CV_8UC2);
            depth[refine].create(c.size, CV_8UC1);
            fuseQualityTuned(q, 0, nullptr, nullptr, y, vu, &depth[refine], nullptr, tuning);
            error[refine] = cv::norm(y(band), truth.y(band), cv::NORM_L2SQR) / band.area();
        }
        EXPECT_LT(error[1], 0.6 * error[0]) << "squared error in the band, refined " << error[1] << ", blocks " << error[0];
        // The depth map's boundary follows the true one where the frames differ.
        cv::Mat expected = side / 255, differs;
        cv::absdiff(frames[0].y, frames[1].y, differs);
        const cv::Mat mask = differs(band) > 2;
        const double wrong = cv::countNonZero((depth[1](band) != expected(band)) & mask);
        // (Swapped or missing labels would make about half of them wrong.)
        EXPECT_LT(wrong, 0.15 * cv::countNonZero(mask));
    }
}

// Flat areas carry no focus information: a small one takes the frame of its sharp
// surroundings, a large one the reference's, both with a low confidence, and neither is
// speckled with other frames; the depth lookup reads that map.
TEST(QualityFusion, FlatAreasTakeACoherentDepthWithLowConfidence) {
    const cv::Size size(320, 240);
    const cv::Mat scene = testing::makeTexturedScene(size, 41);
    cv::Mat blurred;
    cv::GaussianBlur(scene, blurred, cv::Size(), 3.0);
    // Frame 1 is sharp right of column 160, frame 0 left of it; a small flat patch sits
    // in frame 1's half, a wide flat band along the bottom.
    cv::Mat a = scene.clone(), b = blurred.clone();
    blurred(cv::Rect(160, 0, 160, 240)).copyTo(a(cv::Rect(160, 0, 160, 240)));
    scene(cv::Rect(160, 0, 160, 240)).copyTo(b(cv::Rect(160, 0, 160, 240)));
    const cv::Rect patch(212, 52, 40, 40), band(0, 150, 320, 90);
    for (cv::Mat* m : {&a, &b}) {
        (*m)(patch).setTo(cv::Scalar(90, 120, 150));
        (*m)(band).setTo(cv::Scalar(170, 160, 150));
    }
    // Sensor noise, different in each frame, so that flat areas hold no exact ties.
    cv::RNG rng(5);
    std::vector<Nv21Image> frames;
    for (const cv::Mat* m : {&a, &b}) {
        cv::Mat noisy(size, CV_16SC3), noise(size, CV_16SC3);
        m->convertTo(noisy, CV_16SC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 1.5);
        noisy += noise;
        noisy.convertTo(noisy, CV_8UC3);
        frames.push_back(testing::bgrToNv21Reference(noisy));
    }
    const Fused f = fuse(frames, {cv::Matx33d::eye(), cv::Matx33d::eye()}, 0);
    // The cores lie beyond the reach of the focus measure's window from any texture.
    const cv::Rect patchCore(patch.x + 10, patch.y + 10, patch.width - 20, patch.height - 20);
    const cv::Rect bandCore(16, band.y + 40, size.width - 32, band.height - 56);
    EXPECT_EQ(cv::countNonZero(f.depth(patchCore) != 1), 0);
    EXPECT_EQ(cv::countNonZero(f.depth(bandCore) != 0), 0);
    EXPECT_LT(cv::mean(f.confidence(patchCore))[0], 40.0);
    EXPECT_LT(cv::mean(f.confidence(bandCore))[0], 40.0);
    EXPECT_EQ(GetDepthAtCoord(f.depth.data, size.width, static_cast<uint32_t>(f.depth.step), size.height,
                              size.width, size.height, patch.x + 20, patch.y + 20, 9, 9),
              1u);
    EXPECT_EQ(GetDepthAtCoord(f.depth.data, size.width, 0, size.height, size.width, size.height, 160, 210, 9, 9),
              0u);
}

TEST(QualityFusion, FocusEnergyPrefersTheSharperFrame) {
    const cv::Mat sharp = testing::makeTexturedLuma({128, 96}, 6);
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(), 2.0);
    for (int shift = 1; shift <= 2; ++shift) {
        cv::Mat es, eb, ms, mb;
        focusEnergy(sharp, shift, nullptr, es, ms);
        focusEnergy(blurred, shift, nullptr, eb, mb);
        ASSERT_EQ(es.size(), focusBlockGrid(sharp.size(), shift));
        EXPECT_GT(cv::sum(es)[0], 4.0 * cv::sum(eb)[0]);
        EXPECT_NEAR(cv::mean(ms)[0], cv::mean(sharp)[0], 0.01);
        const cv::Mat flat(96, 128, CV_8UC1, cv::Scalar(77));
        cv::Mat ef, mf;
        focusEnergy(flat, shift, nullptr, ef, mf);
        EXPECT_EQ(cv::sum(ef)[0], 0.0);
    }
}

}  // namespace
}  // namespace clarivex
