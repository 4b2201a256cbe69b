/*
 * Blends images band by band under weights given on a coarser grid. Each image is split into a
 * pyramid of differences, each level is multiplied by its weights and added to running integer
 * sums, and the sums are then normalised and collapsed from the coarsest level to the finest into
 * 8-bit pixels. The accumulator is constructed for one size, fed one image per add call, and read
 * with result. Levels at the grid's resolution or finer rely on a constant sum of weights; coarser
 * levels keep their own weight totals beside the sums.
 */
#include "fusion/quality_pyramid.h"

#include <algorithm>
#include <cstdint>

#include "pipeline/executor.h"
#include "pipeline/workspace.h"

namespace clarivex {
namespace {

// The floor of 1 matters below 32 rows, where the division gives 0; 100 rows give 3.
int bandsFor(int rows) { return std::max(1, rows / 32); }

// Out-of-range indices repeat the edge sample; n must be at least 1, since an empty axis would
// yield index -1.
inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Rounded division by 2^bits, half up; the arithmetic shift floors negative values.
inline int32_t roundShift(int32_t v, int bits) { return (v + (1 << (bits - 1))) >> bits; }

// Filters with 1 4 6 4 1 down the columns, then across the row at even columns only. The two
// passes multiply by 16 each, so rounding happens once, by the final shift of 8: a flat 100
// becomes 1600, then 25600, then 100 again.
template <typename S, typename D, int N>
void downRows(const cv::Mat& src, cv::Mat& dst, int begin, int end) {
    const int sw = src.cols, sh = src.rows, dw = dst.cols;
    std::vector<int32_t> column(static_cast<size_t>(sw + 4) * N);
    // Two pixels of padding on each side are enough: the last output is centred on column sw - 1
    // or sw - 2 and reads two columns further, at most sw + 1.
    int32_t* c = column.data() + 2 * N;  // c[-2N .. (sw + 2) N): replicated edges
    for (int y = begin; y < end; ++y) {
        const S* r0 = src.ptr<S>(clampIndex(2 * y - 2, sh));
        const S* r1 = src.ptr<S>(clampIndex(2 * y - 1, sh));
        const S* r2 = src.ptr<S>(clampIndex(2 * y, sh));
        const S* r3 = src.ptr<S>(clampIndex(2 * y + 1, sh));
        const S* r4 = src.ptr<S>(clampIndex(2 * y + 2, sh));
        for (int x = 0; x < sw * N; ++x) c[x] = r0[x] + 4 * (r1[x] + r3[x]) + 6 * r2[x] + r4[x];
        for (int k = 0; k < N; ++k) {
            c[-2 * N + k] = c[-N + k] = c[k];
            c[sw * N + k] = c[(sw + 1) * N + k] = c[(sw - 1) * N + k];
        }
        D* out = dst.ptr<D>(y);
        for (int x = 0; x < dw; ++x) {
            const int32_t* p = c + 2 * x * N;
            for (int k = 0; k < N; ++k) {
                const int32_t s = p[k - 2 * N] + 4 * (p[k - N] + p[k + N]) + 6 * p[k] + p[k + 2 * N];
                out[x * N + k] = static_cast<D>(roundShift(s, 8));
            }
        }
    }
}

// Doubles one row: source sample i lies on output 2i. Even positions weigh three samples 1 6 1,
// odd ones average two with 4 4. Both kernels sum to 8, so the two passes together need a shift of
// 6, and flat areas keep their value.
template <int N>
void upRow(const cv::Mat& src, int y, int width, int16_t* out, int32_t* scratch) {
    const int sw = src.cols, sh = src.rows;
    int32_t* c = scratch + N;  // c[-N .. (sw + 1) N): replicated edges
    const int h = y >> 1;
    if ((y & 1) == 0) {
        const int16_t* a = src.ptr<int16_t>(clampIndex(h - 1, sh));
        const int16_t* b = src.ptr<int16_t>(clampIndex(h, sh));
        const int16_t* d = src.ptr<int16_t>(clampIndex(h + 1, sh));
        for (int x = 0; x < sw * N; ++x) c[x] = a[x] + 6 * b[x] + d[x];
    } else {
        const int16_t* a = src.ptr<int16_t>(clampIndex(h, sh));
        const int16_t* b = src.ptr<int16_t>(clampIndex(h + 1, sh));
        for (int x = 0; x < sw * N; ++x) c[x] = 4 * (a[x] + b[x]);
    }
    for (int k = 0; k < N; ++k) {
        c[-N + k] = c[k];
        c[sw * N + k] = c[(sw - 1) * N + k];
    }
    const int pairs = width / 2;
    // Each source sample yields an even and an odd output. With column sums 80 and 160 (flat
    // values 10 and 20), the odd one is (4 * 240 + 32) >> 6 = 15.
    for (int i = 0; i < pairs; ++i) {
        const int32_t* p = c + i * N;
        int16_t* o = out + 2 * i * N;
        for (int k = 0; k < N; ++k) {
            o[k] = static_cast<int16_t>(roundShift(p[k - N] + 6 * p[k] + p[k + N], 6));
            o[N + k] = static_cast<int16_t>(roundShift(4 * (p[k] + p[k + N]), 6));
        }
    }
    // An odd width ends on an even position, so the last column has no odd partner and takes the 1
    // 6 1 kernel, its right neighbour being the replicated edge.
    if (width & 1) {
        const int32_t* p = c + pairs * N;
        for (int k = 0; k < N; ++k)
            out[2 * pairs * N + k] = static_cast<int16_t>(roundShift(p[k - N] + 6 * p[k] + p[k + N], 6));
    }
}

// Round-half-up quotient of sum / weight (weight > 0), floor semantics for negatives.
inline int32_t roundedQuotient(int64_t sum, int64_t weight) {
    // Adding half the weight before dividing is done in doubled units to stay exact for odd
    // weights; 64 bits keep the doubling from overflowing.
    const int64_t num = 2 * sum + weight, den = 2 * weight;
    int64_t q = num / den;
    // C++ division truncates toward zero, so a negative inexact quotient is lowered by one. For
    // sum -5 and weight 3, -7 / 6 gives -1 and becomes -2.
    if (num % den != 0 && num < 0) --q;
    return static_cast<int32_t>(q);
}

}  // namespace

// Halves the shorter side, rounding up as pyramidDown does, while it is at least 16, so no halving
// leaves a side below 8. A side of 100 goes 50, 25, 13 and stops at 4 levels; there is at least
// one level even for tiny images.
int blendLevelCount(cv::Size size, int maxLevels) {
    int levels = 1;
    int side = std::min(size.width, size.height);
    while (levels < maxLevels && side / 2 >= 8) {
        side = (side + 1) / 2;
        ++levels;
    }
    return levels;
}

void pyramidDown(const cv::Mat& src, cv::Mat& dst, const ClarivexExecutor* executor) {
    const cv::Size half((src.cols + 1) / 2, (src.rows + 1) / 2);
    const int n = src.channels();
    // Weights stay unsigned and single-channel, while image levels become signed 16-bit. create
    // keeps a matrix that already has this size and type, so buffers prepared by add are filled in
    // place.
    dst.create(half, src.depth() == CV_16U ? CV_16UC1 : CV_16SC(n));
    runRowBands(executor, half.height, bandsFor(half.height), [&](int begin, int end) {
        if (src.depth() == CV_16U)
            downRows<uint16_t, uint16_t, 1>(src, dst, begin, end);
        else if (src.depth() == CV_8U && n == 1)
            downRows<uint8_t, int16_t, 1>(src, dst, begin, end);
        else if (src.depth() == CV_8U)
            downRows<uint8_t, int16_t, 2>(src, dst, begin, end);
        else if (n == 1)
            downRows<int16_t, int16_t, 1>(src, dst, begin, end);
        else
            downRows<int16_t, int16_t, 2>(src, dst, begin, end);
    });
}

// src must be signed 16-bit with one or two channels and (width + 1) / 2 columns. scratch needs
// room for two more pixels than src has columns, for the replicated edges.
void pyramidUpRow(const cv::Mat& src, int y, int width, int16_t* out, int32_t* scratch) {
    if (src.channels() == 1) upRow<1>(src, y, width, out, scratch);
    else upRow<2>(src, y, width, out, scratch);
}

// Finds the two cells around a pixel centre and their weights, which sum to 2 * factor. With shift
// 2, pixel 5 gives t = 7: cells 0 and 1 with weights 1 and 7. At shift 0 the weights are 2 and 0,
// so the cell is reproduced, scaled by 2.
GridRowInterpolator::Tap GridRowInterpolator::tapOf(int v, int cells, int shift) {
    const int factor = 1 << shift;
    // Grid coordinate (v + 0.5) / factor - 0.5 in units of 1 / (2 factor): cell, fraction.
    const int t = 2 * v + 1 - factor;
    // t never falls below 1 - factor, so a negative t belongs to cell -1; plain division would
    // truncate it to 0 and make the fraction negative. Both taps then clamp to cell 0.
    const int cell = t >= 0 ? t / (2 * factor) : -1;
    const int frac = t - cell * 2 * factor;
    return {clampIndex(cell, cells), clampIndex(cell + 1, cells),
            static_cast<uint32_t>(2 * factor - frac), static_cast<uint32_t>(frac)};
}

// Column taps are the same for every row, so they are computed once here; the row tap is found per
// call.
GridRowInterpolator::GridRowInterpolator(int gridCols, int shift, int width) : shift_(shift) {
    columns_.resize(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) columns_[x] = tapOf(x, gridCols, shift);
}

// Results are left unnormalised, in units of 4^(shift + 1), so that the rounding can wait until
// the blend's end. The grid's values times that unit must fit in 32 bits.
void GridRowInterpolator::row(const cv::Mat& grid, int y, uint32_t* out) const {
    const Tap ty = tapOf(y, grid.rows, shift_);
    const uint16_t* ra = grid.ptr<uint16_t>(ty.a);
    const uint16_t* rb = grid.ptr<uint16_t>(ty.b);
    const int width = static_cast<int>(columns_.size());
    for (int x = 0; x < width; ++x) {
        const Tap& t = columns_[x];
        const uint32_t top = t.wa * ra[t.a] + t.wb * ra[t.b];
        const uint32_t bottom = t.wa * rb[t.a] + t.wb * rb[t.b];
        out[x] = ty.wa * top + ty.wb * bottom;
    }
}

// Gives the same number as row would at column x, without computing the rest of the row.
uint32_t GridRowInterpolator::at(const cv::Mat& grid, int y, int x) const {
    const Tap ty = tapOf(y, grid.rows, shift_);
    const Tap& t = columns_[x];
    const uint16_t* ra = grid.ptr<uint16_t>(ty.a);
    const uint16_t* rb = grid.ptr<uint16_t>(ty.b);
    return ty.wa * (t.wa * ra[t.a] + t.wb * ra[t.b]) + ty.wb * (t.wa * rb[t.a] + t.wb * rb[t.b]);
}

// Rebuilds the column taps on each call; for many rows of one grid, keeping an interpolator avoids
// that.
void upsampleGridRow(const cv::Mat& grid, int shift, int y, int width, uint32_t* out) {
    GridRowInterpolator(grid.cols, shift, width).row(grid, y, out);
}

// The weights of all images added must sum to weightSum in every grid cell, and weightSum must be
// a power of two, because result divides by shifting: 512 gives a weightShift_ of 9.
PyramidBlendAccumulator::PyramidBlendAccumulator(cv::Size size, int channels, int levels,
                                                 int gridLevel, int weightSum,
                                                 Workspace* workspace, const char* name)
    : size_(size), channels_(channels), levels_(levels), gridLevel_(gridLevel),
      weightShift_(0), workspace_(workspace), name_(name) {
    while ((1 << weightShift_) < weightSum) ++weightShift_;
    cv::Size s = size;
    for (int k = 0; k < levels_; ++k) {
        sizes_.push_back(s);
        const std::string level = std::to_string(k);
        sums_.push_back(workspaceMat(workspace, name_ + ".sum" + level, s.height, s.width,
                                     CV_32SC(channels)));
        sums_.back().setTo(0);
        // Only levels coarser than the grid total their weights, as rounding in pyramidDown can
        // move the sum off its constant. The others get an empty matrix, which keeps weights_
        // indexed by level.
        if (k > gridLevel_) {
            weights_.push_back(workspaceMat(workspace, name_ + ".weight" + level, s.height,
                                            s.width, CV_32SC1));
            weights_.back().setTo(0);
        } else {
            weights_.emplace_back();
        }
        s = cv::Size((s.width + 1) / 2, (s.height + 1) / 2);
    }
}

// Counts what persists between add calls; the temporary pyramids are not included.
size_t PyramidBlendAccumulator::bytesHeld() const {
    size_t total = 0;
    for (const auto& m : sums_) total += m.total() * m.elemSize();
    for (const auto& m : weights_) total += m.total() * m.elemSize();
    return total;
}

// Expects an 8-bit image of the constructed size and 16-bit weights with the dimensions of level
// gridLevel_.
void PyramidBlendAccumulator::add(const cv::Mat& image, const cv::Mat& weights,
                                  const ClarivexExecutor* executor) {
    const int n = channels_;
    // Gaussian levels 1.. of the image (level 0 is the image itself).
    std::vector<cv::Mat> gaussian(levels_);
    gaussian[0] = image;
    for (int k = 1; k < levels_; ++k) {
        gaussian[k] = workspaceMat(workspace_, name_ + ".g" + std::to_string(k), sizes_[k].height,
                                   sizes_[k].width, CV_16SC(n));
        pyramidDown(gaussian[k - 1], gaussian[k], executor);
    }
    // Weights of the levels coarser than the grid, by the same binomial steps.
    std::vector<cv::Mat> coarseWeights(levels_);
    cv::Mat previous = weights;
    for (int k = gridLevel_ + 1; k < levels_; ++k) {
        coarseWeights[k] = workspaceMat(workspace_, name_ + ".w" + std::to_string(k),
                                        sizes_[k].height, sizes_[k].width, CV_16UC1);
        pyramidDown(previous, coarseWeights[k], executor);
        previous = coarseWeights[k];
    }
    for (int k = 0; k < levels_; ++k) {
        const bool top = k == levels_ - 1;
        const cv::Size s = sizes_[k];
        cv::Mat& sum = sums_[k];
        const GridRowInterpolator interpolate(weights.cols, std::max(0, gridLevel_ - k), s.width);
        runRowBands(executor, s.height, bandsFor(s.height), [&](int begin, int end) {
            // Work rows belong to one band, so bands share no scratch memory and each writes only
            // its own rows of the sums.
            std::vector<int16_t> up(static_cast<size_t>(s.width) * n);
            std::vector<int32_t> scratch(static_cast<size_t>(s.width / 2 + 3) * n);
            std::vector<uint32_t> w(static_cast<size_t>(s.width));
            std::vector<int32_t> band(static_cast<size_t>(s.width) * n);
            for (int y = begin; y < end; ++y) {
                // The coarsest level has nothing below it to subtract, so its band is the Gaussian
                // level itself, carrying the overall brightness.
                if (top) std::fill(up.begin(), up.end(), 0);
                else pyramidUpRow(gaussian[k + 1], y, s.width, up.data(), scratch.data());
                if (k == 0) {
                    const uint8_t* g = image.ptr<uint8_t>(y);
                    for (int x = 0; x < s.width * n; ++x) band[x] = g[x] - up[x];
                } else {
                    const int16_t* g = gaussian[k].ptr<int16_t>(y);
                    for (int x = 0; x < s.width * n; ++x) band[x] = g[x] - up[x];
                }
                // The sums must fit in 32 bits. With weights summing to 512 and a grid at level 2,
                // level 0 has a total weight of 512 * 64 = 32768, and differences up to 255 reach
                // about 8.4 million.
                int32_t* acc = sum.ptr<int32_t>(y);
                if (k <= gridLevel_) {
                    interpolate.row(weights, y, w.data());
                } else {
                    const uint16_t* cw = coarseWeights[k].ptr<uint16_t>(y);
                    int32_t* ws = weights_[k].ptr<int32_t>(y);
                    for (int x = 0; x < s.width; ++x) {
                        w[x] = cw[x];
                        ws[x] += cw[x];
                    }
                }
                if (n == 1) {
                    for (int x = 0; x < s.width; ++x) acc[x] += static_cast<int32_t>(w[x]) * band[x];
                } else {
                    for (int x = 0; x < s.width; ++x) {
                        acc[2 * x] += static_cast<int32_t>(w[x]) * band[2 * x];
                        acc[2 * x + 1] += static_cast<int32_t>(w[x]) * band[2 * x + 1];
                    }
                }
            }
        });
    }
}

// Only reads the sums and weight totals, so they are unchanged afterwards.
void PyramidBlendAccumulator::result(cv::Mat& out, const ClarivexExecutor* executor) {
    const int n = channels_;
    cv::Mat collapsed;
    for (int k = levels_ - 1; k >= 0; --k) {
        const cv::Size s = sizes_[k];
        const cv::Mat& sum = sums_[k];
        // Two buffers alternate because level k is written while level k + 1 is still being read.
        cv::Mat level = workspaceMat(workspace_, name_ + ".r" + std::to_string(k % 2), s.height,
                                     s.width, CV_16SC(n));
        // Exact shift where the weights' sum is a known constant.
        const int shift = k <= gridLevel_ ? weightShift_ + 2 * (gridLevel_ - k + 1) : 0;
        runRowBands(executor, s.height, bandsFor(s.height), [&](int begin, int end) {
            std::vector<int16_t> up(static_cast<size_t>(s.width) * n, 0);
            std::vector<int32_t> scratch(static_cast<size_t>(s.width / 2 + 3) * n);
            for (int y = begin; y < end; ++y) {
                // At the coarsest level collapsed is still empty and up keeps its initial zeros.
                if (!collapsed.empty()) pyramidUpRow(collapsed, y, s.width, up.data(), scratch.data());
                const int32_t* acc = sum.ptr<int32_t>(y);
                const int32_t* ws = k > gridLevel_ ? weights_[k].ptr<int32_t>(y) : nullptr;
                int16_t* r = level.ptr<int16_t>(y);
                for (int x = 0; x < s.width; ++x)
                    for (int c = 0; c < n; ++c) {
                        // Where a coarse pixel's total weight is 0, the band counts as 0 and only
                        // the upsampled coarser level remains.
                        int32_t v;
                        if (ws == nullptr) v = roundShift(acc[x * n + c], shift);
                        else v = ws[x] > 0 ? roundedQuotient(acc[x * n + c], ws[x]) : 0;
                        v += up[x * n + c];
                        // Clamped before narrowing, since a plain cast would wrap an out-of-range
                        // sum to the opposite sign.
                        r[x * n + c] = static_cast<int16_t>(std::min(std::max(v, -32768), 32767));
                    }
            }
        });
        collapsed = level;
    }
    out.create(size_, CV_8UC(n));
    collapsed.convertTo(out, CV_8U);  // saturating
}

}  // namespace clarivex
