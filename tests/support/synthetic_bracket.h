// Synthetic autofocus brackets: a textured scene, frames that are sharp in different
// regions, and a known homography from the reference frame to every other frame.
// Deterministic for a given seed. Used by tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex::testing {

// One NV21 image: Y (rows x cols, 8UC1) and VU (rows/2 x cols/2, 8UC2, V first).
struct Nv21Image {
    cv::Mat y;
    cv::Mat vu;
};

// A textured 8-bit BGR scene: shapes at several scales, edges of every orientation, a
// gentle gradient and fine grain, so corners and sharpness exist everywhere.
cv::Mat makeTexturedScene(cv::Size size, uint64_t seed);

// Grey version (the luma plane a camera would give for the scene).
cv::Mat makeTexturedLuma(cv::Size size, uint64_t seed);

// Full-range BT.601 conversion in floating point, independent of the library's own
// converters, so tests can compare the library against it.
Nv21Image bgrToNv21Reference(const cv::Mat& bgr);
cv::Mat nv21ToBgrReference(const Nv21Image& image);

// The frame a camera would see after moving by H: frame(H * p) = reference(p), where
// H maps reference pixel coordinates to frame pixel coordinates. Bilinear, replicated
// border.
cv::Mat warpToFrame(const cv::Mat& reference, const cv::Matx33d& H);

// Translation by (dx, dy), scale about the image centre, rotation (degrees) about the
// centre: the motions of a hand-held bracket with focus breathing.
cv::Matx33d similarityAboutCentre(cv::Size size, double dx, double dy, double scale,
                                  double degrees);

// Largest displacement of the four image corners between two homographies, in pixels.
double cornerError(const cv::Matx33d& estimated, const cv::Matx33d& truth, cv::Size size);

struct BracketOptions {
    cv::Size size{640, 480};
    int frames = 2;
    // Frame i is sharp in the i-th of `frames` vertical bands of the reference view and
    // blurred elsewhere by a Gaussian of this sigma.
    double blurSigma = 3.0;
    // Index of the reference frame (identity homography).
    int reference = 0;
    // Motion of every non-reference frame relative to the reference.
    double shiftPixels = 6.0;
    double scalePercent = 1.0;
    double rotationDegrees = 0.2;
    uint64_t seed = 1;
};

struct SyntheticBracket {
    cv::Mat truthBgr;                   // all-in-focus scene in the reference geometry
    cv::Mat truthLuma;
    std::vector<cv::Mat> bgr;           // frames as the camera saw them
    std::vector<Nv21Image> nv21;        // the same frames in NV21
    std::vector<cv::Matx33d> toFrame;   // reference coordinates -> frame coordinates
    std::vector<cv::Mat> sharpMask;     // 255 where frame i is sharp, reference geometry
};

SyntheticBracket makeBracket(const BracketOptions& options);

// Mean squared Laplacian of a luma image (higher is sharper), over an optional mask.
double laplacianEnergy(const cv::Mat& luma, const cv::Mat& mask = cv::Mat());

// PSNR in dB between two images of the same size and type (inf for identical images).
double psnr(const cv::Mat& a, const cv::Mat& b);

}  // namespace clarivex::testing
