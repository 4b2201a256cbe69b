// Row-by-row work items and the serial scheduler that runs chains of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace clarivex {

// One job of a row-wise image stage. Derived kinds live in their builder's stack
// frame, never on the heap; a TaskPipeline only holds non-owning handles to them.
class RowTask {
public:
    // Sets the kind's constants and links this task below `upstream` (may be null).
    RowTask(uint32_t rowCount, uint32_t slotCount, uint32_t stageParam, RowTask* upstream);
    virtual ~RowTask();

    RowTask(const RowTask&) = delete;
    RowTask& operator=(const RowTask&) = delete;

    // The work item of one index in [0, rowCount).
    virtual void run(uint32_t row) = 0;
    // Present for layout compatibility; nothing calls it.
    virtual void idle() {}
    // Once after every row of this task.
    virtual void finish() {}
    // Once before any task of the pipeline runs a row.
    virtual void prepare() {}

    uint32_t rowCount;
    // Per-row scratch copies the kind is laid out for (8, or 32 for the warp), chosen by
    // row index modulo this count. Serially it has no effect; on an executor the rows
    // are spread over this many jobs.
    uint32_t slotCount;
    RowTask* upstream;
    RowTask* downstream = nullptr;
    uint32_t stageParam;
    std::mutex mutex;  // never locked by the serial scheduler
    uint32_t progress[3] = {0, 0, 0};
};

// Runs tasks in insertion order, each task's rows on the calling thread, or on the
// executor of the current ExecutorScope (rows of one task spread over jobs by scratch
// copy, with the same results), and its finish after all of them.
class TaskPipeline {
public:
    // Appends a non-owning handle: the pipeline never destroys a task.
    void add(RowTask& task);
    // Prepares every task, then runs each task's rows followed by its finish.
    void execute();

    const std::vector<std::shared_ptr<RowTask>>& tasks() const { return tasks_; }

private:
    std::vector<std::shared_ptr<RowTask>> tasks_;
    std::mutex mutex_;
    std::condition_variable condition_;
    uint16_t state_ = 0;
    uint32_t cursor_ = 0;
};

}  // namespace clarivex
