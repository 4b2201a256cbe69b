/*
 * Runs indexed jobs on worker threads and the calling thread together. run() queues a batch, and
 * the workers and the caller draw indices from its atomic counter until none is left; the caller
 * then waits for jobs still in progress. lock_ guards the queue and the stop flag, while each
 * batch has its own lock for its error and its completion.
 */
#include "thread_pool.h"

#include <sched.h>

#include <atomic>
#include <exception>

#include "library_run.h"

namespace clarivex_tool {

// Held by shared_ptr, because a worker may still touch the batch after its caller has returned.
// next can run past count, since each failed attempt to take a job also increments it.
struct ThreadPool::Batch {
    uint32_t count = 0;
    ClarivexJobFn job = nullptr;
    void* context = nullptr;
    bool libraryRun = false;  // the caller's onLibraryRunThread()
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> done{0};
    std::mutex lock;
    std::condition_variable finished;
    std::exception_ptr error;  // the first job's exception, rethrown to the caller
};

ThreadPool::ThreadPool(unsigned threads) {
    executor_.run = &ThreadPool::runOnPool;
    executor_.executorContext = this;
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

void ThreadPool::runOnPool(uint32_t count, ClarivexJobFn job, void* context, void* pool) {
    static_cast<ThreadPool*>(pool)->run(count, job, context);
}

bool ThreadPool::runOne(Batch& batch) {
    const uint32_t index = batch.next.fetch_add(1);
    if (index >= batch.count) return false;
    // Whichever thread runs the job takes on the caller's library-run flag for its duration, and
    // gets its own value back afterwards.
    const bool wasLibraryRun = onLibraryRunThread();
    setLibraryRunThread(batch.libraryRun);
    try {
        batch.job(index, batch.context);
    } catch (...) {
        std::lock_guard<std::mutex> guard(batch.lock);
        if (!batch.error) batch.error = std::current_exception();
    }
    setLibraryRunThread(wasLibraryRun);
    // Only the last job to finish notifies. Taking the lock first means the caller is either
    // already waiting or will still see the full count, so the wake-up cannot be lost.
    if (batch.done.fetch_add(1) + 1 == batch.count) {
        std::lock_guard<std::mutex> guard(batch.lock);
        batch.finished.notify_all();
    }
    return true;
}

void ThreadPool::run(uint32_t count, ClarivexJobFn job, void* context) {
    if (count == 0) return;
    if (workers_.empty() || count == 1) {
        // Here an exception leaves at once and the remaining jobs do not run, whereas a queued
        // batch runs all its jobs before rethrowing.
        for (uint32_t i = 0; i < count; ++i) job(i, context);
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->count = count;
    batch->job = job;
    batch->context = context;
    batch->libraryRun = onLibraryRunThread();
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(batch);
    }
    wake_.notify_all();
    while (runOne(*batch)) {
    }
    std::unique_lock<std::mutex> wait(batch->lock);
    batch->finished.wait(wait, [&] { return batch->done.load() == batch->count; });
    // As a serial run would: the caller sees the job's exception.
    if (batch->error) std::rethrow_exception(batch->error);
}

void ThreadPool::work() {
    while (true) {
        std::shared_ptr<Batch> batch;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            batch = queue_.front();
            // A batch whose jobs are all taken leaves the queue; its caller waits for the
            // ones still running.
            if (batch->next.load() >= batch->count) {
                queue_.pop_front();
                continue;
            }
        }
        // Runs outside lock_, so other workers can take jobs meanwhile.
        runOne(*batch);
    }
}

unsigned availableCores() {
    cpu_set_t set;
    // The affinity mask respects limits such as taskset; the hardware count is only the fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace clarivex_tool
