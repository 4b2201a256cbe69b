// A small std::thread pool behind the library's executor interface, as a host would lend
// its workers: `threads` workers take the jobs of one run call by an atomic counter while
// the caller waits. Tests and benchmarks use it; the library itself creates no threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "clarivex/clarivex.h"

namespace clarivex::testing {

class ThreadPool {
public:
    explicit ThreadPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    ClarivexExecutor executor() { return {&ThreadPool::run, this}; }
    unsigned threads() const { return static_cast<unsigned>(workers_.size()); }

private:
    static void run(uint32_t count, ClarivexJobFn job, void* jobContext, void* self) {
        static_cast<ThreadPool*>(self)->runBatch(count, job, jobContext);
    }

    void runBatch(uint32_t count, ClarivexJobFn job, void* jobContext) {
        if (workers_.empty()) {
            for (uint32_t i = 0; i < count; ++i) job(i, jobContext);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = job;
        context_ = jobContext;
        count_ = count;
        next_.store(0);
        finished_ = 0;
        ++batch_;
        wake_.notify_all();
        // Every worker that took this batch has left it: none can reach the next one's
        // counter with this job.
        done_.wait(lock, [&] { return finished_ == count_ && active_ == 0; });
        job_ = nullptr;
    }

    void work() {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (batch_ != seen && job_ != nullptr); });
            if (stopping_) return;
            seen = batch_;
            ++active_;
            const ClarivexJobFn job = job_;
            void* context = context_;
            const uint32_t count = count_;
            lock.unlock();
            uint32_t ran = 0;
            for (uint32_t i = next_.fetch_add(1); i < count; i = next_.fetch_add(1)) {
                job(i, context);
                ++ran;
            }
            lock.lock();
            finished_ += ran;
            --active_;
            if (finished_ == count_ && active_ == 0) done_.notify_all();
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    bool stopping_ = false;
    uint64_t batch_ = 0;
    ClarivexJobFn job_ = nullptr;
    void* context_ = nullptr;
    uint32_t count_ = 0;
    uint32_t finished_ = 0;
    unsigned active_ = 0;
    std::atomic<uint32_t> next_{0};
};

}  // namespace clarivex::testing
