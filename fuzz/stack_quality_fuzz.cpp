// The stack API's quality mode on fuzzed brackets with valid arguments: 2 to 4 (rarely 8)
// small frames (64..112 x 64..80, mostly over 80 wide), each a shifted view of one textured scene that may be defocused,
// brighter or darker, flat, black, saturated, a copy of the reference or of another scene,
// at padded strides. The call must succeed with a sound report (a fall-back gives the
// reference exactly; depth indexes the frames), never touch memory outside its buffers,
// and give the same bytes with a workspace, again with the same workspace (its buffers
// then hold the previous call's values) and, for some inputs, without one.
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "fuzz_support.h"

using clarivex::fuzzing::makePlane;
using clarivex::fuzzing::Plane;

namespace {

struct Outputs {
    Plane y, vu, depth, confidence;
};

Outputs makeOutputs(uint32_t width, uint32_t height, uint32_t stride) {
    return {makePlane(height, width, stride), makePlane(height / 2, width, stride),
            makePlane(height, width, stride), makePlane(height, width, stride)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Registration takes most of the time, and its coarse search costs most where the
    // registration pyramid has a single level (no side above 80): such frames only now
    // and then; wider ones search their half-size top level.
    const bool singleLevel = in.ConsumeIntegralInRange<uint32_t>(0, 7) == 0;
    const uint32_t width = 2 * (singleLevel ? in.ConsumeIntegralInRange<uint32_t>(32, 40)
                                            : in.ConsumeIntegralInRange<uint32_t>(41, 56));
    const uint32_t height = 2 * in.ConsumeIntegralInRange<uint32_t>(32, 40);
    // Every frame but the reference is registered in every run: mostly pairs, three or
    // four frames less often, long stacks only now and then.
    const uint32_t stackKind = in.ConsumeIntegralInRange<uint32_t>(0, 15);
    const uint32_t count = stackKind == 0  ? in.ConsumeIntegralInRange<uint32_t>(5, 8)
                           : stackKind < 4 ? in.ConsumeIntegralInRange<uint32_t>(3, 4)
                                           : 2;
    const uint32_t reference = in.ConsumeIntegralInRange<uint32_t>(0, count - 1);
    const uint32_t seed = in.ConsumeIntegral<uint32_t>();

    // The scene, with a margin for the frames' shifts.
    constexpr int kMargin = 8;
    const uint32_t sceneWidth = width + 2 * kMargin, sceneHeight = height + 2 * kMargin;
    std::vector<uint8_t> scene(size_t(sceneWidth) * sceneHeight), otherScene(scene.size());
    clarivex::fuzzing::fillPlane(scene, sceneWidth, sceneHeight, sceneWidth, seed, 0, 0, in);
    clarivex::fuzzing::fillPlane(otherScene, sceneWidth, sceneHeight, sceneWidth, seed ^ 0x9e3779b9u, 0, 0, in);
    const cv::Mat sceneMat(sceneHeight, sceneWidth, CV_8UC1, scene.data());
    const cv::Mat otherMat(sceneHeight, sceneWidth, CV_8UC1, otherScene.data());

    std::vector<Plane> ys, vus;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t strideY = width + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 4);
        const uint32_t strideVU = width + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 4);
        ys.push_back(makePlane(height, width, strideY));
        vus.push_back(makePlane(height / 2, width, strideVU));
        const int kind = in.ConsumeIntegralInRange<int>(0, 9);
        const int dx = in.ConsumeIntegralInRange<int>(-kMargin, kMargin);
        const int dy = in.ConsumeIntegralInRange<int>(-kMargin, kMargin);
        cv::Mat view = (kind == 8 ? otherMat : sceneMat)(cv::Rect(kMargin + dx, kMargin + dy, width, height)).clone();
        if (kind == 1 || kind == 2) {
            const double sigma = in.ConsumeFloatingPointInRange<double>(0.5, 4.0);
            cv::GaussianBlur(view, view, cv::Size(), sigma);
        }
        if (kind == 3) view.convertTo(view, CV_8U, in.ConsumeFloatingPointInRange<double>(0.6, 1.5),
                                      in.ConsumeIntegralInRange<int>(-40, 40));
        if (kind == 4) view.setTo(in.ConsumeIntegral<uint8_t>());
        if (kind == 5) view.setTo(0);
        if (kind == 6) view.setTo(255);
        const uint8_t v = in.ConsumeIntegralInRange<uint8_t>(100, 156), u = in.ConsumeIntegralInRange<uint8_t>(100, 156);
        for (uint32_t r = 0; r < height; ++r) std::memcpy(&ys[i].bytes[size_t(r) * strideY], view.ptr(r), width);
        for (uint32_t r = 0; r < height / 2; ++r)
            for (uint32_t x = 0; x < width / 2; ++x) {
                vus[i].bytes[size_t(r) * strideVU + 2 * x] = static_cast<uint8_t>(v + (x + r) % 7);
                vus[i].bytes[size_t(r) * strideVU + 2 * x + 1] = u;
            }
    }
    // Copies of the reference, after it is made.
    for (uint32_t i = 0; i < count; ++i)
        if (i != reference && in.ConsumeIntegralInRange<int>(0, 9) == 0)
            for (uint32_t r = 0; r < height; ++r)
                std::memcpy(&ys[i].bytes[size_t(r) * ys[i].stride], &ys[reference].bytes[size_t(r) * ys[reference].stride], width);
    std::vector<ClarivexFrame> frames;
    for (uint32_t i = 0; i < count; ++i) frames.push_back({ys[i].bytes.data(), vus[i].bytes.data(), ys[i].stride, vus[i].stride});

    const bool withDepth = in.ConsumeBool(), withConfidence = in.ConsumeBool();
    ClarivexWorkspace* workspace = ClarivexWorkspaceCreate();
    auto fuse = [&](ClarivexWorkspace* ws, Outputs& out, ClarivexStackReport& report) {
        ClarivexStackOptions options;
        std::memset(&options, 0, sizeof options);
        options.structSize = sizeof options;
        options.mode = CLARIVEX_MODE_QUALITY;
        options.referenceIndex = reference;
        options.workspace = ws;
        ClarivexStackOutput output;
        std::memset(&output, 0, sizeof output);
        output.y = out.y.bytes.data();
        output.vu = out.vu.bytes.data();
        output.strideY = out.y.stride;
        output.strideVU = out.vu.stride;
        if (withDepth) {
            output.depth = out.depth.bytes.data();
            output.depthStride = out.depth.stride;
        }
        if (withConfidence) {
            output.confidence = out.confidence.bytes.data();
            output.confidenceStride = out.confidence.stride;
        }
        std::memset(&report, 0, sizeof report);
        report.structSize = sizeof report;
        if (ClarivexFuseStack(frames.data(), count, width, height, &options, &output, &report) != CLARIVEX_OK)
            __builtin_trap();
    };
    const uint32_t outStride = width + 2 * in.ConsumeIntegralInRange<uint32_t>(0, 3);
    const int runs = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? 3 : 2;
    std::vector<Outputs> outs;
    static ClarivexStackReport reports[3];
    for (int run = 0; run < runs; ++run) {
        outs.push_back(makeOutputs(width, height, outStride));
        fuse(run < 2 ? workspace : nullptr, outs.back(), reports[run]);
    }
    ClarivexWorkspaceDestroy(workspace);

    const ClarivexStackReport& report = reports[0];
    if (report.frameCount != count || report.frames[reference].state != CLARIVEX_FRAME_REFERENCE) __builtin_trap();
    if (report.status != CLARIVEX_STATUS_FUSED && report.status != CLARIVEX_STATUS_FELL_BACK) __builtin_trap();
    for (int run = 1; run < runs; ++run) {
        if (outs[run].y.bytes != outs[0].y.bytes || outs[run].vu.bytes != outs[0].vu.bytes) __builtin_trap();
        if (withDepth && outs[run].depth.bytes != outs[0].depth.bytes) __builtin_trap();
        if (withConfidence && outs[run].confidence.bytes != outs[0].confidence.bytes) __builtin_trap();
        if (reports[run].status != report.status) __builtin_trap();
    }
    const Outputs& out = outs[0];
    for (uint32_t r = 0; r < height; ++r) {
        if (withDepth)
            for (uint32_t x = 0; x < width; ++x)
                if (out.depth.bytes[size_t(r) * outStride + x] >= count) __builtin_trap();
        // A fall-back is the reference frame exactly.
        if (report.status == CLARIVEX_STATUS_FELL_BACK &&
            std::memcmp(&out.y.bytes[size_t(r) * outStride], &ys[reference].bytes[size_t(r) * ys[reference].stride], width) != 0)
            __builtin_trap();
    }
    return 0;
}
