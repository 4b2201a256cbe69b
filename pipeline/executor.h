// Independent jobs on the host's workers, or serially on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "clarivex/clarivex.h"

namespace clarivex {

// Calls job(i) once for every i in [0, count). With a null executor (or one without a
// run function) the jobs run in order on the calling thread. A stage must give the same
// bytes either way: jobs write disjoint outputs and share no scratch.
void runJobs(const ClarivexExecutor* executor, uint32_t count,
             const std::function<void(uint32_t)>& job);

// Splits [0, rows) into about `bands` contiguous bands and runs band(begin, end) for each.
// Band boundaries depend only on rows and bands, never on the executor.
void runRowBands(const ClarivexExecutor* executor, int rows, int bands,
                 const std::function<void(int, int)>& band);

// The executor installed with ClarivexSetExecutor (null when none).
const ClarivexExecutor* installedExecutor();

// The executor the row tasks of this thread's current call run on: set for the length of
// a capture by an ExecutorScope, null otherwise and inside a job (a job never hands work
// to the executor again, so an executor need not be re-entrant).
const ClarivexExecutor* currentExecutor();

// True while this thread runs a job handed to an executor.
bool insideJob();

class ExecutorScope {
public:
    explicit ExecutorScope(const ClarivexExecutor* executor);
    ~ExecutorScope();
    ExecutorScope(const ExecutorScope&) = delete;
    ExecutorScope& operator=(const ExecutorScope&) = delete;

private:
    const ClarivexExecutor* previous_;
};

}  // namespace clarivex
