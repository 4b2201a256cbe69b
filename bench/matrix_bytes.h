// Counts the live and peak bytes of every OpenCV matrix allocated while this allocator
// is installed (the library's matrices all come from OpenCV's default allocator).
#pragma once

#include <algorithm>
#include <cstddef>

#include <opencv2/core.hpp>

namespace clarivex::bench {

class CountingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        cv::UMatData* u = base()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u) {
            u->currAllocator = this;
            current_ += u->size;
            peak_ = std::max(peak_, current_);
        }
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        return base()->allocate(u, flags, usage);
    }
    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        current_ -= u->size;
        base()->deallocate(u);
    }
    void resetPeak() { peak_ = current_; }
    size_t peak() const { return peak_; }
    size_t current() const { return current_; }

private:
    static cv::MatAllocator* base() { return cv::Mat::getStdAllocator(); }
    mutable size_t current_ = 0;
    mutable size_t peak_ = 0;
};

}  // namespace clarivex::bench
