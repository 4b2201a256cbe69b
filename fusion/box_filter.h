// Normalised box (mean) filter with mirrored borders, in integers: running sums and a
// Q15 reciprocal of the window area.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// dst gets src's size and type; src and dst may be the same matrix. ksize is the odd
// window (k_w, k_h), anchored at its centre; borders mirror without repeating the edge
// sample (reflect-101). 8-bit images of 1, 2 or 3 channels take the integer path; every
// other type goes to cv::blur with the same anchor and border.
void fastBoxBlur(const cv::Mat& src, cv::Mat& dst, cv::Size ksize);

}  // namespace clarivex
