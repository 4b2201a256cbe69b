// The frame and motion both warp benchmarks use: a 4000 x 3000 textured NV21 frame and a
// hand-held-bracket homography (small rotation, focus-breathing scale, shift, slight
// perspective), reference pixel -> frame pixel.
#pragma once

#include <opencv2/core.hpp>

#include "support/synthetic_bracket.h"

namespace warp_bench {

constexpr int kWidth = 4000, kHeight = 3000;
constexpr int64_t kFrameBytes = int64_t(kWidth) * kHeight * 3 / 2;

struct Frame {
    cv::Mat y, vu;
};

inline const Frame& sourceFrame() {
    static const Frame frame = [] {
        const cv::Mat bgr = clarivex::testing::makeTexturedScene(cv::Size(kWidth, kHeight), 5);
        const clarivex::testing::Nv21Image nv21 = clarivex::testing::bgrToNv21Reference(bgr);
        return Frame{nv21.y, nv21.vu};
    }();
    return frame;
}

inline cv::Matx33d benchHomography() {
    cv::Matx33d h = clarivex::testing::similarityAboutCentre(cv::Size(kWidth, kHeight), 7.3,
                                                             -4.1, 1.012, 0.35);
    h(2, 0) = 1.5e-6;
    h(2, 1) = -1.0e-6;
    return h;
}

}  // namespace warp_bench
