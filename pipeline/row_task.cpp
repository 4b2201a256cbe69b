#include "pipeline/row_task.h"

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
    for (const auto& task : tasks_) {
        // rowCount is read afresh for every row: a task may not change it, but the
        // loop does not cache it either.
        for (uint32_t row = 0; row < task->rowCount; ++row) task->run(row);
        task->finish();
    }
}

}  // namespace clarivex
