// Process-wide autofocus metadata kept between the intake and the next run.
#pragma once

#include <cstdint>

namespace clarivex {

// The thirteen values the intake keeps, in this order. Zero until the first intake.
struct StoredAfInfo {
    int32_t isAFMFDOFMode = 0;
    int32_t triggeredSceneType = 0;
    int32_t x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    int32_t x1 = 0, y1 = 0, w1 = 0, h1 = 0;
    uint32_t faceFocusLensPos[3] = {0, 0, 0};
};

// A copy of the stored values as one intake left them. The intake replaces all thirteen
// under the same lock, so a run that takes one snapshot at its start never sees two
// captures mixed, whichever thread calls the intake meanwhile.
StoredAfInfo snapshotStoredAfInfo();

}  // namespace clarivex
