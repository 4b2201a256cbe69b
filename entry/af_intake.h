// Process-wide autofocus metadata kept between the intake and the next run.
#pragma once

#include <cstdint>

namespace clarivex {

// The thirteen values the intake keeps, in this order. Zero until the first intake.
struct StoredAfInfo {
    int32_t isAFMFDOFMode;
    int32_t triggeredSceneType;
    int32_t x0, y0, w0, h0;
    int32_t x1, y1, w1, h1;
    uint32_t faceFocusLensPos[3];
};

// Read access for the entry point; only the intake writes it.
const StoredAfInfo& storedAfInfo();

}  // namespace clarivex
