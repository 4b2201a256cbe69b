/*
 * Warps an NV21 frame by a homography with separable 4x4 cubic interpolation, walking the output
 * pixels and looking up where each one falls in the source. A position is reduced to a clamped
 * integer sample plus a phase per axis, and the phases index one shared table of integer taps that
 * weigh the 16 neighbours. Luma runs first and also yields the coverage map; chroma follows with
 * the homography converted to its own grid.
 */
#include "fusion/quality_resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "pipeline/executor.h"

namespace clarivex {
namespace {

constexpr int kPhases = 256;
constexpr int kTapBits = 14;

// Keys cubic taps for offsets -1, 0, 1, 2 at phase t/256, Q14, summing to exactly 1 << 14.
struct CubicTable {
    // Phase 256 needs its own entry because rounding a fraction such as 0.999 gives 256; its taps
    // are 0, 0, 16384, 0, the whole weight on the next sample.
    std::array<std::array<int32_t, 4>, kPhases + 1> taps;
    CubicTable() {
        for (int p = 0; p <= kPhases; ++p) {
            const double t = static_cast<double>(p) / kPhases;
            const double d[4] = {1.0 + t, t, 1.0 - t, 2.0 - t};
            int32_t sum = 0;
            for (int i = 0; i < 4; ++i) {
                const double a = -0.75, x = d[i];
                const double w = x <= 1.0 ? ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0
                                          : ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
                taps[p][i] = static_cast<int32_t>(std::lround(w * (1 << kTapBits)));
                sum += taps[p][i];
            }
            // The centre taps absorb the rounding so a flat area stays exactly flat.
            taps[p][t < 0.5 ? 1 : 2] += (1 << kTapBits) - sum;
        }
    }
};

const CubicTable& cubicTable() {
    // Built on first use; initialisation of a local static is thread-safe, so concurrent bands can
    // share it.
    static const CubicTable table;
    return table;
}

struct SourcePosition {
    int x0, y0;    // integer part (left/top centre tap)
    int px, py;    // phase 0..255
    bool inside;
};

inline SourcePosition sourcePosition(const cv::Matx33d& H, double x, double y, int width,
                                     int height) {
    const double d = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    double sx = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / d;
    double sy = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / d;
    SourcePosition s;
    // Pixel centres are at integers, so the frame extends half a pixel beyond them: at width 100,
    // sx = 99.4 is inside and 99.6 is not. Decided before the clamping below, which would hide it.
    s.inside = d > 0.0 && std::isfinite(sx) && std::isfinite(sy) && sx >= -0.5 &&
               sy >= -0.5 && sx <= width - 0.5 && sy <= height - 0.5;
    // A NaN would pass through the min/max below, and converting it to int is undefined.
    if (!(d > 0.0) || !std::isfinite(sx) || !std::isfinite(sy)) sx = sy = 0.0;
    sx = std::min(std::max(sx, 0.0), static_cast<double>(width - 1));
    sy = std::min(std::max(sy, 0.0), static_cast<double>(height - 1));
    const double fx = std::floor(sx), fy = std::floor(sy);
    s.x0 = static_cast<int>(fx);
    s.y0 = static_cast<int>(fy);
    s.px = static_cast<int>(std::lround((sx - fx) * kPhases));
    s.py = static_cast<int>(std::lround((sy - fy) * kPhases));
    return s;
}

// One output sample of channel c (of `channels` interleaved) at a source position.
inline uint8_t cubicSample(const cv::Mat& src, int channels, int c, const SourcePosition& s) {
    const auto& tx = cubicTable().taps[s.px];
    const auto& ty = cubicTable().taps[s.py];
    int xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
        // Clamp the pixel index before scaling by channels, so edge taps stay in channel c: x0 = 0
        // with c = 1 of 2 reads 1, 1, 3, 5.
        xs[i] = std::min(std::max(s.x0 - 1 + i, 0), src.cols - 1) * channels + c;
        ys[i] = std::min(std::max(s.y0 - 1 + i, 0), src.rows - 1);
    }
    int64_t sum = 0;
    for (int j = 0; j < 4; ++j) {
        if (ty[j] == 0) continue;
        const uint8_t* row = src.ptr<uint8_t>(ys[j]);
        const int32_t h = tx[0] * row[xs[0]] + tx[1] * row[xs[1]] + tx[2] * row[xs[2]] +
                          tx[3] * row[xs[3]];
        // The row sum fits 32 bits but its product does not: a flat 255 gives 4177920, times
        // 16384.
        sum += static_cast<int64_t>(ty[j]) * h;
    }
    // Both tap sets make the sum Q28, so add half and shift once; cubic overshoot can leave
    // 0..255, hence the clamp.
    const int64_t v = (sum + (int64_t{1} << (2 * kTapBits - 1))) >> (2 * kTapBits);
    return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 255));
}

}  // namespace

void resampleNv21ToReference(const cv::Mat& y, const cv::Mat& vu, const cv::Matx33d& H,
                             const ClarivexExecutor* executor, cv::Mat& outY, cv::Mat& outVU,
                             cv::Mat& coverage) {
    // The outputs must not share pixels with the inputs, whose neighbouring rows are still read
    // while output rows are written.
    const int width = y.cols, height = y.rows;
    outY.create(height, width, CV_8UC1);
    coverage.create(height, width, CV_8UC1);
    outVU.create(vu.rows, vu.cols, CV_8UC2);
    // Chroma sample (u, v) sits at luma position (2u + 0.5, 2v + 0.5).
    const cv::Matx33d toLuma(2, 0, 0.5, 0, 2, 0.5, 0, 0, 1);
    const cv::Matx33d fromLuma(0.5, 0, -0.25, 0, 0.5, -0.25, 0, 0, 1);
    // Chroma to luma, through H, then back to chroma; an identity H stays the identity.
    const cv::Matx33d Hc = fromLuma * H * toLuma;
    const int bands = std::max(1, height / 32);
    runRowBands(executor, height, bands, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            uint8_t* out = outY.ptr<uint8_t>(r);
            uint8_t* cov = coverage.ptr<uint8_t>(r);
            for (int x = 0; x < width; ++x) {
                const SourcePosition s = sourcePosition(H, x, r, width, height);
                out[x] = cubicSample(y, 1, 0, s);
                cov[x] = s.inside ? 255 : 0;
            }
        }
    });
    runRowBands(executor, vu.rows, std::max(1, vu.rows / 32), [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            uint8_t* out = outVU.ptr<uint8_t>(r);
            for (int x = 0; x < vu.cols; ++x) {
                const SourcePosition s = sourcePosition(Hc, x, r, vu.cols, vu.rows);
                out[2 * x] = cubicSample(vu, 2, 0, s);
                out[2 * x + 1] = cubicSample(vu, 2, 1, s);
            }
        }
    });
}

}  // namespace clarivex
