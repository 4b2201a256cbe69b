// A job that fails on one of the host's workers: its exception reaches the thread that
// handed the jobs out (never the host's executor), and an OpenCV error there is thrown
// rather than fatal when the caller asked for that (the stack API's boundary does).
#include <gtest/gtest.h>

#include <new>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/executor.h"
#include "platform/error_scope.h"
#include "support/emulation.h"

namespace clarivex {
namespace {

// Every job on a thread of its own.
void runOnThreads(uint32_t count, ClarivexJobFn job, void* jobContext, void*) {
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < count; ++i) threads.emplace_back([=] { job(i, jobContext); });
    for (std::thread& t : threads) t.join();
}

TEST(ExecutorErrors, AJobsExceptionReachesTheCallerNotTheExecutor) {
    CLARIVEX_SKIP_THREADS_UNDER_EMULATION();
    const ClarivexExecutor executor = {runOnThreads, nullptr};
    const OpenCvErrorsThrow throwing;
    EXPECT_THROW(runJobs(&executor, 4,
                         [](uint32_t i) {
                             if (i == 2) CV_Error(cv::Error::StsBadArg, "a failing row");
                         }),
                 cv::Exception);
    EXPECT_THROW(runJobs(&executor, 3,
                         [](uint32_t i) {
                             if (i == 0) throw std::bad_alloc();
                         }),
                 std::bad_alloc);
    // The executor is usable again afterwards, every job called once.
    std::vector<int> calls(5, 0);
    runJobs(&executor, 5, [&](uint32_t i) { ++calls[i]; });
    EXPECT_EQ(calls, std::vector<int>(5, 1));
}

}  // namespace
}  // namespace clarivex
