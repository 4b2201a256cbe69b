// The quality selection's weights: which frame a block's weight goes to where the frames
// differ in brightness because of defocus alone.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "fusion/focus_selection.h"
#include "fusion/quality_fusion.h"
#include "fusion/quality_fusion_stages.h"
#include "pipeline/executor.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// Wide dark stripes on white paper (with a little grain), sharp in one frame and blurred
// to an even grey in the reference. A 64 px dark stripe and its blur differ by far more
// than the agreement allows over a small window, so a small window took the sharp frame's
// weight away inside every dark stripe and the fused stripes came out grey.
TEST(FocusSelection, SharpDarkStripesKeepTheirToneBesideAGreyBlur) {
    const cv::Size size(640, 240);
    cv::Mat sharp(size, CV_8UC1);
    cv::RNG rng(5);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const bool dark = (x / 64) % 2 == 1;
            sharp.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>((dark ? 30 : 210) + rng.uniform(-6, 7));
        }
    cv::Mat blurred;
    cv::GaussianBlur(sharp, blurred, cv::Size(), 24.0, 24.0, cv::BORDER_REFLECT_101);
    const cv::Mat vu(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(128, 128));
    const std::vector<QualityFrame> frames{{blurred, vu, cv::Matx33d::eye(), 0},
                                           {sharp, vu, cv::Matx33d::eye(), 1}};
    cv::Mat y(size, CV_8UC1), outVu(vu.size(), CV_8UC2);
    ASSERT_TRUE(fuseQuality(frames, 0, nullptr, nullptr, y, outVu, nullptr, nullptr).fused);
    // The middle 32 px of every dark stripe.
    for (int stripe = 64; stripe + 64 <= size.width; stripe += 128) {
        SCOPED_TRACE(stripe);
        const cv::Rect inner(stripe + 16, 32, 32, size.height - 64);
        const double error = cv::norm(y(inner), sharp(inner), cv::NORM_L1) / inner.area();
        const double grey = cv::mean(blurred(inner))[0] - cv::mean(sharp(inner))[0];
        EXPECT_LT(error, 4.0) << "the blurred frame lifts the stripe by " << grey << " levels";
    }
}

// A patch of 8 x 8 blocks inside an area where frame 1 is clearly the sharper (energy 1000
// against 100): what the patch's energies are decides which frame its weights go to under
// the tuning of a blend with several detail levels, where an island of the wrong frame
// shows as a blotch. The default weights, for comparison, follow the patch's own lead.
TEST(FocusSelection, IslandsTakeTheirSurroundingsUnlessClearlySharper) {
    struct Case {
        const char* name;
        float patch0, patch1;  // the patch's energies of frames 0 and 1
        int layeredFrame;      // the frame that takes the patch under the layered tuning
        int defaultFrame;      // and under the default (-1: neither holds three quarters)
    };
    const Case kCases[] = {
        // Flat in both: the sharp frame's flat stretch, a little grain in the blur.
        {"flat patch", 6.0f, 1.0f, 1, -1},
        // The rim of a bokeh disc: five times the sharp frame's flat stretch, a tenth of its edges.
        {"weak lead of the blur", 1000.0f, 200.0f, 1, 0},
        // A small sharp object of the other frame keeps its blocks.
        {"sharp object", 40000.0f, 100.0f, 0, 0},
    };
    const cv::Size grid(128, 128);
    const cv::Rect patch(60, 60, 8, 8);
    const int blockShift = 1;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool layered : {true, false}) {
            std::vector<cv::Mat> energies{cv::Mat(grid, CV_32FC1, cv::Scalar(100.0f)),
                                          cv::Mat(grid, CV_32FC1, cv::Scalar(1000.0f))};
            energies[0](patch).setTo(c.patch0);
            energies[1](patch).setTo(c.patch1);
            const std::vector<cv::Mat> covered(2, cv::Mat(grid, CV_8UC1, cv::Scalar(1)));
            const std::vector<cv::Mat> means(2, cv::Mat(grid, CV_32FC1, cv::Scalar(128.0f)));
            const SelectionTuning tuning = layered ? layeredBlendTuning().selection : SelectionTuning();
            const FocusSelection s = selectFocus(energies, covered, means, 0, blockShift, tuning);
            const int expected = layered ? c.layeredFrame : c.defaultFrame;
            const int centre0 = s.weights[0].at<uint16_t>(64, 64);
            const int holder = centre0 >= kSelectionOne * 3 / 4 ? 0 : centre0 <= kSelectionOne / 4 ? 1 : -1;
            EXPECT_EQ(holder, expected) << (layered ? "layered" : "default") << ": frame 0 holds " << centre0
                                        << " of " << kSelectionOne;
        }
    }
}

// The layered weights' rows and cells on an executor (its jobs in reverse order) give the
// serial bytes; a frame that does not cover every block included.
TEST(FocusSelection, LayeredWeightsOnAnExecutorGiveTheSerialBytes) {
    const cv::Size grid(203, 151);
    cv::RNG rng(9);
    std::vector<cv::Mat> energies(3), means(3), covered(3);
    for (int i = 0; i < 3; ++i) {
        cv::Mat e(grid, CV_32FC1), m(grid, CV_32FC1);
        rng.fill(e, cv::RNG::UNIFORM, 0.0, 8.0);
        cv::exp(e, energies[i]);
        rng.fill(m, cv::RNG::UNIFORM, 100.0, 110.0);
        means[i] = m;
        covered[i] = cv::Mat(grid, CV_8UC1, cv::Scalar(1));
    }
    covered[2](cv::Rect(0, 0, 40, grid.height)).setTo(0);
    const SelectionTuning tuning = layeredBlendTuning().selection;
    std::vector<cv::Mat> serialInput(3), parallelInput(3);
    for (int i = 0; i < 3; ++i) {
        serialInput[i] = energies[i].clone();
        parallelInput[i] = energies[i].clone();
    }
    const FocusSelection serial = selectFocus(serialInput, covered, means, 1, 1, tuning);
    ClarivexExecutor reverse;
    reverse.executorContext = nullptr;
    reverse.run = [](uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
        for (uint32_t i = count; i-- > 0;) job(i, jobContext);
    };
    const ExecutorScope scope(&reverse);
    const FocusSelection parallel = selectFocus(parallelInput, covered, means, 1, 1, tuning);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(serial.weights[i], parallel.weights[i], cv::NORM_INF), 0) << i;
    EXPECT_EQ(cv::norm(serial.confidence, parallel.confidence, cv::NORM_INF), 0);
    EXPECT_EQ(cv::countNonZero(serial.weights[2](cv::Rect(0, 0, 40, grid.height))), 0) << "frame 2 where it is missing";
}

// Frames with nothing to offer beside a real one under the layered tuning (every weight
// spread, energies of 0, a quantile of flat blocks): the reference comes back.
TEST(FocusSelection, LayeredWeightsGiveTheReferenceBesideEmptyFrames) {
    const cv::Size size(256, 192);
    const testing::Nv21Image ref = testing::bgrToNv21Reference(testing::makeTexturedScene(size, 21));
    const cv::Mat vu(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(128, 128));
    struct Case {
        const char* name;
        uint8_t level;
    };
    const Case kCases[] = {{"flat", 90}, {"black", 0}, {"saturated", 255}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Mat other(size, CV_8UC1, cv::Scalar(c.level));
        const std::vector<QualityFrame> frames{{ref.y, ref.vu, cv::Matx33d::eye(), 0},
                                               {other, vu, cv::Matx33d(1.1, 0, 9, 0, 1.1, 4, 0, 0, 1), 1}};
        cv::Mat y(size, CV_8UC1), outVu(vu.size(), CV_8UC2);
        ASSERT_TRUE(fuseQualityTuned(frames, 0, nullptr, nullptr, y, outVu, nullptr, nullptr, layeredBlendTuning()).fused);
        EXPECT_GT(testing::psnr(y, ref.y), 35.0);
    }
}

}  // namespace
}  // namespace clarivex
