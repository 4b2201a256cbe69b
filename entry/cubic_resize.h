// Bicubic upscaling of packed 8-bit BGR with exactly the bytes of OpenCV's resize with
// INTER_CUBIC (the x86_64 build: separate multiply and add in its vertical pass), split
// into a horizontal pass per source row and a vertical pass per output row, so that a
// caller can stream rows through it without holding the whole image.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// The tables of one source size -> destination size, shared by every row.
struct CubicResizePlan {
    cv::Size source;
    cv::Size destination;
    int elements = 0;       // destination columns x 3 (B, G, R interleaved)
    int floatElements = 0;  // elements [0, floatElements) of a row take the float vertical formula

    // Per destination element j: the source element of the first tap (taps step by 3
    // bytes, one pixel), and the four horizontal weights in Q11, tap-major (weights[k *
    // elements + j]).
    std::vector<int> firstTap;
    std::vector<int16_t> weights;
    std::vector<float> floatWeights;  // the same weights as float
    // Stretches of elements whose four taps lie inside the row at firstTap[j] = j + offset.
    struct Run {
        int begin, end, offset;
    };
    std::vector<Run> runs;

    // Per destination row: the source row of the second tap and four vertical weights in Q11.
    std::vector<int> rowTap;
    std::vector<int16_t> rowWeights;  // rowWeights[4 * row + k]

    // Source row (clamped to the image) of vertical tap k of destination row `row`.
    int sourceRow(int row, int k) const;
};

// True when cubicResizeRows handles this resize: 8UC3, each side the same or larger but
// at most twice as large, sources of at least 4 x 4. Anything else goes through cv::resize.
bool cubicResizeHandles(cv::Size source, cv::Size destination, int type);

CubicResizePlan planCubicResize(cv::Size source, cv::Size destination);

// Horizontal pass of one BGR source row: out[j] = sum of the four taps times their
// weights, an exact integer below 2^24 held as float. The vector version hands every
// element outside the long runs to the scalar one.
void cubicResizeRowHorizontalScalar(const CubicResizePlan& plan, const uint8_t* source, float* out,
                                    int begin, int end);
// sourceFloat: scratch of one source row of floats.
void cubicResizeRowHorizontalNeon(const CubicResizePlan& plan, const uint8_t* source, float* out,
                                  float* sourceFloat);

// Vertical pass of one destination row from the horizontal rows of its four source rows.
// Elements below floatElements: rint(r0*b0 + (r1*b1 + (r2*b2 + r3*b3))) in float with
// b = weight / 2^22, every product and sum rounded on its own; the rest:
// (sum of r * weight + 2^21) >> 22 in integers. Both limited to 0..255.
void cubicResizeRowVerticalScalar(const float* const rows[4], const int16_t weights[4], uint8_t* out,
                                  int elements, int floatElements, int x = 0);
void cubicResizeRowVerticalNeon(const float* const rows[4], const int16_t weights[4], uint8_t* out,
                                int elements, int floatElements);

// Destination rows [rowBegin, rowEnd) of a resize, reading source rows through
// `sourceRow(s, scratch)`, which returns packed BGR row s of plan.source.width pixels
// (its own memory or `scratch`, which holds one such row). Rows come in increasing
// order; each source row is read once while its four destination rows are made.
class CubicRowResizer {
public:
    explicit CubicRowResizer(const CubicResizePlan& plan);

    template <typename SourceRow>
    const uint8_t* row(int destinationRow, SourceRow&& sourceRow) {
        const float* taps[4];
        for (int k = 0; k < 4; ++k) {
            const int s = plan_.sourceRow(destinationRow, k);
            const int slot = s & 3;  // four consecutive rows never share a slot
            if (held_[slot] != s) {
                const uint8_t* bgr = sourceRow(s, sourceBgr_.data());
                cubicResizeRowHorizontalNeon(plan_, bgr, horizontal_[slot].data(), sourceFloat_.data());
                held_[slot] = s;
            }
            taps[k] = horizontal_[slot].data();
        }
        cubicResizeRowVerticalNeon(taps, &plan_.rowWeights[4 * static_cast<size_t>(destinationRow)],
                                   out_.data(), plan_.elements, plan_.floatElements);
        return out_.data();
    }

private:
    const CubicResizePlan& plan_;
    std::vector<uint8_t> sourceBgr_;
    std::vector<float> sourceFloat_;
    std::vector<float> horizontal_[4];
    int held_[4] = {-1, -1, -1, -1};
    std::vector<uint8_t> out_;
};

// dst = cv::resize(src, size, INTER_CUBIC) for the cases cubicResizeHandles accepts
// (dst keeps its memory when it already has the size and type).
void resizeCubicBgr(const cv::Mat& src, cv::Mat& dst, cv::Size size);

}  // namespace clarivex
