// A whole capture with fuzzed metadata, geometry and frame content. Sizes stay near the
// smallest the entry point accepts (and just below it) so a run is fast and small.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using clarivex::fuzzing::fillPlane;

// The metadata call comes before the fusion call, and `info` sits at function scope so that its
// address stays valid through both. Nothing is compared afterwards; only a crash or a sanitizer
// report fails the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    AfInfo info = {};
    const int32_t modes[] = {0, 1, 2, -1};
    const int32_t scenes[] = {0, 6, 1, 7};
    info.isAFMFDOFMode = modes[in.ConsumeIntegralInRange(0, 3)];
    info.triggeredSceneType = scenes[in.ConsumeIntegralInRange(0, 3)];
    // The rectangles are raw 32-bit values, so negative, huge and overflowing sums of position and
    // size all occur.
    info.x0 = in.ConsumeIntegral<int32_t>();
    info.y0 = in.ConsumeIntegral<int32_t>();
    info.w0 = in.ConsumeIntegral<int32_t>();
    info.h0 = in.ConsumeIntegral<int32_t>();
    info.x1 = in.ConsumeIntegral<int32_t>();
    info.y1 = in.ConsumeIntegral<int32_t>();
    info.w1 = in.ConsumeIntegral<int32_t>();
    info.h1 = in.ConsumeIntegral<int32_t>();
    for (auto& lens : info.faceFocusLensPos)
        lens = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(230, 300) : in.ConsumeIntegral<uint32_t>();
    TarnFusionAlgorithmDUALFACEEntry(in.ConsumeBool() ? &info : nullptr);

    // Working width is the stride; keep both sides within a few pixels of 480..720.
    const uint32_t stride = in.ConsumeIntegralInRange<uint32_t>(476, 720);
    const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(476, 720);
    // Never above the stride, but possibly 0 or odd.
    const uint32_t imgWidth = in.ConsumeIntegralInRange<uint32_t>(0, stride);
    const bool third = in.ConsumeBool();
    const bool thirdChroma = in.ConsumeBool();
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();

    // Odd heights round the chroma rows down: height 477 with stride 500 gives 238,500 luma bytes
    // and 238 * 500 = 119,000 chroma bytes.
    const size_t ySize = size_t(height) * stride, vuSize = size_t(height / 2) * stride;
    std::vector<uint8_t> y[3], vu[3];
    for (int i = 0; i < 3; ++i) {
        y[i].resize(ySize);
        vu[i].resize(vuSize ? vuSize : 1);
        const int dx = in.ConsumeIntegralInRange(-12, 12), dy = in.ConsumeIntegralInRange(-12, 12);
        fillPlane(y[i], stride, height, stride, seed, dx, dy, in);
        // One constant per frame, from 128 to 136: seed 100 gives 129, 131 and 129 for frames 0, 1
        // and 2.
        for (auto& b : vu[i]) b = static_cast<uint8_t>(128 + (seed >> (i * 3)) % 9);
    }
    std::vector<uint8_t> outY(ySize), outVU(vuSize ? vuSize : 1);
    // Frame 2 goes in the middle, ahead of frame 1, and is the only optional one. Its luma and
    // chroma are nulled independently, so a third frame with just one plane is also tried.
    TarnFusionAlgorithmEntry(y[0].data(), vu[0].data(), third ? y[2].data() : nullptr,
                             thirdChroma ? vu[2].data() : nullptr, y[1].data(), vu[1].data(),
                             outY.data(), outVU.data(), imgWidth, height, stride);
    return 0;
}
