#include "pipeline/row_task.h"

#include <algorithm>

#include "pipeline/executor.h"

namespace clarivex {

RowTask::RowTask(uint32_t rowCount_, uint32_t slotCount_, uint32_t stageParam_, RowTask* upstream_)
    : rowCount(rowCount_), slotCount(slotCount_), upstream(upstream_), stageParam(stageParam_) {
    if (upstream) upstream->downstream = this;
}

RowTask::~RowTask() = default;

void TaskPipeline::add(RowTask& task) {
    tasks_.emplace_back(&task, [](RowTask*) {});
}

void TaskPipeline::execute() {
    state_ = 0;
    cursor_ = 0;
    for (const auto& task : tasks_) {
        task->progress[0] = task->progress[1] = task->progress[2] = 0;
        task->prepare();
    }
    const ClarivexExecutor* executor = currentExecutor();
    for (const auto& task : tasks_) {
        RowTask* t = task.get();
        if (executor && t->rowCount > 1) {
            // One job per scratch copy: job j runs the rows j, j + n, j + 2n, ... in
            // increasing order, so rows that share a copy (row mod slotCount) never run
            // at the same time and each copy sees its rows in the serial order.
            const uint32_t jobs = std::max<uint32_t>(1, std::min(t->slotCount, t->rowCount));
            runJobs(executor, jobs, [t, jobs](uint32_t j) {
                for (uint32_t row = j; row < t->rowCount; row += jobs) t->run(row);
            });
        } else {
            // rowCount is read afresh for every row: a task may not change it, but the
            // loop does not cache it either.
            for (uint32_t row = 0; row < t->rowCount; ++row) t->run(row);
        }
        t->finish();
    }
}

}  // namespace clarivex
