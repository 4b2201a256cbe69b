// The quality fusion (registered frames in, fused frame, depth and confidence out) beside
// the exact mode's whole capture (TarnFusionAlgorithmEntry) of a bracket of the same size,
// timed alternately in one benchmark so the ratio comes from one run; one thread. The
// peak of live matrix bytes of one fusion without a workspace and the bytes a workspace
// holds are reported as well (the caller's frames and output planes not included).
// BM_QualityRealFrames does the same through the stack API on the real pcb focus stack,
// registration included, with the time of every stage the report names.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#ifdef CLARIVEX_BENCH_IMAGES
#include <opencv2/imgcodecs.hpp>
#endif

#include "clarivex/clarivex.h"
#include "fusion/quality_fusion.h"
#include "matrix_bytes.h"
#include "pipeline/workspace.h"
#include "platform/timing.h"
#include "support/shared_data.h"
#include "support/synthetic_bracket.h"

namespace {

using clarivex::testing::BracketOptions;
using clarivex::testing::SyntheticBracket;

void quietLog(int, const char*, const char*, void*) {}

const SyntheticBracket& bracketOf(int width, int height, int frames) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<SyntheticBracket>> cache;
    auto& slot = cache[{width, height, frames}];
    if (!slot) {
        BracketOptions options;
        options.size = {width, height};
        options.frames = frames;
        options.reference = frames / 2;
        options.shiftPixels = width / 400.0;
        options.seed = 7;
        slot = std::make_unique<SyntheticBracket>(clarivex::testing::makeBracket(options));
    }
    return *slot;
}

// The exact capture of the bracket's first two or three frames (the reference second).
// Milliseconds of one framework entry-point call, with stdout (its log lines on this
// platform) sent to /dev/null meanwhile.
template <typename Call>
double entryPointMs(const Call& call) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    const int64_t start = cv::getTickCount();
    call();
    const double ms = clarivex::millisecondsSince(start);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return ms;
}

double exactCaptureMs(const SyntheticBracket& b, int frames, std::vector<uint8_t>& outY,
                      std::vector<uint8_t>& outVU) {
    const int width = b.nv21[0].y.cols, height = b.nv21[0].y.rows;
    const auto& first = b.nv21[0];
    const auto& reference = b.nv21[1];
    const bool third = frames >= 3;
    return entryPointMs([&] {
        TarnFusionAlgorithmEntry(first.y.data, first.vu.data, third ? b.nv21[2].y.data : nullptr,
                                 third ? b.nv21[2].vu.data : nullptr, reference.y.data,
                                 reference.vu.data, outY.data(), outVU.data(),
                                 static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                 static_cast<uint32_t>(width));
    });
}

// Arguments: width, height, quality frames, exact-capture frames (2 or 3).
void BM_QualityFusion(benchmark::State& state) {
    cv::setNumThreads(1);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2)), exactFrames = static_cast<int>(state.range(3));
    const SyntheticBracket& b = bracketOf(width, height, std::max(frames, exactFrames));
    ClarivexSetLogSink(quietLog, nullptr);
    AfInfo info{};
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = 265;
    info.faceFocusLensPos[2] = exactFrames == 3 ? 290 : 400;  // 400: the third frame is left out
    TarnFusionAlgorithmDUALFACEEntry(&info);

    const size_t reference = static_cast<size_t>(frames / 2);
    std::vector<clarivex::QualityFrame> q;
    for (int i = 0; i < frames; ++i)
        q.push_back({b.nv21[i].y, b.nv21[i].vu, b.toFrame[i], static_cast<uint8_t>(i)});
    cv::Mat outY(height, width, CV_8UC1), outVU(height / 2, width / 2, CV_8UC2);
    cv::Mat depth(height, width, CV_8UC1), confidence(height, width, CV_8UC1);
    std::vector<uint8_t> exactY(static_cast<size_t>(width) * height), exactVU(exactY.size() / 2);
    clarivex::Workspace workspace;

    // A warm-up capture fills the workspace: the timed ones are steady captures.
    clarivex::fuseQuality(q, reference, nullptr, &workspace, outY, outVU, &depth, &confidence);
    exactCaptureMs(b, exactFrames, exactY, exactVU);
    double qualityMs = 0, exactMs = 0;
    std::map<std::string, double> stages;
    for (auto _ : state) {
        exactMs += exactCaptureMs(b, exactFrames, exactY, exactVU);
        const int64_t start = cv::getTickCount();
        const clarivex::QualityFusionResult result =
            clarivex::fuseQuality(q, reference, nullptr, &workspace, outY, outVU, &depth, &confidence);
        qualityMs += clarivex::millisecondsSince(start);
        for (const auto& stage : result.stages) stages[stage.name] += stage.milliseconds;
        benchmark::DoNotOptimize(outY.data);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["quality ms"] = qualityMs / runs;
    state.counters["exact capture ms"] = exactMs / runs;
    state.counters["ratio"] = qualityMs / exactMs;
    for (const auto& [name, ms] : stages) state.counters[name + " ms"] = ms / runs;

    // Peak live matrix bytes of one fusion without a workspace (every buffer allocated).
    static clarivex::bench::CountingAllocator counting;
    cv::MatAllocator* previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&counting);
    counting.resetPeak();
    const size_t before = counting.current();
    clarivex::fuseQuality(q, reference, nullptr, nullptr, outY, outVU, &depth, &confidence);
    cv::Mat::setDefaultAllocator(previous);
    state.counters["peak matrix MB"] = static_cast<double>(counting.peak() - before) / (1024.0 * 1024.0);
    state.counters["frames MB"] = frames * width * height * 1.5 / (1024.0 * 1024.0);
    // What a workspace kept between captures holds, and the caller's own planes (frames,
    // fused frame, depth and confidence): the memory of a steady stream of captures.
    state.counters["workspace MB"] = static_cast<double>(workspace.bytesHeld()) / (1024.0 * 1024.0);
    state.counters["caller MB"] = (frames * 1.5 + 1.5 + 2.0) * width * height / (1024.0 * 1024.0);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames) * width * height * 3 / 2);
}

BENCHMARK(BM_QualityFusion)
    ->Args({4000, 3000, 2, 2})
    ->Args({4000, 3000, 3, 3})
    ->Args({2048, 1536, 7, 3})
    ->Args({1280, 960, 3, 3})
    ->ArgNames({"width", "height", "frames", "exactFrames"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

using clarivex::testing::Nv21Image;

// pcb_00N of the real focus stack (2048 x 1536) in NV21, from the shared data or, for the
// frames bundled with the sources, from samples/; empty when neither has it (or the
// benchmark is built without an image reader).
Nv21Image pcbFrame(int n) {
#ifdef CLARIVEX_BENCH_IMAGES
    const std::string name = "pcb_00" + std::to_string(n) + ".jpg";
    for (const std::string& folder : {clarivex::testing::sharedDataFolder() + "/pcb-focus-stack",
                                      std::string(CLARIVEX_SOURCE_DIR) + "/samples/pcb"}) {
        const cv::Mat bgr = cv::imread(folder + "/" + name, cv::IMREAD_COLOR);
        if (!bgr.empty()) return clarivex::testing::bgrToNv21Reference(bgr);
    }
#else
    (void)n;
#endif
    return {};
}

// The frames of a real bracket of `count` frames: 001 and 007, or 001, 004 and 007, or
// all seven (near to far).
const std::vector<Nv21Image>& pcbBracket(int count) {
    static std::map<int, std::vector<Nv21Image>> cache;
    auto found = cache.find(count);
    if (found != cache.end()) return found->second;
    std::vector<int> numbers = count == 2 ? std::vector<int>{1, 7} : count == 3 ? std::vector<int>{1, 4, 7}
                                                                                 : std::vector<int>{1, 2, 3, 4, 5, 6, 7};
    std::vector<Nv21Image>& frames = cache[count];
    for (int n : numbers) {
        frames.push_back(pcbFrame(n));
        if (frames.back().y.empty()) {
            frames.clear();
            break;
        }
    }
    return frames;
}

// The quality mode through the stack API (registration included, a workspace kept between
// calls) on the real pcb stack of `frames` frames, timed alternately with the exact
// capture of its 3-frame bracket (001, 004 reference, 007), one thread. Counters: both
// times, their ratio and every stage the report names. Skips when the frames are absent.
// Argument: frames (2, 3 or 7).
void BM_QualityRealFrames(benchmark::State& state) {
    cv::setNumThreads(1);
    const int count = static_cast<int>(state.range(0));
    const std::vector<Nv21Image>& frames = pcbBracket(count);
    const std::vector<Nv21Image>& exact = pcbBracket(3);
    if (frames.empty() || exact.empty()) {
        state.SkipWithError("no pcb frames (../shared/data or samples/pcb)");
        return;
    }
    ClarivexSetLogSink(quietLog, nullptr);
    const int width = frames[0].y.cols, height = frames[0].y.rows;
    AfInfo info{};
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = 265;
    info.faceFocusLensPos[2] = 290;
    TarnFusionAlgorithmDUALFACEEntry(&info);

    std::vector<ClarivexFrame> stack;
    for (const Nv21Image& f : frames)
        stack.push_back({f.y.data, f.vu.data, static_cast<uint32_t>(f.y.step), static_cast<uint32_t>(f.vu.step)});
    ClarivexWorkspace* workspace = ClarivexWorkspaceCreate();
    ClarivexStackOptions options{};
    options.structSize = sizeof options;
    options.mode = CLARIVEX_MODE_QUALITY;
    options.referenceIndex = static_cast<uint32_t>(count / 2);
    options.workspace = workspace;
    std::vector<uint8_t> outY(static_cast<size_t>(width) * height), outVU(outY.size() / 2);
    std::vector<uint8_t> depth(outY.size()), confidence(outY.size());
    ClarivexStackOutput output{};
    output.y = outY.data();
    output.vu = outVU.data();
    output.strideY = output.strideVU = static_cast<uint32_t>(width);
    output.depth = depth.data();
    output.confidence = confidence.data();
    output.depthStride = output.confidenceStride = static_cast<uint32_t>(width);
    ClarivexStackReport report{};
    report.structSize = sizeof report;
    auto fuse = [&] {
        return ClarivexFuseStack(stack.data(), static_cast<uint32_t>(count), static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height), &options, &output, &report);
    };
    std::vector<uint8_t> exactY(outY.size()), exactVU(outVU.size());
    auto capture = [&] {
        return entryPointMs([&] {
            TarnFusionAlgorithmEntry(exact[0].y.data, exact[0].vu.data, exact[2].y.data,
                                     exact[2].vu.data, exact[1].y.data, exact[1].vu.data,
                                     exactY.data(), exactVU.data(), static_cast<uint32_t>(width),
                                     static_cast<uint32_t>(height), static_cast<uint32_t>(width));
        });
    };
    if (fuse() != CLARIVEX_OK || report.status != CLARIVEX_STATUS_FUSED) state.SetLabel("not fused");
    capture();
    double qualityMs = 0, exactMs = 0;
    std::map<std::string, double> stages;
    for (auto _ : state) {
        exactMs += capture();
        const int64_t start = cv::getTickCount();
        fuse();
        qualityMs += clarivex::millisecondsSince(start);
        for (uint32_t i = 0; i < report.stageCount; ++i) stages[report.stages[i].name] += report.stages[i].milliseconds;
        benchmark::DoNotOptimize(outY.data());
    }
    ClarivexWorkspaceDestroy(workspace);
    const double runs = static_cast<double>(state.iterations());
    state.counters["quality ms"] = qualityMs / runs;
    state.counters["exact capture ms"] = exactMs / runs;
    state.counters["ratio"] = qualityMs / exactMs;
    for (const auto& [name, ms] : stages) state.counters[name + " ms"] = ms / runs;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count) * width * height * 3 / 2);
}

BENCHMARK(BM_QualityRealFrames)
    ->Arg(2)
    ->Arg(3)
    ->Arg(7)
    ->ArgName("frames")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
