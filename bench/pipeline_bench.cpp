/*
 * Times how a TaskPipeline hands out the rows of one task whose run method only adds the row
 * number to a sum.
 */
#include <benchmark/benchmark.h>

#include "pipeline/row_task.h"

namespace {

// The scheduler's only per-row cost is one virtual call.
class CountingTask final : public clarivex::RowTask {
public:
    explicit CountingTask(uint32_t rows) : RowTask(rows, 8, 0, nullptr) {}
    void run(uint32_t row) override { sum += row; }
    uint64_t sum = 0;
};

void BM_PipelineRowDispatch(benchmark::State& state) {
    const auto rows = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        // A new task and pipeline per iteration start the sum at zero, and their construction is
        // timed too.
        CountingTask task(rows);
        clarivex::TaskPipeline pipeline;
        pipeline.add(task);
        pipeline.execute();
        benchmark::DoNotOptimize(task.sum);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PipelineRowDispatch)->Arg(3000);

}  // namespace
