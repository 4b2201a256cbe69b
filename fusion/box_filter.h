// Normalised box (mean) filter with mirrored borders, in integers: running sums and a
// Q15 reciprocal of the window area.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// dst gets src's size and type; src and dst may be the same matrix (or overlap), and a dst
// that already has that size and type is written in place. ksize is the odd window
// (k_w, k_h), anchored at its centre; borders mirror without repeating the edge sample
// (reflect-101), again and again when the image is not larger than the radius.
// 8-bit images of 1, 2 or 3 channels take the integer path:
//   out = min(255, (2 * (W >> shift) * mult + 32768) >> 16), W the window sum,
// with shift and the Q15 reciprocal mult of boxNormaliser. Every other type, even or
// non-positive windows, and areas over 16843009 (where W could pass 2^32) go to cv::blur
// with the same anchor and border. An empty src gives an empty dst of its type.
void fastBoxBlur(const cv::Mat& src, cv::Mat& dst, cv::Size ksize);

// Scale of a window of `area` samples: e is the smallest with 2^e >= area,
// shift = e < 8 ? 0 : e - 7, mult = (2^shift / area) * 32768 + 0.5 in single precision,
// truncated.
struct BoxNormaliser {
    int shift;
    int mult;
};
BoxNormaliser boxNormaliser(int area);

// Row kernels. Elements of interleaved channels are handled as one flat row of `count`.
// Scalar forms start at element i; vector forms do the whole row.

// Running column sums: sums[j] += add[j] - sub[j], 16-bit wrapping (the true sums fit).
void boxColumnUpdateRowScalar(uint16_t* sums, const uint8_t* add, const uint8_t* sub, int i,
                              int count);
void boxColumnUpdateRowNeon(uint16_t* sums, const uint8_t* add, const uint8_t* sub, int count);

// Small windows: W(j) = sum of taps elements ext[j + t * channels], t = 0..taps-1, held in
// 16 bits (area * 255 < 65536), then normalised into out[j].
void boxRowDirectScalar(const uint16_t* ext, int channels, int taps, BoxNormaliser n,
                        uint8_t* out, int i, int count);
void boxRowDirectNeon(const uint16_t* ext, int channels, int taps, BoxNormaliser n,
                      uint8_t* out, int count);

// Running sums along each channel of an interleaved row of `count` 16-bit values, after
// one zero sum per channel: prefix[c] = 0, prefix[t + channels] = prefix[t] + values[t]
// (32-bit, wrapping). prefix holds count + channels values.
void boxRunningSumsRowScalar(const uint16_t* values, int count, int channels, uint32_t* prefix);
void boxRunningSumsRowNeon(const uint16_t* values, int count, int channels, uint32_t* prefix);

// Any window: W(j) = prefix[j + span] - prefix[j] (32-bit wrapping differences of running
// sums), normalised into out[j].
void boxRowFromPrefixScalar(const uint32_t* prefix, int span, BoxNormaliser n, uint8_t* out,
                            int i, int count);
void boxRowFromPrefixNeon(const uint32_t* prefix, int span, BoxNormaliser n, uint8_t* out,
                          int count);

}  // namespace clarivex
