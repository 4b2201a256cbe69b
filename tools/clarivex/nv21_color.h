// Colour images to NV21 and back with the same full-range BT.601 fixed-point arithmetic
// the library's output stage uses, so a frame that goes through the tool without fusion
// comes back as the library itself would have written it.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex_tool {

// A packed NV21 frame: Y is width x height bytes, VU is height/2 rows of width bytes
// (width/2 V,U pairs, V first). Width and height are even.
struct Nv21Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y;
    std::vector<uint8_t> vu;

    Nv21Frame() = default;
    Nv21Frame(int w, int h)
        : width(w), height(h), y(static_cast<size_t>(w) * h),
          vu(static_cast<size_t>(w) * (h / 2)) {}
};

// BGR (8UC3, even size) to NV21: chroma from the top-left pixel of every 2x2 block.
Nv21Frame bgrToNv21(const cv::Mat& bgr);

// NV21 to BGR (8UC3), each V,U pair serving two columns of two rows.
cv::Mat nv21ToBgr(const Nv21Frame& frame);

}  // namespace clarivex_tool
