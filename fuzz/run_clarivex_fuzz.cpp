// Fusion of registered frames with fuzzed homographies (NaN, infinite, singular,
// extreme), face rectangles, fusion type and strides, within the caller contract the
// entry point enforces: sizes at least 640 x 480, strides not below the width, a full
// depth buffer, homographies whose determinant is not below 0.0001 in magnitude.
#include <cmath>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

using clarivex::fuzzing::consumeAwkwardDouble;
using clarivex::fuzzing::fillPlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t width = 2 * in.ConsumeIntegralInRange<uint32_t>(320, 360);
    const uint32_t height = 2 * in.ConsumeIntegralInRange<uint32_t>(240, 280);
    const uint32_t strideY = width + in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const uint32_t strideVU = width + in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const uint32_t numImages = in.ConsumeIntegralInRange<uint32_t>(2, 3);
    const int32_t type = in.ConsumeIntegralInRange<int32_t>(-1, 3);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();

    std::vector<uint8_t> y[3], vu[3];
    const uint8_t* yPlanes[3];
    const uint8_t* vuPlanes[3];
    double h[3][9];
    const double* homographies[3];
    for (uint32_t i = 0; i < numImages; ++i) {
        y[i].resize(size_t(height) * strideY);
        vu[i].resize(size_t(height / 2) * strideVU, 128);
        fillPlane(y[i], width, height, strideY, seed, int(i) * 3, int(i) * 2, in);
        yPlanes[i] = y[i].data();
        vuPlanes[i] = vu[i].data();
        const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int k = 0; k < 9; ++k)
            h[i][k] = (i == 0 || !in.ConsumeBool()) ? identity[k] : consumeAwkwardDouble(in, identity[k]);
        if (std::fabs(clarivex::fuzzing::determinant3x3(h[i])) < 0.0001) return 0;
        homographies[i] = h[i];
    }
    int32_t face[10];
    for (auto& v : face) v = in.ConsumeBool() ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange(0, 700);

    const uint32_t depthSide = 4576;
    std::vector<uint8_t> depth(size_t(depthSide) * depthSide);
    const bool withOutput = in.ConsumeBool();
    std::vector<uint8_t> outY(size_t(height) * strideY), outVU(size_t(height / 2) * strideVU);
    uint32_t cropX = 0, cropY = 0, cropW = 0, cropH = 0, depthW = 0, depthH = 0;
    RunClarivex(yPlanes, vuPlanes, numImages, strideY, strideVU, width, height, homographies,
                depth.data(), depthSide, cropX, cropY, cropW, cropH, depthW, depthH,
                withOutput ? outY.data() : nullptr, withOutput ? outVU.data() : nullptr, strideY,
                strideVU, in.ConsumeBool(), type, face[0], face[1], face[2], face[3], face[4],
                face[5], face[6], face[7], face[8], face[9]);
    // What is reported must describe memory the caller gave.
    if (depthW > depthSide || depthH > depthSide) __builtin_trap();
    if (cropW && (uint64_t(cropX) + cropW > width || uint64_t(cropY) + cropH > height)) __builtin_trap();
    return 0;
}
