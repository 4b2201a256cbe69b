// A whole capture through TarnFusionAlgorithmEntry on synthetic brackets, with the time of
// every stage taken from the library's own timing lines and two peak-memory figures: the
// peak of live matrix bytes and the peak of all live heap bytes during one capture.
// Beside it, the OpenCV calls a capture of each type is prescribed to make, alone at the
// same sizes, so the share of our own code is total minus that baseline.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "matrix_bytes.h"
#include "support/synthetic_bracket.h"
#include "support/thread_pool.h"

namespace {

using clarivex::testing::BracketOptions;
using clarivex::testing::SyntheticBracket;

// Sums every "name: x ms" line of the library by name, and the three parts of the closing
// "a ms, b ms, c ms" line.
struct StageTimes {
    std::map<std::string, double> total;
    int runs = 0;
};

void collectTimes(int, const char*, const char* text, void* user) {
    auto* times = static_cast<StageTimes*>(user);
    double a = 0, b = 0, c = 0;
    if (std::sscanf(text, "%lf ms, %lf ms, %lf ms", &a, &b, &c) == 3) {
        times->total["entry: preparation"] += a;
        times->total["entry: work"] += b;
        times->total["entry: output"] += c;
        ++times->runs;
        return;
    }
    // "<name>: [label ]<number> ms\n": the key is everything before the number.
    const char* end = std::strstr(text, " ms\n");
    if (!end || end[4] != '\0') return;
    const char* number = end;
    while (number > text && number[-1] != ' ') --number;
    char* parsedEnd = nullptr;
    const double ms = std::strtod(number, &parsedEnd);
    if (parsedEnd != end || number == text) return;
    std::string key(text, number - 1);
    if (!key.empty() && key.back() == ':') key.pop_back();
    times->total[key] += ms;
}

void quietLog(int, const char*, const char*, void*) {}

// The entry point writes a banner to standard output on every run; keep it out of the
// benchmark's table.
class SilencedStdout {
public:
    SilencedStdout() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~SilencedStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};


// Live heap bytes while counting is on: malloc and friends are interposed in this binary
// (glibc's own entry points do the work), so every allocation counts, matrices or not.
struct HeapCounter {
    bool on = false;
    long long current = 0;
    long long peak = 0;
};
HeapCounter heapCounter;

void countAllocation(void* p) {
    if (p && heapCounter.on) {
        heapCounter.current += static_cast<long long>(malloc_usable_size(p));
        heapCounter.peak = std::max(heapCounter.peak, heapCounter.current);
    }
}
void countRelease(void* p) {
    if (p && heapCounter.on) heapCounter.current -= static_cast<long long>(malloc_usable_size(p));
}

// Peak growth of live heap bytes during one call, in MB.
double peakHeapMegabytes(const std::function<void()>& call) {
    heapCounter = HeapCounter();
    heapCounter.on = true;
    call();
    heapCounter.on = false;
    return static_cast<double>(heapCounter.peak) / (1024.0 * 1024.0);
}

// Frames as the framework delivers them: first (centre focus), second (reference), third.
struct Bracket {
    int width, height;
    std::vector<std::vector<uint8_t>> y, vu;
};

const Bracket& bracketOf(int width, int height) {
    static std::map<std::pair<int, int>, std::unique_ptr<Bracket>> cache;
    auto& slot = cache[{width, height}];
    if (!slot) {
        BracketOptions options;
        options.size = {width, height};
        options.frames = 3;
        options.reference = 1;
        options.shiftPixels = width / 400.0;  // about 10 pixels at 4000 wide
        options.seed = 7;
        const SyntheticBracket synthetic = clarivex::testing::makeBracket(options);
        slot = std::make_unique<Bracket>();
        slot->width = width;
        slot->height = height;
        for (const auto& frame : synthetic.nv21) {
            slot->y.emplace_back(frame.y.datastart, frame.y.dataend);
            slot->vu.emplace_back(frame.vu.datastart, frame.vu.dataend);
        }
    }
    return *slot;
}

void storeMetadata(int type, int frames, int width, int height) {
    AfInfo info{};
    info.isAFMFDOFMode = type == 0 ? 0 : 1;
    info.triggeredSceneType = type == 2 ? 6 : 0;
    info.x0 = width / 5, info.y0 = height / 4, info.w0 = width / 5, info.h0 = height / 4;
    info.x1 = width * 3 / 5, info.y1 = height / 3, info.w1 = width / 6, info.h1 = height / 5;
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = type == 2 ? 270 : 265;
    info.faceFocusLensPos[2] = frames == 3 ? 290 : 400;  // 400 fails the tilted angle check
    ClarivexSetLogSink(quietLog, nullptr);
    TarnFusionAlgorithmDUALFACEEntry(&info);
}

// FNV-1a of the output planes: the label carries it, so that two builds can be shown to
// write the same bytes.
std::string outputDigest(const std::vector<uint8_t>& y, const std::vector<uint8_t>& vu) {
    uint64_t hash = 1469598103934665603ull;
    for (const std::vector<uint8_t>* plane : {&y, &vu})
        for (uint8_t byte : *plane) hash = (hash ^ byte) * 1099511628211ull;
    char text[32];
    std::snprintf(text, sizeof text, "output %016llx", static_cast<unsigned long long>(hash));
    return text;
}

void runCapture(const Bracket& b, int frames, std::vector<uint8_t>& outY, std::vector<uint8_t>& outVU) {
    TarnFusionAlgorithmEntry(b.y[0].data(), b.vu[0].data(), frames == 3 ? b.y[2].data() : nullptr,
                             frames == 3 ? b.vu[2].data() : nullptr, b.y[1].data(), b.vu[1].data(),
                             outY.data(), outVU.data(), static_cast<uint32_t>(b.width),
                             static_cast<uint32_t>(b.height), static_cast<uint32_t>(b.width));
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Arguments: width, height, frames, type. minor_faults: pages the process touched for the
// first time per capture (getrusage), the cost of the stateless entry point's fresh buffers.
void BM_Capture(benchmark::State& state) {
    cv::setNumThreads(1);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2)), type = static_cast<int>(state.range(3));
    const Bracket& b = bracketOf(width, height);
    SilencedStdout silenced;
    std::vector<uint8_t> outY(static_cast<size_t>(width) * height), outVU(outY.size() / 2);
    storeMetadata(type, frames, width, height);

    // Warm-up run, also the check that this bracket fuses.
    bool fused = false;
    auto watchOutcome = [](int, const char*, const char* text, void* user) {
        if (std::strcmp(text, "Normal fusion image\n") == 0) *static_cast<bool*>(user) = true;
    };
    ClarivexSetLogSink(watchOutcome, &fused);
    runCapture(b, frames, outY, outVU);
    state.SetLabel(fused ? outputDigest(outY, outVU) : "fell back to the first frame");

    StageTimes times;
    ClarivexSetLogSink(collectTimes, &times);
    long faults = 0;
    for (auto _ : state) {
        const long before = minorFaults();
        runCapture(b, frames, outY, outVU);
        faults += minorFaults() - before;
        benchmark::DoNotOptimize(outY.data());
    }
    ClarivexSetLogSink(quietLog, nullptr);
    state.counters["minor_faults"] =
        benchmark::Counter(static_cast<double>(faults) / std::max<int64_t>(1, state.iterations()));
    for (const auto& [name, ms] : times.total)
        state.counters[name + " ms"] = benchmark::Counter(ms / std::max(1, times.runs));

    static clarivex::bench::CountingAllocator counting;
    cv::MatAllocator* previous = cv::Mat::getDefaultAllocator();
    cv::Mat::setDefaultAllocator(&counting);
    counting.resetPeak();
    const size_t before = counting.current();
    runCapture(b, frames, outY, outVU);
    cv::Mat::setDefaultAllocator(previous);
    state.counters["peak matrix MB"] = static_cast<double>(counting.peak() - before) / (1024.0 * 1024.0);
    state.counters["peak heap MB"] = peakHeapMegabytes([&] { runCapture(b, frames, outY, outVU); });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames) * width * height * 3 / 2);
}

// The prescribed OpenCV calls of one capture, alone, on a crop of about the size the
// fusion leaves (1 % margins): the bicubic restore of the BGR crop for every type, the
// purple-shading Canny and finishing calls for type 1, the two-subject blur for type 2.
void BM_CaptureOpenCvCalls(benchmark::State& state) {
    cv::setNumThreads(1);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int type = static_cast<int>(state.range(2));
    const cv::Size crop((width * 98 / 100) & ~1, (height * 98 / 100) & ~1);
    const cv::Mat scene = clarivex::testing::makeTexturedScene(crop, 3);
    cv::Mat luma;
    cv::cvtColor(scene, luma, cv::COLOR_BGR2GRAY);
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    cv::Mat restored, mask, edges, opened, blur5, blur7, e, e3, blended, sharpBase;
    for (auto _ : state) {
        cv::resize(scene, restored, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
        if (type == 1) {
            cv::threshold(luma, mask, 100, 255, cv::THRESH_BINARY_INV);
            cv::Canny(mask, edges, 150, 100, 3, false);
            cv::threshold(luma, mask, 100, 255, cv::THRESH_BINARY);
            cv::erode(mask, opened, cross);
            cv::erode(opened, opened, cross);
            cv::erode(opened, opened, cross);
            cv::dilate(opened, opened, cross);
            cv::dilate(opened, opened, cross);
            cv::dilate(opened, opened, cross);
            cv::GaussianBlur(opened, blur5, cv::Size(), 5.0, 5.0, cv::BORDER_REFLECT_101);
            cv::GaussianBlur(blur5, blur7, cv::Size(), 7.0, 7.0, cv::BORDER_REFLECT_101);
            cv::addWeighted(blur5, 30.0, blur7, -29.0, 0.0, e);
            cv::cvtColor(e, e3, cv::COLOR_GRAY2BGR);
            cv::addWeighted(scene, 0.5, e3, 0.5, 0.0, blended);
        } else if (type == 2) {
            cv::GaussianBlur(luma, sharpBase, cv::Size(), 7.0, 7.0, cv::BORDER_REFLECT_101);
        }
        benchmark::DoNotOptimize(restored.data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(width) * height * 3);
}

void captureArguments(benchmark::internal::Benchmark* b) {
    for (const auto& size : {std::pair{4000, 3000}, std::pair{1920, 1440}}) {
        b->Args({size.first, size.second, 2, 0});
        b->Args({size.first, size.second, 3, 0});
        b->Args({size.first, size.second, 2, 1});
        b->Args({size.first, size.second, 2, 2});
    }
    b->ArgNames({"width", "height", "frames", "type"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

void openCvArguments(benchmark::internal::Benchmark* b) {
    for (const auto& size : {std::pair{4000, 3000}, std::pair{1920, 1440}})
        for (int type : {0, 1, 2}) b->Args({size.first, size.second, type});
    b->ArgNames({"width", "height", "type"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}


// The entry point with an executor of `workers` threads installed (OpenCV itself at one
// thread), on the bracket of BM_Capture: the speed-up of rows on the host's workers.
// Arguments: width, height, frames, workers.
void BM_CaptureWorkers(benchmark::State& state) {
    cv::setNumThreads(1);
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    const int frames = static_cast<int>(state.range(2));
    const Bracket& b = bracketOf(width, height);
    SilencedStdout silenced;
    std::vector<uint8_t> outY(static_cast<size_t>(width) * height), outVU(outY.size() / 2);
    storeMetadata(0, frames, width, height);
    ClarivexSetLogSink(quietLog, nullptr);
    clarivex::testing::ThreadPool pool(static_cast<unsigned>(state.range(3)));
    const ClarivexExecutor executor = pool.executor();
    // The bytes with the executor equal those without it; a label says otherwise.
    std::vector<uint8_t> serialY(outY.size()), serialVU(outVU.size());
    runCapture(b, frames, serialY, serialVU);
    ClarivexSetExecutor(&executor);
    runCapture(b, frames, outY, outVU);
    if (outY != serialY || outVU != serialVU) state.SetLabel("differs from the serial capture");
    // Stage times as BM_Capture reports them, to show which stages scale.
    StageTimes times;
    ClarivexSetLogSink(collectTimes, &times);
    long faults = 0;
    for (auto _ : state) {
        const long before = minorFaults();
        runCapture(b, frames, outY, outVU);
        faults += minorFaults() - before;
        benchmark::DoNotOptimize(outY.data());
    }
    ClarivexSetLogSink(quietLog, nullptr);
    ClarivexSetExecutor(nullptr);
    state.counters["minor_faults"] =
        benchmark::Counter(static_cast<double>(faults) / std::max<int64_t>(1, state.iterations()));
    for (const auto& [name, ms] : times.total)
        state.counters[name + " ms"] = benchmark::Counter(ms / std::max(1, times.runs));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames) * width * height * 3 / 2);
}

void workerArguments(benchmark::internal::Benchmark* b) {
    for (int workers : {1, 8}) b->Args({4000, 3000, 2, workers});
    b->ArgNames({"width", "height", "frames", "workers"});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

// The stack API with a workspace kept between calls, after warm-up calls: the steady
// state of a camera that fuses capture after capture. minor_faults counts the pages the
// process touched for the first time per capture (getrusage). Arguments: width, height,
// frames, mode (0 exact, 1 quality); registered under the mode's name.
void BM_Stack(benchmark::State& state, int width, int height, int frames, int mode) {
    cv::setNumThreads(1);
    const Bracket& b = bracketOf(width, height);
    SilencedStdout silenced;
    ClarivexSetLogSink(quietLog, nullptr);
    std::vector<ClarivexFrame> stack;
    for (int i = 0; i < frames; ++i)
        stack.push_back({b.y[i].data(), b.vu[i].data(), static_cast<uint32_t>(width),
                         static_cast<uint32_t>(width)});
    AfInfo info{};
    info.faceFocusLensPos[0] = 240;
    info.faceFocusLensPos[1] = 265;
    info.faceFocusLensPos[2] = 400;
    ClarivexWorkspace* workspace = ClarivexWorkspaceCreate();
    ClarivexStackOptions options{};
    options.structSize = sizeof options;
    options.mode = mode;
    options.referenceIndex = 1;
    options.afInfo = &info;
    options.workspace = workspace;
    std::vector<uint8_t> outY(static_cast<size_t>(width) * height), outVU(outY.size() / 2);
    ClarivexStackOutput output{};
    output.y = outY.data();
    output.vu = outVU.data();
    output.strideY = output.strideVU = static_cast<uint32_t>(width);
    ClarivexStackReport report{};
    report.structSize = sizeof report;
    // Two warm-up calls: the first fills the workspace, the second lets the C library's heap
    // settle around the buffers that are not the workspace's (small, per call).
    int32_t warmUp = CLARIVEX_OK;
    for (int call = 0; call < 2 && warmUp == CLARIVEX_OK; ++call)
        warmUp = ClarivexFuseStack(stack.data(), static_cast<uint32_t>(frames),
                                   static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                   &options, &output, &report);
    if (warmUp != CLARIVEX_OK) state.SetLabel(ClarivexResultText(warmUp));
    else if (report.status != CLARIVEX_STATUS_FUSED) state.SetLabel("fell back");
    long faults = 0;
    for (auto _ : state) {
        const long before = minorFaults();
        ClarivexFuseStack(stack.data(), static_cast<uint32_t>(frames), static_cast<uint32_t>(width),
                          static_cast<uint32_t>(height), &options, &output, &report);
        faults += minorFaults() - before;
        benchmark::DoNotOptimize(outY.data());
    }
    ClarivexWorkspaceDestroy(workspace);
    state.counters["minor_faults"] =
        benchmark::Counter(static_cast<double>(faults) / std::max<int64_t>(1, state.iterations()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frames) * width * height * 3 / 2);
}

// Registered with the mode by name, as scripts look for it.
void registerStackBenchmarks() {
    for (const auto& [name, mode] : {std::pair{"exact", 0}, std::pair{"quality", 1}}) {
        const std::string title = std::string("BM_Stack/width:4000/height:3000/frames:2/mode:") + name;
        benchmark::RegisterBenchmark(title.c_str(), [mode = mode](benchmark::State& state) {
            BM_Stack(state, 4000, 3000, 2, mode);
        })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

BENCHMARK(BM_Capture)->Apply(captureArguments);
BENCHMARK(BM_CaptureWorkers)->Apply(workerArguments);
BENCHMARK(BM_CaptureOpenCvCalls)->Apply(openCvArguments);
const bool stackBenchmarksRegistered = (registerStackBenchmarks(), true);

}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    countAllocation(p);
    return p;
}
void free(void* p) {
    countRelease(p);
    __libc_free(p);
}
void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    countAllocation(p);
    return p;
}
void* realloc(void* old, size_t size) {
    countRelease(old);
    void* p = __libc_realloc(old, size);
    countAllocation(p ? p : (size ? old : nullptr));  // a failed realloc leaves old live
    return p;
}
void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    countAllocation(p);
    return p;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
    void* p = memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
