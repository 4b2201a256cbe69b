#include "registration/direct_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "registration/normal_equations.h"

namespace clarivex {
namespace {

constexpr int kCoarsestMaxSide = 80;

// Box average of factor x factor blocks, as floats (exact: sums of bytes over a power of
// two).
cv::Mat reduceByBox(const cv::Mat& luma, int factor) {
    const int rows = luma.rows / factor, cols = luma.cols / factor;
    const int width = cols * factor;
    cv::Mat out(rows, cols, CV_32F);
    const float scale = 1.0f / static_cast<float>(factor * factor);
    // Column sums of the block rows first (a plain loop over contiguous bytes that the
    // compiler vectorizes; 16 bits hold 256 rows of 255), then the sums of each block.
    std::vector<uint16_t> columns(static_cast<size_t>(width));
    std::vector<uint32_t> blocks(static_cast<size_t>(width / 2 + 1));
    CV_Assert(factor <= 256 && (factor & (factor - 1)) == 0);
    for (int y = 0; y < rows; ++y) {
        std::fill(columns.begin(), columns.end(), static_cast<uint16_t>(0));
        for (int r = 0; r < factor; ++r) {
            const uint8_t* src = luma.ptr<uint8_t>(y * factor + r);
            uint16_t* sum = columns.data();
            for (int x = 0; x < width; ++x) sum[x] = static_cast<uint16_t>(sum[x] + src[x]);
        }
        // Block sums by halving: neighbouring pairs added until one sum per block is left
        // (integers, so the order does not matter; plain loops the compiler vectorizes).
        for (int x = 0; x < width / 2; ++x) blocks[x] = static_cast<uint32_t>(columns[2 * x]) + columns[2 * x + 1];
        for (int span = 4; span <= factor; span *= 2)
            for (int x = 0; x < width / span; ++x) blocks[x] = blocks[2 * x] + blocks[2 * x + 1];
        float* dst = out.ptr<float>(y);
        if (factor == 1)
            for (int x = 0; x < cols; ++x) dst[x] = static_cast<float>(columns[x]) * scale;
        else
            for (int x = 0; x < cols; ++x) dst[x] = static_cast<float>(blocks[x]) * scale;
    }
    return out;
}

// Separable (1 4 6 4 1) / 16 with replicated borders.
cv::Mat smoothBinomial(const cv::Mat& in) {
    const int rows = in.rows, cols = in.cols;
    cv::Mat horizontal(rows, cols, CV_32F), out(rows, cols, CV_32F);
    auto clampIndex = [](int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); };
    for (int y = 0; y < rows; ++y) {
        const float* s = in.ptr<float>(y);
        float* d = horizontal.ptr<float>(y);
        auto at = [&](int x) {
            const float a = s[clampIndex(x - 2, cols)], b = s[clampIndex(x - 1, cols)];
            const float c = s[x];
            const float e = s[clampIndex(x + 1, cols)], f = s[clampIndex(x + 2, cols)];
            d[x] = ((a + f) + 4.0f * (b + e) + 6.0f * c) * (1.0f / 16.0f);
        };
        // The two columns at each end replicate the border; the rest is a plain loop.
        const int inner = std::max(2, cols - 2);
        for (int x = 0; x < std::min(2, cols); ++x) at(x);
        for (int x = 2; x < inner; ++x)
            d[x] = ((s[x - 2] + s[x + 2]) + 4.0f * (s[x - 1] + s[x + 1]) + 6.0f * s[x]) * (1.0f / 16.0f);
        for (int x = inner; x < cols; ++x) at(x);
    }
    for (int y = 0; y < rows; ++y) {
        const float* a = horizontal.ptr<float>(clampIndex(y - 2, rows));
        const float* b = horizontal.ptr<float>(clampIndex(y - 1, rows));
        const float* c = horizontal.ptr<float>(y);
        const float* e = horizontal.ptr<float>(clampIndex(y + 1, rows));
        const float* f = horizontal.ptr<float>(clampIndex(y + 2, rows));
        float* d = out.ptr<float>(y);
        for (int x = 0; x < cols; ++x)
            d[x] = ((a[x] + f[x]) + 4.0f * (b[x] + e[x]) + 6.0f * c[x]) * (1.0f / 16.0f);
    }
    return out;
}

cv::Mat decimate(const cv::Mat& in) {
    cv::Mat out(in.rows / 2, in.cols / 2, CV_32F);
    for (int y = 0; y < out.rows; ++y) {
        const float* s = in.ptr<float>(2 * y);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < out.cols; ++x) d[x] = s[2 * x];
    }
    return out;
}

// Level k pixel -> full-resolution pixel: x_full = f 2^k x + (f - 1) / 2.
cv::Matx33d levelToFull(const RegistrationPyramid& pyramid, int level) {
    const double step = pyramid.reduction * std::ldexp(1.0, level);
    const double shift = (pyramid.reduction - 1) * 0.5;
    return cv::Matx33d(step, 0, shift, 0, step, shift, 0, 0, 1);
}

cv::Matx33d fullToLevel(const RegistrationPyramid& pyramid, int level) {
    const double step = pyramid.reduction * std::ldexp(1.0, level);
    const double shift = (pyramid.reduction - 1) * 0.5;
    return cv::Matx33d(1 / step, 0, -shift / step, 0, 1 / step, -shift / step, 0, 0, 1);
}

bool mapPoint(const cv::Matx33d& H, double x, double y, double& u, double& v) {
    const double d = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    if (!(std::fabs(d) > 1e-12)) return false;
    u = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / d;
    v = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / d;
    return true;
}

// Largest corner displacement of the size under H (against the identity).
double cornerMotion(const cv::Matx33d& H, cv::Size size) {
    const double xs[4] = {0, static_cast<double>(size.width), static_cast<double>(size.width), 0};
    const double ys[4] = {0, 0, static_cast<double>(size.height), static_cast<double>(size.height)};
    double largest = 0;
    for (int i = 0; i < 4; ++i) {
        double u, v;
        if (!mapPoint(H, xs[i], ys[i], u, v)) return 1e30;
        const double d = std::sqrt((u - xs[i]) * (u - xs[i]) + (v - ys[i]) * (v - ys[i]));
        if (!(d <= largest)) largest = d;
    }
    return largest;
}

}  // namespace

bool invertHomography(const cv::Matx33d& m, cv::Matx33d& out) {
    const double c00 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    const double c01 = m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2);
    const double c02 = m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0);
    const double det = m(0, 0) * c00 + m(0, 1) * c01 + m(0, 2) * c02;
    if (!(std::fabs(det) > 1e-300) || !std::isfinite(det)) return false;
    const double r = 1.0 / det;
    out = cv::Matx33d(c00 * r, (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * r,
                      (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * r, c01 * r,
                      (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * r,
                      (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * r, c02 * r,
                      (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * r,
                      (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * r);
    return true;
}

namespace {

// Solves the symmetric positive definite 8 x 8 system A x = b (Cholesky, in place).
bool solve8(double A[8][8], const double b[8], double x[8]) {
    double L[8][8] = {};
    for (int j = 0; j < 8; ++j) {
        double d = A[j][j];
        for (int k = 0; k < j; ++k) d -= L[j][k] * L[j][k];
        if (!(d > 0)) return false;
        L[j][j] = std::sqrt(d);
        for (int i = j + 1; i < 8; ++i) {
            double s = A[i][j];
            for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
            L[i][j] = s / L[j][j];
        }
    }
    double y[8];
    for (int i = 0; i < 8; ++i) {
        double s = b[i];
        for (int k = 0; k < i; ++k) s -= L[i][k] * y[k];
        y[i] = s / L[i][i];
    }
    for (int i = 7; i >= 0; --i) {
        double s = y[i];
        for (int k = i + 1; k < 8; ++k) s -= L[k][i] * x[k];
        x[i] = s / L[i][i];
    }
    for (int i = 0; i < 8; ++i)
        if (!std::isfinite(x[i])) return false;
    return true;
}

// A reference pixel of the fit: position, value and gradient.
struct Sample {
    float x, y;
    float value;
    float gx, gy;
};

// The pixels of a regular lattice over the level's textured interior, staggered from row
// to row, as fine as `budget` allows. A lattice rather than the strongest gradients: on a
// real bracket the strongest edges of the reference lie where the reference is sharp,
// which is where the other frame is blurred, and a fit on them follows the defocus
// instead of the motion. Pixels whose squared gradient is below a tenth of the level's
// mean are left out: on smooth ramps the 8-bit steps, not the motion, decide their
// residual (a 12 MP pair's finest level is mostly such ramps).
std::vector<Sample> selectSamples(const cv::Mat& level, size_t budget) {
    const int rows = level.rows, cols = level.cols;
    const int border = 2;
    std::vector<Sample> samples;
    if (rows <= 2 * border + 2 || cols <= 2 * border + 2 || budget == 0) return samples;
    const int width = cols - 2 * border, height = rows - 2 * border;
    std::vector<float> magnitude(static_cast<size_t>(width) * height);
    double sum = 0;
    for (int y = border; y < rows - border; ++y) {
        const float* above = level.ptr<float>(y - 1);
        const float* row = level.ptr<float>(y);
        const float* below = level.ptr<float>(y + 1);
        float* m = &magnitude[static_cast<size_t>(y - border) * width] - border;
        for (int x = border; x < cols - border; ++x) {
            const float gx = 0.5f * (row[x + 1] - row[x - 1]);
            const float gy = 0.5f * (below[x] - above[x]);
            m[x] = gx * gx + gy * gy;
            sum += m[x];
        }
    }
    const float floor = static_cast<float>(0.1 * sum / static_cast<double>(magnitude.size()));
    size_t candidates = 0;
    for (float m : magnitude) candidates += m >= floor && m > 0;
    int step = 1;
    while (candidates > budget * static_cast<size_t>(step) * step) ++step;
    samples.reserve(candidates / (static_cast<size_t>(step) * step) + cols);
    for (int y = border; y < rows - border; y += step) {
        const float* above = level.ptr<float>(y - 1);
        const float* row = level.ptr<float>(y);
        const float* below = level.ptr<float>(y + 1);
        const float* m = &magnitude[static_cast<size_t>(y - border) * width] - border;
        for (int x = border + (y / step) % step; x < cols - border; x += step) {
            if (!(m[x] >= floor && m[x] > 0)) continue;
            const float gx = 0.5f * (row[x + 1] - row[x - 1]);
            const float gy = 0.5f * (below[x] - above[x]);
            samples.push_back({static_cast<float>(x), static_cast<float>(y), row[x], gx, gy});
        }
    }
    return samples;
}

// Separable (1 2 1) / 4 with replicated borders: a Gaussian of variance 1/2 per pass.
cv::Mat smoothThreeTap(const cv::Mat& in) {
    const int rows = in.rows, cols = in.cols;
    cv::Mat out(rows, cols, CV_32F);
    // The horizontal pass goes through a ring of three rows, each made once, just before
    // the vertical pass needs it. The border columns and rows apart, so the inner loops
    // are plain and vectorize.
    std::vector<float> ring(static_cast<size_t>(3) * cols);
    auto slot = [&](int y) { return &ring[static_cast<size_t>(y % 3) * cols]; };
    auto horizontal = [&](int y) {
        const float* s = in.ptr<float>(y);
        float* d = slot(y);
        if (cols == 1) {
            d[0] = ((s[0] + s[0]) + 2.0f * s[0]) * 0.25f;
            return;
        }
        d[0] = ((s[0] + s[1]) + 2.0f * s[0]) * 0.25f;
        for (int x = 1; x < cols - 1; ++x) d[x] = ((s[x - 1] + s[x + 1]) + 2.0f * s[x]) * 0.25f;
        d[cols - 1] = ((s[cols - 2] + s[cols - 1]) + 2.0f * s[cols - 1]) * 0.25f;
    };
    horizontal(0);
    if (rows > 1) horizontal(1);
    for (int y = 0; y < rows; ++y) {
        // Row y + 1 takes the slot of row y - 2, which no output row needs any more.
        if (y + 1 < rows && y + 1 >= 2) horizontal(y + 1);
        const float* a = slot(y > 0 ? y - 1 : 0);
        const float* c = slot(y);
        const float* e = slot(y + 1 < rows ? y + 1 : rows - 1);
        float* d = out.ptr<float>(y);
        for (int x = 0; x < cols; ++x) d[x] = ((a[x] + e[x]) + 2.0f * c[x]) * 0.25f;
    }
    return out;
}

// The cells over which sharpness is compared: about 32 level pixels wide, at most 12
// across, so that a cell holds enough texture to measure and the comparison still
// follows the depth of a real scene.
struct SharpnessCells {
    int columns = 1, rows = 1;
    cv::Size reference;
    int cellOf(int x, int y) const {
        const int cx = std::min(columns - 1, x * columns / reference.width);
        const int cy = std::min(rows - 1, y * rows / reference.height);
        return cy * columns + cx;
    }
};

SharpnessCells sharpnessCells(cv::Size reference) {
    SharpnessCells cells;
    cells.reference = reference;
    cells.columns = std::max(1, std::min(12, reference.width / 32));
    cells.rows = std::max(1, std::min(12, reference.height / 32));
    return cells;
}

// The lattice (every second pixel) of reference pixels whose image under H falls inside
// the frame, with their cell and the nearest frame pixel: where sharpness is measured.
struct SharpnessLattice {
    std::vector<cv::Point> reference, frame;
    std::vector<int> cell;
    // The points of cell c are byCell[cellStart[c] .. cellStart[c + 1]), in lattice order.
    std::vector<int> byCell, cellStart;
};

SharpnessLattice sharpnessLattice(const SharpnessCells& cells, cv::Size frameSize,
                                  const cv::Matx33d& H) {
    constexpr int kStep = 2, kBorder = 2;
    SharpnessLattice lattice;
    for (int y = kBorder; y < cells.reference.height - kBorder; y += kStep)
        for (int x = kBorder; x < cells.reference.width - kBorder; x += kStep) {
            double u, v;
            if (!mapPoint(H, x, y, u, v)) continue;
            if (!(u >= 1 && v >= 1 && u < frameSize.width - 1.5 && v < frameSize.height - 1.5)) continue;
            lattice.reference.emplace_back(x, y);
            lattice.frame.emplace_back(static_cast<int>(u + 0.5), static_cast<int>(v + 0.5));
            lattice.cell.push_back(cells.cellOf(x, y));
        }
    const size_t cellCount = static_cast<size_t>(cells.columns) * cells.rows;
    lattice.cellStart.assign(cellCount + 1, 0);
    for (int c : lattice.cell) ++lattice.cellStart[c + 1];
    for (size_t c = 0; c < cellCount; ++c) lattice.cellStart[c + 1] += lattice.cellStart[c];
    lattice.byCell.resize(lattice.cell.size());
    std::vector<int> next(lattice.cellStart.begin(), lattice.cellStart.end() - 1);
    for (size_t i = 0; i < lattice.cell.size(); ++i) lattice.byCell[next[lattice.cell[i]]++] = static_cast<int>(i);
    return lattice;
}

// Mean squared gradient per cell of the image at the lattice's reference points
// (`atFrame` false) or frame points (`atFrame` true); 0 for a cell without any, and for
// a cell that `open` (when given) marks 0.
std::vector<double> cellGradientEnergy(const cv::Mat& image, const SharpnessCells& cells,
                                       const SharpnessLattice& lattice, bool atFrame,
                                       const std::vector<uint8_t>* open = nullptr) {
    std::vector<double> energy(static_cast<size_t>(cells.columns) * cells.rows, 0.0);
    const std::vector<cv::Point>& points = atFrame ? lattice.frame : lattice.reference;
    for (size_t c = 0; c < energy.size(); ++c) {
        if (open && !(*open)[c]) continue;
        const int first = lattice.cellStart[c], last = lattice.cellStart[c + 1];
        if (first == last) continue;
        double sum = 0;
        for (int k = first; k < last; ++k) {
            const cv::Point& p = points[lattice.byCell[k]];
            const float* row = image.ptr<float>(p.y);
            const float gx = 0.5f * (row[p.x + 1] - row[p.x - 1]);
            const float gy = 0.5f * (image.ptr<float>(p.y + 1)[p.x] - image.ptr<float>(p.y - 1)[p.x]);
            sum += static_cast<double>(gx) * gx + static_cast<double>(gy) * gy;
        }
        energy[c] = sum / (last - first);
    }
    return energy;
}

// Blur passes per pixel, interpolated bilinearly between cell centres from the passes
// per cell. A frame pixel takes the value at its reference position, through the affine
// map that agrees with `toReference` (frame -> reference) at the frame's centre: the map
// is smooth over tens of pixels, so the perspective part does not matter here.
cv::Mat passesPerPixel(const std::vector<int>& passes, const SharpnessCells& cells, cv::Size size,
                       const cv::Matx33d* toReference) {
    // Reference position (rx, ry) = (ax x + bx y + cx, ay x + by y + cy).
    double ax = 1, bx = 0, cx = 0, ay = 0, by = 1, cy = 0;
    if (toReference) {
        const cv::Matx33d& M = *toReference;
        const double x0 = 0.5 * (size.width - 1), y0 = 0.5 * (size.height - 1);
        const double d = M(2, 0) * x0 + M(2, 1) * y0 + M(2, 2);
        const double u = (M(0, 0) * x0 + M(0, 1) * y0 + M(0, 2)) / d;
        const double v = (M(1, 0) * x0 + M(1, 1) * y0 + M(1, 2)) / d;
        ax = (M(0, 0) - u * M(2, 0)) / d;
        bx = (M(0, 1) - u * M(2, 1)) / d;
        ay = (M(1, 0) - v * M(2, 0)) / d;
        by = (M(1, 1) - v * M(2, 1)) / d;
        cx = u - ax * x0 - bx * y0;
        cy = v - ay * x0 - by * y0;
    }
    cv::Mat map(size, CV_32F);
    const double scaleX = static_cast<double>(cells.columns) / cells.reference.width;
    const double scaleY = static_cast<double>(cells.rows) / cells.reference.height;
    const int columns = cells.columns;
    if (!toReference) {
        // In the reference's own geometry the map is separable: the cell columns and
        // weights of a pixel column are those of every row (the same values as below).
        std::vector<int> left(static_cast<size_t>(size.width)), right(left.size());
        std::vector<double> across(left.size());
        for (int x = 0; x < size.width; ++x) {
            const double gx = std::max(0.0, std::min(columns - 1.0, static_cast<double>(x) * scaleX - 0.5));
            left[x] = static_cast<int>(gx);
            right[x] = std::min(columns - 1, left[x] + 1);
            across[x] = gx - left[x];
        }
        for (int y = 0; y < size.height; ++y) {
            const double gy = std::max(0.0, std::min(cells.rows - 1.0, static_cast<double>(y) * scaleY - 0.5));
            const int y0 = static_cast<int>(gy), y1 = std::min(cells.rows - 1, y0 + 1);
            const double fy = gy - y0;
            const int* upper = &passes[static_cast<size_t>(y0) * columns];
            const int* lower = &passes[static_cast<size_t>(y1) * columns];
            float* out = map.ptr<float>(y);
            for (int x = 0; x < size.width; ++x) {
                const double fx = across[x];
                const double top = (1 - fx) * upper[left[x]] + fx * upper[right[x]];
                const double bottom = (1 - fx) * lower[left[x]] + fx * lower[right[x]];
                out[x] = static_cast<float>((1 - fy) * top + fy * bottom);
            }
        }
        return map;
    }
    // ax x and ay x once per column (the sums below add the same products in the same
    // order), the passes as doubles once.
    std::vector<double> axOf(static_cast<size_t>(size.width)), ayOf(axOf.size());
    for (int x = 0; x < size.width; ++x) {
        axOf[x] = ax * x;
        ayOf[x] = ay * x;
    }
    const std::vector<double> cellPasses(passes.begin(), passes.end());
    for (int y = 0; y < size.height; ++y) {
        float* out = map.ptr<float>(y);
        const double bxy = bx * y, byy = by * y;
        for (int x = 0; x < size.width; ++x) {
            const double rx = axOf[x] + bxy + cx, ry = ayOf[x] + byy + cy;
            const double gx = std::max(0.0, std::min(columns - 1.0, rx * scaleX - 0.5));
            const double gy = std::max(0.0, std::min(cells.rows - 1.0, ry * scaleY - 0.5));
            const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
            const int x1 = std::min(columns - 1, x0 + 1), y1 = std::min(cells.rows - 1, y0 + 1);
            const double fx = gx - x0, fy = gy - y0;
            const double* upper = &cellPasses[static_cast<size_t>(y0) * columns];
            const double* lower = &cellPasses[static_cast<size_t>(y1) * columns];
            const double top = (1 - fx) * upper[x0] + fx * upper[x1];
            const double bottom = (1 - fx) * lower[x0] + fx * lower[x1];
            out[x] = static_cast<float>((1 - fy) * top + fy * bottom);
        }
    }
    return map;
}

// The plane blurred by `passes(x)` passes of (1 2 1) / 4 at each pixel, linearly between
// whole passes: the hat-weighted sum of the two pass images next to passes(x).
// `blurred` holds the pass images (blurred[0] the plane itself); missing ones are made.
cv::Mat blurByPasses(std::vector<cv::Mat>& blurred, const cv::Mat& passes, int largest) {
    while (static_cast<int>(blurred.size()) <= largest) blurred.push_back(smoothThreeTap(blurred.back()));
    const cv::Mat& plane = blurred.front();
    cv::Mat out(plane.size(), CV_32F);
    // The rows of every pass image at y, looked up once per row rather than per pixel.
    std::vector<const float*> rows(static_cast<size_t>(largest) + 1);
    const int cols = plane.cols;
    std::vector<int> belowOf(static_cast<size_t>(cols));
    std::vector<float> weightBelow(belowOf.size()), weightAbove(belowOf.size());
    for (int y = 0; y < plane.rows; ++y) {
        for (int k = 0; k <= largest; ++k) rows[k] = blurred[k].ptr<float>(y);
        const float* t = passes.ptr<float>(y);
        float* o = out.ptr<float>(y);
        for (int x = 0; x < cols; ++x) {
            const int below = std::min(largest, std::max(0, static_cast<int>(t[x])));
            belowOf[x] = below;
            weightBelow[x] = std::max(0.0f, 1.0f - std::fabs(t[x] - static_cast<float>(below)));
            weightAbove[x] = std::max(0.0f, 1.0f - std::fabs(t[x] - static_cast<float>(below + 1)));
        }
        // The passes change slowly across a row: runs of pixels between the same two pass
        // images, each a plain loop.
        for (int x = 0; x < cols;) {
            const int below = belowOf[x];
            int end = x + 1;
            while (end < cols && belowOf[end] == below) ++end;
            const float* lower = rows[below];
            const float* wb = weightBelow.data();
            if (below < largest) {
                const float* upper = rows[below + 1];
                const float* wa = weightAbove.data();
                for (int i = x; i < end; ++i) o[i] = wb[i] * lower[i] + wa[i] * upper[i];
            } else {
                for (int i = x; i < end; ++i) o[i] = wb[i] * lower[i];
            }
            x = end;
        }
    }
    return out;
}

}  // namespace

int matchSharpness(const cv::Mat& reference, const cv::Mat& frame, const cv::Matx33d& H,
                   cv::Mat& matchedReference, cv::Mat& matchedFrame) {
    matchedReference = reference;
    matchedFrame = frame;
    const SharpnessCells cells = sharpnessCells(reference.size());
    const size_t cellCount = static_cast<size_t>(cells.columns) * cells.rows;
    const SharpnessLattice lattice = sharpnessLattice(cells, frame.size(), H);
    const std::vector<double> referenceEnergy = cellGradientEnergy(reference, cells, lattice, false);
    const std::vector<double> frameEnergy = cellGradientEnergy(frame, cells, lattice, true);
    // Per cell, the passes that bring the sharper plane's energy closest (in ratio) to the
    // other's; a cell that one pass already overshoots keeps 0.
    std::vector<int> referencePasses(cellCount, 0), framePasses(cellCount, 0);
    int largest = 0;
    for (int side = 0; side < 2; ++side) {
        const bool referenceSide = side == 0;
        std::vector<int>& passes = referenceSide ? referencePasses : framePasses;
        std::vector<double> gap(cellCount, 0.0);
        std::vector<uint8_t> open(cellCount, 0);
        size_t openCount = 0;
        for (size_t c = 0; c < cellCount; ++c) {
            const double mine = referenceSide ? referenceEnergy[c] : frameEnergy[c];
            const double other = referenceSide ? frameEnergy[c] : referenceEnergy[c];
            if (!(mine > other && other > 0)) continue;
            gap[c] = mine / other;
            open[c] = 1;
            ++openCount;
        }
        // Every pass image is kept for the blend (at most 18 planes of the level's size).
        std::vector<cv::Mat> blurred{referenceSide ? reference : frame};
        cv::Mat current = blurred.front();
        for (int pass = 1; pass <= kMaxSharpnessMatchPasses && openCount > 0; ++pass) {
            current = smoothThreeTap(current);
            blurred.push_back(current);
            const std::vector<double> energy =
                cellGradientEnergy(current, cells, lattice, !referenceSide, &open);
            for (size_t c = 0; c < cellCount; ++c) {
                if (!open[c]) continue;
                const double other = referenceSide ? frameEnergy[c] : referenceEnergy[c];
                // The gap as a ratio above 1 (divisions only: the same bits everywhere).
                const double newGap = !(energy[c] > 0)  ? gap[c]
                                      : energy[c] > other ? energy[c] / other
                                                          : other / energy[c];
                if (newGap < gap[c]) {
                    gap[c] = newGap;
                    passes[c] = pass;
                } else {
                    open[c] = 0;
                    --openCount;
                }
            }
        }
        int sideLargest = 0;
        for (int p : passes) sideLargest = std::max(sideLargest, p);
        if (sideLargest == 0) continue;
        largest = std::max(largest, sideLargest);
        if (referenceSide) {
            const cv::Mat map = passesPerPixel(passes, cells, reference.size(), nullptr);
            matchedReference = blurByPasses(blurred, map, sideLargest);
        } else {
            cv::Matx33d toReference;
            if (!invertHomography(H, toReference)) continue;
            const cv::Mat map = passesPerPixel(passes, cells, frame.size(), &toReference);
            matchedFrame = blurByPasses(blurred, map, sideLargest);
        }
    }
    return largest;
}

namespace {

struct LevelResult {
    cv::Matx33d H;
    double correlation = 0;
    double gain = 1, offset = 0;
    int samples = 0;
    bool solved = false;
};

// A level's fit stops once an update moves no corner by more than this many of its
// pixels: on the finest level 0.002; above it 0.01, since the next level refines the
// estimate anyway (0.02 of its pixels).
constexpr double kFinestLevelStop = 0.002, kCoarserLevelStop = 0.01;

// The weights are re-made from each iteration's residuals, so near the solution the
// updates shrink by a steady ratio r (about a half) and keep their direction: a
// geometric series whose sum is 1 / (1 - r) times the update. When two plain updates
// point the same way, the second is stretched by that factor (at most this much), which
// lands near the fixed point of the weights instead of creeping towards it.
constexpr double kMaxStepStretch = 3.0;
constexpr double kConsistentStepCosine = 0.9;

// How much to stretch `delta` given the plain update before it: 1 unless the two agree in
// direction and shrink by a ratio in (0, 1).
double stepStretch(const double delta[8], const double previous[8]) {
    double dot = 0, pp = 0, dd = 0;
    for (int k = 0; k < 8; ++k) {
        dot += delta[k] * previous[k];
        pp += previous[k] * previous[k];
        dd += delta[k] * delta[k];
    }
    if (!(pp > 0 && dd > 0 && dot > 0)) return 1;
    if (!(dot * dot >= kConsistentStepCosine * kConsistentStepCosine * pp * dd)) return 1;
    const double ratio = dot / pp;
    if (!(ratio < 1 - 1 / kMaxStepStretch)) return kMaxStepStretch;
    return 1 / (1 - ratio);
}

// Inverse-compositional Gauss-Newton at one level. H maps reference-level pixels to
// frame-level pixels. The update is parametrised in coordinates centred on the level
// and scaled by half its larger side, so all eight parameters are of one magnitude.
LevelResult fitLevel(const cv::Mat& reference, const cv::Mat& frame,
                     cv::Matx33d H,
                     size_t budget, int maxIterations, double stop) {
    LevelResult result;
    result.H = H;
    const std::vector<Sample> samples = selectSamples(reference, budget);
    const size_t n = samples.size();
    if (n < 32) return result;
    const double cx = 0.5 * (reference.cols - 1), cy = 0.5 * (reference.rows - 1);
    const double s = 0.5 * std::max(reference.cols, reference.rows);
    const cv::Matx33d N(1 / s, 0, -cx / s, 0, 1 / s, -cy / s, 0, 0, 1);
    const cv::Matx33d Ninv(s, 0, cx, 0, s, cy, 0, 0, 1);
    // Jacobian rows (8 per sample), fixed for the level.
    std::vector<double> jacobian(n * 8);
    for (size_t i = 0; i < n; ++i) {
        const double u = (samples[i].x - cx) / s, v = (samples[i].y - cy) / s;
        const double gx = samples[i].gx * s, gy = samples[i].gy * s;
        double* J = &jacobian[i * 8];
        J[0] = gx * u;
        J[1] = gx * v;
        J[2] = gx;
        J[3] = gy * u;
        J[4] = gy * v;
        J[5] = gy;
        J[6] = -(gx * u * u + gy * u * v);
        J[7] = -(gx * u * v + gy * v * v);
    }
    std::vector<float> sampled(n);
    std::vector<uint8_t> valid(n);
    std::vector<int> rows(n);
    std::vector<double> termWeights(n), termResiduals(n);
    std::vector<double> weight(n, 1.0), residual(n), absResidual;
    absResidual.reserve(n);
    const double maxX = frame.cols - 2.001, maxY = frame.rows - 2.001;
    std::vector<double> frameGradient(n, 0.0);
    // The frame's central differences as planes: sampled at (u, v) they are the central
    // differences of the samples at u +- 1 and v +- 1 (bilinear sampling is linear), at
    // two lookups instead of four. The fit samples only where the differences exist.
    cv::Mat frameGx(frame.size(), CV_32F, cv::Scalar(0)), frameGy(frame.size(), CV_32F, cv::Scalar(0));
    for (int y = 1; y + 1 < frame.rows; ++y) {
        const float* above = frame.ptr<float>(y - 1);
        const float* row = frame.ptr<float>(y);
        const float* below = frame.ptr<float>(y + 1);
        float* dx = frameGx.ptr<float>(y);
        float* dy = frameGy.ptr<float>(y);
        for (int x = 1; x + 1 < frame.cols; ++x) {
            dx[x] = 0.5f * (row[x + 1] - row[x - 1]);
            dy[x] = 0.5f * (below[x] - above[x]);
        }
    }
    double gain = 1, offset = 0;
    bool solvedOnce = false;
    // The last plain (unstretched) update, for the next one's stretch.
    double previous[8] = {};
    bool previousPlain = false;
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        size_t validCount = 0;
        // The frame at the samples, and the sums for the gain and offset of the frame
        // against the reference (weighted least squares) on the way.
        double sw = 0, sf = 0, sr = 0, sff = 0, sfr = 0, srr = 0;
        for (size_t i = 0; i < n; ++i) {
            double u, v;
            valid[i] = 0;
            if (!mapPoint(H, samples[i].x, samples[i].y, u, v)) continue;
            if (!(u >= 1 && v >= 1 && u < maxX && v < maxY)) continue;
            sampled[i] = sampleBilinear(frame, u, v);
            const double fgx = sampleBilinear(frameGx, u, v);
            const double fgy = sampleBilinear(frameGy, u, v);
            frameGradient[i] = fgx * fgx + fgy * fgy;
            valid[i] = 1;
            ++validCount;
            const double w = weight[i], f = sampled[i], r = samples[i].value;
            sw += w;
            sf += w * f;
            sr += w * r;
            sff += w * f * f;
            sfr += w * f * r;
            srr += w * r * r;
        }
        if (validCount < 32) break;
        const double varF = sff * sw - sf * sf, varR = srr * sw - sr * sr;
        const double cov = sfr * sw - sf * sr;
        if (varF > 0 && varR > 0) {
            gain = std::min(4.0, std::max(0.25, cov / varF));
            result.correlation = cov / std::sqrt(varF * varR);
        } else {
            gain = 1;
            result.correlation = 0;
        }
        offset = (sr - gain * sf) / sw;
        // Robust scale from the median absolute residual; Huber weights.
        absResidual.clear();
        for (size_t i = 0; i < n; ++i)
            if (valid[i]) {
                residual[i] = gain * sampled[i] + offset - samples[i].value;
                absResidual.push_back(std::fabs(residual[i]));
            }
        const size_t middle = absResidual.size() / 2;
        std::nth_element(absResidual.begin(), absResidual.begin() + middle, absResidual.end());
        const double sigma = std::max(0.5, 1.4826 * absResidual[middle]);
        const double huber = 1.345 * sigma;
        // The valid samples' weights and residuals, then their sums.
        double A[8][8] = {}, b[8] = {};
        int terms = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!valid[i]) {
                weight[i] = 0;
                continue;
            }
            const double e = residual[i];
            const double ae = std::fabs(e);
            const double robust = ae <= huber ? 1.0 : huber / ae;
            weight[i] = robust;
            // Where one frame is blurred and the other sharp the residual says little about
            // the motion (and real lenses shift defocused detail): trust a sample as far
            // as both frames are about as sharp there, in proportion to the ratio of their
            // squared gradients. (Its square root gave the one-sided areas so much say
            // that on real brackets the fit missed the detail sharp in both by a third of
            // a pixel more than independently matched features.)
            const double referenceGradient =
                static_cast<double>(samples[i].gx) * samples[i].gx +
                static_cast<double>(samples[i].gy) * samples[i].gy;
            const double frameEnergy = gain * gain * frameGradient[i];
            const double sharpness = std::min(referenceGradient, frameEnergy) /
                                     std::max(std::max(referenceGradient, frameEnergy), 1e-6);
            rows[terms] = static_cast<int>(i);
            termWeights[terms] = robust * sharpness;
            termResiduals[terms] = e;
            ++terms;
        }
        accumulateNormalEquationsNeon(jacobian.data(), rows.data(), termWeights.data(),
                                      termResiduals.data(), terms, &A[0][0], b);
        for (int r = 0; r < 8; ++r)
            for (int c = r + 1; c < 8; ++c) A[r][c] = A[c][r];
        // A touch of damping keeps directions without texture (a plane of one edge
        // direction) from running away.
        for (int r = 0; r < 8; ++r) A[r][r] *= 1.0 + 1e-6;
        double delta[8];
        if (!solve8(A, b, delta)) break;
        // The stop looks at the plain update: a stretched one says nothing about how near
        // the solution is.
        const double plainMotion = cornerMotion(
            Ninv * cv::Matx33d(1 + delta[0], delta[1], delta[2], delta[3], 1 + delta[4], delta[5],
                               delta[6], delta[7], 1) * N,
            reference.size());
        const double stretch = previousPlain ? stepStretch(delta, previous) : 1.0;
        std::copy(delta, delta + 8, previous);
        previousPlain = stretch == 1.0;
        if (stretch != 1.0)
            for (double& d : delta) d *= stretch;
        const cv::Matx33d D(1 + delta[0], delta[1], delta[2], delta[3], 1 + delta[4], delta[5],
                            delta[6], delta[7], 1);
        const cv::Matx33d step = Ninv * D * N;
        cv::Matx33d stepInverse;
        if (!invertHomography(step, stepInverse)) break;
        H = H * stepInverse;
        const double h22 = H(2, 2);
        if (!(std::fabs(h22) > 1e-12)) break;
        H *= 1.0 / h22;
        solvedOnce = true;
        result.samples = static_cast<int>(validCount);
        if (plainMotion < stop) break;
    }
    result.H = H;
    result.gain = gain;
    result.offset = offset;
    result.solved = solvedOnce;
    return result;
}

}  // namespace

RegistrationPyramid buildRegistrationPyramid(const cv::Mat& luma) {
    CV_Assert(luma.type() == CV_8UC1 && !luma.empty());
    RegistrationPyramid pyramid;
    pyramid.fullSize = luma.size();
    int reduction = 1;
    while (std::max(luma.cols, luma.rows) / reduction > kRegistrationMaxSide) reduction *= 2;
    pyramid.reduction = reduction;
    cv::Mat level;
    if (reduction == 1)
        luma.convertTo(level, CV_32F);
    else
        level = reduceByBox(luma, reduction);
    for (;;) {
        cv::Mat smoothed = smoothBinomial(level);
        pyramid.levels.push_back(smoothed);
        if (std::max(smoothed.cols, smoothed.rows) <= kCoarsestMaxSide ||
            std::min(smoothed.cols, smoothed.rows) < 24)
            break;
        level = decimate(smoothed);
    }
    return pyramid;
}

cv::Matx33d homographyAtLevel(const cv::Matx33d& full, const RegistrationPyramid& pyramid,
                              int level) {
    return fullToLevel(pyramid, level) * full * levelToFull(pyramid, level);
}

cv::Matx33d homographyAtFull(const cv::Matx33d& atLevel, const RegistrationPyramid& pyramid,
                             int level) {
    cv::Matx33d H = levelToFull(pyramid, level) * atLevel * fullToLevel(pyramid, level);
    if (std::fabs(H(2, 2)) > 1e-12) H *= 1.0 / H(2, 2);
    return H;
}

cv::Matx33d coarseTranslation(const RegistrationPyramid& reference,
                              const RegistrationPyramid& frame) {
    const int top = static_cast<int>(std::min(reference.levels.size(), frame.levels.size())) - 1;
    const cv::Mat& a = reference.levels[top];
    const cv::Mat& b = frame.levels[top];
    const int rows = std::min(a.rows, b.rows), cols = std::min(a.cols, b.cols);
    const int range = std::max(2, std::max(rows, cols) / 5);
    const double minimumArea = 0.4 * rows * cols;
    double best = -2;
    int bestX = 0, bestY = 0;
    // The correlation sums of one shift, added pixel by pixel in row order.
    struct Sums {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        void add(double va, double vb) {
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
        }
    };
    auto consider = [&](int dx, int dy, const Sums& s, double area) {
        const double varA = s.saa * area - s.sa * s.sa, varB = s.sbb * area - s.sb * s.sb;
        if (!(varA > 0 && varB > 0)) return;
        const double score = (s.sab * area - s.sa * s.sb) / std::sqrt(varA * varB);
        // Ties go to the smaller shift (the search order visits it first only by luck).
        const bool better = score > best + 1e-12 ||
                            (std::fabs(score - best) <= 1e-12 &&
                             dx * dx + dy * dy < bestX * bestX + bestY * bestY);
        if (better) {
            best = score;
            bestX = dx;
            bestY = dy;
        }
    };
    for (int dy = -range; dy <= range; ++dy) {
        const int y0 = std::max(0, -dy), y1 = std::min(rows, rows - dy);
        if (y1 <= y0) continue;
        // Two neighbouring shifts at a time: their column ranges differ by one column at
        // one end, which each takes in its place, so every sum sees its pixels in the
        // order of a plain loop and the two sums' chains of additions run side by side.
        for (int dx = -range; dx <= range; dx += 2) {
            const bool pair = dx + 1 <= range;
            Sums first, second;
            const int x0 = std::max(0, -dx), x1 = std::min(cols, cols - dx);
            const int u0 = std::max(0, -(dx + 1)), u1 = std::min(cols, cols - (dx + 1));
            const double area = static_cast<double>(x1 - x0) * (y1 - y0);
            const double pairArea = static_cast<double>(u1 - u0) * (y1 - y0);
            const bool wantFirst = x1 > x0 && area >= minimumArea;
            const bool wantSecond = pair && u1 > u0 && pairArea >= minimumArea;
            if (!wantFirst && !wantSecond) continue;
            if (!(wantFirst && wantSecond)) {
                // One of them only: the plain loop.
                const int shift = wantFirst ? dx : dx + 1;
                const int c0 = wantFirst ? x0 : u0, c1 = wantFirst ? x1 : u1;
                Sums& s = wantFirst ? first : second;
                for (int y = y0; y < y1; ++y) {
                    const float* ra = a.ptr<float>(y);
                    const float* rb = b.ptr<float>(y + dy) + shift;
                    for (int x = c0; x < c1; ++x) s.add(ra[x], rb[x]);
                }
            } else {
                // Columns of both: [max(x0, u0), min(x1, u1)); the first alone may have
                // one more at the right end (x1 = u1 + 1), the second alone one more at
                // the left (u0 = x0 - 1).
                const int c0 = std::max(x0, u0), c1 = std::min(x1, u1);
                for (int y = y0; y < y1; ++y) {
                    const float* ra = a.ptr<float>(y);
                    const float* rb = b.ptr<float>(y + dy) + dx;
                    for (int x = u0; x < c0; ++x) second.add(ra[x], rb[x + 1]);
                    for (int x = x0; x < c0; ++x) first.add(ra[x], rb[x]);
                    for (int x = c0; x < c1; ++x) {
                        first.add(ra[x], rb[x]);
                        second.add(ra[x], rb[x + 1]);
                    }
                    for (int x = c1; x < x1; ++x) first.add(ra[x], rb[x]);
                    for (int x = c1; x < u1; ++x) second.add(ra[x], rb[x + 1]);
                }
            }
            if (wantFirst) consider(dx, dy, first, area);
            if (wantSecond) consider(dx + 1, dy, second, pairArea);
        }
    }
    const cv::Matx33d shift(1, 0, bestX, 0, 1, bestY, 0, 0, 1);
    return homographyAtFull(shift, reference, top);
}

DirectFit refineDirect(const RegistrationPyramid& reference, const RegistrationPyramid& frame,
                       const cv::Matx33d& start, int fromLevel, int toLevel) {
    DirectFit fit;
    fit.toFrame = start;
    const int levels = static_cast<int>(std::min(reference.levels.size(), frame.levels.size()));
    if (levels == 0) return fit;
    fromLevel = std::max(0, std::min(fromLevel < 0 ? levels - 1 : fromLevel, levels - 1));
    toLevel = std::max(0, std::min(toLevel, fromLevel));
    cv::Matx33d H = start;
    bool allSolved = true;
    for (int level = fromLevel; level >= toLevel; --level) {
        const size_t budget = level == 0 ? 24000 : 12000;
        const int iterations = level == 0 ? 12 : 20;
        const cv::Matx33d atLevel = homographyAtLevel(H, reference, level);
        cv::Mat matchedReference, matchedFrame;
        matchSharpness(reference.levels[level], frame.levels[level], atLevel, matchedReference,
                       matchedFrame);
        const LevelResult result =
            fitLevel(matchedReference, matchedFrame, atLevel, budget, iterations,
                     level == 0 ? kFinestLevelStop : kCoarserLevelStop);
        if (!result.solved) {
            allSolved = false;
            continue;
        }
        H = homographyAtFull(result.H, reference, level);
        if (level == 0) {
            fit.correlation = result.correlation;
            fit.gain = result.gain;
            fit.offset = result.offset;
            fit.samples = result.samples;
        }
    }
    fit.toFrame = H;
    fit.converged = allSolved && cv::checkRange(cv::Mat(H));
    return fit;
}

}  // namespace clarivex
