// The stack API's checked arguments as matrix views over the caller's memory.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

struct StackInput {
    std::vector<cv::Mat> y;   // CV_8UC1 height x width, views of the caller's planes
    std::vector<cv::Mat> vu;  // CV_8UC2 height/2 x width/2
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t reference = 0;
    const ClarivexStackOptions* options = nullptr;
    cv::Mat outY, outVU;      // views of the output planes
    cv::Mat depth, confidence;  // views, empty when not asked for
};

// Views over arguments that checkStackArguments accepted.
StackInput makeStackInput(const ClarivexFrame* frames, uint32_t frameCount, uint32_t width,
                          uint32_t height, const ClarivexStackOptions* options,
                          const ClarivexStackOutput* output);

}  // namespace clarivex
