#include "fusion/transition_refinement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

const double kBlurSigmas[kDefocusBlurs] = {2.0, 4.0, 8.0};
// The residual's window [1 6 1] x [1 6 1].
const int32_t kWindow[3] = {1, 6, 1};

struct BlurTaps {
    std::vector<int32_t> taps[kDefocusBlurs];
    int radius[kDefocusBlurs];
    BlurTaps() {
        for (int s = 0; s < kDefocusBlurs; ++s) {
            taps[s] = defocusTaps(kBlurSigmas[s]);
            radius[s] = static_cast<int>(taps[s].size() / 2);
        }
    }
};
const BlurTaps& blurTaps() {
    static const BlurTaps taps;
    return taps;
}

// G Y at (x, y) in Q4: the separable integer blur summed exactly (at most 1024^2 x 255),
// rounded once.
int32_t blurAt(const cv::Mat& luma, const std::vector<int32_t>& t, int x, int y) {
    const int r = static_cast<int>(t.size() / 2);
    int32_t sum = 0;
    for (int j = -r; j <= r; ++j) {
        const uint8_t* row = luma.ptr<uint8_t>(clampIndex(y + j, luma.rows));
        int32_t h = 0;
        for (int i = -r; i <= r; ++i) h += t[i + r] * row[clampIndex(x + i, luma.cols)];
        sum += t[j + r] * h;
    }
    return (sum + 32768) >> 16;
}

// Per frame, the labels within `reach` cells of each block when more than one (else 0).
std::vector<uint64_t> bandMasks(const cv::Mat& labels, int reach) {
    const int gw = labels.cols, gh = labels.rows;
    std::vector<uint64_t> across(static_cast<size_t>(gw) * gh), masks(across.size());
    for (int y = 0; y < gh; ++y) {
        const uint8_t* l = labels.ptr<uint8_t>(y);
        for (int x = 0; x < gw; ++x) {
            uint64_t m = 0;
            for (int i = std::max(0, x - reach); i <= std::min(gw - 1, x + reach); ++i) m |= uint64_t{1} << l[i];
            across[static_cast<size_t>(y) * gw + x] = m;
        }
    }
    for (int y = 0; y < gh; ++y)
        for (int x = 0; x < gw; ++x) {
            uint64_t m = 0;
            for (int j = std::max(0, y - reach); j <= std::min(gh - 1, y + reach); ++j)
                m |= across[static_cast<size_t>(j) * gw + x];
            masks[static_cast<size_t>(y) * gw + x] = (m & (m - 1)) != 0 ? m : 0;
        }
    return masks;
}

// Picks the frame of the least residual among the mask's frames; kNone when not clear.
constexpr int kNone = -1;
int choose(uint64_t mask, const int64_t* residual, int64_t margin, int ratio16) {
    int best = kNone;
    int64_t least = std::numeric_limits<int64_t>::max(), second = least;
    for (int f = 0; mask >> f != 0; ++f) {
        if ((mask >> f & 1) == 0) continue;
        if (residual[f] < least) {
            second = least;
            least = residual[f];
            best = f;
        } else {
            second = std::min(second, residual[f]);
        }
    }
    return 16 * second > ratio16 * least + 16 * margin ? best : kNone;
}

}  // namespace

std::vector<int32_t> defocusTaps(double sigma) {
    const int r = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<double> g(static_cast<size_t>(2 * r + 1));
    double total = 0.0;
    for (int i = -r; i <= r; ++i) total += g[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
    // Floors, then the remainder to the largest fractions, symmetric pairs alike (the
    // centre takes an odd one): the taps stay symmetric with one peak.
    std::vector<int32_t> t(g.size());
    std::vector<double> fraction(g.size());
    int32_t sum = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        const double v = 1024.0 * g[i] / total;
        t[i] = static_cast<int32_t>(std::floor(v));
        fraction[i] = v - t[i];
        sum += t[i];
    }
    int32_t remainder = 1024 - sum;
    if (remainder % 2 == 1) {
        ++t[r];
        --remainder;
    }
    std::vector<int> side(static_cast<size_t>(r));
    for (int i = 0; i < r; ++i) side[i] = i + 1;
    std::stable_sort(side.begin(), side.end(), [&](int a, int b) { return fraction[r + a] > fraction[r + b]; });
    for (size_t k = 0; remainder >= 2 && k < side.size(); ++k, remainder -= 2) {
        ++t[r - side[k]];
        ++t[r + side[k]];
    }
    // Zero taps at the ends do nothing but cost.
    while (t.size() > 1 && t.front() == 0) {
        t.erase(t.begin());
        t.pop_back();
    }
    return t;
}

std::vector<int64_t> defocusResiduals(const std::vector<cv::Mat>& luma, const std::vector<int>& candidates,
                                      int x, int y) {
    const BlurTaps& taps = blurTaps();
    const int w = luma[0].cols, h = luma[0].rows;
    std::vector<int64_t> out;
    for (const int f : candidates) {
        int64_t total = 0;
        for (const int j : candidates) {
            if (j == f) continue;
            int64_t least = std::numeric_limits<int64_t>::max();
            for (int s = 0; s < kDefocusBlurs; ++s) {
                int64_t sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int px = clampIndex(x + dx, w), py = clampIndex(y + dy, h);
                        const int64_t d = 16 * luma[j].at<uint8_t>(py, px) - blurAt(luma[f], taps.taps[s], px, py);
                        sum += kWindow[dy + 1] * kWindow[dx + 1] * d * d;
                    }
                least = std::min(least, sum);
            }
            total += least;
        }
        out.push_back(total);
    }
    return out;
}

void refineByDefocus(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift, int reach,
                     int64_t margin, int ratio16, cv::Mat& overrides) {
    const int w = luma[0].cols, h = luma[0].rows;
    const int gw = labels.cols, gh = labels.rows;
    const std::vector<uint64_t> masks = bandMasks(labels, reach);
    const BlurTaps& taps = blurTaps();
    const int n = static_cast<int>(luma.size());
    // Tiles of pixels: the blurs are made once per tile over it and a one-pixel margin
    // (the residual's window), at clamped coordinates as the per-pixel definition has them.
    constexpr int kTile = 32;
    const int regionSide = kTile + 2;
    std::vector<int32_t> horizontal;
    std::vector<int32_t> blurred(static_cast<size_t>(n) * kDefocusBlurs * regionSide * regionSide);
    std::vector<int64_t> pairResidual(static_cast<size_t>(n) * n * kTile * kTile);
    std::vector<int64_t> squares(static_cast<size_t>(regionSide) * regionSide);
    std::vector<int64_t> residual(static_cast<size_t>(n));
    for (int y0 = 0; y0 < h; y0 += kTile) {
        const int y1 = std::min(h, y0 + kTile);
        for (int x0 = 0; x0 < w; x0 += kTile) {
            const int x1 = std::min(w, x0 + kTile);
            uint64_t frames = 0;
            for (int by = y0 >> shift; by <= std::min(gh - 1, (y1 - 1) >> shift); ++by)
                for (int bx = x0 >> shift; bx <= std::min(gw - 1, (x1 - 1) >> shift); ++bx)
                    frames |= masks[static_cast<size_t>(by) * gw + bx];
            if (frames == 0) continue;
            const int rw = x1 - x0 + 2, rh = y1 - y0 + 2;
            auto at = [&](int f, int s) {
                return &blurred[(static_cast<size_t>(f) * kDefocusBlurs + s) * regionSide * regionSide];
            };
            for (int f = 0; f < n; ++f) {
                if ((frames >> f & 1) == 0) continue;
                for (int s = 0; s < kDefocusBlurs; ++s) {
                    const std::vector<int32_t>& t = taps.taps[s];
                    const int r = taps.radius[s];
                    // Horizontal sums of the image rows the region's blurs read.
                    const int top = std::max(0, y0 - 1 - r), bottom = std::min(h, y1 + 1 + r);
                    horizontal.assign(static_cast<size_t>(bottom - top) * rw, 0);
                    for (int yy = top; yy < bottom; ++yy) {
                        const uint8_t* row = luma[f].ptr<uint8_t>(yy);
                        int32_t* out = &horizontal[static_cast<size_t>(yy - top) * rw];
                        for (int c = 0; c < rw; ++c) {
                            const int xx = clampIndex(x0 - 1 + c, w);
                            int32_t sum = 0;
                            for (int i = -r; i <= r; ++i) sum += t[i + r] * row[clampIndex(xx + i, w)];
                            out[c] = sum;
                        }
                    }
                    int32_t* g = at(f, s);
                    for (int rr = 0; rr < rh; ++rr) {
                        const int yy = clampIndex(y0 - 1 + rr, h);
                        for (int c = 0; c < rw; ++c) {
                            int32_t sum = 0;
                            for (int j = -r; j <= r; ++j)
                                sum += t[j + r] * horizontal[static_cast<size_t>(clampIndex(yy + j, h) - top) * rw + c];
                            g[rr * regionSide + c] = (sum + 32768) >> 16;
                        }
                    }
                }
            }
            // Per ordered pair (f sharp, j explained by it): the least windowed residual.
            for (int f = 0; f < n; ++f) {
                if ((frames >> f & 1) == 0) continue;
                for (int j = 0; j < n; ++j) {
                    if (j == f || (frames >> j & 1) == 0) continue;
                    int64_t* e = &pairResidual[(static_cast<size_t>(f) * n + j) * kTile * kTile];
                    for (int s = 0; s < kDefocusBlurs; ++s) {
                        const int32_t* g = at(f, s);
                        for (int rr = 0; rr < rh; ++rr) {
                            const uint8_t* row = luma[j].ptr<uint8_t>(clampIndex(y0 - 1 + rr, h));
                            for (int c = 0; c < rw; ++c) {
                                const int64_t d = 16 * row[clampIndex(x0 - 1 + c, w)] - g[rr * regionSide + c];
                                squares[rr * regionSide + c] = d * d;
                            }
                        }
                        for (int yy = 0; yy < y1 - y0; ++yy)
                            for (int xx = 0; xx < x1 - x0; ++xx) {
                                int64_t sum = 0;
                                for (int dy = 0; dy < 3; ++dy)
                                    for (int dx = 0; dx < 3; ++dx)
                                        sum += kWindow[dy] * kWindow[dx] * squares[(yy + dy) * regionSide + xx + dx];
                                int64_t& least = e[yy * kTile + xx];
                                least = s == 0 ? sum : std::min(least, sum);
                            }
                    }
                }
            }
            for (int y = y0; y < y1; ++y) {
                const uint64_t* blockMasks = &masks[static_cast<size_t>(std::min(gh - 1, y >> shift)) * gw];
                uint8_t* o = overrides.ptr<uint8_t>(y);
                for (int x = x0; x < x1; ++x) {
                    const uint64_t mask = blockMasks[std::min(gw - 1, x >> shift)];
                    if (mask == 0) continue;
                    const size_t p = static_cast<size_t>(y - y0) * kTile + (x - x0);
                    for (int f = 0; f < n; ++f) {
                        residual[f] = 0;
                        if ((mask >> f & 1) == 0) continue;
                        for (int j = 0; j < n; ++j)
                            if (j != f && (mask >> j & 1) != 0)
                                residual[f] += pairResidual[(static_cast<size_t>(f) * n + j) * kTile * kTile + p];
                    }
                    const int chosen = choose(mask, residual.data(), margin, ratio16);
                    if (chosen != kNone) o[x] = static_cast<uint8_t>(chosen);
                }
            }
        }
    }
}

}  // namespace clarivex
