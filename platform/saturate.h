// Conversions to 32-bit integers that are defined for every input: out-of-range values
// saturate (as the vector conversions do) instead of being undefined behaviour.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace clarivex {

// Truncation toward zero, saturated to the int32 range; NaN gives `nanValue`.
inline int32_t truncateToInt32(float v, int32_t nanValue = 0) {
    if (!(v == v)) return nanValue;
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

inline int32_t saturateToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace clarivex
