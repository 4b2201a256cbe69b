// Intensity-based registration of two luma planes: band-limited float pyramids, a coarse
// translation search and a robust coarse-to-fine Gauss-Newton fit of the homography
// (inverse compositional, with a gain and offset between the frames).
//
// Everything here is plain scalar arithmetic in a fixed order, so the same inputs give
// the same homography bit for bit on every architecture.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// The finest pyramid level has at most this many pixels along its larger side: the fit
// at that level is accurate to a few hundredths of its pixels, which is enough at full
// resolution, and it keeps a 12 MP registration inside a few tens of milliseconds.
inline constexpr int kRegistrationMaxSide = 700;

// A luma plane as the fit sees it. levels[0] is the plane reduced by `reduction` (a power
// of two, box average); every level is smoothed by the 5-tap binomial (sigma 1) so that a
// sharp and a defocused view of one texture look alike; levels[k + 1] is levels[k]
// decimated by two. The coarsest level has at most 80 pixels along its larger side.
struct RegistrationPyramid {
    std::vector<cv::Mat> levels;  // CV_32F
    int reduction = 1;
    cv::Size fullSize;
};

RegistrationPyramid buildRegistrationPyramid(const cv::Mat& luma);

// A full-resolution homography (reference pixel -> frame pixel) in the coordinates of one
// level of a pyramid, and back.
cv::Matx33d homographyAtLevel(const cv::Matx33d& full, const RegistrationPyramid& pyramid,
                              int level);
cv::Matx33d homographyAtFull(const cv::Matx33d& atLevel, const RegistrationPyramid& pyramid,
                             int level);

// The integer translation at the coarsest level (within a fifth of its size) that
// correlates the two planes best, as a full-resolution homography; the identity when no
// shift leaves enough overlap or texture.
cv::Matx33d coarseTranslation(const RegistrationPyramid& reference,
                              const RegistrationPyramid& frame);

// Where one frame is sharper than the other, a fit of the two is drawn towards the
// detail only one of them has (the reference's gradients are the fit's Jacobian), and on
// a real bracket which frame is sharper changes with the depth of the scene. So, cell by
// cell (about 32 pixels), the sharper of two levels (by the mean squared gradient where
// they overlap under H, reference level -> frame level) is blurred by passes of
// (1 2 1) / 4 until its gradient energy is closest to the other's, the passes
// interpolated between cells; at most this many passes (a Gaussian of sigma 3 in the
// level's pixels).
inline constexpr int kMaxSharpnessMatchPasses = 18;

// Writes the two levels as the fit sees them (an unchanged one shared, not copied) and
// returns the most passes applied to any cell of either; 0 when neither was blurred.
int matchSharpness(const cv::Mat& reference, const cv::Mat& frame, const cv::Matx33d& H,
                   cv::Mat& matchedReference, cv::Mat& matchedFrame);

struct DirectFit {
    cv::Matx33d toFrame = cv::Matx33d::eye();  // full resolution, reference -> frame
    double correlation = 0;                    // weighted correlation at the finest level
    double gain = 1;                           // frame * gain + offset ~ reference
    double offset = 0;
    int samples = 0;                           // samples in the last system solved
    bool converged = false;                    // every level reached a solution
};

// Refines `start` coarse to fine from level `fromLevel` (clamped to the pyramid) down to
// level `toLevel` (0, the finest, unless only a start for a later fit is wanted). Both
// pyramids must come from planes of one size. The correlation, gain, offset and samples
// are those of level 0 and stay at their defaults when the fit stops above it.
DirectFit refineDirect(const RegistrationPyramid& reference, const RegistrationPyramid& frame,
                       const cv::Matx33d& start, int fromLevel, int toLevel = 0);

// Adjugate over determinant, the same bits on every architecture. False when singular.
bool invertHomography(const cv::Matx33d& m, cv::Matx33d& inverse);

// Bilinear sample of a CV_32F image at (x, y); the caller keeps (x, y) inside
// [0, cols - 1) x [0, rows - 1).
inline float sampleBilinear(const cv::Mat& image, double x, double y) {
    const int ix = static_cast<int>(x), iy = static_cast<int>(y);
    const float fx = static_cast<float>(x - ix), fy = static_cast<float>(y - iy);
    const float* row0 = image.ptr<float>(iy) + ix;
    const float* row1 = image.ptr<float>(iy + 1) + ix;
    const float top = row0[0] + fx * (row0[1] - row0[0]);
    const float bottom = row1[0] + fx * (row1[1] - row1[0]);
    return top + fy * (bottom - top);
}

}  // namespace clarivex
