/*
 * Takes autofocus metadata from the framework through a C entry point and keeps a process-wide
 * copy for later readers. The entry point fills a local StoredAfInfo from the caller's struct,
 * then replaces the shared one in a single assignment under a mutex. Readers get a copy made under
 * the same mutex. A later call overwrites the earlier one, so only the latest metadata is
 * available.
 */
#include "entry/af_intake.h"

#include <cstddef>
#include <mutex>

#include "clarivex/clarivex.h"
#include "platform/log.h"

// With faceFocusLensPos pinned at 64 below, 76 - 64 = 12 bytes remain for it, so a field added
// after it fails the build even when each asserted offset still holds.
static_assert(sizeof(AfInfo) == 76, "AfInfo is shared with the framework: 76 bytes");
static_assert(offsetof(AfInfo, isAFMFDOFMode) == 0, "AfInfo layout");
static_assert(offsetof(AfInfo, reserved) == 4, "AfInfo layout");
static_assert(offsetof(AfInfo, centerFocusDistance) == 8, "AfInfo layout");
static_assert(offsetof(AfInfo, cornerFocusDistance1) == 12, "AfInfo layout");
static_assert(offsetof(AfInfo, cornerFocusDistance2) == 16, "AfInfo layout");
static_assert(offsetof(AfInfo, triggeredSceneType) == 20, "AfInfo layout");
static_assert(offsetof(AfInfo, maxRegionWidth) == 24, "AfInfo layout");
static_assert(offsetof(AfInfo, maxRegionHeight) == 28, "AfInfo layout");
static_assert(offsetof(AfInfo, x0) == 32 && offsetof(AfInfo, y0) == 36, "AfInfo layout");
static_assert(offsetof(AfInfo, w0) == 40 && offsetof(AfInfo, h0) == 44, "AfInfo layout");
static_assert(offsetof(AfInfo, x1) == 48 && offsetof(AfInfo, y1) == 52, "AfInfo layout");
static_assert(offsetof(AfInfo, w1) == 56 && offsetof(AfInfo, h1) == 60, "AfInfo layout");
static_assert(offsetof(AfInfo, faceFocusLensPos) == 64, "AfInfo layout");

namespace clarivex {
namespace {

std::mutex storedMutex;
StoredAfInfo stored;  // guarded by storedMutex

void replaceStoredAfInfo(const StoredAfInfo& next) {
    const std::lock_guard<std::mutex> lock(storedMutex);
    stored = next;
}

}  // namespace

StoredAfInfo snapshotStoredAfInfo() {
    const std::lock_guard<std::mutex> lock(storedMutex);
    return stored;
}

}  // namespace clarivex

extern "C" CLARIVEX_API int32_t TarnFusionAlgorithmDUALFACEEntry(const AfInfo* info) {
    CLARIVEX_LOGD("TarnFusionAlgorithmDUALFACEEntry Success\n");
    CLARIVEX_LOGD("Dual Face Entry Success\n");
    // A null call returns before the store, so the values of the previous intake stay in place.
    if (info == nullptr) {
        CLARIVEX_LOGD("ERROR: Passed AF info is NULL\n");
        return 5;
    }
    // Filled without the lock, so the mutex is held just for one struct assignment. The focus
    // distances and the maximum region size are not copied; they only reach the log below.
    clarivex::StoredAfInfo next;
    next.isAFMFDOFMode = info->isAFMFDOFMode;
    next.triggeredSceneType = info->triggeredSceneType;
    next.x0 = info->x0;
    next.y0 = info->y0;
    next.w0 = info->w0;
    next.h0 = info->h0;
    next.x1 = info->x1;
    next.y1 = info->y1;
    next.w1 = info->w1;
    next.h1 = info->h1;
    for (int i = 0; i < 3; ++i) next.faceFocusLensPos[i] = info->faceFocusLensPos[i];
    clarivex::replaceStoredAfInfo(next);

    CLARIVEX_LOGD("isThreeFrameModeLIB %d\n", info->isAFMFDOFMode);
    CLARIVEX_LOGD("triggeredSceneTypeLIB %d\n", info->triggeredSceneType);
    CLARIVEX_LOGD("centerFocusDistanceLIB %f\n", static_cast<double>(info->centerFocusDistance));
    CLARIVEX_LOGD("cornerFocusDistance1LIB %f\n", static_cast<double>(info->cornerFocusDistance1));
    CLARIVEX_LOGD("cornerFocusDistance2LIB %f\n", static_cast<double>(info->cornerFocusDistance2));
    CLARIVEX_LOGD("maxRegionWidthLIB %u\n", info->maxRegionWidth);
    CLARIVEX_LOGD("maxRegionHeightLIB %u\n", info->maxRegionHeight);
    CLARIVEX_LOGD("faceFocusLensPosLIB[0] %d\n", static_cast<int>(info->faceFocusLensPos[0]));
    CLARIVEX_LOGD("faceFocusLensPosLIB[1] %d\n", static_cast<int>(info->faceFocusLensPos[1]));
    return 0;
}
