#include "fusion/quality_pyramid.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "pipeline/executor.h"
#include "pipeline/workspace.h"

namespace clarivex {
namespace {

int bandsFor(int rows) { return std::max(1, rows / 32); }

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Rounded division by 2^bits, half up; an arithmetic shift floors negative values.
inline int32_t roundShift(int32_t v, int bits) { return (v + (1 << (bits - 1))) >> bits; }

template <typename T>
void downRows(const cv::Mat& src, cv::Mat& dst, int channels, int begin, int end) {
    static const int k[5] = {1, 4, 6, 4, 1};
    const int sw = src.cols, sh = src.rows;
    std::vector<int32_t> column(static_cast<size_t>(sw) * channels);
    for (int y = begin; y < end; ++y) {
        const T* rows[5];
        for (int j = 0; j < 5; ++j) rows[j] = src.ptr<T>(clampIndex(2 * y - 2 + j, sh));
        for (int x = 0; x < sw * channels; ++x) {
            int32_t s = 0;
            for (int j = 0; j < 5; ++j) s += k[j] * rows[j][x];
            column[x] = s;
        }
        T* out = dst.ptr<T>(y);
        for (int x = 0; x < dst.cols; ++x) {
            for (int c = 0; c < channels; ++c) {
                int32_t s = 0;
                for (int i = 0; i < 5; ++i)
                    s += k[i] * column[clampIndex(2 * x - 2 + i, sw) * channels + c];
                out[x * channels + c] = static_cast<T>(roundShift(s, 8));
            }
        }
    }
}

// Finer-level value from the coarser level: even positions (1 6 1) / 8, odd (4 4) / 8.
inline void upTaps(int x, int n, int* idx, int* w) {
    const int h = x >> 1;
    if ((x & 1) == 0) {
        idx[0] = clampIndex(h - 1, n); idx[1] = clampIndex(h, n); idx[2] = clampIndex(h + 1, n);
        w[0] = 1; w[1] = 6; w[2] = 1;
    } else {
        idx[0] = clampIndex(h, n); idx[1] = clampIndex(h + 1, n); idx[2] = idx[1];
        w[0] = 4; w[1] = 4; w[2] = 0;
    }
}

void upRows(const cv::Mat& src, cv::Mat& dst, int channels, int begin, int end) {
    const int sw = src.cols, sh = src.rows;
    std::vector<int32_t> column(static_cast<size_t>(sw) * channels);
    std::vector<int> xi(static_cast<size_t>(dst.cols) * 3), xw(static_cast<size_t>(dst.cols) * 3);
    for (int x = 0; x < dst.cols; ++x) upTaps(x, sw, &xi[3 * x], &xw[3 * x]);
    for (int y = begin; y < end; ++y) {
        int yi[3], yw[3];
        upTaps(y, sh, yi, yw);
        const int16_t* r0 = src.ptr<int16_t>(yi[0]);
        const int16_t* r1 = src.ptr<int16_t>(yi[1]);
        const int16_t* r2 = src.ptr<int16_t>(yi[2]);
        for (int x = 0; x < sw * channels; ++x)
            column[x] = yw[0] * r0[x] + yw[1] * r1[x] + yw[2] * r2[x];
        int16_t* out = dst.ptr<int16_t>(y);
        for (int x = 0; x < dst.cols; ++x) {
            const int* i = &xi[3 * x];
            const int* w = &xw[3 * x];
            for (int c = 0; c < channels; ++c) {
                const int32_t s = w[0] * column[i[0] * channels + c] +
                                  w[1] * column[i[1] * channels + c] +
                                  w[2] * column[i[2] * channels + c];
                out[x * channels + c] = static_cast<int16_t>(roundShift(s, 6));
            }
        }
    }
}

// Round-half-up quotient of sum / weight (weight > 0), floor semantics for negatives.
inline int32_t roundedQuotient(int64_t sum, int64_t weight) {
    const int64_t n = 2 * sum + weight, d = 2 * weight;
    int64_t q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
    return static_cast<int32_t>(q);
}

}  // namespace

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
    dst.create(half, src.type());
    const int channels = src.channels();
    runRowBands(executor, half.height, bandsFor(half.height), [&](int begin, int end) {
        if (src.depth() == CV_16U)
            downRows<uint16_t>(src, dst, channels, begin, end);
        else
            downRows<int16_t>(src, dst, channels, begin, end);
    });
}

void pyramidUp(const cv::Mat& src, cv::Mat& dst, cv::Size size,
               const ClarivexExecutor* executor) {
    dst.create(size, src.type());
    runRowBands(executor, size.height, bandsFor(size.height),
                [&](int begin, int end) { upRows(src, dst, src.channels(), begin, end); });
}

PyramidBlendAccumulator::PyramidBlendAccumulator(cv::Size size, int channels, int levels,
                                                 Workspace* workspace, const char* name)
    : size_(size), channels_(channels), levels_(levels), workspace_(workspace), name_(name) {
    cv::Size s = size;
    for (int k = 0; k < levels_; ++k) {
        const std::string level = std::to_string(k);
        sums_.push_back(workspaceMat(workspace, name_ + ".sum" + level, s.height, s.width,
                                     CV_32SC(channels)));
        weights_.push_back(
            workspaceMat(workspace, name_ + ".weight" + level, s.height, s.width, CV_32SC1));
        sums_.back().setTo(0);
        weights_.back().setTo(0);
        s = cv::Size((s.width + 1) / 2, (s.height + 1) / 2);
    }
}

void PyramidBlendAccumulator::add(const cv::Mat& image, const cv::Mat& weight,
                                  const ClarivexExecutor* executor) {
    cv::Mat gaussian = workspaceMat(workspace_, name_ + ".g0", size_.height, size_.width,
                                    CV_16SC(channels_));
    image.convertTo(gaussian, CV_16S);
    cv::Mat w = weight;
    cv::Mat expanded;
    for (int k = 0; k < levels_; ++k) {
        const bool top = k == levels_ - 1;
        cv::Mat coarser, coarserWeight;
        if (!top) {
            coarser = workspaceMat(workspace_, name_ + ".g" + std::to_string(k + 1),
                                   (gaussian.rows + 1) / 2, (gaussian.cols + 1) / 2,
                                   CV_16SC(channels_));
            pyramidDown(gaussian, coarser, executor);
            expanded = workspaceMat(workspace_, name_ + ".up", gaussian.rows, gaussian.cols,
                                    CV_16SC(channels_));
            pyramidUp(coarser, expanded, gaussian.size(), executor);
            coarserWeight = workspaceMat(workspace_, name_ + ".w" + std::to_string(k + 1),
                                         (w.rows + 1) / 2, (w.cols + 1) / 2, CV_16UC1);
            pyramidDown(w, coarserWeight, executor);
        }
        cv::Mat& sum = sums_[k];
        cv::Mat& wsum = weights_[k];
        const int n = channels_;
        runRowBands(executor, gaussian.rows, bandsFor(gaussian.rows), [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const int16_t* g = gaussian.ptr<int16_t>(y);
                const int16_t* u = top ? nullptr : expanded.ptr<int16_t>(y);
                const uint16_t* wr = w.ptr<uint16_t>(y);
                int32_t* s = sum.ptr<int32_t>(y);
                int32_t* ws = wsum.ptr<int32_t>(y);
                for (int x = 0; x < gaussian.cols; ++x) {
                    const int32_t wx = wr[x];
                    if (wx == 0) continue;
                    ws[x] += wx;
                    for (int c = 0; c < n; ++c) {
                        const int32_t band = g[x * n + c] - (top ? 0 : u[x * n + c]);
                        s[x * n + c] += wx * band;
                    }
                }
            }
        });
        if (top) break;
        gaussian = coarser;
        w = coarserWeight;
    }
}

void PyramidBlendAccumulator::result(cv::Mat& out, const ClarivexExecutor* executor) {
    cv::Mat collapsed;
    for (int k = levels_ - 1; k >= 0; --k) {
        const cv::Mat& sum = sums_[k];
        const cv::Mat& wsum = weights_[k];
        cv::Mat level = workspaceMat(workspace_, name_ + ".r" + std::to_string(k), sum.rows,
                                     sum.cols, CV_16SC(channels_));
        cv::Mat expanded;
        if (!collapsed.empty()) {
            expanded = workspaceMat(workspace_, name_ + ".up", sum.rows, sum.cols,
                                    CV_16SC(channels_));
            pyramidUp(collapsed, expanded, sum.size(), executor);
        }
        const int n = channels_;
        runRowBands(executor, sum.rows, bandsFor(sum.rows), [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const int32_t* s = sum.ptr<int32_t>(y);
                const int32_t* ws = wsum.ptr<int32_t>(y);
                const int16_t* u = expanded.empty() ? nullptr : expanded.ptr<int16_t>(y);
                int16_t* r = level.ptr<int16_t>(y);
                for (int x = 0; x < sum.cols; ++x) {
                    for (int c = 0; c < n; ++c) {
                        int32_t v = ws[x] > 0 ? roundedQuotient(s[x * n + c], ws[x]) : 0;
                        if (u) v += u[x * n + c];
                        r[x * n + c] = static_cast<int16_t>(std::min(std::max(v, -32768), 32767));
                    }
                }
            }
        });
        collapsed = level;
    }
    out.create(size_, CV_8UC(channels_));
    collapsed.convertTo(out, CV_8U);  // saturating
}

}  // namespace clarivex
