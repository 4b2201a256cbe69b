// Focus-index map: per pixel, the index of the frame with the largest local contrast
// (absolute diagonal Laplacian), ties to the lower index.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// frameList: n >= 1 luma views (8UC1), all R x C with R, C >= 2, each with its own stride;
// R and C come from frame 0. allFocusDepthMap is (re)created as R x C 8UC1 unless it
// already is exactly that (then it is written in place, so a view over a caller's buffer
// receives the map). Each byte is a frame index 0..n-1. When frameSums is not null it
// receives the exact sum of each frame's R x C bytes, taken as the rows pass (the
// brightness match needs the means of the same planes).
void computeDepthMap(const std::vector<cv::Mat>& frameList, cv::Mat& allFocusDepthMap,
                     std::vector<uint64_t>* frameSums = nullptr);

// Sum of a row of bytes: the vector form and its scalar twin.
uint32_t byteRowSumScalar(const uint8_t* row, int width);
uint32_t byteRowSumNeon(const uint8_t* row, int width);

// One map row from the rows of every frame around it. above[k], centre[k], below[k] are
// rows y-1, y, y+1 of frame k with the border rows already replicated (row -1 = row 0,
// row R = row R-1); columns are replicated at 0 and width-1 inside the kernel.
// S_k(x) = |above(x-1) + above(x+1) + below(x-1) + below(x+1) - 4 centre(x)| (0..1020),
// depth(x) = the first k with the largest S_k(x).
// The scalar form writes columns x..width-1; the vector form the whole row.
void depthMapRowScalar(const uint8_t* const* above, const uint8_t* const* centre,
                       const uint8_t* const* below, int frames, uint8_t* depth, int x,
                       int width);
void depthMapRowNeon(const uint8_t* const* above, const uint8_t* const* centre,
                     const uint8_t* const* below, int frames, uint8_t* depth, int width);

}  // namespace clarivex
