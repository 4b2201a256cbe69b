// Milliseconds from OpenCV's tick counter, the one clock every timed step uses.
#pragma once

#include <cstdint>

#include <opencv2/core/utility.hpp>

namespace clarivex {

inline double millisecondsBetween(int64_t from, int64_t to) {
    return static_cast<double>(to - from) * 1000.0 / cv::getTickFrequency();
}

inline double millisecondsSince(int64_t from) {
    return millisecondsBetween(from, cv::getTickCount());
}

}  // namespace clarivex
