#include "fusion/transition_refinement.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fusion/transition_refinement_rows.h"
#include "pipeline/executor.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }
inline int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
inline uint32_t roundShift(uint64_t x, int shift) {
    return static_cast<uint32_t>((x >> shift) + ((x >> (shift - 1)) & 1u));
}

// Sigma 2 and 4 from half resolution, sigma 8 from quarter resolution: blurs of these
// sigmas there, with the 2 x 2 means before them and the linear upsampling after them,
// make the whole blur's variance (4, 16 and 64 squared pixels).
constexpr double kSmallSigma = 0.866;    // at half resolution, for sigma 2
constexpr double kReducedSigma = 1.94;   // at half and quarter resolution, for sigma 4 and 8
// The residual's window [1 6 1] x [1 6 1].
const int32_t kWindow[3] = {1, 6, 1};

struct BlurTaps {
    std::vector<int32_t> small, reduced;
    DefocusTaps smallTaps() const { return {small.data(), static_cast<int>(small.size() / 2)}; }
    DefocusTaps reducedTaps() const { return {reduced.data(), static_cast<int>(reduced.size() / 2)}; }
    // Blur b comes from level 1, 1, 2 with these taps.
    DefocusTaps tapsOf(int b) const { return b == 0 ? smallTaps() : reducedTaps(); }
    static int levelOf(int b) { return b == 2 ? 2 : 1; }
    BlurTaps() : small(defocusTaps(kSmallSigma)), reduced(defocusTaps(kReducedSigma)) {}
};
const BlurTaps& blurTaps() {
    static const BlurTaps taps;
    return taps;
}

// Whether the least residual leads the next by the factor and the margins, the noise's
// once per candidate beyond the first. Residuals stay below 2^36 (32 frames of 2^31): the
// products fit.
bool clearLead(uint64_t least, uint64_t second, int others, int64_t margin, const DefocusNoise& noise,
               int ratio16) {
    if (static_cast<int64_t>(16 * second) <=
        static_cast<int64_t>(ratio16 * least) + 16 * (margin + noise.margin * others))
        return false;
    const double lead = static_cast<double>(second - least);
    return lead * lead > noise.cross * others * static_cast<double>(least);
}

// Picks the frame of the least residual among the mask's frames; kNone when not clear.
constexpr int kNone = -1;
int choose(uint32_t mask, const uint64_t* residual, int64_t margin, const DefocusNoise& noise, int ratio16) {
    int best = kNone;
    uint64_t least = std::numeric_limits<uint64_t>::max(), second = least;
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
    // Residuals stay below 2^36 (32 frames of 2^31): the products fit.
    return clearLead(least, second, __builtin_popcount(mask) - 1, margin, noise, ratio16) ? best : kNone;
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

namespace {

// The straight definition of the blurs, plane by plane (the reference of the tiled form).
cv::Mat planeSum(const cv::Mat& in, DefocusTaps t, int shift) {
    cv::Mat out(in.size(), CV_32SC1);
    for (int v = 0; v < in.rows; ++v)
        for (int u = 0; u < in.cols; ++u) {
            uint64_t sum = 0;
            for (int j = -t.radius; j <= t.radius; ++j) {
                uint64_t row = 0;
                for (int i = -t.radius; i <= t.radius; ++i)
                    row += static_cast<uint64_t>(t.taps[i + t.radius]) *
                           static_cast<uint64_t>(in.at<int32_t>(clampIndex(v + j, in.rows), clampIndex(u + i, in.cols)));
                sum += static_cast<uint64_t>(t.taps[j + t.radius]) * row;
            }
            out.at<int32_t>(v, u) = static_cast<int32_t>(roundShift(sum, shift));
        }
    return out;
}

// The two samples (clamped) and weights around pixel x of a level of factor 2^level.
struct LinearTaps {
    int a, b;
    int32_t wa, wb;
};
LinearTaps upsampleTaps(int x, int level, int samples) {
    const int factor = 1 << level;
    const int k = x / factor, t = 2 * (x - k * factor) + 1 - factor;
    if (t < 0) return {clampIndex(k - 1, samples), clampIndex(k, samples), -t, 2 * factor + t};
    return {clampIndex(k, samples), clampIndex(k + 1, samples), 2 * factor - t, t};
}

}  // namespace

std::vector<cv::Mat> defocusReferenceBlurs(const cv::Mat& luma) {
    const BlurTaps& taps = blurTaps();
    const int w = luma.cols, h = luma.rows;
    cv::Mat y;
    luma.convertTo(y, CV_32S);
    // Level 1: 4 x the 2 x 2 sums (Q4); level 2: the rounded 2 x 2 means of level 1.
    cv::Mat level[3];
    level[0] = y;
    for (int l = 1; l < 3; ++l) {
        const cv::Mat& p = level[l - 1];
        level[l].create((p.rows + 1) / 2, (p.cols + 1) / 2, CV_32SC1);
        for (int v = 0; v < level[l].rows; ++v)
            for (int u = 0; u < level[l].cols; ++u) {
                int32_t sum = 0;
                for (int b = 0; b < 2; ++b)
                    for (int a = 0; a < 2; ++a)
                        sum += p.at<int32_t>(clampIndex(2 * v + b, p.rows), clampIndex(2 * u + a, p.cols));
                level[l].at<int32_t>(v, u) = l == 1 ? 4 * sum : (sum + 2) >> 2;
            }
    }
    std::vector<cv::Mat> out(kDefocusBlurs);
    for (int b = 0; b < kDefocusBlurs; ++b) {
        const int l = BlurTaps::levelOf(b);
        // The level blurred, then upsampled along rows (rounded), then columns (rounded).
        const cv::Mat r = planeSum(level[l], taps.tapsOf(b), 20);
        const int shift = l == 1 ? 2 : 3, half = 1 << (shift - 1);
        out[b].create(h, w, CV_16UC1);
        for (int v = 0; v < h; ++v)
            for (int x = 0; x < w; ++x) {
                const LinearTaps hx = upsampleTaps(x, l, r.cols), vy = upsampleTaps(v, l, r.rows);
                auto along = [&](int row) {
                    return (hx.wa * r.at<int32_t>(row, hx.a) + hx.wb * r.at<int32_t>(row, hx.b) + half) >> shift;
                };
                out[b].at<uint16_t>(v, x) = static_cast<uint16_t>((vy.wa * along(vy.a) + vy.wb * along(vy.b) + half) >> shift);
            }
    }
    return out;
}

std::vector<int64_t> defocusResiduals(const std::vector<cv::Mat>& luma, const std::vector<std::vector<cv::Mat>>& blurs,
                                      const std::vector<int>& candidates, int x, int y) {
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
                        const int64_t d = 16 * luma[j].at<uint8_t>(py, px) - blurs[f][s].at<uint16_t>(py, px);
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

namespace {

// The sizes of the three levels: full, half, quarter (odd sizes round up).
struct Levels {
    int w[3], h[3];
    explicit Levels(cv::Size size) {
        w[0] = size.width;
        h[0] = size.height;
        for (int l = 1; l < 3; ++l) {
            w[l] = (w[l - 1] + 1) / 2;
            h[l] = (h[l - 1] + 1) / 2;
        }
    }
};

inline int padTo(int v, int multiple) { return (v + multiple - 1) / multiple * multiple; }

// Rows are computed in whole vectors: a window is wider than asked, to a multiple of 8, and
// every buffer ends in slack. The extra columns read past what their inputs computed (other
// rows' values of the same kind, or zeros) and are never read by a column that was asked for.
constexpr size_t kSlack = 64;

// A window of a plane at one level: the values at coordinates [x0, x0 + w) x [y0, y0 + h),
// each the plane's value at the clamped coordinate. Filled at the coordinates as they are,
// then `clampEdges` copies the plane's edge into the parts beyond it.
template <typename T>
struct Window {
    int x0 = 0, y0 = 0, w = 0, h = 0;
    std::vector<T> v;
    void reset(int left, int top, int right, int bottom) {
        x0 = left;
        y0 = top;
        w = padTo(right - left, 8);
        h = bottom - top;
        if (v.size() < static_cast<size_t>(w) * h + kSlack) v.resize(static_cast<size_t>(w) * h + kSlack);
    }
    T* row(int y) { return &v[static_cast<size_t>(y - y0) * w]; }
    T* at(int x, int y) { return row(y) + (x - x0); }
    void clampEdges(int planeW, int planeH) {
        const int left = std::min(w, std::max(0, -x0)), right = std::min(w, std::max(0, x0 + w - planeW));
        if (left > 0 || right > 0)
            for (int y = 0; y < h; ++y) {
                T* r = &v[static_cast<size_t>(y) * w];
                std::fill(r, r + left, r[left]);
                std::fill(r + w - right, r + w, r[w - right - 1]);
            }
        for (int y = y0; y < 0 && y < y0 + h; ++y) std::memcpy(row(y), row(0), sizeof(T) * w);
        for (int y = std::max(y0, planeH); y < y0 + h; ++y) std::memcpy(row(y), row(planeH - 1), sizeof(T) * w);
    }
};

// Scratch of one worker: the windows of every frame a tile needs and the temporaries.
struct FrameWindows {
    Window<uint8_t> luma;              // the tile's and its rims
    Window<uint16_t> reduced[kDefocusBlurs];  // the blurs at their level (1, 1, 2), over the tile
    Window<uint16_t> blurred[kDefocusBlurs];  // a sub-tile's three blurs and its one-pixel rim
};
struct TileScratch {
    std::vector<FrameWindows> frames;
    Window<uint16_t> half, quarter, upsampled;
    std::vector<uint32_t> sums, squares, across;
    std::vector<const uint32_t*> rows;
    std::vector<std::vector<uint32_t>> pairs;  // per ordered pair (f, j): least windowed residual
    std::vector<uint32_t> masks;
    std::vector<uint8_t> need;
    std::vector<uint64_t> residual;
};

// Tiles make the coarse levels (64 pixels, a multiple of 4 so the levels align); sub-tiles
// of them, only those with pixels near a label change, the full-resolution work.
constexpr int kTile = 64;
constexpr int kSubTile = 16;

// How many standard deviations of the residuals' noise alone, and of the noise times the
// detail the blurs leave unexplained, the least residual must lead by (the best measured on
// ground-truth brackets with and without noise). The detail term leaves out the frames'
// 8-bit rounding (variance 1/12, all that a noise-free frame shows): bounded by half a
// level, it takes decisions away at sharp boundaries that the brackets show right.
constexpr double kNoiseDeviations = 3.0;
constexpr double kDetailDeviations = 1.0;
constexpr double kRoundingVariance = 1.0 / 12.0;

// The tile [x0, x1) x [y0, y1) and the windows its blurs need, by level.
struct TileGeometry {
    int x0, y0, x1, y1;
    int coarse[3][4];  // per level 1, 2: the blurred samples [left, top, right, bottom)
    int level[3][4];   // per level 1, 2: the level image before the blur
    int luma[4];
    TileGeometry(int tx0, int ty0, int tx1, int ty1, int reducedRadius)
        : x0(tx0), y0(ty0), x1(tx1), y1(ty1) {
        for (int l = 1; l < 3; ++l) {
            int* c = coarse[l];
            c[0] = (x0 >> l) - 2;
            c[1] = (y0 >> l) - 2;
            c[2] = (x1 >> l) + 3;
            c[3] = (y1 >> l) + 3;
        }
        const int r = reducedRadius;
        for (int k = 0; k < 4; ++k) level[2][k] = coarse[2][k] + (k < 2 ? -r : r);
        for (int k = 0; k < 4; ++k) {
            const int own = coarse[1][k] + (k < 2 ? -r : r), below = 2 * level[2][k];
            level[1][k] = k < 2 ? std::min(own, below) : std::max(own, below);
        }
        for (int k = 0; k < 4; ++k) {
            // The residual's one-pixel rim, and the pixels the level images are made of.
            const int edge = (k == 0 ? x0 : k == 1 ? y0 : k == 2 ? x1 : y1) + (k < 2 ? -1 : 1);
            luma[k] = k < 2 ? std::min(edge, 2 * level[1][k]) : std::max(edge, 2 * level[1][k]);
        }
    }
};

void fillLuma(const cv::Mat& y, const int* box, Window<uint8_t>& win) {
    win.reset(box[0], box[1], box[2], box[3]);
    const int w = y.cols;
    const int inLeft = std::max(0, win.x0), inRight = std::min(w, win.x0 + win.w);
    for (int r = win.y0; r < win.y0 + win.h; ++r) {
        const uint8_t* src = y.ptr<uint8_t>(clampIndex(r, y.rows));
        uint8_t* d = win.row(r);
        std::memcpy(d + (inLeft - win.x0), src + inLeft, static_cast<size_t>(inRight - inLeft));
        std::fill(d, d + (inLeft - win.x0), src[0]);
        std::fill(d + (inRight - win.x0), d + win.w, src[w - 1]);
    }
}

// The separable blur of a window into `out` over the box [left, top, right, bottom):
// horizontal sums of the rows the box needs, then the columns, rounded by `shift`.
template <typename T>
void blurWindow(Window<T>& in, DefocusTaps t, int shift, const int* box, TileScratch& s, Window<uint16_t>& out) {
    const int r = t.radius, top = box[1] - r, bottom = box[3] + r;
    out.reset(box[0], box[1], box[2], box[3]);
    const int width = out.w;
    s.sums.resize(static_cast<size_t>(bottom - top) * width + kSlack);
    for (int y = top; y < bottom; ++y)
        defocusBlurRowNeon(in.at(box[0] - r, y), t, &s.sums[static_cast<size_t>(y - top) * width], width);
    s.rows.resize(static_cast<size_t>(2 * r + 1));
    for (int y = box[1]; y < box[3]; ++y) {
        for (int j = 0; j <= 2 * r; ++j) s.rows[j] = &s.sums[static_cast<size_t>(y - r + j - top) * width];
        defocusBlurColumnNeon(s.rows.data(), t, shift, out.row(y), width);
    }
}

// The tile's luma window and its blurred coarse levels for frame f.
void reduceFrame(const cv::Mat& y, const Levels& lv, const TileGeometry& g, const BlurTaps& taps, TileScratch& s,
                 FrameWindows& fw) {
    fillLuma(y, g.luma, fw.luma);
    // Level 1: 2 x 2 sums of luma; level 2: 2 x 2 means of level 1.
    const int* b1 = g.level[1];
    s.half.reset(b1[0], b1[1], b1[2], b1[3]);
    for (int v = b1[1]; v < b1[3]; ++v)
        defocusHalveLumaRowNeon(fw.luma.at(2 * b1[0], 2 * v), fw.luma.at(2 * b1[0], 2 * v + 1), s.half.row(v), s.half.w);
    s.half.clampEdges(lv.w[1], lv.h[1]);
    const int* b2 = g.level[2];
    s.quarter.reset(b2[0], b2[1], b2[2], b2[3]);
    for (int v = b2[1]; v < b2[3]; ++v)
        defocusHalveRowNeon(s.half.at(2 * b2[0], 2 * v), s.half.at(2 * b2[0], 2 * v + 1), s.quarter.row(v),
                            s.quarter.w);
    s.quarter.clampEdges(lv.w[2], lv.h[2]);
    for (int b = 0; b < kDefocusBlurs; ++b) {
        const int l = BlurTaps::levelOf(b);
        blurWindow(l == 1 ? s.half : s.quarter, taps.tapsOf(b), 20, g.coarse[l], s, fw.reduced[b]);
        fw.reduced[b].clampEdges(lv.w[l], lv.h[l]);
    }
}

// The three blurs of frame f over a sub-tile of the tile and its one-pixel rim, every
// value the blur at the clamped pixel.
void blurSubTile(const Levels& lv, const TileGeometry& g, TileScratch& s, FrameWindows& fw) {
    const int region[4] = {g.x0 - 1, g.y0 - 1, g.x1 + 1, g.y1 + 1};
    for (int b = 0; b < kDefocusBlurs; ++b) {
        const int l = BlurTaps::levelOf(b);
        const Window<uint16_t>& reduced = fw.reduced[b];
        Window<uint16_t>& out = fw.blurred[b];
        out.reset(region[0], region[1], region[2], region[3]);
        // Rows upsampled over pixels from x0 - factor (at least to x1 + factor), then the
        // region's rows mixed.
        const int factor = 1 << l;
        const int count = padTo(std::max(g.x1 - g.x0 + 2 * factor, factor - 1 + out.w), 8 * factor);
        const int top = floorDiv(g.y0 - 1, factor) - 1, bottom = floorDiv(g.y1, factor) + 2;
        s.upsampled.reset(0, top, count, bottom);
        for (int v = top; v < bottom; ++v)
            defocusUpsampleRowNeon(reduced.v.data() + static_cast<size_t>(v - reduced.y0) * reduced.w +
                                       (g.x0 / factor - 1 - reduced.x0),
                                   factor, s.upsampled.row(v), count);
        for (int yy = region[1]; yy < region[3]; ++yy) {
            const int k = floorDiv(yy, factor), t = 2 * (yy - k * factor) + 1 - factor;
            const int a = t < 0 ? k - 1 : k;
            const uint32_t wa = static_cast<uint32_t>(t < 0 ? -t : 2 * factor - t);
            const uint32_t wb = static_cast<uint32_t>(2 * factor) - wa;
            defocusMixRowsNeon(s.upsampled.row(a) + factor - 1, s.upsampled.row(a + 1) + factor - 1, wa, wb, out.row(yy),
                               out.w);
        }
        out.clampEdges(lv.w[0], lv.h[0]);
    }
}

// Per ordered pair (f sharp, j explained by it): the least over the blurs of the windowed
// squared residual, per tile pixel.
// `least` has rows of `stride` values.
void pairResidual(FrameWindows& f, FrameWindows& j, const TileGeometry& g, int stride, TileScratch& s,
                  uint32_t* least) {
    const int rw = f.blurred[0].w, rh = g.y1 - g.y0 + 2, tw = stride, th = g.y1 - g.y0;
    s.squares.resize(static_cast<size_t>(rw) + kSlack);
    s.across.resize(static_cast<size_t>(rh) * tw + kSlack);
    for (int b = 0; b < kDefocusBlurs; ++b) {
        Window<uint16_t>& blurred = f.blurred[b];
        for (int r = 0; r < rh; ++r) {
            const int yy = g.y0 - 1 + r;
            defocusSquaresRowNeon(j.luma.at(g.x0 - 1, yy), blurred.row(yy), s.squares.data(), rw);
            defocusWindowRowNeon(s.squares.data(), &s.across[static_cast<size_t>(r) * tw], tw);
        }
        for (int r = 0; r < th; ++r)
            defocusWindowColumnMinNeon(&s.across[static_cast<size_t>(r) * tw], &s.across[static_cast<size_t>(r + 1) * tw],
                                       &s.across[static_cast<size_t>(r + 2) * tw], b == 0,
                                       least + static_cast<size_t>(r) * tw, tw);
    }
}

// One sub-tile: the blurs of the frames its blocks name, the residual of every pair they
// pair, and the choice per pixel near a label change. masks: the tile's blocks from (bx0, by0),
// bw per row.
void refineSubTile(int n, int shift, int gw, int gh, int64_t margin, const DefocusNoise& noise, int ratio16, const Levels& lv,
                   int bx0, int by0, int bw, const TileGeometry& g, TileScratch& s,
                   cv::Mat& overrides) {
    const int sbx0 = g.x0 >> shift, sby0 = g.y0 >> shift;
    const int sbx1 = std::min(gw - 1, (g.x1 - 1) >> shift) + 1, sby1 = std::min(gh - 1, (g.y1 - 1) >> shift) + 1;
    uint32_t frames = 0;
    s.need.assign(static_cast<size_t>(n) * n, 0);
    uint32_t seen = 0;  // masks already paired
    for (int by = sby0; by < sby1; ++by)
        for (int bx = sbx0; bx < sbx1; ++bx) {
            const uint32_t m = s.masks[static_cast<size_t>(by - by0) * bw + (bx - bx0)];
            if (m == 0 || m == seen) continue;
            seen = m;
            frames |= m;
            for (int f = 0; f < n; ++f)
                for (int j = 0; j < n; ++j)
                    if (f != j && (m >> f & 1) && (m >> j & 1)) s.need[static_cast<size_t>(f) * n + j] = 1;
        }
    if (frames == 0) return;
    for (int f = 0; f < n; ++f)
        if (frames >> f & 1) blurSubTile(lv, g, s, s.frames[f]);
    const int tw = padTo(g.x1 - g.x0, 8);
    const size_t pixels = static_cast<size_t>(tw) * (g.y1 - g.y0) + kSlack;
    for (int f = 0; f < n; ++f)
        for (int j = 0; j < n; ++j) {
            if (!s.need[static_cast<size_t>(f) * n + j]) continue;
            std::vector<uint32_t>& least = s.pairs[static_cast<size_t>(f) * n + j];
            least.resize(pixels);
            pairResidual(s.frames[f], s.frames[j], g, tw, s, least.data());
        }
    for (int y = g.y0; y < g.y1; ++y) {
        const uint32_t* blockMasks = &s.masks[static_cast<size_t>(std::min(gh - 1, y >> shift) - by0) * bw];
        uint8_t* o = overrides.ptr<uint8_t>(y);
        const size_t rowStart = static_cast<size_t>(y - g.y0) * tw;
        for (int x = g.x0; x < g.x1; ++x) {
            const uint32_t mask = blockMasks[std::min(gw - 1, x >> shift) - bx0];
            if (mask == 0) continue;
            const size_t p = rowStart + (x - g.x0);
            int chosen;
            if (__builtin_popcount(mask) == 2) {
                // Two candidates a < b, each residual its one pair's; ties go to a.
                const int a = __builtin_ctz(mask), b = __builtin_ctz(mask & (mask - 1));
                const uint64_t ra = s.pairs[static_cast<size_t>(a) * n + b][p];
                const uint64_t rb = s.pairs[static_cast<size_t>(b) * n + a][p];
                const bool aLeads = ra <= rb;
                const uint64_t least = aLeads ? ra : rb, second = aLeads ? rb : ra;
                chosen = clearLead(least, second, 1, margin, noise, ratio16) ? (aLeads ? a : b) : kNone;
            } else {
                for (int f = 0; f < n; ++f) {
                    uint64_t& r = s.residual[f];
                    r = 0;
                    if ((mask >> f & 1) == 0) continue;
                    for (int j = 0; j < n; ++j)
                        if (j != f && (mask >> j & 1) != 0) r += s.pairs[static_cast<size_t>(f) * n + j][p];
                }
                chosen = choose(mask, s.residual.data(), margin, noise, ratio16);
            }
            if (chosen != kNone) o[x] = static_cast<uint8_t>(chosen);
        }
    }
}

}  // namespace

DefocusNoise defocusNoise(const std::vector<cv::Mat>& luma) {
    // Per frame, the noise sigma from the mean |N * Y| of N = [1 -2 1] x [1 -2 1] (which
    // passes little of a photograph's detail and has norm 6): sigma = sqrt(pi / 2) mean / 6.
    // The mean is taken per 64-pixel tile on two rows and every fourth column, and the
    // tenth-percentile tile stands for the frame: a bracket has defocused places in every
    // frame, where only noise is left.
    double variance = 0.0;
    for (const cv::Mat& y : luma) {
        std::vector<double> means;
        for (int y0 = 0; y0 < y.rows; y0 += kTile)
            for (int x0 = 0; x0 < y.cols; x0 += kTile) {
                int64_t sum = 0, count = 0;
                for (const int row : {y0 + kTile / 4, y0 + 3 * kTile / 4}) {
                    if (row < 1 || row >= y.rows - 1) continue;
                    const uint8_t* a = y.ptr<uint8_t>(row - 1);
                    const uint8_t* b = y.ptr<uint8_t>(row);
                    const uint8_t* c = y.ptr<uint8_t>(row + 1);
                    for (int x = std::max(1, x0 + 1); x < std::min(y.cols - 1, x0 + kTile); x += 4) {
                        auto line = [x](const uint8_t* r) { return r[x - 1] - 2 * r[x] + r[x + 1]; };
                        const int v = line(a) - 2 * line(b) + line(c);
                        sum += v < 0 ? -v : v;
                        ++count;
                    }
                }
                if (count > 0) means.push_back(static_cast<double>(sum) / static_cast<double>(count));
            }
        if (means.empty()) continue;
        const size_t k = means.size() / 10;
        std::nth_element(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(k), means.end());
        const double sigma = std::sqrt(std::acos(-1.0) / 2.0) * means[k] / 6.0;
        variance = std::max(variance, sigma * sigma);
    }
    // Two candidates' residuals under noise alone: each a [1 6 1]^2 window of squared Q4
    // Gaussian differences (standard deviation sqrt(2 x 1444) x 256 sigma^2), their difference
    // sqrt(2) times that. Where a residual r holds detail the blur does not explain, the noise
    // times that detail adds at most a standard deviation of 192 sigma sqrt(r) (the window's
    // largest weight 36 bounds its squares by 36 r), sqrt(2) times that for the difference.
    // Leads of kNoiseDeviations and kDetailDeviations of them are more than noise.
    const double deviations = kDetailDeviations * kDetailDeviations;
    return {static_cast<int64_t>(std::llround(kNoiseDeviations * 76.0 * 256.0 * variance)),
            deviations * 2.0 * 192.0 * 192.0 * std::max(0.0, variance - kRoundingVariance)};
}

void refineByDefocus(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift, int reach,
                     int64_t margin, int ratio16, const ClarivexExecutor* executor, cv::Mat& overrides) {
    const int w = luma[0].cols, h = luma[0].rows;
    // Every further candidate adds its pair's noise.
    const DefocusNoise noise = defocusNoise(luma);
    const int gw = labels.cols, gh = labels.rows;
    const int n = static_cast<int>(luma.size());
    const BlurTaps& taps = blurTaps();
    const Levels lv(luma[0].size());
    const int tileCols = (w + kTile - 1) / kTile, tileRows = (h + kTile - 1) / kTile;
    // Tiles are independent (their own windows, disjoint pixels): any split of the tile
    // rows gives the same bytes.
    runRowBands(executor, tileRows, tileRows, [&](int tileBegin, int tileEnd) {
        TileScratch s;
        s.frames.resize(static_cast<size_t>(n));
        s.pairs.resize(static_cast<size_t>(n) * n);
        s.residual.resize(static_cast<size_t>(n));
        for (int ty = tileBegin; ty < tileEnd; ++ty)
            for (int tx = 0; tx < tileCols; ++tx) {
                const int x0 = tx * kTile, y0 = ty * kTile;
                const int x1 = std::min(w, x0 + kTile), y1 = std::min(h, y0 + kTile);
                // The tile's blocks and the labels within reach of them.
                const int bx0 = x0 >> shift, by0 = y0 >> shift;
                const int bx1 = std::min(gw - 1, (x1 - 1) >> shift) + 1, by1 = std::min(gh - 1, (y1 - 1) >> shift) + 1;
                const int lx0 = std::max(0, bx0 - reach), ly0 = std::max(0, by0 - reach);
                const int lx1 = std::min(gw, bx1 + reach), ly1 = std::min(gh, by1 + reach);
                const uint8_t first = labels.at<uint8_t>(ly0, lx0);
                bool change = false;
                for (int ly = ly0; ly < ly1 && !change; ++ly) {
                    const uint8_t* l = labels.ptr<uint8_t>(ly);
                    for (int lx = lx0; lx < lx1; ++lx) change = change || l[lx] != first;
                }
                if (!change) continue;
                // Per block: the labels within reach when more than one (else 0).
                const int bw = bx1 - bx0;
                s.masks.assign(static_cast<size_t>(bw) * (by1 - by0), 0);
                uint64_t frames = 0;
                for (int by = by0; by < by1; ++by)
                    for (int bx = bx0; bx < bx1; ++bx) {
                        uint32_t m = 0;
                        for (int ly = std::max(0, by - reach); ly <= std::min(gh - 1, by + reach); ++ly) {
                            const uint8_t* l = labels.ptr<uint8_t>(ly);
                            for (int lx = std::max(0, bx - reach); lx <= std::min(gw - 1, bx + reach); ++lx)
                                m |= uint32_t{1} << l[lx];
                        }
                        if ((m & (m - 1)) == 0) continue;
                        s.masks[static_cast<size_t>(by - by0) * bw + (bx - bx0)] = m;
                        frames |= m;
                    }
                if (frames == 0) continue;
                const TileGeometry g(x0, y0, x1, y1, taps.reducedTaps().radius);
                for (int f = 0; f < n; ++f)
                    if (frames >> f & 1) reduceFrame(luma[f], lv, g, taps, s, s.frames[f]);
                for (int sy0 = y0; sy0 < y1; sy0 += kSubTile)
                    for (int sx0 = x0; sx0 < x1; sx0 += kSubTile)
                        refineSubTile(n, shift, gw, gh, margin, noise, ratio16, lv, bx0, by0, bw,
                                      TileGeometry(sx0, sy0, std::min(x1, sx0 + kSubTile), std::min(y1, sy0 + kSubTile),
                                                   taps.reducedTaps().radius),
                                      s, overrides);
            }
    });
}

}  // namespace clarivex
