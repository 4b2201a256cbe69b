/*
 * Drives pipelines of small recording tasks and checks the call order, the links between tasks,
 * who owns the tasks and the reset of the progress counters. The tasks of a test append to one
 * shared vector, so their calls interleave there exactly as the pipeline makes them. The vector is
 * held by reference and must outlive the tasks; the tests declare it first for that reason.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/row_task.h"

namespace clarivex {
namespace {

// Records every call of every task into one shared journal.
class JournalTask final : public RowTask {
public:
    // Eight is passed on to the base for every task, and the linking test reads it back as
    // slotCount. A null destroyed pointer turns the destructor count off.
    JournalTask(std::string name, uint32_t rows, std::vector<std::string>& journal,
                RowTask* upstreamTask = nullptr, int* destroyed = nullptr)
        : RowTask(rows, 8, 0, upstreamTask), name_(std::move(name)), journal_(journal),
          destroyed_(destroyed) {}
    ~JournalTask() override {
        if (destroyed_) ++*destroyed_;
    }
    void prepare() override { journal_.push_back(name_ + ".prepare"); }
    void run(uint32_t row) override { journal_.push_back(name_ + ".run" + std::to_string(row)); }
    void finish() override { journal_.push_back(name_ + ".finish"); }

private:
    std::string name_;
    std::vector<std::string>& journal_;
    int* destroyed_;
};

TEST(TaskPipeline, PreparesAllThenRunsRowsThenFinishesEachTaskInOrder) {
    std::vector<std::string> journal;
    JournalTask a("A", 2, journal);
    // A task with zero rows still gets prepare and finish, just no run in between.
    JournalTask empty("E", 0, journal);
    JournalTask b("B", 3, journal, &a);
    TaskPipeline pipeline;
    pipeline.add(a);
    pipeline.add(empty);
    pipeline.add(b);
    pipeline.execute();
    const std::vector<std::string> expected = {
        "A.prepare", "E.prepare", "B.prepare", "A.run0", "A.run1", "A.finish",
        "E.finish",  "B.run0",    "B.run1",    "B.run2", "B.finish"};
    EXPECT_EQ(journal, expected);
}

TEST(TaskPipeline, EmptyPipelineDoesNothing) {
    TaskPipeline pipeline;
    pipeline.execute();
    EXPECT_TRUE(pipeline.tasks().empty());
}

TEST(RowTask, ConstructorLinksUpstreamToDownstream) {
    std::vector<std::string> journal;
    JournalTask a("A", 1, journal);
    EXPECT_EQ(a.upstream, nullptr);
    EXPECT_EQ(a.downstream, nullptr);
    JournalTask b("B", 1, journal, &a);
    EXPECT_EQ(a.downstream, &b);
    EXPECT_EQ(b.upstream, &a);
    EXPECT_EQ(b.downstream, nullptr);
    EXPECT_EQ(b.slotCount, 8u);
    EXPECT_EQ(b.progress[0] + b.progress[1] + b.progress[2], 0u);
}

TEST(TaskPipeline, HandlesDoNotOwnTheTasks) {
    std::vector<std::string> journal;
    int destroyed = 0;
    {
        JournalTask a("A", 1, journal, nullptr, &destroyed);
        {
            TaskPipeline pipeline;
            pipeline.add(a);
            pipeline.execute();
            // Comparing addresses shows that the handle refers to the caller's object and not to a
            // copy.
            EXPECT_EQ(pipeline.tasks()[0].get(), &a);
        }
        EXPECT_EQ(destroyed, 0);  // the pipeline is gone, the task is not
    }
    EXPECT_EQ(destroyed, 1);  // destroyed exactly once, by its owner
}

TEST(TaskPipeline, ZeroesProgressCountersBeforePrepare) {
    std::vector<std::string> journal;
    JournalTask a("A", 1, journal);
    // JournalTask itself doesn't write progress, so the zeros read after execute() come from the
    // pipeline or the base class.
    a.progress[0] = 7;
    a.progress[2] = 9;
    TaskPipeline pipeline;
    pipeline.add(a);
    pipeline.execute();
    EXPECT_EQ(a.progress[0], 0u);
    EXPECT_EQ(a.progress[2], 0u);
}

}  // namespace
}  // namespace clarivex
