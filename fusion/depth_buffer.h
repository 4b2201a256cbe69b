// The depth-map buffer a caller hands to the fusion: getDepthMapBufferSize reports it,
// the entry point allocates it, and the fusion scales the map down to fit it.
#pragma once

#include <cstdint>

namespace clarivex {

// Rows and columns of the buffer (one byte each); also the largest depth-map side.
inline constexpr uint32_t kDepthBufferSide = 4576;

}  // namespace clarivex
