#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "fusion/depth_map.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// The map as the formulas define it, through full 16-bit sharpness planes: replicated
// borders, |diagonal sum - 4 centre|, strict arg-max over frames in increasing order.
cv::Mat referenceDepthMap(const std::vector<cv::Mat>& frames) {
    const int rows = frames[0].rows, cols = frames[0].cols;
    std::vector<cv::Mat> sharpness;
    for (const cv::Mat& f : frames) {
        cv::Mat s(rows, cols, CV_16UC1);
        for (int y = 0; y < rows; ++y) {
            const int up = std::max(y - 1, 0), down = std::min(y + 1, rows - 1);
            for (int x = 0; x < cols; ++x) {
                const int l = std::max(x - 1, 0), r = std::min(x + 1, cols - 1);
                const int sum = f.at<uint8_t>(up, l) + f.at<uint8_t>(up, r) +
                                f.at<uint8_t>(down, l) + f.at<uint8_t>(down, r) -
                                4 * f.at<uint8_t>(y, x);
                s.at<uint16_t>(y, x) = static_cast<uint16_t>(std::abs(sum));
            }
        }
        sharpness.push_back(s);
    }
    cv::Mat map(rows, cols, CV_8UC1, cv::Scalar(0));
    for (int y = 0; y < rows; ++y) {
        std::vector<uint16_t> best(sharpness[0].ptr<uint16_t>(y), sharpness[0].ptr<uint16_t>(y) + cols);
        for (size_t k = 1; k < frames.size(); ++k)
            for (int x = 0; x < cols; ++x)
                if (sharpness[k].at<uint16_t>(y, x) > best[x]) {
                    best[x] = sharpness[k].at<uint16_t>(y, x);
                    map.at<uint8_t>(y, x) = static_cast<uint8_t>(k);
                }
    }
    return map;
}

enum class Fill { Random, Saturated, FewLevels };

// Saturated: only 0 and 255, so sums reach +-1020. FewLevels: values 0..3, so equal
// sharpness across frames (ties) is common.
cv::Mat makeFrame(int rows, int cols, Fill fill, cv::RNG& rng) {
    cv::Mat m(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            const int v = rng.uniform(0, 256);
            m.at<uint8_t>(y, x) = fill == Fill::Random ? v : fill == Fill::Saturated ? (v & 1) * 255 : v & 3;
        }
    return m;
}

// Text of the first differing pixel, or empty when the maps match.
std::string firstMismatch(const cv::Mat& a, const cv::Mat& b) {
    for (int y = 0; y < a.rows; ++y)
        for (int x = 0; x < a.cols; ++x)
            if (a.at<uint8_t>(y, x) != b.at<uint8_t>(y, x))
                return "first mismatch at (x " + std::to_string(x) + ", y " + std::to_string(y) +
                       "): " + std::to_string(a.at<uint8_t>(y, x)) + " vs " +
                       std::to_string(b.at<uint8_t>(y, x));
    return "";
}

// Vector row kernel against its scalar twin. Every row sits flush against a guard page
// (behind or in front), so a load one byte past either end faults.
TEST(DepthMapRow, VectorMatchesScalarByteForByte) {
    const int widths[] = {1, 2, 15, 16, 17, 18, 33, 127, 1000};
    const Fill fills[] = {Fill::Random, Fill::Saturated, Fill::FewLevels};
    cv::RNG rng(7);
    for (int width : widths)
        for (Fill fill : fills)
            for (int frames = 1; frames <= 4; ++frames)
                for (auto guard : {testing::GuardedBuffer::Guard::Back, testing::GuardedBuffer::Guard::Front}) {
                    SCOPED_TRACE("width " + std::to_string(width) + " frames " + std::to_string(frames) +
                                 " fill " + std::to_string(static_cast<int>(fill)));
                    std::vector<std::unique_ptr<testing::GuardedBuffer>> rows;
                    const uint8_t* above[4];
                    const uint8_t* centre[4];
                    const uint8_t* below[4];
                    for (int k = 0; k < frames; ++k) {
                        cv::Mat src = makeFrame(3, width, fill, rng);
                        const uint8_t** slots[3] = {above, centre, below};
                        for (int r = 0; r < 3; ++r) {
                            rows.push_back(std::make_unique<testing::GuardedBuffer>(width, guard));
                            ASSERT_TRUE(rows.back()->ok());
                            std::memcpy(rows.back()->data(), src.ptr(r), width);
                            slots[r][k] = rows.back()->data();
                        }
                    }
                    testing::GuardedBuffer vector(width, guard), scalar(width, guard);
                    depthMapRowNeon(above, centre, below, frames, vector.data(), width);
                    depthMapRowScalar(above, centre, below, frames, scalar.data(), 0, width);
                    for (int x = 0; x < width; ++x)
                        ASSERT_EQ(vector.data()[x], scalar.data()[x]) << "first mismatch at x " << x;
                }
}

// The streamed map equals the map built from full sharpness planes, for views with
// their own strides and the smallest sizes the border rules allow.
TEST(DepthMap, MatchesPlaneReference) {
    struct Case {
        int rows, cols, frames;
        Fill fill;
    };
    const Case kCases[] = {
        {2, 2, 3, Fill::Random},      {2, 37, 2, Fill::Saturated}, {3, 17, 3, Fill::FewLevels},
        {31, 16, 3, Fill::Random},    {64, 127, 2, Fill::FewLevels}, {65, 129, 3, Fill::Saturated},
        {120, 333, 3, Fill::Random},  {50, 64, 1, Fill::Random},
    };
    cv::RNG rng(11);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + ", " +
                     std::to_string(c.frames) + " frames");
        std::vector<cv::Mat> parents, frames;
        for (int k = 0; k < c.frames; ++k) {
            // Each frame a view into a wider parent at a different offset and stride.
            parents.push_back(makeFrame(c.rows + 2, c.cols + 3 + 5 * k, c.fill, rng));
            frames.push_back(parents.back()(cv::Rect(1 + k, 1, c.cols, c.rows)));
        }
        cv::Mat map;
        computeDepthMap(frames, map);
        ASSERT_EQ(map.size(), cv::Size(c.cols, c.rows));
        ASSERT_EQ(map.type(), CV_8UC1);
        const std::string mismatch = firstMismatch(map, referenceDepthMap(frames));
        EXPECT_TRUE(mismatch.empty()) << mismatch;
    }
}

// A bright pixel has sharpness 4v at itself and v at its four diagonal neighbours; a
// period-2 checkerboard and a flat frame have 0 inside; ties keep the lower index.
TEST(DepthMap, KnownPatternsAndTies) {
    const int rows = 9, cols = 40, cy = 4, cx = 20;
    auto flat = [&](int v) { return cv::Mat(rows, cols, CV_8UC1, cv::Scalar(v)); };
    auto dot = [&](int x, int y, int v) {
        cv::Mat m = flat(0);
        m.at<uint8_t>(y, x) = static_cast<uint8_t>(v);
        return m;
    };
    cv::Mat checker(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) checker.at<uint8_t>(y, x) = ((x + y) & 1) * 255;
    const cv::Point diagonals[] = {{cx - 1, cy - 1}, {cx + 1, cy - 1}, {cx - 1, cy + 1}, {cx + 1, cy + 1}};

    struct Case {
        const char* name;
        std::vector<cv::Mat> frames;
        std::vector<std::pair<cv::Point, int>> nonZero;  // every other pixel must be 0
    };
    std::vector<std::pair<cv::Point, int>> dotAndDiagonals{{{cx, cy}, 1}};
    for (const cv::Point& p : diagonals) dotAndDiagonals.push_back({p, 1});
    const Case kCases[] = {
        {"flat frames", {flat(0), flat(200), flat(255)}, {}},
        {"identical frames tie", {dot(cx, cy, 90), dot(cx, cy, 90), dot(cx, cy, 90)}, {}},
        // Checkerboard inside = 0, so the dot's 4 and its diagonals' 1 win there.
        {"checkerboard interior is zero", {checker, dot(cx, cy, 1)}, dotAndDiagonals},
        {"one brighter dot wins all five", {dot(cx, cy, 60), dot(cx, cy, 61)}, dotAndDiagonals},
        // Frame 1's dot at a diagonal gives 240 there against frame 0's 60, and only 60
        // at frame 0's centre against 240.
        {"centre weighs four times", {dot(cx, cy, 60), dot(cx + 1, cy + 1, 60)},
         {{{cx + 1, cy + 1}, 1}, {{cx + 2, cy + 2}, 1}, {{cx + 2, cy}, 1}, {{cx, cy + 2}, 1}}},
        {"later equal frame loses to the earlier sharper one",
         {flat(0), dot(cx, cy, 50), dot(cx, cy, 50)}, dotAndDiagonals},
        {"third frame strictly sharper", {flat(0), dot(cx, cy, 50), dot(cx, cy, 51)},
         {{{cx, cy}, 2}, {diagonals[0], 2}, {diagonals[1], 2}, {diagonals[2], 2}, {diagonals[3], 2}}},
        // Column 0 and column C-1 of a flat region: the border kernel is zero-sum too.
        {"flat borders", {flat(77), dot(cols / 2, cy, 0)}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat expected(rows, cols, CV_8UC1, cv::Scalar(0));
        for (const auto& [p, v] : c.nonZero) expected.at<uint8_t>(p) = static_cast<uint8_t>(v);
        cv::Mat map;
        computeDepthMap(c.frames, map);
        const std::string mismatch = firstMismatch(map, expected);
        EXPECT_TRUE(mismatch.empty()) << mismatch;
    }
}

// The driver hands in a view over the caller's buffer: it must be written in place,
// nothing outside the view touched. A map of another size or type is replaced.
TEST(DepthMap, WritesCallerViewInPlaceAndReplacesWrongSize) {
    cv::RNG rng(3);
    std::vector<cv::Mat> frames{makeFrame(20, 30, Fill::Random, rng), makeFrame(20, 30, Fill::Random, rng)};
    cv::Mat buffer(24, 40, CV_8UC1, cv::Scalar(222));
    cv::Mat view = buffer(cv::Rect(0, 0, 30, 20));
    const uint8_t* data = view.data;
    computeDepthMap(frames, view);
    EXPECT_EQ(view.data, data);
    EXPECT_TRUE(firstMismatch(view, referenceDepthMap(frames)).empty());
    EXPECT_EQ(cv::countNonZero(buffer(cv::Rect(30, 0, 10, 24)) != 222), 0);
    EXPECT_EQ(cv::countNonZero(buffer(cv::Rect(0, 20, 30, 4)) != 222), 0);

    for (cv::Mat wrong : {cv::Mat(5, 5, CV_8UC1, cv::Scalar(9)), cv::Mat(20, 30, CV_16UC1), cv::Mat()}) {
        computeDepthMap(frames, wrong);
        ASSERT_EQ(wrong.size(), cv::Size(30, 20));
        ASSERT_EQ(wrong.type(), CV_8UC1);
        EXPECT_TRUE(firstMismatch(wrong, referenceDepthMap(frames)).empty());
    }
}

TEST(DepthMap, LogsSizesAtInfoLevel) {
    testing::LogCapture log;
    std::vector<cv::Mat> frames(2, cv::Mat(12, 34, CV_8UC1, cv::Scalar(5)));
    cv::Mat map;
    computeDepthMap(frames, map);
    const int rowsLine = log.find("\n sharpnessWeightAllFocus[0].rows 12 allFocusDepthMap.rows 12");
    const int colsLine = log.find("\n sharpnessWeightAllFocus[0].cols 34 allFocusDepthMap.cols 34");
    ASSERT_GE(rowsLine, 0);
    ASSERT_EQ(colsLine, rowsLine + 1);
    EXPECT_EQ(log.lines()[rowsLine].priority, CLARIVEX_LOG_INFO);
    EXPECT_EQ(log.lines()[colsLine].priority, CLARIVEX_LOG_INFO);
    EXPECT_EQ(log.lines()[rowsLine].tag, "AF_bracketing_fusion");
    EXPECT_EQ(log.lines().size(), 2u);
}

// A bracket whose frames are sharp in different bands, without motion: inside each band
// the map names the frame that is sharp there for most pixels.
TEST(DepthMap, NamesTheSharpFrameOfEachBand) {
    testing::BracketOptions options;
    options.frames = 3;
    options.shiftPixels = 0;
    options.scalePercent = 0;
    options.rotationDegrees = 0;
    const testing::SyntheticBracket bracket = testing::makeBracket(options);
    std::vector<cv::Mat> luma;
    for (const auto& frame : bracket.nv21) luma.push_back(frame.y);
    cv::Mat map;
    computeDepthMap(luma, map);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const cv::Mat band = bracket.sharpMask[k];
        const double named = cv::countNonZero((map == k) & band);
        EXPECT_GT(named / cv::countNonZero(band), 0.8);
    }
}

// Real frame width with the synthetic full map: a large case for the vector path,
// smaller under emulation.
TEST(DepthMap, LargeRandomFramesMatchReference) {
    const int rows = emulated() ? 40 : 300, cols = emulated() ? 500 : 4000;
    cv::RNG rng(5);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 3; ++k) frames.push_back(makeFrame(rows, cols, Fill::Random, rng));
    cv::Mat map;
    computeDepthMap(frames, map);
    const std::string mismatch = firstMismatch(map, referenceDepthMap(frames));
    EXPECT_TRUE(mismatch.empty()) << mismatch;
}

}  // namespace
}  // namespace clarivex

namespace clarivex {
namespace {

// The sums the brightness match takes from the map's pass: every byte of every frame
// once, for one, two, three and more frames, strided views, and rows around the vector
// width; the row kernel against its twin.
TEST(DepthMap, FrameSumsAreTheExactSumsOfTheFrames) {
    struct Case {
        cv::Size size;
        int frames;
    };
    const Case kCases[] = {{{2, 2}, 2}, {{17, 5}, 3}, {{33, 40}, 1}, {{320, 241}, 2}, {{95, 31}, 9}};
    cv::RNG rng(23);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.size << " frames " << c.frames);
        std::vector<cv::Mat> planes, views;
        for (int k = 0; k < c.frames; ++k) {
            planes.emplace_back(c.size.height + 2, c.size.width + 5, CV_8UC1);
            rng.fill(planes.back(), cv::RNG::UNIFORM, 0, 256);
            if (k == 1) planes.back().setTo(255);
            views.push_back(planes.back()(cv::Rect(3, 1, c.size.width, c.size.height)));
        }
        cv::Mat map, plainMap;
        std::vector<uint64_t> sums;
        computeDepthMap(views, map, &sums);
        computeDepthMap(views, plainMap);
        ASSERT_EQ(cv::countNonZero(map != plainMap), 0) << "the sums change the map";
        ASSERT_EQ(sums.size(), static_cast<size_t>(c.frames));
        for (int k = 0; k < c.frames; ++k) {
            uint64_t expected = 0;
            for (int y = 0; y < views[k].rows; ++y)
                for (int x = 0; x < views[k].cols; ++x) expected += views[k].at<uint8_t>(y, x);
            EXPECT_EQ(sums[k], expected) << "frame " << k;
        }
    }
    const std::vector<uint8_t> full(70, 255);
    for (int width = 0; width <= 70; ++width)
        ASSERT_EQ(byteRowSumNeon(full.data(), width), byteRowSumScalar(full.data(), width)) << width;
}

}  // namespace
}  // namespace clarivex
