// Brightness and colour of a registered frame matched to the reference: a gain and an
// offset per plane (Y, V, U), fitted robustly on block means where the frame covers the
// reference, applied as lookup tables.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

struct ExposureMatch {
    // reference ~ gain * frame + offset; chroma about 128: ref - 128 ~ gain * (frame - 128) + offset.
    double gain[3] = {1.0, 1.0, 1.0};
    double offset[3] = {0.0, 0.0, 0.0};
    std::array<std::array<uint8_t, 256>, 3> table;  // Y, V, U
};

// Fits on the means of windows of 4 x 4 blocks (64 px; smaller windows on small frames) that
// the frame fully covers and that are not clipped: wide enough that defocus does not bias
// the gain. Frames too unlike the reference to fit (few samples, implausible gain) keep the
// identity. Identical planes
// give exactly the identity.
ExposureMatch fitExposure(const cv::Mat& referenceY, const cv::Mat& referenceVU,
                          const cv::Mat& frameY, const cv::Mat& frameVU, const cv::Mat& coverage);

// The reference's side of every fit: its block sums (16 x 16 luma, 8 x 8 VU pairs), made
// once for all the frames matched to it.
struct ExposureReference {
    std::vector<uint32_t> lumaSums, chromaSums;
};
ExposureReference exposureReference(const cv::Mat& referenceY, const cv::Mat& referenceVU);
ExposureMatch fitExposure(const ExposureReference& reference, const cv::Mat& frameY, const cv::Mat& frameVU,
                          const cv::Mat& coverage);

// The blocks the fit takes (1) or leaves (0): per 16 x 16 luma block, whether the coverage
// holds at every even row and column in it. CV_8UC1 of (rows / 16) x (cols / 16).
cv::Mat exposureBlockCoverage(const cv::Mat& coverage);

// The fit of one channel on block means: least squares reference ~ gain * frame + offset
// (both about `centre`), twice re-fitted without the samples whose absolute residual
// exceeds 3 x the median (the element at index n / 2 when sorted; at least 1.5 levels);
// luma leaves out clipped blocks (a mean outside (6, 249) in either). False when fewer
// than 16 samples remain or the gain or offset is implausible.
bool robustExposureFit(const std::vector<double>& reference, const std::vector<double>& frame, double centre,
                       bool luma, double& gain, double& offset);

// Sums of every channel of `blocks` blocks of block x block pixels side by side: rows[r]
// is row r of the block row (channels interleaved); sums[b * channels + c] for block b,
// channel c; the scalar form from block b on.
void blockSumsRowScalar(const uint8_t* const* rows, int block, int channels, int blocks,
                        uint32_t* sums, int b);
void blockSumsRowNeon(const uint8_t* const* rows, int block, int channels, int blocks, uint32_t* sums);

// Applies the tables in place.
void applyExposure(const ExposureMatch& match, cv::Mat& y, cv::Mat& vu);

// A table as fixed point: out = clamp(floor((v * multiplier[k] + addend[k]) / 2^16), 0,
// 255) for byte k of a pair (even, odd: the same for luma, V and U for chroma), in place
// on `count` bytes starting at an even byte.
struct ExposureAffine {
    int32_t multiplier[2];
    int32_t addend[2];
};
// The fixed point of a gain (below 2) and offset about `centre` when one gives every
// entry of `table` exactly (the usual case); false otherwise (the table is applied as it is).
bool exposureAffine(double gain, double offset, double centre, const std::array<uint8_t, 256>& table,
                    int32_t& multiplier, int32_t& addend);
void exposureAffineRowScalar(const ExposureAffine& affine, uint8_t* bytes, int x, int count);
void exposureAffineRowNeon(const ExposureAffine& affine, uint8_t* bytes, int count);

// A match made ready for rows: its tables, which of them change nothing, and their fixed
// point where that gives them exactly. applyExposure is prepareExposure and the rows of
// both planes.
struct PreparedExposure {
    std::array<std::array<uint8_t, 256>, 3> table;
    bool lumaIdentity = true, chromaIdentity = true, lumaAffine = false, chromaAffine = false;
    ExposureAffine luma{}, chroma{};
};
PreparedExposure prepareExposure(const ExposureMatch& match);
void applyExposureRows(const PreparedExposure& exposure, cv::Mat& y, cv::Mat& vu, cv::Range lumaRows,
                       cv::Range chromaRows);

}  // namespace clarivex
