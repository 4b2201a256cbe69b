#include "registration/direct_alignment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace clarivex {
namespace {

constexpr int kCoarsestMaxSide = 80;

// Box average of factor x factor blocks, as floats (exact: sums of bytes over a power of
// two).
cv::Mat reduceByBox(const cv::Mat& luma, int factor) {
    const int rows = luma.rows / factor, cols = luma.cols / factor;
    cv::Mat out(rows, cols, CV_32F);
    const float scale = 1.0f / static_cast<float>(factor * factor);
    std::vector<uint32_t> sums(static_cast<size_t>(cols));
    for (int y = 0; y < rows; ++y) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int r = 0; r < factor; ++r) {
            const uint8_t* src = luma.ptr<uint8_t>(y * factor + r);
            for (int x = 0; x < cols; ++x) {
                uint32_t s = 0;
                for (int c = 0; c < factor; ++c) s += src[x * factor + c];
                sums[x] += s;
            }
        }
        float* dst = out.ptr<float>(y);
        for (int x = 0; x < cols; ++x) dst[x] = static_cast<float>(sums[x]) * scale;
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
        for (int x = 0; x < cols; ++x) {
            const float a = s[clampIndex(x - 2, cols)], b = s[clampIndex(x - 1, cols)];
            const float c = s[x];
            const float e = s[clampIndex(x + 1, cols)], f = s[clampIndex(x + 2, cols)];
            d[x] = ((a + f) + 4.0f * (b + e) + 6.0f * c) * (1.0f / 16.0f);
        }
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

// The strongest-gradient pixels of the level, spread over an 8 x 6 grid of cells: at most
// `budget` samples, every pixel when the level has fewer interior pixels than that.
std::vector<Sample> selectSamples(const cv::Mat& level, size_t budget) {
    const int rows = level.rows, cols = level.cols;
    const int border = 2;
    std::vector<Sample> samples;
    if (rows <= 2 * border + 2 || cols <= 2 * border + 2) return samples;
    auto gradientAt = [&](int x, int y, float& gx, float& gy) {
        const float* row = level.ptr<float>(y);
        gx = 0.5f * (row[x + 1] - row[x - 1]);
        gy = 0.5f * (level.ptr<float>(y + 1)[x] - level.ptr<float>(y - 1)[x]);
    };
    const size_t interior = static_cast<size_t>(rows - 2 * border) * (cols - 2 * border);
    if (interior <= budget) {
        samples.reserve(interior);
        for (int y = border; y < rows - border; ++y)
            for (int x = border; x < cols - border; ++x) {
                float gx, gy;
                gradientAt(x, y, gx, gy);
                if (gx == 0.0f && gy == 0.0f) continue;
                samples.push_back({static_cast<float>(x), static_cast<float>(y),
                                   level.ptr<float>(y)[x], gx, gy});
            }
        return samples;
    }
    constexpr int kCellsX = 8, kCellsY = 6, kBins = 256;
    const size_t perCell = budget / (kCellsX * kCellsY);
    samples.reserve(budget);
    std::vector<float> magnitude;
    for (int cy = 0; cy < kCellsY; ++cy) {
        const int y0 = border + (rows - 2 * border) * cy / kCellsY;
        const int y1 = border + (rows - 2 * border) * (cy + 1) / kCellsY;
        for (int cx = 0; cx < kCellsX; ++cx) {
            const int x0 = border + (cols - 2 * border) * cx / kCellsX;
            const int x1 = border + (cols - 2 * border) * (cx + 1) / kCellsX;
            const int width = x1 - x0;
            magnitude.assign(static_cast<size_t>(width) * (y1 - y0), 0.0f);
            float largest = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    float gx, gy;
                    gradientAt(x, y, gx, gy);
                    const float m = gx * gx + gy * gy;
                    magnitude[static_cast<size_t>(y - y0) * width + (x - x0)] = m;
                    largest = std::max(largest, m);
                }
            if (!(largest > 0)) continue;
            // The threshold bin: the lowest bin such that the bins above it hold at most
            // perCell pixels. Pixels at or above it are taken in raster order.
            int histogram[kBins] = {};
            const float toBin = (kBins - 1) / largest;
            for (float m : magnitude) ++histogram[static_cast<int>(m * toBin)];
            int threshold = kBins - 1;
            size_t taken = static_cast<size_t>(histogram[kBins - 1]);
            while (threshold > 1 && taken + histogram[threshold - 1] <= perCell) {
                --threshold;
                taken += static_cast<size_t>(histogram[threshold]);
            }
            size_t count = 0;
            for (int y = y0; y < y1 && count < perCell; ++y)
                for (int x = x0; x < x1 && count < perCell; ++x) {
                    const float m = magnitude[static_cast<size_t>(y - y0) * width + (x - x0)];
                    if (static_cast<int>(m * toBin) < threshold || !(m > 0)) continue;
                    float gx, gy;
                    gradientAt(x, y, gx, gy);
                    samples.push_back({static_cast<float>(x), static_cast<float>(y),
                                       level.ptr<float>(y)[x], gx, gy});
                    ++count;
                }
        }
    }
    return samples;
}

struct LevelResult {
    cv::Matx33d H;
    double correlation = 0;
    double gain = 1, offset = 0;
    int samples = 0;
    bool solved = false;
};

// Inverse-compositional Gauss-Newton at one level. H maps reference-level pixels to
// frame-level pixels. The update is parametrised in coordinates centred on the level
// and scaled by half its larger side, so all eight parameters are of one magnitude.
LevelResult fitLevel(const cv::Mat& reference, const cv::Mat& frame,
                     cv::Matx33d H,
                     size_t budget, int maxIterations) {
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
    std::vector<double> weight(n, 1.0), absResidual;
    absResidual.reserve(n);
    const double maxX = frame.cols - 2.001, maxY = frame.rows - 2.001;
    std::vector<double> frameGradient(n, 0.0);
    double gain = 1, offset = 0;
    bool solvedOnce = false;
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        size_t validCount = 0;
        for (size_t i = 0; i < n; ++i) {
            double u, v;
            valid[i] = 0;
            if (!mapPoint(H, samples[i].x, samples[i].y, u, v)) continue;
            if (!(u >= 1 && v >= 1 && u < maxX && v < maxY)) continue;
            sampled[i] = sampleBilinear(frame, u, v);
            const double fgx = 0.5 * (sampleBilinear(frame, u + 1, v) - sampleBilinear(frame, u - 1, v));
            const double fgy = 0.5 * (sampleBilinear(frame, u, v + 1) - sampleBilinear(frame, u, v - 1));
            frameGradient[i] = fgx * fgx + fgy * fgy;
            valid[i] = 1;
            ++validCount;
        }
        if (validCount < 32) break;
        // Gain and offset of the frame against the reference, weighted least squares.
        double sw = 0, sf = 0, sr = 0, sff = 0, sfr = 0, srr = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!valid[i]) continue;
            const double w = weight[i], f = sampled[i], r = samples[i].value;
            sw += w;
            sf += w * f;
            sr += w * r;
            sff += w * f * f;
            sfr += w * f * r;
            srr += w * r * r;
        }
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
            if (valid[i]) absResidual.push_back(std::fabs(gain * sampled[i] + offset - samples[i].value));
        const size_t middle = absResidual.size() / 2;
        std::nth_element(absResidual.begin(), absResidual.begin() + middle, absResidual.end());
        const double sigma = std::max(0.5, 1.4826 * absResidual[middle]);
        const double huber = 1.345 * sigma;
        double A[8][8] = {}, b[8] = {};
        for (size_t i = 0; i < n; ++i) {
            if (!valid[i]) {
                weight[i] = 0;
                continue;
            }
            const double e = gain * sampled[i] + offset - samples[i].value;
            const double ae = std::fabs(e);
            const double robust = ae <= huber ? 1.0 : huber / ae;
            weight[i] = robust;
            // Where one frame is blurred and the other sharp the residual says little about
            // the motion (and real lenses shift defocused detail): trust a sample as far
            // as both frames are about as sharp there (softly: the square root of the
            // ratio, since on real stacks the blurred areas still carry the motion).
            const double referenceGradient =
                static_cast<double>(samples[i].gx) * samples[i].gx +
                static_cast<double>(samples[i].gy) * samples[i].gy;
            const double frameEnergy = gain * gain * frameGradient[i];
            const double sharpness = std::min(referenceGradient, frameEnergy) /
                                     std::max(std::max(referenceGradient, frameEnergy), 1e-6);
            const double w = robust * std::sqrt(sharpness);
            const double* J = &jacobian[i * 8];
            for (int r = 0; r < 8; ++r) {
                const double wj = w * J[r];
                b[r] += wj * e;
                for (int c = 0; c <= r; ++c) A[r][c] += wj * J[c];
            }
        }
        for (int r = 0; r < 8; ++r)
            for (int c = r + 1; c < 8; ++c) A[r][c] = A[c][r];
        // A touch of damping keeps directions without texture (a plane of one edge
        // direction) from running away.
        for (int r = 0; r < 8; ++r) A[r][r] *= 1.0 + 1e-6;
        double delta[8];
        if (!solve8(A, b, delta)) break;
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
        if (cornerMotion(step, reference.size()) < 0.002) break;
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
    for (int dy = -range; dy <= range; ++dy) {
        for (int dx = -range; dx <= range; ++dx) {
            // Reference pixel (x, y) against frame pixel (x + dx, y + dy).
            const int x0 = std::max(0, -dx), x1 = std::min(cols, cols - dx);
            const int y0 = std::max(0, -dy), y1 = std::min(rows, rows - dy);
            if (x1 <= x0 || y1 <= y0) continue;
            const double area = static_cast<double>(x1 - x0) * (y1 - y0);
            if (area < minimumArea) continue;
            double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
            for (int y = y0; y < y1; ++y) {
                const float* ra = a.ptr<float>(y);
                const float* rb = b.ptr<float>(y + dy) + dx;
                for (int x = x0; x < x1; ++x) {
                    const double va = ra[x], vb = rb[x];
                    sa += va;
                    sb += vb;
                    saa += va * va;
                    sbb += vb * vb;
                    sab += va * vb;
                }
            }
            const double varA = saa * area - sa * sa, varB = sbb * area - sb * sb;
            if (!(varA > 0 && varB > 0)) continue;
            const double score = (sab * area - sa * sb) / std::sqrt(varA * varB);
            // Ties go to the smaller shift (the search order visits it first only by luck).
            const bool better = score > best + 1e-12 ||
                                (std::fabs(score - best) <= 1e-12 &&
                                 dx * dx + dy * dy < bestX * bestX + bestY * bestY);
            if (better) {
                best = score;
                bestX = dx;
                bestY = dy;
            }
        }
    }
    const cv::Matx33d shift(1, 0, bestX, 0, 1, bestY, 0, 0, 1);
    return homographyAtFull(shift, reference, top);
}

DirectFit refineDirect(const RegistrationPyramid& reference, const RegistrationPyramid& frame,
                       const cv::Matx33d& start, int fromLevel) {
    DirectFit fit;
    fit.toFrame = start;
    const int levels = static_cast<int>(std::min(reference.levels.size(), frame.levels.size()));
    if (levels == 0) return fit;
    fromLevel = std::max(0, std::min(fromLevel < 0 ? levels - 1 : fromLevel, levels - 1));
    cv::Matx33d H = start;
    bool allSolved = true;
    for (int level = fromLevel; level >= 0; --level) {
        const size_t budget = level == 0 ? 24000 : 12000;
        const int iterations = level == 0 ? 12 : 20;
        const LevelResult result =
            fitLevel(reference.levels[level], frame.levels[level],
                     homographyAtLevel(H, reference, level), budget, iterations);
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
