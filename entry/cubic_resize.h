// Bicubic upscaling of packed 8-bit BGR with exactly the bytes of OpenCV's resize with
// INTER_CUBIC (the x86_64 build: separate multiply and add in its vertical pass), split
// into a horizontal pass per source row and a vertical pass per output row, so that a
// caller can stream rows through it without holding the whole image.
#pragma once

#include <cstdint>
#include <memory>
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

    // The same per destination pixel, for planar rows (one channel per row): the source
    // pixel of the first tap, the Q11 weights and their float copies, tap-major
    // (pixelWeights[k * destination.width + x]), and the stretches of pixels whose four
    // taps lie inside the row at pixelFirstTap[x] = x + offset.
    std::vector<int> pixelFirstTap;
    std::vector<int16_t> pixelWeights;
    std::vector<float> pixelFloatWeights;
    std::vector<Run> pixelRuns;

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

// The same two passes on planar rows: B, G and R each in a row of its own, held as float
// (source bytes 0..255, horizontal sums exact integers). Element 3x + c of the interleaved
// row is pixel x of plane c, and takes the vertical formula that element takes there, so
// the bytes equal those of the interleaved passes.
void cubicResizePlanarRowHorizontalScalar(const CubicResizePlan& plan, const float* const source[3],
                                          float* const out[3], int begin, int end);
void cubicResizePlanarRowHorizontalNeon(const CubicResizePlan& plan, const float* const source[3],
                                        float* const out[3]);

// The vertical pass of one destination row from planar horizontal rows
// (rows[c][k]: plane c of vertical tap k), straight into NV21: luma of every pixel into y,
// and when vu is not null the chroma of the even pixels (V, U pairs), as bgrToNv21 makes
// them from the BGR row the interleaved pass would give. Scalar from pixel x on.
void cubicResizePlanarRowVerticalToNv21Scalar(const float* const rows[3][4], const int16_t weights[4],
                                              uint8_t* y, uint8_t* vu, int width, int floatElements,
                                              int x = 0);
void cubicResizePlanarRowVerticalToNv21Neon(const float* const rows[3][4], const int16_t weights[4],
                                            uint8_t* y, uint8_t* vu, int width, int floatElements);

// Destination rows of a resize written as NV21 rows, reading source rows through
// `sourceRow(s, planes)`, which fills the three float planes (plan.source.width each) of
// source row s. Rows come in increasing order; each source row is read once while its
// four destination rows are made.
class CubicPlanarRowResizer {
public:
    explicit CubicPlanarRowResizer(const CubicResizePlan& plan);

    // Destination row `destinationRow`: luma into y, chroma into vu when it is not null.
    template <typename SourceRow>
    void rowToNv21(int destinationRow, SourceRow&& sourceRow, uint8_t* y, uint8_t* vu) {
        const float* taps[3][4];
        for (int k = 0; k < 4; ++k) {
            const int s = plan_.sourceRow(destinationRow, k);
            const int slot = s & 3;  // four consecutive rows never share a slot
            if (held_[slot] != s) {
                sourceRow(s, sourcePlanes_);
                float* const out[3] = {horizontal(slot, 0), horizontal(slot, 1), horizontal(slot, 2)};
                cubicResizePlanarRowHorizontalNeon(plan_, sourcePlanes_, out);
                held_[slot] = s;
            }
            for (int c = 0; c < 3; ++c) taps[c][k] = horizontal(slot, c);
        }
        cubicResizePlanarRowVerticalToNv21Neon(taps, &plan_.rowWeights[4 * static_cast<size_t>(destinationRow)],
                                               y, vu, plan_.destination.width, plan_.floatElements);
    }

private:
    float* horizontal(int slot, int channel) {
        return horizontal_.get() + (3 * static_cast<size_t>(slot) + channel) * plan_.destination.width;
    }

    const CubicResizePlan& plan_;
    // Not cleared: every element is written before it is read.
    std::unique_ptr<float[]> source_;
    float* sourcePlanes_[3];
    std::unique_ptr<float[]> horizontal_;  // 4 slots x 3 planes of destination.width
    int held_[4] = {-1, -1, -1, -1};
};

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
