// The NCC kernel on windows of fuzzed geometry (it may address exactly `rows` rows of
// `stride` bytes and nothing else), both kernel forms agreeing, and matchPatch with
// fuzzed image sizes, positions (NaN and infinities included), patch and search sizes.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "fuzz_support.h"
#include "registration/ncc_patch.h"

namespace {

// Of eight equally spaced choices, one is NaN, one an infinity, one any finite float, and the
// other five lie within 8 pixels of the image: for extent 80, from -8 to 88.
float awkwardCoordinate(FuzzedDataProvider& in, int extent) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return in.ConsumeBool() ? std::numeric_limits<float>::infinity()
                                        : -std::numeric_limits<float>::infinity();
        case 2: return in.ConsumeFloatingPoint<float>();
        default: return in.ConsumeFloatingPointInRange<float>(-8.0f, static_cast<float>(extent) + 8.0f);
    }
}

}  // namespace

// The first bool picks one of two separate tests: the two kernel forms against each other, or
// matchPatch, which is only required to survive. Once the input runs out, integer draws return the
// low end of their range, so short inputs give all-zero, flat patches and windows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        uint8_t patch[64];
        for (auto& p : patch) p = in.ConsumeIntegral<uint8_t>();
        const uint16_t stride = in.ConsumeIntegralInRange<uint16_t>(0, 64);
        const uint16_t rows = in.ConsumeIntegralInRange<uint16_t>(0, 64);
        // Sized to exactly stride * rows so that a sanitizer can catch a read one byte past the
        // end; an empty window still gets one byte, which keeps data() non-null.
        std::vector<uint8_t> window(size_t(stride) * rows ? size_t(stride) * rows : 1);
        for (auto& w : window) w = in.ConsumeIntegral<uint8_t>();
        // Centres reach 70 while the window is at most 64 on a side, so some lie wholly outside
        // it, and n may be 0 or too large to fit.
        const uint16_t cx = in.ConsumeIntegralInRange<uint16_t>(0, 70);
        const uint16_t cy = in.ConsumeIntegralInRange<uint16_t>(0, 70);
        const uint16_t n = in.ConsumeIntegralInRange<uint16_t>(0, 24);
        uint16_t vx = 0, vy = 0, sx = 0, sy = 0;
        int32_t vs = 0, ss = 0;
        const int32_t vector = clarivex::NccPatchOnSquare8x8u8Neon(patch, window.data(), stride, rows,
                                                                   cx, cy, n, &vx, &vy, &vs);
        const int32_t scalar = clarivex::NccPatchOnSquare8x8u8Scalar(patch, window.data(), stride,
                                                                     rows, cx, cy, n, &sx, &sy, &ss);
        // Return codes must always agree, but position and score are compared only when both calls
        // return 0, leaving the outputs of a refused call free to differ.
        if (vector != scalar || (vector == 0 && (vx != sx || vy != sy || vs != ss))) __builtin_trap();
        return 0;
    }
    const int widthA = in.ConsumeIntegralInRange(0, 80), heightA = in.ConsumeIntegralInRange(0, 80);
    const int widthB = in.ConsumeIntegralInRange(0, 80), heightB = in.ConsumeIntegralInRange(0, 80);
    // Either side may be 0, giving an empty matrix whose fill loop does nothing.
    cv::Mat a(heightA, widthA, CV_8UC1), b(heightB, widthB, CV_8UC1);
    // Both images share this base pattern, so pixels whose fuzzed byte is 0 are equal at equal
    // coordinates: x = 2, y = 3 gives 74 + 33 = 107 in each.
    for (int y = 0; y < heightA; ++y)
        for (int x = 0; x < widthA; ++x) a.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 37 + y * 11) ^ in.ConsumeIntegral<uint8_t>());
    for (int y = 0; y < heightB; ++y)
        for (int x = 0; x < widthB; ++x) b.at<uint8_t>(y, x) = static_cast<uint8_t>((x * 37 + y * 11) ^ in.ConsumeIntegral<uint8_t>());
    const cv::Size patchSize(in.ConsumeIntegralInRange(1, 12), in.ConsumeIntegralInRange(1, 12));
    // Drawn independently of the patch size, so the search area can be smaller than the patch.
    const cv::Size searchSize(in.ConsumeIntegralInRange(1, 24), in.ConsumeIntegralInRange(1, 24));
    // The prediction is ranged by b's size, while ax and ay below are ranged by a's.
    const cv::Point2f predicted(awkwardCoordinate(in, widthB), awkwardCoordinate(in, heightB));
    const float ax = awkwardCoordinate(in, widthA), ay = awkwardCoordinate(in, heightA);
    cv::Point2f pointA(-1, -1), pointB(-1, -1);
    clarivex::matchPatch(a, b, predicted, &pointA, &pointB, patchSize, searchSize, ax, ay,
                         in.ConsumeFloatingPointInRange<double>(-1.0, 1.0));
    return 0;
}
