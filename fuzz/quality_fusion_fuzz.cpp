// The quality fusion on fuzzed brackets: 2 to 5 frames of 64..192 x 64..160 pixels, each a
// shifted view of one textured scene with fuzzed patches, constant or saturated planes, and
// homographies from ordinary to NaN, infinite, huge and singular. It must return outputs
// of the reference's size and never read or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "fusion/quality_fusion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int width = 2 * in.ConsumeIntegralInRange<int>(32, 96);
    const int height = 2 * in.ConsumeIntegralInRange<int>(32, 80);
    const int count = in.ConsumeIntegralInRange<int>(2, 5);
    const size_t reference = in.ConsumeIntegralInRange<size_t>(0, static_cast<size_t>(count - 1));
    std::vector<std::vector<uint8_t>> ys(count), vus(count);
    std::vector<clarivex::QualityFrame> frames;
    for (int i = 0; i < count; ++i) {
        ys[i].resize(static_cast<size_t>(width) * height);
        vus[i].resize(static_cast<size_t>(width) * height / 2);
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        if (kind == 0) {
            clarivex::fuzzing::fillPlane(ys[i], width, height, width, 7, in.ConsumeIntegralInRange<int>(0, 20),
                                         in.ConsumeIntegralInRange<int>(0, 20), in);
        } else {
            std::fill(ys[i].begin(), ys[i].end(), kind == 1 ? 0 : (kind == 2 ? 255 : 128));
        }
        clarivex::fuzzing::fillPlane(vus[i], width, height / 2, width, 9, 0, 0, in);
        cv::Matx33d h = cv::Matx33d::eye();
        if (static_cast<size_t>(i) != reference) {
            h(0, 0) = clarivex::fuzzing::consumeAwkwardDouble(in, 1.0);
            h(1, 1) = clarivex::fuzzing::consumeAwkwardDouble(in, 1.0);
            h(0, 2) = clarivex::fuzzing::consumeAwkwardDouble(in, 3.0);
            h(1, 2) = clarivex::fuzzing::consumeAwkwardDouble(in, -2.0);
            h(2, 0) = clarivex::fuzzing::consumeAwkwardDouble(in, 0.0) * 1e-3;
            h(2, 2) = clarivex::fuzzing::consumeAwkwardDouble(in, 1.0);
        }
        frames.push_back({cv::Mat(height, width, CV_8UC1, ys[i].data()),
                          cv::Mat(height / 2, width / 2, CV_8UC2, vus[i].data()), h,
                          static_cast<uint8_t>(i)});
    }
    std::vector<uint8_t> outY(static_cast<size_t>(width) * height), outVU(outY.size() / 2);
    std::vector<uint8_t> depth(outY.size()), confidence(outY.size());
    cv::Mat y(height, width, CV_8UC1, outY.data()), vu(height / 2, width / 2, CV_8UC2, outVU.data());
    cv::Mat d(height, width, CV_8UC1, depth.data()), c(height, width, CV_8UC1, confidence.data());
    clarivex::fuseQuality(frames, reference, nullptr, nullptr, y, vu, &d, &c);
    // The outputs must still be the caller's buffers.
    if (y.data != outY.data() || vu.data != outVU.data() || d.data != depth.data() || c.data != confidence.data())
        __builtin_trap();
    for (uint8_t label : depth)
        if (label >= count) __builtin_trap();
    return 0;
}
