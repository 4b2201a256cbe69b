#include "fusion/focus_boundary.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fusion/focus_measure.h"
#include "pipeline/executor.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

void gridArgmax(const std::vector<cv::Mat>& weights, cv::Mat& labels) {
    const cv::Size grid = weights[0].size();
    labels.create(grid, CV_8UC1);
    // Frame by frame along a row: a later frame takes the cell only with a larger weight.
    std::vector<uint16_t> top(static_cast<size_t>(grid.width));
    for (int y = 0; y < grid.height; ++y) {
        uint8_t* l = labels.ptr<uint8_t>(y);
        const uint16_t* first = weights[0].ptr<uint16_t>(y);
        std::copy(first, first + grid.width, top.begin());
        std::fill(l, l + grid.width, uint8_t{0});
        for (size_t i = 1; i < weights.size(); ++i) {
            const uint16_t* w = weights[i].ptr<uint16_t>(y);
            const uint8_t frame = static_cast<uint8_t>(i);
            for (int x = 0; x < grid.width; ++x) {
                l[x] = w[x] > top[x] ? frame : l[x];
                top[x] = std::max(top[x], w[x]);
            }
        }
    }
}

void interpolationCells(int v, int cells, int shift, int& before, int& after) {
    // Grid coordinate (v + 0.5) / 2^shift - 0.5, as the weight interpolation has it.
    const int factor = 1 << shift;
    const int t = 2 * v + 1 - factor;
    const int cell = t >= 0 ? t / (2 * factor) : -1;
    before = clampIndex(cell, cells);
    after = clampIndex(cell + 1, cells);
}

namespace {

// The Laplacian of the 3 x 3 binomial as one 5 x 5 kernel (16 x the smoothed luma's
// 4-neighbour Laplacian): the outer product [1 2 1] x [1 2 1] convolved with the cross.
struct DetailKernel {
    int32_t k[5][5];
    DetailKernel() {
        static const int32_t b[3] = {1, 2, 1};
        for (auto& row : k)
            for (int32_t& v : row) v = 0;
        auto addSmooth = [&](int cy, int cx, int32_t scale) {
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) k[cy + j - 1][cx + i - 1] += scale * b[j] * b[i];
        };
        addSmooth(2, 2, 4);
        addSmooth(2, 1, -1);
        addSmooth(2, 3, -1);
        addSmooth(1, 2, -1);
        addSmooth(3, 2, -1);
    }
};
const DetailKernel kDetail;

}  // namespace

float pixelDetail(const cv::Mat& luma, int x, int y) {
    int32_t lap = 0;
    if (x >= 2 && y >= 2 && x + 2 < luma.cols && y + 2 < luma.rows) {
        for (int j = 0; j < 5; ++j) {
            const uint8_t* row = luma.ptr<uint8_t>(y + j - 2) + x - 2;
            const int32_t* k = kDetail.k[j];
            lap += k[0] * row[0] + k[1] * row[1] + k[2] * row[2] + k[3] * row[3] + k[4] * row[4];
        }
    } else {
        // Replicated edges: the smoothing and the Laplacian each clamp their own taps.
        auto smooth = [&](int px, int py) {
            static const int32_t b[3] = {1, 2, 1};
            int32_t sum = 0;
            for (int j = -1; j <= 1; ++j) {
                const uint8_t* row = luma.ptr<uint8_t>(clampIndex(py + j, luma.rows));
                for (int i = -1; i <= 1; ++i) sum += b[j + 1] * b[i + 1] * row[clampIndex(px + i, luma.cols)];
            }
            return sum;
        };
        const int xl = clampIndex(x - 1, luma.cols), xr = clampIndex(x + 1, luma.cols);
        const int yu = clampIndex(y - 1, luma.rows), yd = clampIndex(y + 1, luma.rows);
        lap = 4 * smooth(x, y) - smooth(xl, y) - smooth(xr, y) - smooth(x, yu) - smooth(x, yd);
    }
    return static_cast<float>(static_cast<double>(lap) * lap / 256.0);
}

void transitionDetailRowScalar(const int16_t* up, const int16_t* mid, const int16_t* down, float* out,
                               int x, int width) {
    for (; x < width; ++x) {
        const int32_t lap = 4 * mid[x] - mid[x - 1] - mid[x + 1] - up[x] - down[x];
        out[x] = static_cast<float>(static_cast<double>(lap) * lap / 256.0);
    }
}

void transitionDetailRowNeon(const int16_t* up, const int16_t* mid, const int16_t* down, float* out,
                             int width) {
    int x = 0;
    // |lap| <= 4 x 4080 fits 16 bits, its square 32. Scaling by 2^-8 after the rounding
    // to float rounds as the scalar form's division in double does.
    const float scale = 1.0f / 256.0f;
    for (; x + 8 <= width; x += 8) {
        const int16x8_t lap = vsubq_s16(
            vsubq_s16(vshlq_n_s16(vld1q_s16(mid + x), 2), vaddq_s16(vld1q_s16(mid + x - 1), vld1q_s16(mid + x + 1))),
            vaddq_s16(vld1q_s16(up + x), vld1q_s16(down + x)));
        const int32x4_t lo = vmull_s16(vget_low_s16(lap), vget_low_s16(lap));
        const int32x4_t hi = vmull_s16(vget_high_s16(lap), vget_high_s16(lap));
        vst1q_f32(out + x, vmulq_n_f32(vcvtq_f32_s32(lo), scale));
        vst1q_f32(out + x + 4, vmulq_n_f32(vcvtq_f32_s32(hi), scale));
    }
    transitionDetailRowScalar(up, mid, down, out, x, width);
}

void refineTransitions(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift,
                       float ratio, float floor, int reach, const ClarivexExecutor* executor,
                       cv::Mat& overrides) {
    const cv::Size size = luma[0].size();
    overrides.create(size, CV_8UC1);
    // Columns in runs that read the same cells.
    struct ColumnRun {
        int begin, end, left, right;
    };
    std::vector<ColumnRun> runs;
    for (int x = 0; x < size.width; ++x) {
        int l, r;
        interpolationCells(x, labels.cols, shift, l, r);
        l = std::max(0, l - reach);
        r = std::min(labels.cols - 1, r + reach);
        if (runs.empty() || runs.back().left != l || runs.back().right != r) runs.push_back({x, x, l, r});
        runs.back().end = x + 1;
    }
    struct Candidates {
        int count;
        uint8_t label[64];
    };
    // With a ratio of at least 1 a tie for the strongest detail never overrides, and
    // without a tie the choice does not depend on the candidates' order: they are taken in
    // frame order from a mask. A smaller ratio lets the first of tied candidates in scan
    // order win, so their order is kept.
    const bool orderFree = ratio >= 1.0f;
    runRowBands(executor, size.height, std::max(1, size.height / 32), [&](int begin, int end) {
        // The distinct labels of each run's cells, in scan order; rows that read the same
        // cell rows share them. Most runs see one label: the column-wise least and largest
        // label of the cell rows find those without visiting their cells one by one.
        std::vector<Candidates> candidates(runs.size());
        std::vector<size_t> mixed;  // the runs of more than one label
        // Adjacent mixed runs merged, with the frames any of them names (bit per frame).
        struct Span {
            int begin, end;
            uint64_t frames;
        };
        std::vector<Span> spans;
        const int w = size.width, h = size.height;
        // Smoothed rows y - 1, y, y + 1 with a replicated column each side, and the
        // measure of every frame along the spans.
        std::vector<int16_t> smoothed(3 * static_cast<size_t>(w + 2));
        std::vector<uint16_t> column(static_cast<size_t>(w) + 2);
        std::vector<float> detail(luma.size() * static_cast<size_t>(w));
        std::vector<uint8_t> least(static_cast<size_t>(labels.cols)), largest(least.size());
        int cachedAbove = -1, cachedBelow = -1;
        for (int y = begin; y < end; ++y) {
            int above, below;
            interpolationCells(y, labels.rows, shift, above, below);
            above = std::max(0, above - reach);
            below = std::min(labels.rows - 1, below + reach);
            if (above != cachedAbove || below != cachedBelow) {
                cachedAbove = above;
                cachedBelow = below;
                mixed.clear();
                spans.clear();
                uint8_t* __restrict lo = least.data();
                uint8_t* __restrict hi = largest.data();
                std::memcpy(lo, labels.ptr<uint8_t>(above), least.size());
                std::memcpy(hi, labels.ptr<uint8_t>(above), largest.size());
                for (int cy = above + 1; cy <= below; ++cy) {
                    const uint8_t* __restrict l = labels.ptr<uint8_t>(cy);
                    for (int cx = 0; cx < labels.cols; ++cx) {
                        lo[cx] = std::min(lo[cx], l[cx]);
                        hi[cx] = std::max(hi[cx], l[cx]);
                    }
                }
                // A run is one label when its columns' least and largest agree: the spread
                // largest - least of the columns, OR-ed over the run's columns, is 0.
                for (int cx = 0; cx < labels.cols; ++cx) hi[cx] = static_cast<uint8_t>(hi[cx] - lo[cx]);
                for (size_t k = 0; k < runs.size(); ++k) {
                    Candidates& c = candidates[k];
                    const uint8_t first = lo[runs[k].left];
                    uint8_t differs = hi[runs[k].left];
                    for (int cx = runs[k].left + 1; cx <= runs[k].right; ++cx)
                        differs = static_cast<uint8_t>(differs | hi[cx] | (lo[cx] ^ first));
                    c.count = 0;
                    if (differs == 0) {
                        c.label[c.count++] = first;
                        continue;
                    }
                    mixed.push_back(k);
                    uint64_t frames = 0;
                    if (orderFree) {
                        for (int cy = above; cy <= below; ++cy) {
                            const uint8_t* l = labels.ptr<uint8_t>(cy);
                            for (int cx = runs[k].left; cx <= runs[k].right; ++cx) frames |= uint64_t{1} << l[cx];
                        }
                        for (uint64_t m = frames; m != 0; m &= m - 1)
                            c.label[c.count++] = static_cast<uint8_t>(__builtin_ctzll(m));
                    } else {
                        for (int cy = above; cy <= below; ++cy) {
                            const uint8_t* l = labels.ptr<uint8_t>(cy);
                            for (int cx = runs[k].left; cx <= runs[k].right; ++cx) {
                                bool seen = false;
                                for (int j = 0; j < c.count && !seen; ++j) seen = c.label[j] == l[cx];
                                if (!seen) c.label[c.count++] = l[cx];
                                frames |= uint64_t{1} << l[cx];
                            }
                        }
                    }
                    if (!spans.empty() && spans.back().end == runs[k].begin) {
                        spans.back().end = runs[k].end;
                        spans.back().frames |= frames;
                    } else {
                        spans.push_back({runs[k].begin, runs[k].end, frames});
                    }
                }
            }
            uint8_t* o = overrides.ptr<uint8_t>(y);
            std::memset(o, kNoOverride, static_cast<size_t>(size.width));
            for (const Span& span : spans) {
                // Smoothed columns [begin - 1, end] within the frame are exact when the
                // smoothing runs over two columns more on each side (or to the frame's edge).
                const int from = std::max(0, span.begin - 2), to = std::min(w, span.end + 2);
                for (size_t f = 0; f < luma.size(); ++f) {
                    if ((span.frames >> f & 1) == 0) continue;
                    int16_t* rows[3];
                    for (int k = 0; k < 3; ++k) {
                        rows[k] = &smoothed[static_cast<size_t>(k) * (w + 2) + 1];
                        const int r = clampIndex(y + k - 1, h);
                        focusSmoothRowTwoPassNeon(luma[f].ptr<uint8_t>(clampIndex(r - 1, h)) + from,
                                                  luma[f].ptr<uint8_t>(r) + from,
                                                  luma[f].ptr<uint8_t>(clampIndex(r + 1, h)) + from, column.data(),
                                                  rows[k] + from, to - from);
                    }
                    if (from == 0) rows[1][-1] = rows[1][0];
                    if (to == w) rows[1][w] = rows[1][w - 1];
                    float* d = &detail[f * static_cast<size_t>(w)];
                    transitionDetailRowNeon(rows[0] + span.begin, rows[1] + span.begin, rows[2] + span.begin,
                                            d + span.begin, span.end - span.begin);
                }
            }
            for (const size_t k : mixed) {
                const Candidates& c = candidates[k];
                if (c.count == 2) {
                    // The usual pair, without branches: the larger detail (the first on a
                    // tie) against the other (the measure is never negative).
                    const float* d0 = &detail[c.label[0] * static_cast<size_t>(w)];
                    const float* d1 = &detail[c.label[1] * static_cast<size_t>(w)];
                    for (int x = runs[k].begin; x < runs[k].end; ++x) {
                        const float best = std::max(d0[x], d1[x]), second = std::min(d0[x], d1[x]);
                        const uint8_t chosen = d1[x] > d0[x] ? c.label[1] : c.label[0];
                        o[x] = (best > floor && best > ratio * second) ? chosen : kNoOverride;
                    }
                    continue;
                }
                for (int x = runs[k].begin; x < runs[k].end; ++x) {
                    float best = -1.0f, second = 0.0f;
                    uint8_t chosen = kNoOverride;
                    for (int j = 0; j < c.count; ++j) {
                        const float d = detail[c.label[j] * static_cast<size_t>(w) + x];
                        if (d > best) {
                            second = std::max(second, best);
                            best = d;
                            chosen = c.label[j];
                        } else {
                            second = std::max(second, d);
                        }
                    }
                    o[x] = (best > floor && best > ratio * second) ? chosen : kNoOverride;
                }
            }
        }
    });
}

namespace {

// True when every byte of v is 0xFF (two 64-bit lanes: cheaper than a horizontal minimum
// under SIMDe).
inline bool allSet(uint8x16_t v) {
    const uint64x2_t words = vreinterpretq_u64_u8(v);
    return (vgetq_lane_u64(words, 0) & vgetq_lane_u64(words, 1)) == ~uint64_t{0};
}

inline bool noneSet(uint8x16_t v) {
    const uint64x2_t words = vreinterpretq_u64_u8(v);
    return (vgetq_lane_u64(words, 0) | vgetq_lane_u64(words, 1)) == 0;
}

}  // namespace

void overrideLumaRowScalar(const uint8_t* overrides, uint8_t frame, uint8_t* weights, int x, int width) {
    for (; x < width; ++x)
        if (overrides[x] != kNoOverride) weights[x] = overrides[x] == frame ? 255 : 0;
}

void overrideLumaRowNeon(const uint8_t* overrides, uint8_t frame, uint8_t* weights, int width) {
    int x = 0;
    const uint8x16_t none = vdupq_n_u8(kNoOverride), own = vdupq_n_u8(frame);
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t t = vld1q_u8(overrides + x);
        // Most of a row is not overridden: leave those weights untouched.
        const uint8x16_t keep = vceqq_u8(t, none);
        if (allSet(keep)) continue;
        vst1q_u8(weights + x, vbslq_u8(keep, vld1q_u8(weights + x), vceqq_u8(t, own)));
    }
    overrideLumaRowScalar(overrides, frame, weights, x, width);
}

void overrideChromaRowScalar(const uint8_t* above, const uint8_t* below, int lumaWidth, uint8_t frame,
                             uint8_t* weights, int x, int width) {
    for (; x < width; ++x) {
        const int x1 = std::min(2 * x + 1, lumaWidth - 1);
        const uint8_t l = above[2 * x];
        if (l != kNoOverride && above[x1] == l && below[2 * x] == l && below[x1] == l) weights[x] = l == frame ? 255 : 0;
    }
}

void overrideChromaRowNeon(const uint8_t* above, const uint8_t* below, int lumaWidth, uint8_t frame,
                           uint8_t* weights, int width) {
    int x = 0;
    const uint8x16_t none = vdupq_n_u8(kNoOverride), own = vdupq_n_u8(frame);
    // Sixteen weights read luma columns 2x .. 2x + 31, all inside the row.
    for (; x + 16 <= width && 2 * x + 32 <= lumaWidth; x += 16) {
        const uint8x16x2_t a = vld2q_u8(above + 2 * x), b = vld2q_u8(below + 2 * x);
        const uint8x16_t l = a.val[0];
        const uint8x16_t agree = vandq_u8(vandq_u8(vceqq_u8(a.val[1], l), vceqq_u8(b.val[0], l)), vceqq_u8(b.val[1], l));
        const uint8x16_t take = vbicq_u8(agree, vceqq_u8(l, none));
        if (noneSet(take)) continue;
        vst1q_u8(weights + x, vbslq_u8(take, vceqq_u8(l, own), vld1q_u8(weights + x)));
    }
    overrideChromaRowScalar(above, below, lumaWidth, frame, weights, x, width);
}

}  // namespace clarivex
