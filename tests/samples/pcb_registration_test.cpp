// The bundled real bracket (hand-held, with focus breathing): frames 001 and 007 must
// register to frame 004 without the identity fall-back, and the registration must make
// the frames agree better where both are sharp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "clarivex/clarivex.h"
#include "registration/nv21_warp.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

testing::Nv21Image loadSample(const std::string& name) {
    const cv::Mat bgr = cv::imread(std::string(CLARIVEX_SOURCE_DIR) + "/samples/pcb/" + name);
    if (bgr.empty()) return {};
    return testing::bgrToNv21Reference(bgr);
}

cv::Mat warpLuma(const testing::Nv21Image& frame, const cv::Mat& H) {
    cv::Mat y, vu;
    registerImageNV21(H, frame.y, frame.vu, y, vu);
    return y;
}

// An independent estimate for the report: OpenCV's ECC homography on the half-size
// pair, started from ours. Returns it in full-resolution coordinates.
cv::Mat eccHomography(const cv::Mat& reference, const cv::Mat& frame, const cv::Mat& start) {
    cv::Mat smallRef, smallFrame;
    cv::resize(reference, smallRef, {}, 0.5, 0.5, cv::INTER_AREA);
    cv::resize(frame, smallFrame, {}, 0.5, 0.5, cv::INTER_AREA);
    const cv::Mat S = (cv::Mat_<double>(3, 3) << 0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);
    const cv::Mat halfStart = S * start * S.inv();
    cv::Mat warp;
    halfStart.convertTo(warp, CV_32F);
    cv::findTransformECC(smallRef, smallFrame, warp, cv::MOTION_HOMOGRAPHY,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6),
                         cv::noArray(), 5);
    cv::Mat full;
    warp.convertTo(full, CV_64F);
    return S.inv() * full * S;
}

// The 64 x 64 blocks (64 px away from the border, which the warp blanks) where both the
// reference and the registered frame are sharp: mean squared Laplacian above the median
// of the reference's blocks.
std::vector<cv::Rect> sharpInBoth(const cv::Mat& reference, const cv::Mat& registered) {
    const int side = 64, border = 64;
    std::vector<cv::Rect> blocks;
    std::vector<double> referenceEnergy, frameEnergy;
    for (int y = border; y + side <= reference.rows - border; y += side)
        for (int x = border; x + side <= reference.cols - border; x += side) {
            const cv::Rect block(x, y, side, side);
            blocks.push_back(block);
            referenceEnergy.push_back(testing::laplacianEnergy(reference(block)));
            frameEnergy.push_back(testing::laplacianEnergy(registered(block)));
        }
    std::vector<double> sorted = referenceEnergy;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double threshold = sorted[sorted.size() / 2];
    std::vector<cv::Rect> chosen;
    for (size_t i = 0; i < blocks.size(); ++i)
        if (referenceEnergy[i] > threshold && frameEnergy[i] > threshold) chosen.push_back(blocks[i]);
    return chosen;
}

double meanAbsDifference(const cv::Mat& a, const cv::Mat& b, const std::vector<cv::Rect>& blocks) {
    double sum = 0;
    for (const cv::Rect& block : blocks) sum += cv::norm(a(block), b(block), cv::NORM_L1) / block.area();
    return blocks.empty() ? 0 : sum / blocks.size();
}

TEST(PcbBracket, OuterFramesRegisterToTheMiddleFrame) {
    const testing::Nv21Image reference = loadSample("pcb_004.jpg");
    ASSERT_FALSE(reference.y.empty()) << "samples/pcb missing";
    const uint32_t w = static_cast<uint32_t>(reference.y.cols), h = static_cast<uint32_t>(reference.y.rows);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (const char* name : {"pcb_001.jpg", "pcb_007.jpg"}) {
        SCOPED_TRACE(name);
        const testing::Nv21Image frame = loadSample(name);
        ASSERT_EQ(frame.y.size(), reference.y.size());
        cv::Mat outY(reference.y.size(), CV_8UC1), outVU(reference.vu.size(), CV_8UC2);
        double H[9];
        testing::LogCapture log;
        EXPECT_EQ(AlignImageNV21(reference.y.data, reference.vu.data, w, w, frame.y.data,
                                 frame.vu.data, w, w, w, h, identity, outY.data, outVU.data, w, w,
                                 H, 0),
                  1);
        EXPECT_TRUE(log.contains("computeHomographyLum: 1\n"));
        EXPECT_FALSE(log.contains("Compute Homography Failed!\n"));
        const int good = log.findPrefix("isHomographyGood ");
        ASSERT_GE(good, 0);

        // Both sides of the comparison go through the same warp, so the warp's slight
        // darkening and blank last row/column affect them alike.
        const cv::Mat unregistered = warpLuma(frame, cv::Mat::eye(3, 3, CV_64F));
        const cv::Mat referenceThroughWarp = warpLuma(reference, cv::Mat::eye(3, 3, CV_64F));
        const std::vector<cv::Rect> blocks = sharpInBoth(referenceThroughWarp, outY);
        const double before = meanAbsDifference(referenceThroughWarp, unregistered, blocks);
        const double after = meanAbsDifference(referenceThroughWarp, outY, blocks);
        std::printf("[ pcb      ] %s: H = [%.5f %.5f %.2f; %.5f %.5f %.2f; %.2e %.2e 1], %s, "
                    "%zu blocks sharp in both, mean |difference| %.2f -> %.2f\n",
                    name, H[0], H[1], H[2], H[3], H[4], H[5], H[6], H[7],
                    log.lines()[good].text.substr(0, log.lines()[good].text.size() - 2).c_str(),
                    blocks.size(), before, after);
        const cv::Mat hMat(3, 3, CV_64F, H);
        const cv::Mat ecc = eccHomography(reference.y, frame.y, hMat);
        const cv::Mat throughEcc = warpLuma(frame, ecc);
        std::printf("[ pcb      ] %s: ECC reference: mean |difference| %.2f there, corners of ours "
                    "%.1f px from it\n",
                    name, meanAbsDifference(referenceThroughWarp, throughEcc, blocks),
                    testing::cornerError(cv::Matx33d(H), cv::Matx33d(ecc), reference.y.size()));
        EXPECT_GE(blocks.size(), 20u);
        // 001 gains about a third, 007 about a fifth: for 007 the level-0 RANSAC keeps only
        // the matches of the band sharp in both frames (rows 236 to 1117 of 1536), and the
        // homography fitted to that band extrapolates a vertical scale of 0.95 where the
        // similarity of level 1 (and ECC) say 0.98.
        EXPECT_LT(after, 0.85 * before);
    }
}

}  // namespace
}  // namespace clarivex
