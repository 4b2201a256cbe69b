#include "fusion/focus_selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fusion/focus_selection_rows.h"
#include "pipeline/executor.h"
#include "pipeline/workspace.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Row sums of a (2r + 1) window for `count` rows at once (independent running sums keep
// the adder busy; each row's sequence of operations is that of one row alone): padded[k]
// is row k with r + 1 replicated values before and r after, d[k] its output row.
template <int count>
void boxRowSums(const float* const* padded, float* const* d, int r, int w) {
    double sum[count];
    for (int k = 0; k < count; ++k) {
        sum[k] = 0.0;
        for (int i = 0; i <= 2 * r; ++i) sum[k] += padded[k][i + 1];
    }
    for (int x = 0; x < w; ++x)
        for (int k = 0; k < count; ++k) {
            d[k][x] = static_cast<float>(sum[k]);
            // Adds the tap entering at x + r + 1, drops the one leaving at x - r.
            sum[k] += static_cast<double>(padded[k][x + 2 * r + 2]) - padded[k][x + 1];
        }
}

// Windows up to this radius are summed directly in float (a few additions per value,
// vectorised, rows independent); wider ones run the sums below.
constexpr int kSmallBox = 2;

// dst = mean of src over a (2r + 1)^2 window (r <= kSmallBox), edge values replicated: per
// row, the column sums of its 2r + 1 rows (top first), then the window along the row
// (left first), times 1 / (2r + 1)^2 in float.
void smallBoxMean(const cv::Mat& src, int r, cv::Mat& dst) {
    const int w = src.cols, h = src.rows;
    const float scale = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
    // Rows are independent: bands on the call's executor.
    runRowBands(currentExecutor(), h, std::max(1, h / 32), [&](int begin, int end) {
        std::vector<float> padded(static_cast<size_t>(w) + 2 * r);
        float* column = padded.data() + r;
        const float* rows[2 * kSmallBox + 1];
        for (int y = begin; y < end; ++y) {
            for (int j = -r; j <= r; ++j) rows[j + r] = src.ptr<float>(clampIndex(y + j, h));
            boxColumnSumRowNeon(rows, 2 * r + 1, column, w);
            std::fill(padded.begin(), padded.begin() + r, column[0]);
            std::fill(padded.end() - r, padded.end(), column[w - 1]);
            boxWindowRowNeon(column, r, scale, dst.ptr<float>(y), w);
        }
    });
}

// dst = mean of src over a (2r + 1)^2 window, edge values replicated: running sums in
// double (horizontal, then vertical), in a fixed order. dst must not be src. The
// horizontal sums stream through a ring of rows just ahead of the vertical sums (computed
// four rows at a time), so the pass reads src and writes dst once and the rest stays in
// cache; the operations and their order are those of two whole passes.
void boxMean(const cv::Mat& src, int r, cv::Mat& dst) {
    dst.create(src.size(), CV_32FC1);
    if (r <= 0) {
        src.copyTo(dst);
        return;
    }
    if (r <= kSmallBox) {
        smallBoxMean(src, r, dst);
        return;
    }
    const int w = src.cols, h = src.rows;
    constexpr int kRows = 4;
    const int ringRows = 2 * r + 2 + kRows;
    std::vector<float> ring(static_cast<size_t>(ringRows) * w);
    const size_t paddedWidth = static_cast<size_t>(w) + 2 * r + 2;
    std::vector<float> padding(paddedWidth * kRows);
    auto slot = [&](int row) { return &ring[static_cast<size_t>(row % ringRows) * w]; };
    int computed = -1;  // the last row whose horizontal sums are in the ring
    // The horizontal sums of rows up to `row` (and a few beyond), in order.
    auto ensure = [&](int row) {
        while (computed < row) {
            const int first = computed + 1, rows = std::min(kRows, h - first);
            const float* padded[kRows];
            float* d[kRows];
            for (int k = 0; k < rows; ++k) {
                const float* s = src.ptr<float>(first + k);
                float* p = &padding[paddedWidth * k];
                std::fill(p, p + r + 1, s[0]);
                std::copy(s, s + w, p + r + 1);
                std::fill(p + r + 1 + w, p + paddedWidth, s[w - 1]);
                padded[k] = p;
                d[k] = slot(first + k);
            }
            if (rows == kRows) boxRowSums<kRows>(padded, d, r, w);
            else
                for (int k = 0; k < rows; ++k) boxRowSums<1>(padded + k, d + k, r, w);
            computed += rows;
        }
    };
    const double scale = 1.0 / static_cast<double>((2 * r + 1) * (2 * r + 1));
    std::vector<double> sums(static_cast<size_t>(w), 0.0);
    double* total = sums.data();
    for (int j = -r; j <= r; ++j) {
        const int row = clampIndex(j, h);
        ensure(row);
        const float* s = slot(row);
        for (int x = 0; x < w; ++x) total[x] += s[x];
    }
    for (int y = 0; y < h; ++y) {
        float* d = dst.ptr<float>(y);
        const int addRow = clampIndex(y + r + 1, h);
        ensure(addRow);
        const float* add = slot(addRow);
        const float* remove = slot(clampIndex(y - r, h));
        for (int x = 0; x < w; ++x) {
            d[x] = static_cast<float>(total[x] * scale);
            total[x] += static_cast<double>(add[x]) - remove[x];
        }
    }
}

// boxMean of an 8-bit map (as float), with the same bytes: every partial sum of small
// integers is exact in float and double alike, so the window sums are exact integers S and
// the mean is S times the scale boxMean uses. The sums run in integers (a ring of row
// sums just ahead of the column sums), which is much cheaper than in double.
void integerBoxMean(const cv::Mat& src, int r, cv::Mat& dst) {
    dst.create(src.size(), CV_32FC1);
    const int w = src.cols, h = src.rows;
    const int ringRows = 2 * r + 2;
    std::vector<int32_t> ring(static_cast<size_t>(ringRows) * w), sums(static_cast<size_t>(w), 0);
    auto slot = [&](int row) { return &ring[static_cast<size_t>(row % ringRows) * w]; };
    int computed = -1;
    auto ensure = [&](int row) {
        for (; computed < row; ++computed) {
            const uint8_t* s = src.ptr<uint8_t>(computed + 1);
            int32_t* d = slot(computed + 1);
            int32_t sum = 0;
            for (int i = -r; i <= r; ++i) sum += s[clampIndex(i, w)];
            for (int x = 0; x < w; ++x) {
                d[x] = sum;
                sum += s[std::min(x + r + 1, w - 1)] - s[std::max(x - r, 0)];
            }
        }
    };
    const int count = (2 * r + 1) * (2 * r + 1);
    const double scale = 1.0 / static_cast<double>(count);
    const float smallScale = 1.0f / static_cast<float>(count);
    for (int j = -r; j <= r; ++j) {
        const int row = clampIndex(j, h);
        ensure(row);
        const int32_t* s = slot(row);
        for (int x = 0; x < w; ++x) sums[x] += s[x];
    }
    for (int y = 0; y < h; ++y) {
        float* d = dst.ptr<float>(y);
        const int addRow = clampIndex(y + r + 1, h);
        ensure(addRow);
        const int32_t* add = slot(addRow);
        const int32_t* remove = slot(clampIndex(y - r, h));
        int32_t* total = sums.data();
        if (r <= kSmallBox)
            for (int x = 0; x < w; ++x) d[x] = static_cast<float>(total[x]) * smallScale;
        else
            for (int x = 0; x < w; ++x) d[x] = static_cast<float>(static_cast<double>(total[x]) * scale);
        for (int x = 0; x < w; ++x) total[x] += add[x] - remove[x];
    }
}

// The selection's maps come from the workspace of the current call when there is one.
cv::Mat gridMap(const char* name, cv::Size grid, int type) {
    return workspaceMat(currentWorkspace(), std::string("selection.") + name, grid.height, grid.width, type);
}

// Weights where no frame is clearly sharper: the mean weights of the confident blocks
// within reach (a normalised convolution on a grid of cells), mixed with the block's own
// by its confidence. Weights come in raw (any scale) and leave as shares of 1 per block.
// A flat or ambiguous block between confident ones takes their frame instead of
// alternating with its neighbours; a wide area without any takes the soft mix of its own.
void spreadUncertainWeights(std::vector<cv::Mat>& weights, const cv::Mat& confidence,
                            const std::vector<cv::Mat>& covered, size_t reference, int blockShift,
                            const SelectionTuning& tuning) {
    const size_t n = weights.size();
    const int gw = confidence.cols, gh = confidence.rows;
    const int cell = std::max(1, tuning.spreadCell >> blockShift);
    const int cw = (gw + cell - 1) / cell, ch = (gh + cell - 1) / cell;
    const int reach = tuning.spreadRadius;
    // The block's own share and the trust it lends, per confidence byte.
    float own[256], trust[256];
    const float low = static_cast<float>(tuning.spreadLow), high = static_cast<float>(tuning.spreadHigh);
    for (int v = 0; v < 256; ++v) {
        const float c = static_cast<float>(v) / 255.0f;
        own[v] = std::min(1.0f, std::max(0.0f, (c - low) / (high - low)));
        trust[v] = own[v] + static_cast<float>(tuning.spreadTrustFloor);
    }
    const ClarivexExecutor* executor = currentExecutor();
    // Per cell: the trust and the trusted shares of every frame (plane n is the trust).
    std::vector<cv::Mat> sums(n + 1);
    for (size_t i = 0; i <= n; ++i)
        sums[i] = workspaceMat(currentWorkspace(), "selection.spreadSum" + std::to_string(i), ch, cw, CV_32FC1);
    // Per cell row: the shares and trusted shares of its block rows summed down the
    // columns, then across each cell.
    runRowBands(executor, ch, std::max(1, ch / 16), [&](int begin, int end) {
        std::vector<float> total(static_cast<size_t>(gw)), t(total.size()), columns((n + 1) * total.size());
        for (int cy = begin; cy < end; ++cy) {
            std::fill(columns.begin(), columns.end(), 0.0f);
            for (int y = cy * cell; y < std::min(gh, (cy + 1) * cell); ++y) {
                const uint8_t* c = confidence.ptr<uint8_t>(y);
                std::fill(total.begin(), total.end(), 0.0f);
                for (size_t i = 0; i < n; ++i) {
                    const float* w = weights[i].ptr<float>(y);
                    for (int x = 0; x < gw; ++x) total[x] += w[x];
                }
                float* trusted = &columns[n * static_cast<size_t>(gw)];
                for (int x = 0; x < gw; ++x) {
                    t[x] = trust[c[x]];
                    trusted[x] += t[x];
                }
                for (size_t i = 0; i < n; ++i) {
                    float* w = weights[i].ptr<float>(y);
                    float* column = &columns[i * static_cast<size_t>(gw)];
                    // No weight at all (every frame far below the best): the reference's.
                    const float none = i == reference ? 1.0f : 0.0f;
                    for (int x = 0; x < gw; ++x) {
                        const float share = total[x] > 1e-30f ? w[x] / std::max(total[x], 1e-30f) : none;
                        w[x] = share;
                        column[x] += t[x] * share;
                    }
                }
            }
            for (size_t i = 0; i <= n; ++i) {
                const float* column = &columns[i * static_cast<size_t>(gw)];
                float* sum = sums[i].ptr<float>(cy);
                for (int cx = 0; cx < cw; ++cx) {
                    float v = 0.0f;
                    for (int x = cx * cell; x < std::min(gw, (cx + 1) * cell); ++x) v += column[x];
                    sum[cx] = v;
                }
            }
        }
    });
    // Box sums over (2 reach + 1)^2 cells, nothing beyond the grid; then each frame's mean
    // share. Rows first into `across`, then columns.
    cv::Mat across = workspaceMat(currentWorkspace(), "selection.spreadAcross", ch, cw, CV_32FC1);
    std::vector<cv::Mat> spread(n);
    for (size_t i = 0; i < n; ++i)
        spread[i] = workspaceMat(currentWorkspace(), "selection.spread" + std::to_string(i), ch, cw, CV_32FC1);
    auto boxCells = [&](const cv::Mat& src, cv::Mat& dst) {
        for (int cy = 0; cy < ch; ++cy) {
            const float* s = src.ptr<float>(cy);
            float* a = across.ptr<float>(cy);
            for (int cx = 0; cx < cw; ++cx) {
                float sum = 0.0f;
                for (int k = std::max(0, cx - reach); k <= std::min(cw - 1, cx + reach); ++k) sum += s[k];
                a[cx] = sum;
            }
        }
        for (int cy = 0; cy < ch; ++cy) {
            float* d = dst.ptr<float>(cy);
            std::fill(d, d + cw, 0.0f);
            for (int k = std::max(0, cy - reach); k <= std::min(ch - 1, cy + reach); ++k) {
                const float* a = across.ptr<float>(k);
                for (int cx = 0; cx < cw; ++cx) d[cx] += a[cx];
            }
        }
    };
    for (size_t i = 0; i <= n; ++i) boxCells(sums[i], i < n ? spread[i] : sums[n]);
    for (size_t i = 0; i < n; ++i)
        for (int cy = 0; cy < ch; ++cy) {
            float* d = spread[i].ptr<float>(cy);
            const float* t = sums[n].ptr<float>(cy);
            for (int cx = 0; cx < cw; ++cx) d[cx] /= t[cx];  // the trust floor keeps t above 0
        }
    // Bilinear between cell centres, edge cells replicated: along the rows once per cell
    // row (into `wide`, block columns), then down the columns per block row.
    struct Tap {
        int a, b;
        float f;
    };
    auto tapOf = [cell](int p, int cells) {
        const float u = (static_cast<float>(p) + 0.5f) / static_cast<float>(cell) - 0.5f;
        const int a = static_cast<int>(std::floor(u));
        const float f = u - static_cast<float>(a);
        return Tap{clampIndex(a, cells), clampIndex(a + 1, cells), f};
    };
    std::vector<Tap> columns(static_cast<size_t>(gw));
    for (int x = 0; x < gw; ++x) columns[x] = tapOf(x, cw);
    std::vector<cv::Mat> wide(n);
    for (size_t i = 0; i < n; ++i) {
        wide[i] = workspaceMat(currentWorkspace(), "selection.spreadWide" + std::to_string(i), ch, gw, CV_32FC1);
        for (int cy = 0; cy < ch; ++cy) {
            const float* s = spread[i].ptr<float>(cy);
            float* d = wide[i].ptr<float>(cy);
            for (int x = 0; x < gw; ++x) {
                const Tap& t = columns[x];
                d[x] = (1.0f - t.f) * s[t.a] + t.f * s[t.b];
            }
        }
    }
    runRowBands(executor, gh, std::max(1, gh / 32), [&](int begin, int end) {
        std::vector<float> mine(static_cast<size_t>(gw));
        for (int y = begin; y < end; ++y) {
            const Tap t = tapOf(y, ch);
            const uint8_t* c = confidence.ptr<uint8_t>(y);
            for (int x = 0; x < gw; ++x) mine[x] = own[c[x]];
            for (size_t i = 0; i < n; ++i) {
                const float* a = wide[i].ptr<float>(t.a);
                const float* b = wide[i].ptr<float>(t.b);
                float* w = weights[i].ptr<float>(y);
                if (i == reference) {
                    for (int x = 0; x < gw; ++x)
                        w[x] = mine[x] * w[x] + (1.0f - mine[x]) * ((1.0f - t.f) * a[x] + t.f * b[x]);
                    continue;
                }
                // A frame takes no spread weight where it does not cover the block.
                const uint8_t* k = covered[i].ptr<uint8_t>(y);
                for (int x = 0; x < gw; ++x) {
                    const float around = k[x] != 0 ? (1.0f - t.f) * a[x] + t.f * b[x] : 0.0f;
                    w[x] = mine[x] * w[x] + (1.0f - mine[x]) * around;
                }
            }
        }
    });
}

}  // namespace

// The q-quantile of a CV_32FC1 map of non-negative values: its k-th smallest value (k =
// q n, as std::nth_element finds it). Non-negative floats order as their bit patterns, so
// two counting passes (the high 16 bits, then the low 16 bits of the values in the high
// bucket that holds rank k) find it in linear time whatever the values.
float nonNegativeQuantile(const cv::Mat& m, double q) {
    const size_t n = m.total();
    if (n == 0) return 0.0f;
    const size_t k = std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n)));
    auto bitsOf = [](float v) {
        uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    std::vector<uint32_t> counts(65536, 0);
    for (int y = 0; y < m.rows; ++y) {
        const float* v = m.ptr<float>(y);
        for (int x = 0; x < m.cols; ++x) ++counts[bitsOf(v[x]) >> 16];
    }
    // The bucket of rank k, and the rank within it.
    auto find = [&](size_t rank, uint32_t& bucket) {
        size_t below = 0;
        for (bucket = 0; below + counts[bucket] <= rank; ++bucket) below += counts[bucket];
        return rank - below;
    };
    uint32_t high = 0;
    const size_t rank = find(k, high);
    std::fill(counts.begin(), counts.end(), 0u);
    for (int y = 0; y < m.rows; ++y) {
        const float* v = m.ptr<float>(y);
        for (int x = 0; x < m.cols; ++x) {
            const uint32_t b = bitsOf(v[x]);
            if (b >> 16 == high) ++counts[b & 0xFFFF];
        }
    }
    uint32_t low = 0;
    find(rank, low);
    const uint32_t bits = high << 16 | low;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

FocusSelection selectFocus(std::vector<cv::Mat>& energies, const std::vector<cv::Mat>& covered,
                           const std::vector<cv::Mat>& means, size_t reference, int blockShift,
                           const SelectionTuning& tuning) {
    const size_t n = energies.size();
    const cv::Mat& guide = means[reference];
    // Rows that depend on nothing but their own inputs run in bands on the executor of the
    // call (the same bytes in any order). Buffers are taken outside the bands.
    const ClarivexExecutor* executor = currentExecutor();
    auto rowBands = [executor](int rows, const std::function<void(int, int)>& band) {
        runRowBands(executor, rows, std::max(1, rows / 32), band);
    };
    const cv::Size grid = guide.size();
    const int gw = grid.width, gh = grid.height;
    cv::Mat temp = gridMap("temp", grid, CV_32FC1);

    // A second, coarser band: the squared Laplacian of the binomially smoothed block means,
    // per pixel of the block. Where the finest band is empty in every frame (soft detail,
    // strong defocus) it still tells a sharp frame from a blurred one.
    if (tuning.coarseWeight > 0.0) {
        const float area = static_cast<float>(tuning.coarseWeight) * static_cast<float>(1 << (2 * blockShift));
        cv::Mat smooth = gridMap("smooth", grid, CV_32FC1);
        for (size_t i = 0; i < n; ++i) {
            const cv::Mat& m = means[i];
            rowBands(gh, [&](int begin, int end) {
                std::vector<float> column(static_cast<size_t>(gw) + 2);
                for (int y = begin; y < end; ++y) {
                    const float* a = m.ptr<float>(clampIndex(y - 1, gh));
                    const float* b = m.ptr<float>(y);
                    const float* c = m.ptr<float>(clampIndex(y + 1, gh));
                    float* v = column.data() + 1;
                    for (int x = 0; x < gw; ++x) v[x] = (a[x] + 2.0f * b[x] + c[x]) * 0.25f;
                    v[-1] = v[0];
                    v[gw] = v[gw - 1];
                    float* s = smooth.ptr<float>(y);
                    for (int x = 0; x < gw; ++x) s[x] = (v[x - 1] + 2.0f * v[x] + v[x + 1]) * 0.25f;
                }
            });
            rowBands(gh, [&](int begin, int end) {
                for (int y = begin; y < end; ++y) {
                    const float* up = smooth.ptr<float>(clampIndex(y - 1, gh));
                    const float* mid = smooth.ptr<float>(y);
                    const float* down = smooth.ptr<float>(clampIndex(y + 1, gh));
                    float* e = energies[i].ptr<float>(y);
                    auto add = [&](int x, float left, float right) {
                        const float lap = 4.0f * mid[x] - left - right - up[x] - down[x];
                        e[x] += area * lap * lap;
                    };
                    // The interior without the edge clamps, so the loop vectorises.
                    add(0, mid[0], mid[std::min(1, gw - 1)]);
                    for (int x = 1; x < gw - 1; ++x) add(x, mid[x - 1], mid[x + 1]);
                    if (gw > 1) add(gw - 1, mid[gw - 2], mid[gw - 1]);
                }
            });
        }
    }

    // The measure's window.
    for (size_t i = 0; i < n; ++i) {
        boxMean(energies[i], tuning.energyRadius, temp);
        std::swap(energies[i], temp);
    }
    // The energy in context: the geometric mean of the window's and a wide window's. A
    // defocused frame's local energy (the rim of a bokeh disc, compression blocks in a
    // smooth blur) wins a few blocks against a sharp frame's flat stretch; across the wide
    // window the sharp frame's own edges nearby win, and only a clearly stronger local lead
    // (a small sharp object) still carries its blocks.
    if (tuning.contextReach > 0) {
        cv::Mat wide = gridMap("context", grid, CV_32FC1);
        for (size_t i = 0; i < n; ++i) {
            boxMean(energies[i], std::max(1, tuning.contextReach >> blockShift), wide);
            rowBands(gh, [&](int begin, int end) {
                for (int y = begin; y < end; ++y)
                    selectionContextRowNeon(energies[i].ptr<float>(y), wide.ptr<float>(y), gw);
            });
        }
    }

    // Noise floor: energies of flat areas are noise, equal in every frame; adding the floor
    // makes frames that only differ by noise share the weight (which averages the noise).
    float floor = 0.5f;  // about noise sigma 0.25: noise-free flat areas still share
    {
        cv::Mat weakest = gridMap("weakest", grid, CV_32FC1);
        energies[0].copyTo(weakest);
        for (size_t i = 1; i < n; ++i) cv::min(weakest, energies[i], weakest);
        floor = std::max(floor, static_cast<float>(tuning.noiseFloorScale) * nonNegativeQuantile(weakest, 0.10));
    }

    // Best and second-best floored energy of the covered frames; the confidence from them:
    // how clearly the best beats the next, damped near the noise floor (flat areas).
    FocusSelection selection;
    selection.confidence = gridMap("confidence", grid, CV_8UC1);
    cv::Mat best = gridMap("best", grid, CV_32FC1), next = gridMap("next", grid, CV_32FC1);
    next.setTo(0);
    rowBands(gh, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* b = best.ptr<float>(y);
            float* s2 = next.ptr<float>(y);
            // The reference covers everything: it starts the running best.
            const float* er = energies[reference].ptr<float>(y);
            for (int x = 0; x < gw; ++x) b[x] = er[x] + floor;
            for (size_t i = 0; i < n; ++i) {
                if (i == reference) continue;
                const float* e = energies[i].ptr<float>(y);
                const uint8_t* c = covered[i].ptr<uint8_t>(y);
                // An uncovered block offers 0, below every floored energy (and never above the
                // second best, which starts at 0).
                selectionBestRowNeon(e, c, floor, b, s2, gw);
            }
        }
    });
    // The confidence counts a block as flat up to a few times the detail of the flattest
    // tenth of the best frame's blocks: the grain and compression noise of the sharp frame
    // (the weakest frame's floor above sits lower where compression smoothed a blur).
    const float flatFloor =
        tuning.flatFloorScale > 0.0
            ? std::max(floor, static_cast<float>(tuning.flatFloorScale) * (nonNegativeQuantile(best, tuning.flatFloorQuantile) - floor))
            : floor;
    rowBands(gh, [&](int begin, int end) {
        for (int y = begin; y < end; ++y)
            selectionConfidenceRowNeon(best.ptr<float>(y), next.ptr<float>(y), flatFloor,
                                       selection.confidence.ptr<uint8_t>(y), gw);
    });
    next.release();

    // Raw weights, in place of the energies: (energy ratio to the best) ^ power, times the
    // agreement with the reference's brightness over about 130 x 130 pixels (wide enough that
    // even a strong defocus moves little light across it: a sharp dark stripe and its grey
    // blur agree there): full up to 8 levels apart, none beyond 32.
    const int agreementRadius = tuning.agreementReach >> blockShift;
    int squarings = 0;  // the power is 2^squarings
    for (int p = 1; p < tuning.sharpnessPower; p *= 2) ++squarings;
    const float agreeFull = static_cast<float>(tuning.agreementFull), agreeNone = 4.0f * agreeFull;
    cv::Mat refMean = gridMap("refMean", grid, CV_32FC1);
    boxMean(guide, agreementRadius, refMean);
    for (size_t i = 0; i < n; ++i) {
        cv::Mat mean = gridMap("mean", grid, CV_32FC1);
        if (i != reference) boxMean(means[i], agreementRadius, mean);
        rowBands(gh, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                float* e = energies[i].ptr<float>(y);
                const float* b = best.ptr<float>(y);
                const float* m = i != reference ? mean.ptr<float>(y) : nullptr;
                const float* rm = refMean.ptr<float>(y);
                const uint8_t* c = i != reference ? covered[i].ptr<uint8_t>(y) : nullptr;
                selectionPowerRowNeon(e, b, floor, squarings, gw);
                if (m != nullptr) selectionAgreementRowNeon(e, m, rm, c, agreeFull, agreeNone, gw);
            }
        });
    }
    best.release();
    refMean.release();
    if (tuning.spreadRadius > 0)
        spreadUncertainWeights(energies, selection.confidence, covered, reference, blockShift, tuning);

    // Guided filter with the reference as guide: weights change where the reference has
    // an edge, not across flat areas.
    const int r = tuning.guideRadius;
    const float eps = static_cast<float>(tuning.guideEpsilon);
    cv::Mat I = gridMap("I", grid, CV_32FC1), product = gridMap("product", grid, CV_32FC1);
    cv::Mat meanI = gridMap("meanI", grid, CV_32FC1), varI = gridMap("varI", grid, CV_32FC1);
    cv::Mat meanP = gridMap("meanP", grid, CV_32FC1), covIp = gridMap("covIp", grid, CV_32FC1);
    rowBands(gh, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const float* g = guide.ptr<float>(y);
            float* i0 = I.ptr<float>(y);
            float* pp = product.ptr<float>(y);
            for (int x = 0; x < gw; ++x) {
                i0[x] = g[x] / 255.0f;
                pp[x] = i0[x] * i0[x];
            }
        }
    });
    boxMean(I, r, meanI);
    boxMean(product, r, varI);
    rowBands(gh, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            float* v = varI.ptr<float>(y);
            const float* m = meanI.ptr<float>(y);
            for (int x = 0; x < gw; ++x) v[x] = v[x] - m[x] * m[x];
        }
    });
    for (size_t i = 0; i < n; ++i) {
        cv::Mat& p = energies[i];
        rowBands(gh, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float* i0 = I.ptr<float>(y);
                const float* pr = p.ptr<float>(y);
                float* pp = product.ptr<float>(y);
                for (int x = 0; x < gw; ++x) pp[x] = i0[x] * pr[x];
            }
        });
        boxMean(p, r, meanP);
        boxMean(product, r, covIp);
        // a into covIp, b into meanP.
        rowBands(gh, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                float* a = covIp.ptr<float>(y);
                float* b = meanP.ptr<float>(y);
                const float* mi = meanI.ptr<float>(y);
                const float* vi = varI.ptr<float>(y);
                guidedCoefficientsRowNeon(a, b, mi, vi, eps, gw);
            }
        });
        boxMean(covIp, r, product);  // mean of a
        boxMean(meanP, r, temp);     // mean of b
        rowBands(gh, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const float* ma = product.ptr<float>(y);
                const float* mb = temp.ptr<float>(y);
                const float* i0 = I.ptr<float>(y);
                const uint8_t* c = i != reference ? covered[i].ptr<uint8_t>(y) : nullptr;
                float* q = p.ptr<float>(y);
                guidedOutputRowNeon(ma, mb, i0, c, q, gw);
            }
        });
    }

    // Normalise to kSelectionOne exactly: each frame rounds down, the largest takes the rest.
    selection.weights.resize(n);
    for (size_t i = 0; i < n; ++i)
        selection.weights[i] = gridMap(("weights" + std::to_string(i)).c_str(), grid, CV_16UC1);
    // Frame by frame over a row (the sums in frame order, as one block at a time would
    // take them), so the loops run along x and vectorise.
    rowBands(gh, [&](int begin, int end) {
        std::vector<float> total(static_cast<size_t>(gw)), top(total.size());
        std::vector<int32_t> argmax(total.size()), assigned(total.size());
        std::vector<uint16_t*> rows(n);
        for (int y = begin; y < end; ++y) {
            std::fill(total.begin(), total.end(), 0.0f);
            std::fill(top.begin(), top.end(), -1.0f);
            std::fill(argmax.begin(), argmax.end(), static_cast<int32_t>(reference));
            std::fill(assigned.begin(), assigned.end(), 0);
            for (size_t i = 0; i < n; ++i)
                selectionAccumulateRowNeon(energies[i].ptr<float>(y), static_cast<int32_t>(i), total.data(), top.data(),
                                           argmax.data(), gw);
            for (size_t i = 0; i < n; ++i)
                selectionShareRowNeon(energies[i].ptr<float>(y), total.data(), kSelectionOne,
                                      selection.weights[i].ptr<uint16_t>(y), assigned.data(), gw);
            for (size_t i = 0; i < n; ++i) rows[i] = selection.weights[i].ptr<uint16_t>(y);
            for (int x = 0; x < gw; ++x) {
                const size_t chosen = total[x] > 1e-6f ? static_cast<size_t>(argmax[x]) : reference;
                uint16_t& w = rows[chosen][x];
                w = static_cast<uint16_t>(std::max(0, w + kSelectionOne - assigned[x]));
            }
        }
    });
    return selection;
}

void coherentLabels(const cv::Mat& labels, const cv::Mat& confidence, const std::vector<cv::Mat>& covered,
                    size_t reference, int radius, int threshold, cv::Mat& out) {
    const size_t frames = covered.size();
    const cv::Size grid = labels.size();
    out.create(grid, CV_8UC1);
    cv::Mat vote = gridMap("vote", grid, CV_8UC1), best = gridMap("voteBest", grid, CV_32FC1);
    cv::Mat mean = gridMap("voteMean", grid, CV_32FC1);
    best.setTo(0);
    labels.copyTo(out);
    // Uncertain blocks first take the reference; each frame's vote then claims those it wins.
    for (int y = 0; y < grid.height; ++y) {
        const uint8_t* c = confidence.ptr<uint8_t>(y);
        uint8_t* o = out.ptr<uint8_t>(y);
        for (int x = 0; x < grid.width; ++x)
            if (c[x] < threshold) o[x] = static_cast<uint8_t>(reference);
    }
    // A vote below this (mean confidence over the window) is too thin to carry a label.
    const float least = 0.02f * static_cast<float>(threshold);
    for (size_t i = 0; i < frames; ++i) {
        bool votes = false;
        for (int y = 0; y < grid.height; ++y) {
            const uint8_t* l = labels.ptr<uint8_t>(y);
            const uint8_t* c = confidence.ptr<uint8_t>(y);
            uint8_t* v = vote.ptr<uint8_t>(y);
            uint8_t any = 0;
            for (int x = 0; x < grid.width; ++x) {
                v[x] = (l[x] == i && c[x] >= threshold) ? c[x] : 0;
                any |= v[x];
            }
            votes = votes || any != 0;
        }
        // Without a vote the frame's mean is 0 everywhere and claims nothing.
        if (!votes) continue;
        integerBoxMean(vote, radius, mean);
        for (int y = 0; y < grid.height; ++y) {
            const uint8_t* c = confidence.ptr<uint8_t>(y);
            const uint8_t* k = covered[i].ptr<uint8_t>(y);
            const float* m = mean.ptr<float>(y);
            float* b = best.ptr<float>(y);
            uint8_t* o = out.ptr<uint8_t>(y);
            const uint8_t frame = static_cast<uint8_t>(i);
            // Without branches (the outcome varies block by block): the frame claims an
            // uncertain block it covers where its vote is the strongest so far and not thin.
            for (int x = 0; x < grid.width; ++x) {
                const bool claims = c[x] < threshold && k[x] != 0 && m[x] > b[x] && !(m[x] < least);
                b[x] = claims ? m[x] : b[x];
                o[x] = claims ? frame : o[x];
            }
        }
    }
}

}  // namespace clarivex
