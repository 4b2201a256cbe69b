#include "pipeline/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "pipeline/row_task.h"
#include "support/capture.h"
#include "support/synthetic_bracket.h"
#include "support/thread_pool.h"

namespace clarivex {
namespace {

using testing::CaptureResult;
using testing::ThreadPool;

// Jobs in reverse order on the calling thread: work that leaned on running in order shows.
void runBackwards(uint32_t count, ClarivexJobFn job, void* context, void*) {
    for (uint32_t i = count; i-- > 0;) job(i, context);
}

// Under emulation threads are slow to the point of stalling: the pool then has no
// workers and runs its jobs on the calling thread.
unsigned poolThreads(unsigned threads) { return std::getenv("CLARIVEX_EMULATED") ? 0 : threads; }

// Records the rows of a task and the scratch copy each used, and which copies were busy
// at the same time.
class SlotTask : public RowTask {
public:
    SlotTask(uint32_t rows, uint32_t slots) : RowTask(rows, slots, 0, nullptr), ran(rows), busy(slots) {}
    void run(uint32_t row) override {
        std::atomic<int>& copy = busy[row % slotCount];
        if (copy.fetch_add(1) != 0) shared = true;
        std::this_thread::yield();
        ran[row].fetch_add(1);
        copy.fetch_sub(1);
    }
    void finish() override { finishedAfterRows = allRan(); }
    bool allRan() const {
        for (const auto& r : ran)
            if (r.load() != 1) return false;
        return true;
    }
    std::vector<std::atomic<int>> ran;
    std::vector<std::atomic<int>> busy;
    std::atomic<bool> shared{false};
    bool finishedAfterRows = false;
};

// Every row runs once, before the task's finish; rows that share a scratch copy (row
// index modulo slotCount) never run at the same time, on a pool of many threads.
TEST(TaskPipelineOnExecutor, RowsSharingACopyNeverOverlap) {
    ThreadPool pool(poolThreads(8));
    const ClarivexExecutor executor = pool.executor();
    const ExecutorScope scope(&executor);
    for (uint32_t rows : {0u, 1u, 5u, 8u, 9u, 300u}) {
        for (uint32_t slots : {8u, 32u}) {
            SCOPED_TRACE(::testing::Message() << rows << " rows, " << slots << " copies");
            SlotTask first(rows, slots), second(rows, slots);
            TaskPipeline pipeline;
            pipeline.add(first);
            pipeline.add(second);
            pipeline.execute();
            EXPECT_TRUE(first.allRan() && second.allRan());
            EXPECT_TRUE(first.finishedAfterRows && second.finishedAfterRows);
            EXPECT_FALSE(first.shared.load() || second.shared.load());
        }
    }
}

// A job never hands work to the executor again: a stage nested in a job runs serially.
TEST(ExecutorScope, NoExecutorInsideAJob) {
    const ClarivexExecutor backwards = {runBackwards, nullptr};
    const ExecutorScope scope(&backwards);
    EXPECT_EQ(currentExecutor(), &backwards);
    std::vector<const ClarivexExecutor*> inside(3, &backwards);
    runJobs(currentExecutor(), 3, [&](uint32_t i) { inside[i] = currentExecutor(); });
    for (const ClarivexExecutor* e : inside) EXPECT_EQ(e, nullptr);
    {
        const ExecutorScope none(nullptr);
        EXPECT_EQ(currentExecutor(), nullptr);
    }
    EXPECT_EQ(currentExecutor(), &backwards);
}

// Whole captures of every type through the entry point: the same output bytes and the
// same log lines (timings aside) with an executor installed as without, for a pool of
// threads and for jobs run backwards.
TEST(CaptureOnExecutor, SameBytesAsSerial) {
    const bool emulated = std::getenv("CLARIVEX_EMULATED") != nullptr;
    testing::BracketOptions options;
    options.size = emulated ? cv::Size(640, 480) : cv::Size(1280, 960);
    options.frames = 3;
    options.reference = 1;
    options.shiftPixels = 4.0;
    options.seed = 11;
    const testing::SyntheticBracket bracket = testing::makeBracket(options);
    ThreadPool pool(poolThreads(6));
    const ClarivexExecutor threads = pool.executor();
    const ClarivexExecutor backwards = {runBackwards, nullptr};
    struct Case {
        int type;
        int frames;
    };
    const Case kCases[] = {{0, 2}, {0, 3}, {1, 2}, {2, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << ", " << c.frames << " frames");
        const std::vector<testing::Nv21Image> frames(bracket.nv21.begin(), bracket.nv21.begin() + c.frames);
        const AfInfo info = testing::afInfoForType(c.type);
        ClarivexSetExecutor(nullptr);
        const CaptureResult serial = testing::runCapture(frames, &info);
        ASSERT_TRUE(serial.fused);
        for (const ClarivexExecutor* executor : {&threads, &backwards}) {
            ClarivexSetExecutor(executor);
            const CaptureResult parallel = testing::runCapture(frames, &info, 0, true, 0xa5);
            ClarivexSetExecutor(nullptr);
            EXPECT_EQ(cv::norm(serial.y, parallel.y, cv::NORM_INF), 0);
            EXPECT_EQ(cv::norm(serial.vu, parallel.vu, cv::NORM_INF), 0);
            ASSERT_EQ(serial.log.size(), parallel.log.size());
            for (size_t i = 0; i < serial.log.size(); ++i) {
                const std::string& text = serial.log[i].text;
                if (text.find(" ms") != std::string::npos || text.find("0x") != std::string::npos ||
                    text.rfind("allFocusImage ", 0) == 0)
                    continue;  // timings and addresses
                EXPECT_EQ(serial.log[i].text, parallel.log[i].text) << "line " << i;
            }
        }
    }
}

}  // namespace
}  // namespace clarivex
