/*
 * Checks how a point in frame coordinates becomes a depth index read from a byte map. The point is
 * scaled to the map, a window around it is clipped, and the most frequent byte inside is the
 * answer, or 0 when no pixel can be counted. The geometry is tested alone through
 * depthQueryWindow, and the whole path through GetDepthAtCoord with padded rows, unusable
 * arguments and guarded memory. Each test builds its own map, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "fusion/depth_query.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"

namespace clarivex {
namespace {

// Used as point and window size, and large enough that scaling it by a map width of 200 no longer
// fits in 32 bits.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

TEST(DepthQuery, BufferSizeIsAlways4576Square) {
    // The starting values differ from the expected size and from each other, so an output left
    // unwritten shows up.
    uint32_t width = 1, height = 2;
    getDepthMapBufferSize(width, height);
    EXPECT_EQ(width, 4576u);
    EXPECT_EQ(height, 4576u);
}

TEST(DepthQuery, WindowGeometry) {
    struct Case {
        const char* name;
        int mapWidth, mapHeight;
        uint32_t frameWidth, frameHeight, x, y, windowWidth, windowHeight;
        cv::Rect expected;  // empty when nothing is counted
    };
    // First case: 400 * 200 / 800 = 100, and a window of 9 reaches 4 to each side, so it starts at
    // 96. In the corner case the centre is 200 and the start 196, but the end is capped at 199
    // because the last column is not counted, which leaves 3 columns. The two rounding cases
    // together pin ties to the even number: 2.5 goes down and 3.5 goes up.
    const Case kCases[] = {
        {"quarter-size map", 200, 150, 800, 600, 400, 300, 9, 9, {96, 71, 9, 9}},
        {"bottom-right corner stops before last column and row", 200, 150, 800, 600, 800, 600, 9, 9,
         {196, 146, 3, 3}},
        {"top-left corner clipped at 0", 200, 150, 800, 600, 0, 0, 9, 9, {0, 0, 5, 5}},
        {"2.5 rounds to 2", 100, 100, 200, 200, 5, 5, 1, 1, {2, 2, 1, 1}},
        {"3.5 rounds to 4", 100, 100, 200, 200, 7, 7, 1, 1, {4, 4, 1, 1}},
        {"even window: half below, half minus one above", 50, 50, 50, 50, 20, 30, 10, 4,
         {15, 28, 10, 4}},
        {"window larger than the map", 30, 20, 30, 20, 15, 10, 1000, 1000, {0, 0, 29, 19}},
        {"point far outside", 200, 150, 800, 600, 100000, 100000, 9, 9, {}},
        {"largest point and frame of 1", 200, 150, 1, 1, kMax, kMax, kMax, kMax, {}},
        {"largest window at origin", 200, 150, 800, 600, 0, 0, kMax, kMax, {0, 0, 199, 149}},
        {"zero window", 200, 150, 800, 600, 400, 300, 0, 9, {}},
        {"frame width 0", 200, 150, 0, 600, 400, 300, 9, 9, {}},
        {"frame height 0", 200, 150, 800, 0, 400, 300, 9, 9, {}},
        {"one-pixel map has no countable pixel", 1, 1, 1, 1, 0, 0, 9, 9, {}},
        {"two-by-two map counts its first pixel", 2, 2, 2, 2, 0, 0, 3, 3, {0, 0, 1, 1}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const cv::Rect window = depthQueryWindow(c.mapWidth, c.mapHeight, c.frameWidth, c.frameHeight,
                                                 c.x, c.y, c.windowWidth, c.windowHeight);
        // An empty result may carry any position, so it is tested for emptiness and not compared
        // field by field.
        if (c.expected.empty())
            EXPECT_TRUE(window.empty()) << window;
        else
            EXPECT_EQ(window, c.expected);
    }
}

// The most frequent value in the window; ties and empty windows give the smaller value, 0.
TEST(DepthQuery, MostFrequentValueInWindow) {
    struct Case {
        const char* name;
        int windowSide;
        // The pixel counts must add up to windowSide squared; the ASSERT_EQ on the area below
        // catches a case that does not.
        std::vector<std::pair<uint8_t, int>> counts;  // value, pixels (in window order)
        uint32_t expected;
    };
    const Case kCases[] = {
        {"40 ones, 41 zeros", 9, {{1, 40}, {0, 41}}, 0},
        {"41 ones, 40 zeros", 9, {{1, 41}, {0, 40}}, 1},
        {"equal counts go to the smaller value", 8, {{2, 32}, {1, 32}}, 1},
        {"three values", 9, {{2, 30}, {0, 25}, {1, 26}}, 2},
        {"byte 255 counts too", 9, {{255, 50}, {3, 31}}, 255},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // 100 x 100 map, frame of the same size; the window is centred at (50, 50).
        cv::Mat map(100, 100, CV_8UC1, cv::Scalar(7));
        // Repeats the placement rule of the window: side 9 covers 46 to 54, side 8 covers 46 to
        // 53. Both must agree with depthQueryWindow, or background pixels of value 7 enter the
        // count.
        const cv::Rect window(50 - c.windowSide / 2, 50 - c.windowSide / 2, c.windowSide, c.windowSide);
        // Runs on across the values, filling the window row by row: 40 ones take four full rows of
        // nine and four pixels of the fifth.
        int i = 0;
        for (const auto& [value, pixels] : c.counts)
            for (int n = 0; n < pixels; ++n, ++i)
                map.at<uint8_t>(window.y + i / c.windowSide, window.x + i % c.windowSide) = value;
        ASSERT_EQ(i, window.area());
        // A stride of 0 stands for tightly packed rows, which holds here because the Mat owns its
        // whole buffer.
        EXPECT_EQ(GetDepthAtCoord(map.data, 100, 0, 100, 100, 100, 50, 50, c.windowSide, c.windowSide),
                  c.expected);
    }
}

TEST(DepthQuery, StrideSkipsPaddingAndLogsTiming) {
    // Padding bytes of value 9 would win if the stride were ignored.
    const uint32_t width = 20, height = 10, stride = 64;
    // The 40 x 40 window clips to 19 x 9, or 171 pixels. Stepping by 20 bytes instead of 64 would
    // meet 114 nines and 57 twos.
    std::vector<uint8_t> buffer(stride * height, 9);
    for (uint32_t r = 0; r < height; ++r) std::memset(&buffer[r * stride], 2, width);
    // Must exist before the query, whose log line it records.
    testing::LogCapture log;
    EXPECT_EQ(GetDepthAtCoord(buffer.data(), width, stride, height, width, height, 10, 5, 40, 40), 2u);
    // The elapsed time varies from run to run, so the text is matched by its start and its last
    // four characters only.
    const int line = log.findPrefix("findDepthAtCoord: ");
    ASSERT_GE(line, 0);
    EXPECT_EQ(log.lines()[line].priority, CLARIVEX_LOG_DEBUG);
    EXPECT_EQ(log.lines()[line].tag, "AF_bracketing_fusion");
    EXPECT_EQ(log.lines()[line].text.substr(log.lines()[line].text.size() - 4), " ms\n");
}

// A zero frame size used to divide by zero into an undefined integer conversion.
TEST(DepthQuery, ZeroFrameSizeReturnsZero) {
    // Filled with 1 so that a returned 0 cannot come from counted pixels.
    cv::Mat map(50, 50, CV_8UC1, cv::Scalar(1));
    for (auto [fw, fh] : {std::pair<uint32_t, uint32_t>{0, 50}, {50, 0}, {0, 0}}) {
        SCOPED_TRACE(std::to_string(fw) + " x " + std::to_string(fh));
        EXPECT_EQ(GetDepthAtCoord(map.data, 50, 0, 50, fw, fh, 25, 25, 9, 9), 0u);
    }
    // Control: the same map and point with a valid frame size give 1.
    EXPECT_EQ(GetDepthAtCoord(map.data, 50, 0, 50, 50, 50, 25, 25, 9, 9), 1u);
}

// Geometry OpenCV would reject (a stride shorter than a row) or with no pixels: 0, no read.
TEST(DepthQuery, UnusableGeometryReturnsZero) {
    // Each call below spoils one argument: stride, width, height, then the pointer.
    std::vector<uint8_t> map(64 * 64, 1);
    EXPECT_EQ(GetDepthAtCoord(map.data(), 64, 32, 64, 64, 64, 32, 32, 9, 9), 0u);
    EXPECT_EQ(GetDepthAtCoord(map.data(), 0, 0, 64, 64, 64, 32, 32, 9, 9), 0u);
    EXPECT_EQ(GetDepthAtCoord(map.data(), 64, 0, 0, 64, 64, 32, 32, 9, 9), 0u);
    EXPECT_EQ(GetDepthAtCoord(nullptr, 64, 0, 64, 64, 64, 32, 32, 9, 9), 0u);
}

// The map occupies exactly its bytes, flush against a guard page at either end: points at
// every corner and beyond, windows of every size, must stay inside.
TEST(DepthQuery, NeverReadsOutsideTheMap) {
    struct Geometry {
        uint32_t width, height, stride;
    };
    const Geometry geometries[] = {{1, 1, 0}, {2, 2, 0}, {3, 7, 5}, {17, 5, 0}, {64, 48, 80}};
    // Points are scaled from a 64 x 48 frame, so on the 64-wide map 63 is the last column and 64
    // the first one past it.
    const uint32_t points[] = {0, 1, 7, 63, 64, 65, 1000, kMax};
    const uint32_t windows[] = {0, 1, 2, 9, 64, 1000, kMax};
    for (const Geometry& g : geometries)
        for (auto guard : {testing::GuardedBuffer::Guard::Back, testing::GuardedBuffer::Guard::Front}) {
            const uint32_t rowBytes = g.stride ? g.stride : g.width;
            // The last row has no padding after it: 3 x 7 with stride 5 takes 5 * 6 + 3 = 33
            // bytes. Rounding up to whole strides would let an overrun go unnoticed.
            testing::GuardedBuffer map(rowBytes * (g.height - 1) + g.width, guard, 1);
            ASSERT_TRUE(map.ok());
            for (uint32_t p : points)
                for (uint32_t w : windows) {
                    const uint32_t depth = GetDepthAtCoord(map.data(), g.width, g.stride, g.height,
                                                           64, 48, p, p, w, w);
                    // 0 is accepted because some combinations count nothing, such as a window of 0
                    // or the one-pixel map.
                    EXPECT_LE(depth, 1u);
                }
        }
}

}  // namespace
}  // namespace clarivex
