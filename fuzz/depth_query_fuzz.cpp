// Depth lookup with fuzzed map geometry, coordinate frame, point and window.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(0, 300);
    const uint32_t stride = in.ConsumeBool() ? 0 : width + in.ConsumeIntegralInRange<uint32_t>(0, 17);
    const size_t rowBytes = stride ? stride : width;
    // Exactly the bytes the map occupies: the last row ends at the last pixel.
    const size_t bytes = height ? rowBytes * (height - 1) + width : 0;
    // The caller contract asks for a non-null buffer even when the map is empty.
    std::vector<uint8_t> map(bytes ? bytes : 1);
    for (size_t i = 0; i < bytes; ++i) map[i] = static_cast<uint8_t>(in.ConsumeIntegralInRange(0, 3));
    const uint32_t frameWidth = in.ConsumeIntegral<uint32_t>();
    const uint32_t frameHeight = in.ConsumeIntegral<uint32_t>();
    const uint32_t x = in.ConsumeIntegral<uint32_t>(), y = in.ConsumeIntegral<uint32_t>();
    const uint32_t windowWidth = in.ConsumeIntegral<uint32_t>();
    const uint32_t windowHeight = in.ConsumeIntegral<uint32_t>();
    const uint32_t depth = GetDepthAtCoord(map.data(), width, stride, height,
                                           frameWidth, frameHeight, x, y, windowWidth, windowHeight);
    if (depth > 255) __builtin_trap();
    return 0;
}
