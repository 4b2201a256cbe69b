// Alignment of one frame with fuzzed content, motion and input homography.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using clarivex::fuzzing::consumeAwkwardDouble;
using clarivex::fuzzing::fillPlane;

// Neither the return value nor outH is inspected, so a run fails only by crashing, hanging or
// tripping a sanitizer. Draws from `in` define what a saved input means; reordering them changes
// every stored case.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool portrait = in.ConsumeBool();
    const uint32_t width = portrait ? 480 : 640, height = portrait ? 640 : 480;
    const uint32_t stride = width + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 2);
    const uint32_t outStride = width + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 2);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();
    std::vector<uint8_t> refY(size_t(height) * stride), srcY(size_t(height) * stride);
    std::vector<uint8_t> srcVU(size_t(height / 2) * stride, 128);
    fillPlane(refY, width, height, stride, seed, 0, 0, in);
    // Same seed as the reference, so the hashed blocks match after the shift; the (x + y) % 64
    // gradient in fillPlane does not move with it.
    fillPlane(srcY, width, height, stride, seed, in.ConsumeIntegralInRange(-40, 40),
              in.ConsumeIntegralInRange(-40, 40), in);
    if (in.ConsumeBool()) {
        // Saturated or flat frame.
        std::fill(srcY.begin(), srcY.end(), in.ConsumeIntegral<uint8_t>());
    }
    double inH[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Each entry is disturbed on its own and no determinant is checked, so singular and non-finite
    // matrices reach the call.
    if (in.ConsumeBool())
        for (double& v : inH) v = consumeAwkwardDouble(in, v);
    std::vector<uint8_t> outY(size_t(height) * outStride), outVU(size_t(height / 2) * outStride);
    double outH[9];
    // The reference is passed without chroma, as a null second pointer.
    AlignImageNV21(refY.data(), nullptr, stride, 0, srcY.data(), srcVU.data(), stride, 0, width,
                   height, inH, outY.data(), outVU.data(), outStride, outStride, outH,
                   in.ConsumeIntegralInRange<int32_t>(0, 2));
    return 0;
}
