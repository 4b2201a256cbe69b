// Depth lookup: the most frequent focus index in a window of the depth map.
#pragma once

#include <cstdint>

#include <opencv2/core.hpp>

namespace clarivex {

// Maps (x, y), given in a frameWidth x frameHeight coordinate frame, onto depthMap (8UC1),
// opens a windowWidth x windowHeight window around it (clipped so that the map's last
// column and row are never counted) and returns the most frequent value, ties to the
// smaller one. An empty window, or a frame size of 0, gives 0. Never reads outside the map.
// The window findDepthAtCoord counts, in map pixels, already clipped; empty (width or
// height 0) when nothing is left or a frame size is 0.
cv::Rect depthQueryWindow(int mapWidth, int mapHeight, uint32_t frameWidth, uint32_t frameHeight,
                          uint32_t x, uint32_t y, uint32_t windowWidth, uint32_t windowHeight);

uint32_t findDepthAtCoord(const cv::Mat& depthMap, uint32_t frameWidth, uint32_t frameHeight,
                          uint32_t x, uint32_t y, uint32_t windowWidth, uint32_t windowHeight);

}  // namespace clarivex
