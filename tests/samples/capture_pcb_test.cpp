// The real pcb focus bracket through the public entry point: frame 004 (middle focus) is
// the reference, 001 (near) the first frame, 007 (far) the third.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace {

using clarivex::testing::LogCapture;
using clarivex::testing::Nv21Image;

Nv21Image loadFrame(const char* name) {
    const cv::Mat bgr = cv::imread(std::string(CLARIVEX_SOURCE_DIR) + "/samples/pcb/" + name, cv::IMREAD_COLOR);
    // An unreadable file yields empty planes instead of a failure here; the test checks for them
    // before it uses any frame.
    if (bgr.empty()) return {};
    return clarivex::testing::bgrToNv21Reference(bgr);
}

// Decoded once, on the first call, and shared by both runs. The order is near, reference, far, so
// index 1 is the reference throughout.
const std::vector<Nv21Image>& pcb() {
    static const std::vector<Nv21Image> frames = {loadFrame("pcb_001.jpg"), loadFrame("pcb_004.jpg"),
                                                  loadFrame("pcb_007.jpg")};
    return frames;
}

struct PcbRun {
    cv::Mat y, vu;
    std::vector<std::string> log;
    // Stays empty, with area 0, when no crop line was logged.
    cv::Rect crop;
};

// Runs one capture through the two entry points. The lens positions go in first through their own
// call, as the fusion call has no parameter for them, and the crop is then read back from the log.
PcbRun capturePcb(int frames) {
    const auto& f = pcb();
    AfInfo info{};
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = 265;
    // Must agree with the planes passed below: 290 goes with a third frame, 600 with null pointers
    // in its place.
    info.faceFocusLensPos[2] = frames == 3 ? 290 : 600;
    {
        // The inner scope ends this capture before the next one starts, so run.log holds only the
        // lines of the fusion call.
        LogCapture quiet;
        TarnFusionAlgorithmDUALFACEEntry(&info);
    }
    PcbRun run;
    // The reference sets the size for all planes, and the width also serves as the stride, so rows
    // must follow each other without gaps.
    const int width = f[1].y.cols, height = f[1].y.rows;
    run.y.create(height, width, CV_8UC1);
    run.vu.create(height / 2, width / 2, CV_8UC2);
    LogCapture log;
    ::testing::internal::CaptureStdout();
    // The reference f[1] is passed last of the three inputs, after the near and far frames.
    TarnFusionAlgorithmEntry(f[0].y.data, f[0].vu.data, frames == 3 ? f[2].y.data : nullptr,
                             frames == 3 ? f[2].vu.data : nullptr, f[1].y.data, f[1].vu.data,
                             run.y.data, run.vu.data, static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height), static_cast<uint32_t>(width));
    ::testing::internal::GetCapturedStdout();
    run.log = log.texts();
    for (const auto& line : run.log) {
        int x, y, w, h;
        // All four numbers must parse for a line to count, and lines naming depthRoi are passed
        // over. If several lines match, the last one wins.
        if (line.find("depthRoi") == std::string::npos &&
            std::sscanf(line.c_str(), "cropRoiX %d cropRoiY %d cropRoiWidth %d cropRoiHeight %d", &x, &y, &w, &h) == 4)
            run.crop = cv::Rect(x, y, w, h);
    }
    return run;
}

std::string outcome(const std::vector<std::string>& log) {
    // Searched from the end, so the latest verdict is the one returned; with no such line the
    // result cannot equal the expected text and the test fails.
    for (auto it = log.rbegin(); it != log.rend(); ++it)
        if (it->find("fusion image") != std::string::npos) return *it;
    return "";
}

TEST(CapturePcb, TwoAndThreeFramesFuse) {
    ASSERT_FALSE(pcb()[0].y.empty() || pcb()[1].y.empty() || pcb()[2].y.empty()) << "sample frames missing";
    for (int frames : {2, 3}) {
        SCOPED_TRACE(frames);
        const PcbRun run = capturePcb(frames);
        EXPECT_EQ(outcome(run.log), "Normal fusion image\n");
        // Has to hold before the loop below, which cuts this rectangle out of each frame and could
        // not resize an empty one.
        ASSERT_GT(run.crop.area(), 0);
        // Sharpness of the output against every frame's crop scaled the same way.
        double best = 0;
        for (int i = 0; i < frames; ++i) {
            cv::Mat scaled;
            // Enlarging a crop spreads its detail and lowers its Laplacian energy, so each input
            // is brought to the output's full size before the two are compared.
            cv::resize(pcb()[i].y(run.crop), scaled, pcb()[i].y.size(), 0, 0, cv::INTER_CUBIC);
            const double energy = clarivex::testing::laplacianEnergy(scaled);
            best = std::max(best, energy);
            std::printf("[ figures  ] pcb %d frames: frame %d Laplacian energy %.1f\n", frames, i, energy);
        }
        const double fused = clarivex::testing::laplacianEnergy(run.y);
        std::printf("[ figures  ] pcb %d frames: fused Laplacian energy %.1f, crop %dx%d+%d+%d\n", frames,
                    fused, run.crop.width, run.crop.height, run.crop.x, run.crop.y);
        // The fused image has to beat the sharpest single input, not just their average; in the
        // two-frame run the far frame is left out of that maximum.
        EXPECT_GT(fused, best);
    }
}

}  // namespace
