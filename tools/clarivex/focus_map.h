// The focus-index map of a bracket through the exported building blocks: every frame
// is registered to frame 0 with AlignImageNV21, then RunClarivex runs without output
// planes and leaves the map of which frame is sharpest per pixel of the common crop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nv21_color.h"

namespace clarivex_tool {

struct FocusMap {
    uint32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    uint32_t width = 0, height = 0;  // of the map, at most the buffer size
    uint32_t stride = 0;
    std::vector<uint8_t> buffer;     // the caller-side buffer getDepthMapBufferSize asks for
    std::vector<std::array<double, 9>> homographies;  // per frame, reference -> frame
    std::vector<bool> identityFallBack;                // per frame: estimation failed
    double milliseconds = 0;

    uint8_t at(uint32_t x, uint32_t y) const { return buffer[static_cast<size_t>(y) * stride + x]; }
    // Share of the map's pixels per frame index (0..frames-1), in percent.
    std::vector<double> shares(size_t frames) const;
};

// How the frames reach RunClarivex, as the entry point does it for each fusion type:
// registered with AlignImageNV21 (flag 1 estimates on binarised luma, as for purple
// shading), or unregistered with the crop search skipped (as for dual face).
struct FocusMapMode {
    bool registered = true;
    int32_t alignFlag = 0;
};

// frames[0] is the reference; all frames have the same even size the library accepts.
// Throws a library-fault ToolError when the library reports no usable crop.
FocusMap computeFocusMap(const std::vector<const Nv21Frame*>& frames, bool verbose,
                         FocusMapMode mode = FocusMapMode());

// Registers frame to reference with AlignImageNV21 (flag 1 estimates on binarised luma).
struct Alignment {
    Nv21Frame registered;
    std::array<double, 9> homography{};
    bool identityFallBack = false;
    double milliseconds = 0;
};
Alignment alignFrame(const Nv21Frame& reference, const Nv21Frame& frame, int32_t flag,
                     bool verbose);

// Colour-coded picture of the map with a legend naming the frame of every colour.
cv::Mat renderFocusMapPicture(const FocusMap& map, const std::vector<std::string>& labels);

}  // namespace clarivex_tool
