// The stack API with fuzzed arguments: frame counts, sizes, strides, modes, reference
// index, struct sizes, null planes and non-finite metadata around the edges of what it
// accepts, over frames of one fuzzed scene (or of two). Planes are allocated exactly for
// the geometry the call declares, so any read or write outside them is caught; a refused
// call must leave the outputs as they were.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"

using clarivex::fuzzing::fillPlane;

using clarivex::fuzzing::makePlane;
using clarivex::fuzzing::Plane;

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool large = in.ConsumeIntegralInRange(0, 15) == 0;  // the framework's sizes, rarely
    uint32_t width = large ? 640 : in.ConsumeIntegralInRange<uint32_t>(60, 160);
    uint32_t height = large ? 480 : in.ConsumeIntegralInRange<uint32_t>(60, 128);
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 5);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();
    const uint32_t otherSeed = in.ConsumeBool() ? seed : in.ConsumeIntegral<uint32_t>();

    std::vector<Plane> y, vu;
    std::vector<ClarivexFrame> frames;
    for (uint32_t i = 0; i < count; ++i) {
        // Mostly valid strides, sometimes one below the width.
        const uint32_t strideY = width + in.ConsumeIntegralInRange<uint32_t>(0, 8) * 2 -
                                 (in.ConsumeIntegralInRange(0, 20) == 0 ? 2 : 0);
        const uint32_t strideVU = width + in.ConsumeIntegralInRange<uint32_t>(0, 8) * 2;
        y.push_back(makePlane(height, width, strideY));
        vu.push_back(makePlane(height / 2, width, strideVU));
        const int dx = in.ConsumeIntegralInRange(-6, 6), dy = in.ConsumeIntegralInRange(-6, 6);
        // fillPlane writes whole rows of the stride; fill a full-size copy, then move the
        // rows in.
        std::vector<uint8_t> full(size_t(height) * strideY);
        fillPlane(full, strideY, height, strideY, i == 1 ? otherSeed : seed, dx, dy, in);
        for (uint32_t r = 0; r < height; ++r)
            std::memcpy(&y[i].bytes[size_t(r) * strideY], &full[size_t(r) * strideY],
                        std::min<size_t>(strideY, y[i].bytes.size() - size_t(r) * strideY));
        for (auto& b : vu[i].bytes) b = static_cast<uint8_t>(128 + (seed >> i) % 11);
    }
    for (uint32_t i = 0; i < count; ++i)
        frames.push_back({in.ConsumeIntegralInRange(0, 40) == 0 ? nullptr : y[i].bytes.data(),
                          vu[i].bytes.data(), y[i].stride, vu[i].stride});

    ClarivexStackOptions options;
    std::memset(&options, 0, sizeof options);
    const uint32_t sizes[] = {sizeof options, 0, 8, CLARIVEX_STACK_OPTIONS_MIN_SIZE, 4097, sizeof options + 16};
    options.structSize = sizes[in.ConsumeIntegralInRange(0, 15) < 11 ? 0 : in.ConsumeIntegralInRange(1, 5)];
    options.mode = in.ConsumeIntegralInRange(-1, 2);
    options.referenceIndex = in.ConsumeIntegralInRange<uint32_t>(0, 4);
    AfInfo info;
    std::memset(&info, 0, sizeof info);
    info.isAFMFDOFMode = in.ConsumeIntegralInRange(0, 1);
    info.triggeredSceneType = in.ConsumeBool() ? 0 : 6;
    for (auto& lens : info.faceFocusLensPos) lens = in.ConsumeIntegralInRange<uint32_t>(230, 300);
    const float floats[] = {1.0f, std::numeric_limits<float>::quiet_NaN(), INFINITY};
    info.centerFocusDistance = floats[in.ConsumeIntegralInRange(0, 8) < 7 ? 0 : in.ConsumeIntegralInRange(1, 2)];
    options.afInfo = in.ConsumeBool() ? &info : nullptr;
    ClarivexWorkspace* workspace = in.ConsumeBool() ? ClarivexWorkspaceCreate() : nullptr;
    options.workspace = workspace;

    // Declared geometry: sometimes odd or too small.
    if (in.ConsumeIntegralInRange(0, 12) == 0) width -= 1;
    if (in.ConsumeIntegralInRange(0, 12) == 0) height = 62;
    const uint32_t outStride = (width | 1) + 1;
    Plane outY = makePlane(height, width, outStride), outVU = makePlane(height / 2, width, outStride);
    Plane depth = makePlane(height, width, outStride), confidence = makePlane(height, width, outStride);
    ClarivexStackOutput output;
    std::memset(&output, 0, sizeof output);
    output.y = outY.bytes.data();
    output.vu = outVU.bytes.data();
    output.strideY = output.strideVU = outStride;
    if (in.ConsumeBool()) {
        output.depth = depth.bytes.data();
        output.depthStride = outStride;
    }
    if (in.ConsumeBool()) {
        output.confidence = confidence.bytes.data();
        output.confidenceStride = outStride;
    }
    ClarivexStackReport report;
    std::memset(&report, 0, sizeof report);
    report.structSize = in.ConsumeIntegralInRange(0, 10) == 0 ? 12 : sizeof report;
    ClarivexStackReport* reportPointer = in.ConsumeBool() ? &report : nullptr;

    const std::vector<uint8_t> before = outY.bytes;
    const int32_t result = ClarivexFuseStack(count ? frames.data() : nullptr, count, width, height,
                                             &options, &output, reportPointer);
    // A refused call writes nothing.
    if (result < 0 && result > CLARIVEX_ERROR_OUT_OF_MEMORY && outY.bytes != before) __builtin_trap();
    if (result == CLARIVEX_OK && reportPointer && report.frameCount != count) __builtin_trap();

    if (count >= 2) {
        ClarivexFrameReport frameResult;
        std::memset(&frameResult, 0, sizeof frameResult);
        ClarivexRegisterFrame(&frames[0], &frames[1], width, height, in.ConsumeBool() ? &output : nullptr,
                              &frameResult);
    }
    ClarivexWorkspaceDestroy(workspace);
    return 0;
}
