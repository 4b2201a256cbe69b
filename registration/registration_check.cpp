#include "registration/registration_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "registration/column_sums.h"

namespace clarivex {
namespace {

constexpr int kCellsX = 16, kCellsY = 12;
constexpr int kPatchRadius = 6;   // 13 x 13 patches of a level
constexpr int kSearchRadius = 4;  // offsets -4..4 pixels of that level
constexpr double kMatchCorrelation = 0.6;
// A clear match beats every offset outside its own neighbourhood by this much; a repeated
// pattern gives no clear match.
constexpr double kPeakMargin = 0.1;
// A cell that finds no clear match on the finest level tries the next two: each halves
// the defocus blur in pixels, so a sharp and a blurred view of one place meet there.
constexpr int kCheckLevels = 3;
// How often a clear match of unrelated content falls within a pixel of the model's
// position by chance (measured near 0.07 on unrelated photographs; taken as 0.15).
constexpr double kChanceAgreement = 0.15;
// The model is believed when that many agreeing matches would happen by chance less often
// than this.
constexpr double kChanceLimit = 1e-5;
constexpr int kMinAgreeing = 8;

bool mapPoint(const cv::Matx33d& H, double x, double y, double& u, double& v) {
    const double d = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    if (!(std::fabs(d) > 1e-12)) return false;
    u = (H(0, 0) * x + H(0, 1) * y + H(0, 2)) / d;
    v = (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / d;
    return std::isfinite(u) && std::isfinite(v);
}

// Contrast and clipping of a CV_32F level over a sparse grid of its pixels.
struct LevelStatistics {
    double contrast = 0;  // standard deviation
    double white = 0;     // part at 250 or above, 0..1
    double black = 0;     // part at 5 or below, 0..1
};

LevelStatistics levelStatistics(const cv::Mat& level) {
    LevelStatistics statistics;
    double s = 0, ss = 0;
    int n = 0, white = 0, black = 0;
    for (int y = 0; y < level.rows; y += 3)
        for (int x = 0; x < level.cols; x += 3) {
            const double v = level.ptr<float>(y)[x];
            s += v;
            ss += v * v;
            white += v >= 250 ? 1 : 0;
            black += v <= 5 ? 1 : 0;
            ++n;
        }
    if (n == 0) return statistics;
    const double mean = s / n;
    statistics.contrast = std::sqrt(std::max(0.0, ss / n - mean * mean));
    statistics.white = static_cast<double>(white) / n;
    statistics.black = static_cast<double>(black) / n;
    return statistics;
}

RegistrationVerdict reject(RegistrationVerdict verdict, const char* format, double a = 0,
                           double b = 0, double c = 0, double d = 0) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c, d);
    verdict.accepted = false;
    verdict.reason = text;
    return verdict;
}

// A frame that is clipped or flat has nothing to register; `what` names it in the reason.
// The frames of a bracket share their exposure, so a frame clipped over half of it more
// than the other one is overexposed (or dark) in its own right, however much texture is
// left in the rest.
bool rejectUnusable(const LevelStatistics& statistics, const LevelStatistics& other,
                    const char* what, RegistrationVerdict& verdict) {
    char text[128];
    if (statistics.white > 0.9 || statistics.white - other.white > 0.5)
        std::snprintf(text, sizeof text, "saturated %s: %.0f %% clipped white (the other %.0f %%)",
                      what, 100.0 * statistics.white, 100.0 * other.white);
    else if (statistics.black > 0.9 || statistics.black - other.black > 0.5)
        std::snprintf(text, sizeof text, "black %s: %.0f %% black (the other %.0f %%)", what,
                      100.0 * statistics.black, 100.0 * other.black);
    else if (statistics.contrast < 1.5)
        std::snprintf(text, sizeof text, "flat %s: no texture to register", what);
    else
        return false;
    verdict.accepted = false;
    verdict.reason = text;
    return true;
}

// Local linear scale of H at (x, y): square root of the area ratio of a small square.
double localScale(const cv::Matx33d& H, double x, double y, double step) {
    double u0, v0, u1, v1, u2, v2;
    if (!mapPoint(H, x, y, u0, v0) || !mapPoint(H, x + step, y, u1, v1) ||
        !mapPoint(H, x, y + step, u2, v2))
        return 0;
    const double area = std::fabs((u1 - u0) * (v2 - v0) - (v1 - v0) * (u2 - u0));
    return std::sqrt(area) / step;
}

// The strongest corner of a cell (largest smaller eigenvalue of the 7 x 7 structure
// tensor, on every second pixel); false when the cell has no corner worth matching. The
// window sums are separable: gradient products of the cell and a 3-pixel margin, then
// sums along rows at the candidate columns, then along columns at the candidate rows.
bool strongestCorner(const cv::Mat& level, int x0, int y0, int x1, int y1, int& bestX,
                     int& bestY) {
    const int left = x0 - 3, top = y0 - 3;
    const int cols = x1 - x0 + 6, rows = y1 - y0 + 6;
    const int candidatesX = (x1 - x0 + 1) / 2;
    std::vector<double> products(static_cast<size_t>(cols) * rows * 3);
    for (int r = 0; r < rows; ++r) {
        const float* row = level.ptr<float>(top + r) + left;
        const float* up = level.ptr<float>(top + r - 1) + left;
        const float* down = level.ptr<float>(top + r + 1) + left;
        double* out = &products[static_cast<size_t>(r) * cols * 3];
        for (int c = 0; c < cols; ++c) {
            const double gx = 0.5 * (row[c + 1] - row[c - 1]);
            const double gy = 0.5 * (down[c] - up[c]);
            out[3 * c] = gx * gx;
            out[3 * c + 1] = gy * gy;
            out[3 * c + 2] = gx * gy;
        }
    }
    // Row sums of 7 at each candidate column.
    std::vector<double> rowSums(static_cast<size_t>(rows) * candidatesX * 3);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < candidatesX; ++i) {
            const double* in = &products[(static_cast<size_t>(r) * cols + 2 * i) * 3];
            double sxx = 0, syy = 0, sxy = 0;
            for (int d = 0; d < 7; ++d) {
                sxx += in[3 * d];
                syy += in[3 * d + 1];
                sxy += in[3 * d + 2];
            }
            double* out = &rowSums[(static_cast<size_t>(r) * candidatesX + i) * 3];
            out[0] = sxx;
            out[1] = syy;
            out[2] = sxy;
        }
    double best = 0;
    for (int y = y0; y < y1; y += 2)
        for (int i = 0; i < candidatesX; ++i) {
            double sxx = 0, syy = 0, sxy = 0;
            for (int d = 0; d < 7; ++d) {
                const double* in = &rowSums[(static_cast<size_t>(y - y0 + d) * candidatesX + i) * 3];
                sxx += in[0];
                syy += in[1];
                sxy += in[2];
            }
            const double half = 0.5 * (sxx + syy);
            const double root = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
            const double smaller = half - root;
            if (smaller > best) {
                best = smaller;
                bestX = x0 + 2 * i;
                bestY = y;
            }
        }
    // A mean gradient of about one grey level per pixel in the weaker direction.
    return best > 49.0;
}

struct PatchMatch {
    bool matched = false;
    double dx = 0, dy = 0;  // offset of the clear match from the model, pixels of the level
};

// Normalised correlation from the sums of two patches of n pixels.
double correlation(double n, double sa, double saa, double sb, double sbb, double sab) {
    const double varA = saa * n - sa * sa, varB = sbb * n - sb * sb;
    // A patch without contrast matches nothing (a blurred-out or clipped place).
    if (!(varA > 1e-3 * n * n && varB > 1e-3 * n * n)) return 0;
    return (sab * n - sa * sb) / std::sqrt(varA * varB);
}

// Searches the reference patch around (x, y) in the frame, sampled through H at offsets
// of up to kSearchRadius pixels; a clear peak is refined to a fraction of a pixel.
PatchMatch matchThroughModel(const cv::Mat& reference, const cv::Mat& frame,
                             const cv::Matx33d& H, int x, int y) {
    PatchMatch match;
    constexpr int span = kPatchRadius + kSearchRadius;
    constexpr int side = 2 * span + 1;
    constexpr int patch = 2 * kPatchRadius + 1;
    // As doubles (exact), so that the sums below multiply and add without conversions.
    double sampled[side * side];
    float referencePatch[patch * patch];
    const double maxX = frame.cols - 1.001, maxY = frame.rows - 1.001;
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            double u, v;
            if (!mapPoint(H, x + c - span, y + r - span, u, v) || !(u >= 0 && v >= 0) ||
                !(u < maxX && v < maxY))
                return match;
            sampled[r * side + c] = sampleBilinear(frame, u, v);
        }
    for (int r = 0; r < patch; ++r)
        for (int c = 0; c < patch; ++c)
            referencePatch[r * patch + c] =
                reference.ptr<float>(y + r - kPatchRadius)[x + c - kPatchRadius];
    double sa = 0, saa = 0;
    for (int i = 0; i < patch * patch; ++i) {
        sa += referencePatch[i];
        saa += static_cast<double>(referencePatch[i]) * referencePatch[i];
    }
    // Sums of the sampled window over every patch position: column sums of `patch` rows,
    // then sums of `patch` columns.
    constexpr int offsets = 2 * kSearchRadius + 1;
    double columnSum[offsets][side], columnSquares[offsets][side];
    for (int r = 0; r < offsets; ++r)
        for (int c = 0; c < side; ++c) {
            double sum = 0, squares = 0;
            for (int d = 0; d < patch; ++d) {
                const double v = sampled[(r + d) * side + c];
                sum += v;
                squares += v * v;
            }
            columnSum[r][c] = sum;
            columnSquares[r][c] = squares;
        }
    // The cross sums of a row of offsets side by side: each offset adds its products in
    // the order of a plain patch loop (rows, then columns), but the offsets are
    // independent sums, so the inner loop runs several at once.
    double cross[offsets][offsets] = {};
    for (int r = 0; r < offsets; ++r)
        for (int pr = 0; pr < patch; ++pr) {
            const float* a = &referencePatch[pr * patch];
            const double* window = &sampled[(r + pr) * side];
            double* sums = cross[r];
            for (int pc = 0; pc < patch; ++pc) {
                const double av = a[pc];
                const double* b = window + pc;
                for (int c = 0; c < offsets; ++c) sums[c] += av * b[c];
            }
        }
    double scores[offsets][offsets];
    double best = -2;
    int bestR = 0, bestC = 0;
    for (int r = 0; r < offsets; ++r)
        for (int c = 0; c < offsets; ++c) {
            double sb = 0, sbb = 0;
            for (int d = 0; d < patch; ++d) {
                sb += columnSum[r][c + d];
                sbb += columnSquares[r][c + d];
            }
            const double sab = cross[r][c];
            const double score = correlation(patch * patch, sa, saa, sb, sbb, sab);
            scores[r][c] = score;
            if (score > best) {
                best = score;
                bestR = r;
                bestC = c;
            }
        }
    if (best < kMatchCorrelation) return match;
    // A peak on the edge of the search window is no peak.
    if (bestR == 0 || bestC == 0 || bestR == offsets - 1 || bestC == offsets - 1) return match;
    for (int r = 0; r < offsets; ++r)
        for (int c = 0; c < offsets; ++c)
            if ((std::abs(r - bestR) > 2 || std::abs(c - bestC) > 2) && scores[r][c] > best - kPeakMargin)
                return match;
    auto vertex = [](double left, double centre, double right) {
        const double denominator = left - 2 * centre + right;
        if (!(denominator < 0)) return 0.0;
        return std::max(-0.5, std::min(0.5, 0.5 * (left - right) / denominator));
    };
    match.matched = true;
    match.dx = bestC - kSearchRadius +
               vertex(scores[bestR][bestC - 1], scores[bestR][bestC], scores[bestR][bestC + 1]);
    match.dy = bestR - kSearchRadius +
               vertex(scores[bestR - 1][bestC], scores[bestR][bestC], scores[bestR + 1][bestC]);
    return match;
}

}  // namespace

double chanceOfAgreement(int matched, int agreeing, double p) {
    if (agreeing <= 0) return 1;
    if (agreeing > matched) return 0;
    // Binomial terms by their ratio (plain arithmetic: the same bits everywhere).
    double term = 1;
    for (int i = 0; i < matched; ++i) term *= 1 - p;
    const double ratio = p / (1 - p);
    double below = 0;
    for (int k = 0; k < agreeing; ++k) {
        below += term;
        term *= ratio * (matched - k) / (k + 1);
    }
    double tail = 0;
    for (int k = agreeing; k <= matched; ++k) {
        tail += term;
        term *= ratio * (matched - k) / (k + 1);
    }
    // The smaller sum is the accurate one.
    return tail < 0.5 ? tail : std::max(0.0, 1 - below);
}

RegistrationVerdict checkFlatness(const RegistrationPyramid& reference,
                                  const RegistrationPyramid& frame) {
    RegistrationVerdict verdict;
    if (reference.levels.empty() || frame.levels.empty())
        return reject(verdict, "no image to compare");
    if (reference.fullSize != frame.fullSize || reference.levels.size() != frame.levels.size())
        return reject(verdict, "frame of another size (%.0f x %.0f, the reference %.0f x %.0f)",
                      frame.fullSize.width, frame.fullSize.height, reference.fullSize.width,
                      reference.fullSize.height);
    const LevelStatistics frameStatistics = levelStatistics(frame.levels[0]);
    const LevelStatistics referenceStatistics = levelStatistics(reference.levels[0]);
    if (!rejectUnusable(frameStatistics, referenceStatistics, "frame", verdict))
        rejectUnusable(referenceStatistics, frameStatistics, "reference", verdict);
    return verdict;
}

RegistrationVerdict checkRegistration(const RegistrationPyramid& reference,
                                      const RegistrationPyramid& frame,
                                      const cv::Matx33d& toFrame, CheckCorners* corners) {
    RegistrationVerdict verdict;
    if (reference.levels.empty() || frame.levels.empty())
        return reject(verdict, "no image to compare");
    verdict = checkFlatness(reference, frame);
    if (!verdict.reason.empty()) return verdict;
    if (!cv::checkRange(cv::Mat(toFrame))) return reject(verdict, "no finite homography");

    // Geometry, in full-resolution pixels.
    const double width = reference.fullSize.width, height = reference.fullSize.height;
    const double side = std::max(width, height);
    verdict.scale = localScale(toFrame, 0.5 * width, 0.5 * height, 0.01 * side);
    if (!(verdict.scale > 0.8 && verdict.scale < 1.25))
        return reject(verdict, "implausible motion (another scene?): scale %.3f", verdict.scale);
    const double cornersX[4] = {0, width, width, 0}, cornersY[4] = {0, 0, height, height};
    for (int i = 0; i < 4; ++i) {
        double u, v;
        if (!mapPoint(toFrame, cornersX[i], cornersY[i], u, v))
            return reject(verdict, "implausible motion (another scene?): a corner maps to infinity");
        const double moved = std::hypot(u - cornersX[i], v - cornersY[i]);
        if (moved > 0.25 * side)
            return reject(verdict, "implausible motion (another scene?): a corner moves %.0f px", moved);
        const double cornerScale =
            localScale(toFrame, std::min(cornersX[i], width - 0.01 * side),
                       std::min(cornersY[i], height - 0.01 * side), 0.01 * side);
        if (!(std::fabs(cornerScale / verdict.scale - 1.0) < 0.15))
            return reject(verdict, "implausible motion (another scene?): perspective %.2f at a corner",
                          cornerScale / verdict.scale);
    }

    // Overlap: the part of a grid of reference points that lands inside the frame.
    int inside = 0, total = 0;
    for (int gy = 0; gy < 24; ++gy)
        for (int gx = 0; gx < 32; ++gx) {
            double u, v;
            const double x = (gx + 0.5) * width / 32, y = (gy + 0.5) * height / 24;
            ++total;
            if (mapPoint(toFrame, x, y, u, v) && u >= 0 && v >= 0 && u < width && v < height)
                ++inside;
        }
    verdict.overlap = static_cast<double>(inside) / total;
    if (verdict.overlap < 0.4)
        return reject(verdict, "too little overlap with the reference (%.0f %%)",
                      100.0 * verdict.overlap);

    // Independent patch matches through the model, one per cell: on the finest level where
    // the cell finds a clear match (levels are smoothed, and coarser ones shrink the
    // defocus, so a frame sharp where the other is blurred still matches there). A clear
    // match agrees when it lies within a pixel of that level of the model's position.
    const int border = kPatchRadius + kSearchRadius + 4;
    {
        const cv::Mat& finest = reference.levels[0];
        if (finest.cols - 2 * border < kCellsX * 4 || finest.rows - 2 * border < kCellsY * 4)
            return reject(verdict, "frame too small to check the registration");
    }
    const int levels = std::min(kCheckLevels, static_cast<int>(reference.levels.size()));
    std::vector<cv::Matx33d> atLevel;
    for (int l = 0; l < levels; ++l) atLevel.push_back(homographyAtLevel(toFrame, reference, l));
    bool quadrantAgrees[4] = {};
    // Corners as x + y * cols of their level; these two mark a cell not looked at yet and
    // one without a corner.
    constexpr int kUnknown = -2, kNoCorner = -1;
    CheckCorners local;
    CheckCorners& known = corners ? *corners : local;
    known.cells.resize(static_cast<size_t>(kCheckLevels) * kCellsX * kCellsY, kUnknown);
    for (int cy = 0; cy < kCellsY; ++cy)
        for (int cx = 0; cx < kCellsX; ++cx) {
            bool textured = false;
            for (int l = 0; l < levels; ++l) {
                const cv::Mat& a = reference.levels[l];
                const int usableX = a.cols - 2 * border, usableY = a.rows - 2 * border;
                if (usableX < kCellsX * 4 || usableY < kCellsY * 4) break;
                const int x0 = border + usableX * cx / kCellsX, x1 = border + usableX * (cx + 1) / kCellsX;
                const int y0 = border + usableY * cy / kCellsY, y1 = border + usableY * (cy + 1) / kCellsY;
                int& corner = known.cells[(static_cast<size_t>(l) * kCellsY + cy) * kCellsX + cx];
                if (corner == kUnknown) {
                    int x = 0, y = 0;
                    corner = strongestCorner(a, x0, y0, x1, y1, x, y) ? x + y * a.cols : kNoCorner;
                }
                if (corner == kNoCorner) continue;
                const int x = corner % a.cols, y = corner / a.cols;
                textured = true;
                const PatchMatch match = matchThroughModel(a, frame.levels[l], atLevel[l], x, y);
                if (!match.matched) continue;
                ++verdict.matchedCells;
                if (match.dx * match.dx + match.dy * match.dy <= 1.0) {
                    ++verdict.agreeingCells;
                    quadrantAgrees[(2 * cy >= kCellsY ? 2 : 0) + (2 * cx >= kCellsX ? 1 : 0)] = true;
                }
                break;
            }
            verdict.texturedCells += textured ? 1 : 0;
        }
    for (bool q : quadrantAgrees) verdict.quadrants += q ? 1 : 0;
    if (verdict.texturedCells < 8)
        return reject(verdict, "too little texture to check the registration (%.0f cells)",
                      verdict.texturedCells);
    // Unrelated content matches clearly now and then, but seldom where the model says.
    verdict.chance = chanceOfAgreement(verdict.matchedCells, verdict.agreeingCells, kChanceAgreement);
    if (verdict.agreeingCells < kMinAgreeing || !(verdict.chance < kChanceLimit))
        return reject(verdict, "another scene? %.0f of %.0f patch matches agree with the model (%.0f textured cells)",
                      verdict.agreeingCells, verdict.matchedCells, verdict.texturedCells);
    // The same scene, but a model that explains only part of it (parallax, a moving subject,
    // a fit caught in one region).
    if (verdict.agreeingCells * 3 < verdict.matchedCells)
        return reject(verdict, "the model fits only part of the frame: %.0f of %.0f patch matches agree",
                      verdict.agreeingCells, verdict.matchedCells);
    if (verdict.quadrants < 3)
        return reject(verdict, "matches agree in only %.0f quarters of the frame", verdict.quadrants);
    verdict.accepted = true;
    return verdict;
}

bool isRegistrationPlainlyWrong(const cv::Mat& referenceY, const cv::Mat& registeredY,
                                const cv::Matx33d& H, double* correlationOut) {
    if (correlationOut) *correlationOut = 1;
    const int width = referenceY.cols, height = referenceY.rows;
    const int block = std::max(8, std::max(width, height) / 64);
    const int blocksX = width / block, blocksY = height / block;
    if (blocksX < 8 || blocksY < 8) return false;
    // Block means where every block corner has a source pixel (and not in the warp's
    // blank last row and column).
    std::vector<double> meanA(static_cast<size_t>(blocksX) * blocksY, 0.0);
    std::vector<double> meanB(meanA.size(), 0.0);
    std::vector<uint8_t> valid(meanA.size(), 0);
    const double maxX = width - 2, maxY = height - 2;
    // A row of blocks sums its rows into 16-bit column sums first (a block holds at most
    // 257 rows of 255 there), then each block its columns: the same integer sums.
    const bool byColumns = block <= 257;
    const int columns = blocksX * block;
    std::vector<uint16_t> columnsA(byColumns ? columns : 0), columnsB(columnsA.size());
    for (int by = 0; by < blocksY; ++by) {
        bool anyValid = false;
        for (int bx = 0; bx < blocksX; ++bx) {
            const int x0 = bx * block, y0 = by * block, x1 = x0 + block - 1, y1 = y0 + block - 1;
            if (x1 > width - 2 || y1 > height - 2) continue;
            bool ok = true;
            const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
            for (int i = 0; i < 2 && ok; ++i)
                for (int j = 0; j < 2 && ok; ++j) {
                    double u, v;
                    ok = mapPoint(H, xs[i], ys[j], u, v) && u >= 0 && v >= 0 && u < maxX && v < maxY;
                }
            valid[static_cast<size_t>(by) * blocksX + bx] = ok ? 1 : 0;
            anyValid = anyValid || ok;
        }
        if (!anyValid) continue;
        const int y0 = by * block, y1 = y0 + block - 1;
        if (byColumns) {
            std::fill(columnsA.begin(), columnsA.end(), uint16_t{0});
            std::fill(columnsB.begin(), columnsB.end(), uint16_t{0});
            for (int y = y0; y <= y1; ++y) {
                addRowToColumnSumsNeon(referenceY.ptr<uint8_t>(y), columnsA.data(), columns);
                addRowToColumnSumsNeon(registeredY.ptr<uint8_t>(y), columnsB.data(), columns);
            }
        }
        for (int bx = 0; bx < blocksX; ++bx) {
            const size_t k = static_cast<size_t>(by) * blocksX + bx;
            if (!valid[k]) continue;
            const int x0 = bx * block, x1 = x0 + block - 1;
            uint64_t sa = 0, sb = 0;
            if (byColumns) {
                for (int x = x0; x <= x1; ++x) {
                    sa += columnsA[x];
                    sb += columnsB[x];
                }
            } else {
                for (int y = y0; y <= y1; ++y) {
                    const uint8_t* ra = referenceY.ptr<uint8_t>(y);
                    const uint8_t* rb = registeredY.ptr<uint8_t>(y);
                    for (int x = x0; x <= x1; ++x) {
                        sa += ra[x];
                        sb += rb[x];
                    }
                }
            }
            meanA[k] = static_cast<double>(sa) / (block * block);
            meanB[k] = static_cast<double>(sb) / (block * block);
        }
    }
    // Band-pass: each block against the mean of its valid 5 x 5 neighbourhood, so shared
    // gradients and vignetting do not pass for agreement.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    int n = 0;
    for (int by = 0; by < blocksY; ++by)
        for (int bx = 0; bx < blocksX; ++bx) {
            const size_t k = static_cast<size_t>(by) * blocksX + bx;
            if (!valid[k]) continue;
            double la = 0, lb = 0;
            int m = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const int nx = bx + dx, ny = by + dy;
                    if (nx < 0 || ny < 0 || nx >= blocksX || ny >= blocksY) continue;
                    const size_t j = static_cast<size_t>(ny) * blocksX + nx;
                    if (!valid[j]) continue;
                    la += meanA[j];
                    lb += meanB[j];
                    ++m;
                }
            if (m < 9) continue;
            const double va = meanA[k] - la / m, vb = meanB[k] - lb / m;
            sa += va;
            sb += vb;
            saa += va * va;
            sbb += vb * vb;
            sab += va * vb;
            ++n;
        }
    if (n < 32) return false;
    const double varA = saa * n - sa * sa, varB = sbb * n - sb * sb;
    // Too little structure at the block scale to tell anything.
    if (!(varA > 1e-6 * n * n && varB > 1e-6 * n * n)) return false;
    const double r = (sab * n - sa * sb) / std::sqrt(varA * varB);
    if (correlationOut) *correlationOut = r;
    return r < 0.2;
}

}  // namespace clarivex
