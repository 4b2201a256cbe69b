// Coherent choice of the sharpest frame per block: focus energies compared against a
// noise floor, smoothed into weights that follow the reference's edges (guided filter),
// normalised so that every block's weights sum to exactly kSelectionOne.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

inline constexpr int kSelectionOne = 512;

struct SelectionTuning {
    int energyRadius = 2;        // box window of the energies, in blocks (radius)
    int sharpnessPower = 16;     // weight = (energy ratio to the best) ^ power, power of two
    double noiseFloorScale = 2.0;  // floor = scale x the 10th percentile of the weakest energy
    int guideRadius = 1;         // guided filter window radius, in blocks
    double guideEpsilon = 1e-3;  // guided filter regulariser (guide in 0..1)
    double coarseWeight = 1.0;   // weight of the block-scale band in the energy
    int agreementReach = 64;     // radius of the brightness agreement's window, in pixels
    double agreementFull = 8.0;  // brightness difference to the reference that keeps the full weight (none from 4x)
    // The weights below matter where the blend keeps more than its finest level under the
    // full-resolution weights (MultibandBlender's detailLevels): there a block that
    // alternates between frames, or a wrong island, shows as a blotch of another tone.
    // Energy in context: the geometric mean with the energy over a window of this radius
    // in pixels (0: off).
    int contextReach = 0;
    // Confidence of a flat block: damped up to flatFloorScale x the flatFloorQuantile of
    // the best frame's energies (0: up to the noise floor alone).
    double flatFloorQuantile = 0.1;
    double flatFloorScale = 0.0;
    // Where no frame is clearly sharper, the weights the confident blocks around hold:
    // off at 0, else the reach in cells of spreadCell pixels. A block keeps its own weights
    // in full from confidence spreadHigh (0..1), the spread ones in full up to spreadLow.
    int spreadRadius = 0;
    int spreadCell = 16;
    double spreadLow = 0.1;
    double spreadHigh = 0.4;
    // Trust of an uncertain block in the spread: a wide area without a confident block
    // takes the soft mix of its own weights.
    double spreadTrustFloor = 0.02;
};

struct FocusSelection {
    std::vector<cv::Mat> weights;  // per frame, CV_16UC1 on the block grid, sum kSelectionOne
    cv::Mat confidence;            // CV_8UC1 on the block grid
};

// energies: per frame CV_32FC1 block energies (overwritten: the buffers are reused);
// covered: per frame CV_8UC1 (1 = block fully covered; the reference covers everything);
// means: per frame block mean luma (CV_32FC1, after exposure matching); means[reference]
// is also the guide of the smoothing. A frame whose local brightness disagrees with the
// reference's (another object, a clipped or broken frame) loses its weight there.
// blockShift: the grid's block side is 2^blockShift pixels.
FocusSelection selectFocus(std::vector<cv::Mat>& energies, const std::vector<cv::Mat>& covered,
                           const std::vector<cv::Mat>& means, size_t reference, int blockShift,
                           const SelectionTuning& tuning);

// The q-quantile (0 <= q < 1) of a CV_32FC1 map of non-negative values: its k-th smallest
// value, k = floor(q n) (at most n - 1), in linear time; 0 for an empty map.
float nonNegativeQuantile(const cv::Mat& m, double q);

// Depth labels that hang together: a block whose confidence reaches `threshold` keeps its
// own label; a less certain one (flat, or where frames look alike) takes the label that
// the confident blocks within `radius` blocks vote for, weighted by their confidence, and
// where none is near, the reference's. A frame never claims a block it does not cover.
// labels: CV_8UC1 on the grid (frame indices); confidence: the selection's; covered as for
// selectFocus. out: CV_8UC1 on the grid.
void coherentLabels(const cv::Mat& labels, const cv::Mat& confidence, const std::vector<cv::Mat>& covered,
                    size_t reference, int radius, int threshold, cv::Mat& out);

}  // namespace clarivex
