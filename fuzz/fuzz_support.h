// Shared helpers of the fuzz targets: quiet library output and synthetic frame content
// driven by a few fuzzed parameters (raw fuzzed frames would be megabytes per input).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "clarivex/clarivex.h"

namespace clarivex::fuzzing {

}  // namespace clarivex::fuzzing

// Every target is one translation unit, so the shared initializer lives here: the
// library's log and the entry point's check messages would drown libFuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ClarivexSetLogSink([](int, const char*, const char*, void*) {}, nullptr);
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

namespace clarivex::fuzzing {

struct Plane {
    std::vector<uint8_t> bytes;
    uint32_t stride = 0;
};

// rows x stride bytes, the last row only `width` long (nothing may be read past it).
inline Plane makePlane(uint32_t rows, uint32_t width, uint32_t stride) {
    Plane p;
    p.stride = stride;
    const size_t size = rows == 0 ? 1 : size_t(rows - 1) * stride + width;
    p.bytes.assign(size ? size : 1, 0);
    return p;
}

// A textured plane: blocks and gradients from an integer hash, shifted by (dx, dy) so two
// frames of one "scene" overlap; a fuzzed patch of raw bytes is pasted on top.
inline void fillPlane(std::vector<uint8_t>& plane, uint32_t width, uint32_t height, uint32_t stride,
                      uint32_t seed, int dx, int dy, FuzzedDataProvider& in) {
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < stride; ++x) {
            const uint32_t sx = (x + static_cast<uint32_t>(dx)) / 13, sy = (y + static_cast<uint32_t>(dy)) / 11;
            uint32_t h = (sx * 73856093u) ^ (sy * 19349663u) ^ seed;
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            h ^= h >> 15;
            plane[size_t(y) * stride + x] = static_cast<uint8_t>((h & 0xff) / 2 + (x + y) % 64);
        }
    }
    const std::vector<uint8_t> patch = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
    if (patch.empty() || width == 0 || height == 0) return;
    const uint32_t px = in.ConsumeIntegralInRange<uint32_t>(0, width - 1);
    const uint32_t py = in.ConsumeIntegralInRange<uint32_t>(0, height - 1);
    const uint32_t side = 64;
    for (size_t i = 0; i < patch.size(); ++i) {
        const uint32_t x = px + static_cast<uint32_t>(i % side), y = py + static_cast<uint32_t>(i / side);
        if (x < width && y < height) plane[size_t(y) * stride + x] = patch[i];
    }
}

// A double that is often ordinary and sometimes NaN, infinite, huge, tiny or zero.
inline double consumeAwkwardDouble(FuzzedDataProvider& in, double typical) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                        : -std::numeric_limits<double>::infinity();
        case 2: return in.ConsumeBool() ? 1e300 : -1e300;
        case 3: return in.ConsumeBool() ? 1e-300 : 0.0;
        case 4: return in.ConsumeFloatingPoint<double>();
        default: return typical + in.ConsumeFloatingPointInRange<double>(-0.05, 0.05) * (typical == 0 ? 1 : typical);
    }
}

inline double determinant3x3(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

}  // namespace clarivex::fuzzing
