/*
 * Runs a stage's independent jobs through the host's executor or in order on the calling thread.
 * Row bands are turned into jobs, and each job reaches a worker through a plain C callback. The
 * scope's executor and the job depth are kept per thread, while the installed executor is one copy
 * shared by the process.
 */
#include "pipeline/executor.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "platform/error_scope.h"

namespace clarivex {
namespace {

struct JobCall {
    const std::function<void(uint32_t)>* job;
    bool openCvErrorsThrow;       // the caller's policy, carried to the workers
    std::mutex mutex;
    std::exception_ptr failure;   // the first job's exception, rethrown by the caller
};

thread_local const ClarivexExecutor* scopeExecutor = nullptr;
thread_local int jobDepth = 0;

// Inside a job this thread hands nothing to the executor. Nothing is thrown into the
// host's executor: a job's exception is kept for the calling thread.
void callJob(uint32_t index, void* context) {
    JobCall& call = *static_cast<JobCall*>(context);
    ++jobDepth;
    try {
        if (call.openCvErrorsThrow) {
            const OpenCvErrorsThrow throwing;
            (*call.job)(index);
        } else {
            (*call.job)(index);
        }
    } catch (...) {
        const std::lock_guard<std::mutex> lock(call.mutex);
        // Later failures are dropped, and the remaining jobs still run.
        if (!call.failure) call.failure = std::current_exception();
    }
    --jobDepth;
}

ClarivexExecutor installed = {nullptr, nullptr};

}  // namespace

void runJobs(const ClarivexExecutor* executor, uint32_t count,
             const std::function<void(uint32_t)>& job) {
    if (count == 0) return;
    // On this inline path an exception leaves at once and skips the remaining jobs.
    if (executor == nullptr || executor->run == nullptr || count == 1 || jobDepth > 0) {
        for (uint32_t i = 0; i < count; ++i) job(i);
        return;
    }
    // Lives on this stack frame, so the executor must not return before its last job has.
    JobCall call;
    call.job = &job;
    call.openCvErrorsThrow = OpenCvErrorsThrow::active();
    executor->run(count, callJob, &call, executor->executorContext);
    if (call.failure) std::rethrow_exception(call.failure);
}

void runRowBands(const ClarivexExecutor* executor, int rows, int bands,
                 const std::function<void(int, int)>& band) {
    if (rows <= 0) return;
    bands = std::max(1, std::min(bands, rows));
    runJobs(executor, static_cast<uint32_t>(bands), [&](uint32_t i) {
        // The 64-bit product cannot overflow, and each band ends where the next begins: 10 rows in
        // 4 bands start at 0, 2, 5 and 7.
        const int begin = static_cast<int>(static_cast<int64_t>(rows) * i / bands);
        const int end = static_cast<int>(static_cast<int64_t>(rows) * (i + 1) / bands);
        if (end > begin) band(begin, end);
    });
}

const ClarivexExecutor* installedExecutor() {
    // Points at the shared copy, so a later install changes what the holder sees.
    return installed.run != nullptr ? &installed : nullptr;
}

const ClarivexExecutor* currentExecutor() { return jobDepth > 0 ? nullptr : scopeExecutor; }

bool insideJob() { return jobDepth > 0; }

// Keeps only the pointer, so the executor must outlive the scope; a null one hides an outer
// scope's until destruction.
ExecutorScope::ExecutorScope(const ClarivexExecutor* executor) : previous_(scopeExecutor) {
    scopeExecutor = executor != nullptr && executor->run != nullptr ? executor : nullptr;
}

ExecutorScope::~ExecutorScope() { scopeExecutor = previous_; }

}  // namespace clarivex

extern "C" CLARIVEX_API void ClarivexSetExecutor(const ClarivexExecutor* executor) {
    clarivex::installed = executor != nullptr ? *executor : ClarivexExecutor{nullptr, nullptr};
}
