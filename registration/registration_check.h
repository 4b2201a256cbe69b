// Is a registration right? Checks of a homography between a reference and a frame that
// do not trust the fit that produced it: plausible geometry, enough overlap, and
// independent patch matches spread over the frame that agree with it.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/direct_alignment.h"

namespace clarivex {

struct RegistrationVerdict {
    bool accepted = false;
    std::string reason;       // why not, in a few words; empty when accepted
    int texturedCells = 0;    // cells of the reference with a corner to match
    int matchedCells = 0;     // cells whose patch found a clear match in the frame
    int agreeingCells = 0;    // matches within a pixel of the model (of the level matched)
    double chance = 1;        // how likely that many agreeing matches are for unrelated content
    int quadrants = 0;        // quarters of the overlap that hold agreeing cells
    double overlap = 0;       // part of the reference the frame covers, 0..1
    double scale = 1;         // linear scale of the homography at the centre
};

// Validates `toFrame` (full resolution, reference pixel -> frame pixel) on the finest
// levels of the two pyramids. Rejects a frame of another size, a flat, saturated or black
// frame, an implausible motion (scale outside 0.8..1.25, corners moved by more than a
// quarter of the frame, strong perspective), an overlap below 40 %, and a model that the
// patch matches do not support: each cell of a grid matches its strongest corner on the
// finest of three levels where it finds a clear match (so complementary defocus still
// matches on a coarser level); the model must be agreed with by more matches than chance
// explains, by a third of them at least, in three quarters of the frame.
//
// The corners depend on the reference alone: `corners`, when given, keeps those found for
// one reference pyramid (empty at first) for the checks of the other frames against it.
struct CheckCorners {
    std::vector<int> cells;  // per level and cell: unknown, none, or the corner's position
};

RegistrationVerdict checkRegistration(const RegistrationPyramid& reference,
                                      const RegistrationPyramid& frame,
                                      const cv::Matx33d& toFrame, CheckCorners* corners = nullptr);

// The probability that `agreeing` or more of `matched` clear matches fall within the
// tolerance by chance when each does so with probability p (binomial upper tail).
double chanceOfAgreement(int matched, int agreeing, double p);

// Only the frame checks of checkRegistration: a verdict with a reason when the pyramids
// differ in size or either is flat, saturated or black, an empty reason otherwise.
RegistrationVerdict checkFlatness(const RegistrationPyramid& reference,
                                  const RegistrationPyramid& frame);

// The framework path's guard against fusing another scene: true when the registered
// luma (the frame warped into the reference geometry by H) does not resemble the
// reference at all. It compares 8 x 8 block means of the two where the warp has source
// pixels, so a registration a few pixels off still passes; only unrelated content fails.
// `correlation` receives the block correlation (1 when there is too little to compare).
bool isRegistrationPlainlyWrong(const cv::Mat& referenceY, const cv::Mat& registeredY,
                                const cv::Matx33d& H, double* correlation);

}  // namespace clarivex
