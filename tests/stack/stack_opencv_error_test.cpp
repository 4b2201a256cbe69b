// An OpenCV error raised anywhere inside ClarivexFuseStack comes back as a returned code:
// no exception leaves the call, the process does not abort, the output planes hold the
// frame the mode falls back to and the report says what failed. The error is provoked
// through OpenCV's own allocator hook: the n-th matrix allocation of a call raises an
// OpenCV error, for n spread over every allocation the call makes, in both modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "support/emulation.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

// Counts the matrix allocations and raises `code` at the `failAt`-th (0: never).
class FailingAllocator : public cv::MatAllocator {
public:
    explicit FailingAllocator(int code) : code_(code) {}
    void arm(long failAt) {
        failAt_ = failAt;
        count_ = 0;
    }
    long count() const { return count_; }

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (++count_ == failAt_) CV_Error(code_, "the test's allocator refuses");
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData* data) const override {
        cv::Mat::getStdAllocator()->deallocate(data);
    }

private:
    int code_;
    long failAt_ = 0;
    mutable std::atomic<long> count_{0};
};

// Installs an allocator for the scope of a test (OpenCV's default is process-wide).
class AllocatorScope {
public:
    explicit AllocatorScope(cv::MatAllocator* allocator) : previous_(cv::Mat::getDefaultAllocator()) {
        cv::Mat::setDefaultAllocator(allocator);
    }
    ~AllocatorScope() { cv::Mat::setDefaultAllocator(previous_); }

private:
    cv::MatAllocator* previous_;
};

struct ModeCase {
    const char* name;
    int32_t mode;
    int frames;
    uint32_t reference;
    int fallbackFrame;  // what the outputs hold after a failure
    cv::Size size;
};

TEST(StackOpenCvError, AnErrorInsideTheCallIsAReturnedCodeWithTheFallbackFrame) {
    const testing::LogCapture quiet;  // the framework path logs a lot
    const bool emulated = testing::runningUnderEmulation();
    const ModeCase modes[] = {
        {"quality, three frames", CLARIVEX_MODE_QUALITY, 3, 1, 1, {320, 240}},
        {"quality, reference first", CLARIVEX_MODE_QUALITY, 2, 0, 0, {160, 120}},
        {"exact, two frames", CLARIVEX_MODE_EXACT, 2, 1, 0, {640, 480}},
    };
    // Any error, at allocations spread over the call; OpenCV's out-of-memory error at a few.
    struct ErrorCase {
        int code;
        int32_t expected;
        const char* message;
        long steps;
    };
    const ErrorCase errors[] = {
        {cv::Error::StsError, CLARIVEX_ERROR_INTERNAL, "internal error (OpenCV)", emulated ? 2 : 10},
        {cv::Error::StsNoMem, CLARIVEX_ERROR_OUT_OF_MEMORY, "out of memory", 2},
    };
    for (const ModeCase& m : modes) {
        // Under the emulator (slow: a call takes a second there) only the two-frame quality
        // case; the others run natively and under the sanitizers (the boundary that
        // catches is the same code).
        if (emulated && (m.mode != CLARIVEX_MODE_QUALITY || m.frames != 2)) continue;
        testing::BracketOptions options;
        options.size = m.size;
        options.frames = m.frames;
        options.reference = static_cast<int>(m.reference);
        options.seed = 41;
        const testing::SyntheticBracket b = testing::makeBracket(options);
        std::vector<ClarivexFrame> frames;
        for (const testing::Nv21Image& image : b.nv21)
            frames.push_back({image.y.data, image.vu.data, static_cast<uint32_t>(image.y.step),
                              static_cast<uint32_t>(image.vu.step)});
        const uint32_t w = static_cast<uint32_t>(m.size.width), h = static_cast<uint32_t>(m.size.height);
        ClarivexStackOptions stackOptions{};
        stackOptions.structSize = sizeof stackOptions;
        stackOptions.mode = m.mode;
        stackOptions.referenceIndex = m.reference;
        std::vector<uint8_t> y(static_cast<size_t>(w) * h), vu(static_cast<size_t>(w) * h / 2);
        ClarivexStackOutput output{};
        output.y = y.data();
        output.vu = vu.data();
        output.strideY = output.strideVU = w;
        const cv::Mat expectedY = b.nv21[m.fallbackFrame].y, expectedVU = b.nv21[m.fallbackFrame].vu;

        // How many allocations a call makes when none fails.
        long total = 0;
        {
            FailingAllocator counting(cv::Error::StsError);
            const AllocatorScope scope(&counting);
            ClarivexStackReport report{};
            report.structSize = sizeof report;
            ASSERT_EQ(ClarivexFuseStack(frames.data(), m.frames, w, h, &stackOptions, &output, &report),
                      CLARIVEX_OK);
            total = counting.count();
        }
        ASSERT_GT(total, 0);
        for (const ErrorCase& e : errors) {
            FailingAllocator allocator(e.code);
            const AllocatorScope scope(&allocator);
            ClarivexStackReport report{};
            // The first, the last and a spread of the ones between.
            std::vector<long> failAt = {1, total};
            if (emulated && e.code == cv::Error::StsNoMem) failAt.clear();
            for (long s = 1; s < e.steps; ++s) failAt.push_back(1 + s * (total - 1) / e.steps);
            for (long n : failAt) {
                SCOPED_TRACE(std::string(m.name) + ", error " + std::to_string(e.code) + " at allocation " +
                             std::to_string(n) + " of " + std::to_string(total));
                std::fill(y.begin(), y.end(), 0x5A);
                std::fill(vu.begin(), vu.end(), 0x5A);
                report = ClarivexStackReport{};
                report.structSize = sizeof report;
                allocator.arm(n);
                int32_t result = CLARIVEX_OK;
                EXPECT_NO_THROW(result = ClarivexFuseStack(frames.data(), m.frames, w, h, &stackOptions,
                                                           &output, &report));
                EXPECT_EQ(allocator.count() >= n, true) << "the failing allocation was not reached";
                EXPECT_EQ(result, e.expected);
                EXPECT_EQ(report.status, CLARIVEX_STATUS_FELL_BACK);
                EXPECT_STREQ(report.message, e.message);
                const cv::Mat outY(static_cast<int>(h), static_cast<int>(w), CV_8UC1, y.data());
                const cv::Mat outVU(static_cast<int>(h / 2), static_cast<int>(w / 2), CV_8UC2, vu.data());
                EXPECT_EQ(cv::norm(outY, expectedY, cv::NORM_INF), 0) << "luma is not the fall-back frame";
                EXPECT_EQ(cv::norm(outVU, expectedVU, cv::NORM_INF), 0) << "chroma is not the fall-back frame";
            }
            allocator.arm(0);
        }
    }
}

}  // namespace
}  // namespace clarivex
