// FAST-9 corner detection (segment test on the 16-pixel circle of radius 3) with a
// vector pre-test that rejects 16 pixels at a time.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// Windows wider than this yield no corners.
constexpr int32_t kFastMaxWindowWidth = 2048;

// True when at least 9 contiguous circle pixels around *pixel are all brighter than
// centre + threshold or all darker than centre - threshold (strict). Reads rows
// -3..3 and columns -3..3 around pixel.
bool isFastCorner(const uint8_t* pixel, int32_t threshold, int32_t stride);

// The largest threshold at which *pixel still passes the segment test:
// max(M - c, c - m) - 1 with M the best run minimum and m the best run maximum.
int32_t fastCornerScore(const uint8_t* pixel, int32_t stride);

// Pre-test of the 16 pixels pixel[0..15]: bit k of the result is set when pixel k is not
// rejected, i.e. no pair of opposite circle pixels lies wholly in [c - t, c + t]
// (bounds saturated to 0..255, t clamped to 0..255). Never rejects a corner.
uint16_t fastRowPrescreenNeon(const uint8_t* pixel, int32_t threshold, int32_t stride);
// The reference written from the rule, for the first `count` (<= 16) pixels.
uint16_t fastRowPrescreenScalar(const uint8_t* pixel, int32_t threshold, int32_t stride,
                                int32_t count = 16);

// Segment test of the 16 pixels pixel[0..15] at once: bit k set when pixel k is a corner
// at `threshold`, exactly as isFastCorner. The scalar twin applies isFastCorner to the
// first `count` (<= 16) pixels.
uint16_t fastRowSegmentTestNeon(const uint8_t* pixel, int32_t threshold, int32_t stride);
uint16_t fastRowSegmentTestScalar(const uint8_t* pixel, int32_t threshold, int32_t stride,
                                  int32_t count = 16);

// Corners of a width x height window in raster order, at positions at least
// max(border, 3) from every edge, in window coordinates; stops once capacity are
// stored, then scores each. stride 0 means rows packed at width. Does nothing on a null
// pointer or a nonzero stride below width; *count is 0 for windows wider than
// kFastMaxWindowWidth.
void detectFastCorners(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                       int32_t threshold, int32_t border, cv::Point* corners,
                       uint32_t* scores, uint32_t capacity, uint32_t* count);

// The corner a grid cell keeps, in one pass: of the window's corners at `threshold`
// (0..255; other thresholds find nothing), the one of greatest score, the first in raster
// order among equals; scores of 0 never count. This is what repeating detectFastCorners
// with a full buffer of any capacity above the best score seen, keeping the strictly
// greatest score of each call, ends with. False (corner and score untouched) when there
// is none or an argument is rejected as detectFastCorners rejects it.
bool strongestFastCorner(const uint8_t* window, int32_t width, int32_t height, int32_t stride,
                         int32_t threshold, int32_t border, cv::Point* corner, uint32_t* score);

}  // namespace clarivex
