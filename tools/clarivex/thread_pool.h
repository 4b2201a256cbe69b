// A small pool of worker threads lent to the library as its executor: the library
// creates no threads, so the tool brings them. Several callers (the brackets of a
// parallel batch) may run jobs on one pool at the same time; each caller works on its
// own jobs too, so a pool of N threads has N - 1 workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clarivex/clarivex.h"

namespace clarivex_tool {

class ThreadPool {
public:
    // threads 1 runs everything on the calling thread.
    explicit ThreadPool(unsigned threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The executor to hand to the library; valid while the pool lives. Null for one
    // thread, so that the library runs serially without any hand-over.
    const ClarivexExecutor* executor() const { return workers_.empty() ? nullptr : &executor_; }
    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls job(i, context) for every i in [0, count) and returns when all have returned.
    // A job that throws does not end its worker: the first exception is rethrown here,
    // on the caller's thread, as a serial loop would have let it through.
    void run(uint32_t count, ClarivexJobFn job, void* context);

private:
    struct Batch;
    static void runOnPool(uint32_t count, ClarivexJobFn job, void* context, void* pool);
    void work();
    // Takes and runs one job of batch; false when none was left to take.
    static bool runOne(Batch& batch);

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    ClarivexExecutor executor_{};
};

// The number of cores this process may use (at least 1).
unsigned availableCores();

}  // namespace clarivex_tool
