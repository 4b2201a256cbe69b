// Focus transitions at pixel precision. The selection decides on blocks; between blocks
// of different frames its interpolated weights mix a sharp and a blurred frame over a
// few pixels, which is where most of a fusion's error sits. There, each pixel takes the
// frame whose finest detail at that pixel is clearly the strongest.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"

namespace clarivex {

inline constexpr uint8_t kNoOverride = 255;

// The frame of the largest weight per block (ties: the lower index). weights: per frame
// CV_16UC1 on the grid. labels: CV_8UC1 on the grid.
void gridArgmax(const std::vector<cv::Mat>& weights, cv::Mat& labels);

// Grid cells before and after pixel coordinate v along an axis of `cells` cells of 2^shift
// pixels, as the bilinear weight interpolation reads them.
void interpolationCells(int v, int cells, int shift, int& before, int& after);

// Per pixel of a luma-size CV_8UC1 map: kNoOverride where the four grid cells the weights
// are interpolated from, and `reach` more cells on every side, name one frame; elsewhere the candidate frame (one of those
// cells' labels) with the largest squared Laplacian of its 3 x 3 binomially smoothed luma
// at the pixel, if it beats every other candidate by `ratio` and exceeds `floor` (squared
// luma levels); else kNoOverride. luma: per frame CV_8UC1 in the reference geometry.
// Rows run in bands on `executor` with the bytes of a serial run.
void refineTransitions(const std::vector<cv::Mat>& luma, const cv::Mat& labels, int shift,
                       float ratio, float floor, int reach, const ClarivexExecutor* executor,
                       cv::Mat& overrides);

// The squared Laplacian of the 3 x 3 binomially smoothed luma at (x, y), edges replicated,
// in squared luma levels (the measure above, exposed for tests).
float pixelDetail(const cv::Mat& luma, int x, int y);

// The same measure along a row from smoothed rows (16 x the 3 x 3 binomial, as
// focusSmoothRow makes them; mid[-1] and mid[width] readable, the replicated edges):
// out[x] = lap^2 / 256 with lap = 4 mid[x] - mid[x - 1] - mid[x + 1] - up[x] - down[x],
// pixels [x, width).
void transitionDetailRowScalar(const int16_t* up, const int16_t* mid, const int16_t* down, float* out,
                               int x, int width);
void transitionDetailRowNeon(const int16_t* up, const int16_t* mid, const int16_t* down, float* out,
                             int width);

// A blend weight row where transitions were refined: 255 where `overrides` names `frame`,
// 0 where it names another frame, unchanged where it is kNoOverride. Luma: overrides is the
// row itself. Chroma: weight x covers luma columns 2x and min(2x + 1, lumaWidth - 1) of
// the luma rows `above` and `below`, and is overridden only where those four agree.
void overrideLumaRowScalar(const uint8_t* overrides, uint8_t frame, uint8_t* weights, int x, int width);
void overrideLumaRowNeon(const uint8_t* overrides, uint8_t frame, uint8_t* weights, int width);
void overrideChromaRowScalar(const uint8_t* above, const uint8_t* below, int lumaWidth, uint8_t frame,
                             uint8_t* weights, int x, int width);
void overrideChromaRowNeon(const uint8_t* above, const uint8_t* below, int lumaWidth, uint8_t frame,
                           uint8_t* weights, int width);

}  // namespace clarivex
