/*
 * Estimates the homography from a reference image to a source image by refining one matrix H from
 * the coarsest pyramid level to the finest. At each level H predicts where the grid cells land,
 * the matched cells give point pairs, and a model fitted to those pairs replaces H. The model
 * gains freedom as the levels get finer, unless RANSAC is asked for throughout. H is kept in the
 * coordinates of the level being matched, so it has to be rescaled between levels and once more at
 * the end. A level that yields no model passes its prediction on.
 */
#include "registration/global_motion.h"

#include <algorithm>
#include <cmath>

#include <opencv2/video/tracking.hpp>

#include "pipeline/row_task.h"
#include "registration/cell_match.h"
#include "registration/pyramid.h"
#include "registration/ransac_homography.h"

namespace clarivex {

// The result picks the level-0 task in buildPyramids and is also the factor that brings H back to
// full resolution. Smaller sides of 300, 301, 1199 and 1200 give 1, 2, 2 and 4.
int32_t baseScale(int32_t rows, int32_t cols) {
    const int32_t smaller = std::min(rows, cols);
    if (smaller > 1199) return 4;
    if (smaller >= 301) return 2;
    return 1;
}

// Only the translation and perspective terms depend on the unit of length: with s = 2 a shift of 3
// becomes 6 and a perspective term of 0.001 becomes 0.0005. The conversion writes a separate
// double matrix, so H keeps its values and at<double> is valid.
cv::Mat rescaleHomography(const cv::Mat& H, double s) {
    cv::Mat scaled;
    H.convertTo(scaled, CV_64F);
    scaled.at<double>(0, 2) *= s;
    scaled.at<double>(1, 2) *= s;
    scaled.at<double>(2, 0) /= s;
    scaled.at<double>(2, 1) /= s;
    return scaled;
}

// For {1.2, 3.7, 3.9, 5.0} lo is 1 and the bins are 1, 0, 2, 0, 1; the running count reaches half
// = 2 in bin 2, so the result is 3. The fraction is dropped, and the bin array grows with the
// spread of the values.
double medianDisplacement(const std::vector<float>& displacements) {
    if (displacements.empty()) return 0.0;
    const auto [minIt, maxIt] = std::minmax_element(displacements.begin(), displacements.end());
    const int32_t lo = static_cast<int32_t>(*minIt), hi = static_cast<int32_t>(*maxIt);
    std::vector<uint32_t> bins(static_cast<size_t>(hi - lo) + 1, 0u);
    for (const float d : displacements) {
        const float offset = d - static_cast<float>(lo);
        // A value just below lo truncates to a negative offset: it counts in bin 0.
        size_t bin = offset > 0.f ? static_cast<size_t>(offset) : 0;
        // Rounding in the float subtraction can land one past the end: with lo = -1 and hi = 0,
        // the value 0.99999994 gives offset 2 for two bins.
        bin = std::min(bin, bins.size() - 1);
        ++bins[bin];
    }
    const size_t half = displacements.size() / 2;
    size_t running = 0;
    for (size_t b = 0; b < bins.size(); ++b) {
        running += bins[b];
        if (running >= half) return static_cast<double>(lo) + static_cast<double>(b);
    }
    return static_cast<double>(hi);
}

namespace {

constexpr int kPyramidLevels = 4;

// Level 0 and table 0 come from the task that fits baseScale; buildPyramidLevels runs it
// and adds levels 1 to 3 with their tables.
void buildPyramids(const cv::Mat& reference, const cv::Mat& source, int32_t scale,
                   std::vector<cv::Mat>& pyramidA, std::vector<cv::Mat>& pyramidB,
                   std::vector<cv::Mat>& tables) {
    if (scale == 1) {
        // Assigning a cv::Mat shares its pixels, so at scale 1 level 0 is a view of the caller's
        // images, not a copy.
        pyramidA[0] = reference;
        pyramidB[0] = source;
        tables[0].create(1, 256, CV_8UC1);
        cv::Mat histogram = cv::Mat::zeros(8, 256, CV_32SC1);
        HistogramRowTask first(pyramidA[0], tables[0], histogram, nullptr);
        buildPyramidLevels(first, pyramidA, pyramidB, tables);
    } else if (scale == 2) {
        HalfPyramidTask first(reference, source, pyramidA[0], pyramidB[0], tables[0], nullptr);
        buildPyramidLevels(first, pyramidA, pyramidB, tables);
    } else {
        QuarterPyramidTask first(reference, source, pyramidA[0], pyramidB[0], tables[0], nullptr);
        buildPyramidLevels(first, pyramidA, pyramidB, tables);
    }
}

// One correspondence per grid cell of the level, predicted by H (level coordinates),
// in increasing cell order.
void matchLevelCells(const cv::Mat& levelA, const cv::Mat& levelB, const cv::Mat& table,
                     const cv::Mat& H, int32_t minCellSize, int32_t fastThreshold,
                     const cv::Mat& mask, std::vector<cv::Point2f>& referencePoints,
                     std::vector<cv::Point2f>& sourcePoints) {
    const CellGrid grid = computeCellGrid(levelA.cols, levelA.rows, minCellSize);
    const size_t cells = grid.cellCount();
    if (cells == 0) return;
    cv::Mat equalized(levelA.size(), levelA.type());
    // One slot for each cell, allocated up front because the match task keeps working through raw
    // pointers; the vectors must not be resized while the pipeline runs.
    std::vector<cv::Point2f> cellReference(cells), cellSource(cells);
    std::vector<uint8_t> flags(cells, 0);
    {
        LutRowTask lut(levelA, equalized, table, nullptr);
        CellMatchTask match(&lut, equalized, levelA, levelB, cellReference.data(),
                            cellSource.data(), flags.data(), H, grid,
                            static_cast<uint32_t>(fastThreshold), mask);
        // Declared last, so destroyed before the tasks it points to.
        TaskPipeline pipeline;
        // The match task is built with a pointer to lut, so lut is declared and added first.
        pipeline.add(lut);
        pipeline.add(match);
        pipeline.execute();
    }
    // Packs the flagged cells. Both lists grow together, so index k names the same pair in each,
    // as the fits and the inlier mask require.
    for (size_t k = 0; k < cells; ++k) {
        if (flags[k] == 0) continue;
        referencePoints.push_back(cellReference[k]);
        sourcePoints.push_back(cellSource[k]);
    }
}

// Takes the median of x and y separately, so a few bad matches have little pull: shifts of 2.1,
// 2.6 and 40 give 2. The result is in whole pixels.
cv::Mat translationModel(const std::vector<cv::Point2f>& referencePoints,
                         const std::vector<cv::Point2f>& sourcePoints) {
    std::vector<float> dx(referencePoints.size()), dy(referencePoints.size());
    for (size_t k = 0; k < referencePoints.size(); ++k) {
        dx[k] = sourcePoints[k].x - referencePoints[k].x;
        dy[k] = sourcePoints[k].y - referencePoints[k].y;
    }
    cv::Mat M = cv::Mat::eye(3, 3, CV_64F);
    M.at<double>(0, 2) = medianDisplacement(dx);
    M.at<double>(1, 2) = medianDisplacement(dy);
    return M;
}

cv::Mat similarityModel(const std::vector<cv::Point2f>& referencePoints,
                        const std::vector<cv::Point2f>& sourcePoints) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Rotation, uniform scale and translation (fullAffine false), RANSAC inside.
    const cv::Mat R = cv::estimateRigidTransform(referencePoints, sourcePoints, false);
#pragma GCC diagnostic pop
    // An empty result means no transform was found; the caller then keeps its current H.
    if (R.empty()) return cv::Mat();
    cv::Mat M = cv::Mat::eye(3, 3, CV_64F);
    // R is 2x3 and the row range already has that size and type, so the conversion writes into M
    // and leaves its last row 0 0 1.
    R.convertTo(M.rowRange(0, 2), CV_64F);
    return M;
}

}  // namespace

// Rejected input returns the identity, with the inlier list cleared and both pyramids already
// resized to four levels.
cv::Mat estimateGlobalMotion(const cv::Mat& reference, const cv::Mat& source,
                             std::vector<cv::Mat>& pyramidA, std::vector<cv::Mat>& pyramidB,
                             std::vector<cv::Point2f>& inlierPoints, int32_t minCellSize,
                             int32_t fastThreshold, const cv::Mat& mask, bool ransacAllLevels,
                             double ransacThreshold) {
    inlierPoints.clear();
    pyramidA.resize(kPyramidLevels);
    pyramidB.resize(kPyramidLevels);
    cv::Mat H = cv::Mat::eye(3, 3, CV_64F);
    // The pyramid tasks read B over A's extent: anything else has no motion to find.
    if (reference.empty() || reference.type() != CV_8UC1 || source.type() != CV_8UC1 ||
        source.rows < reference.rows || source.cols < reference.cols)
        return H;

    const int32_t scale = baseScale(reference.rows, reference.cols);
    std::vector<cv::Mat> tables(kPyramidLevels);
    buildPyramids(reference, source, scale, pyramidA, pyramidB, tables);

    std::vector<cv::Point2f> referencePoints, sourcePoints;
    cv::Mat ransacMask;
    bool ransacRanAtLevel0 = false;
    // Coarsest level first, since each level's H is the prediction for the next finer one.
    for (int level = kPyramidLevels - 1; level >= 0; --level) {
        const cv::Mat& levelA = pyramidA[level];
        const cv::Mat& levelB = pyramidB[level];
        referencePoints.clear();
        sourcePoints.clear();
        matchLevelCells(levelA, levelB, tables[level], H, minCellSize, fastThreshold, mask,
                        referencePoints, sourcePoints);
        const size_t n = referencePoints.size();

        cv::Mat M;
        if (ransacAllLevels || level == 0) {
            M = findHomographyRansac(referencePoints, sourcePoints, ransacMask, ransacThreshold);
            // With ransacAllLevels the mask may still hold a coarser level's flags, so this
            // records whether level 0 had the four pairs a homography needs.
            if (level == 0) ransacRanAtLevel0 = n >= 4;
        } else if (level == 1) {
            // With too few pairs M stays empty and the prediction from the coarser level stands.
            if (n >= 3) M = similarityModel(referencePoints, sourcePoints);
        } else if (n >= 1) {
            M = translationModel(referencePoints, sourcePoints);
        }
        // Matches are absolute positions in the two levels: the model replaces H.
        if (!M.empty()) H = M;
        // Moves H into the next level's coordinates. A shift of 2 found at level 3 and never
        // replaced is 16 at level 0, and 64 in the result when scale is 4.
        if (level > 0) H = rescaleHomography(H, 2.0);
    }
    const cv::Mat result = rescaleHomography(H, static_cast<double>(scale));

    // The mask is read only if it has one entry for each level-0 pair; otherwise the inlier list
    // stays empty.
    if (ransacRanAtLevel0 && ransacMask.total() == referencePoints.size()) {
        const float s = static_cast<float>(scale);
        for (size_t k = 0; k < referencePoints.size(); ++k)
            if (ransacMask.at<uint8_t>(static_cast<int>(k)) != 0)
                inlierPoints.emplace_back(referencePoints[k].x * s, referencePoints[k].y * s);
    }
    return result;
}

}  // namespace clarivex
