/*
 * Holds fastBoxBlur to the bytes of two slow reference filters written from the definition of a
 * box mean with mirrored borders. One uses prefix sums and serves images large enough for its
 * border formulas; the other adds up each window sample and serves tiny images. Both end in
 * normaliseReference, which takes shift and multiplier from boxNormaliser, so that function is
 * pinned separately by a table and by worked pixel values. Further tests cover aliased source and
 * destination, memory next to guard pages, inputs passed on to cv::blur, and the vector row
 * kernels against their scalar twins.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fusion/box_filter.h"
#include "support/guard_buffer.h"

namespace clarivex {
namespace {

// Only the presence of the variable counts; a value of 0 or an empty one also selects the smaller
// frame.
bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// The shift brings the window sum into signed 16 bits. Doubling the product, adding 32768 and
// shifting by 16 divides by 32768 and rounds to nearest. For a 5 x 5 window with 24 samples of
// 255, 2 * 6120 * 1311 + 32768 = 16079408, and >> 16 gives 245.
uint8_t normaliseReference(uint64_t windowSum, int area) {
    const BoxNormaliser n = boxNormaliser(area);
    const int64_t scaled = static_cast<int16_t>(windowSum >> n.shift);
    return static_cast<uint8_t>(std::min<int64_t>(255, (2 * scaled * n.mult + 32768) >> 16));
}

// The filter as its formulas state it, for images larger than the radius: inclusive
// prefix sums along each row with the three border cases, the same three cases down the
// columns of the row sums, then the Q15 normalisation.
cv::Mat referenceByPrefixSums(const cv::Mat& src, int kw, int kh) {
    const int R = src.rows, C = src.cols, ch = src.channels(), rw = kw / 2, rh = kh / 2;
    cv::Mat out(src.size(), src.type());
    std::vector<std::vector<uint64_t>> rowSums(R, std::vector<uint64_t>(static_cast<size_t>(C) * ch));
    for (int y = 0; y < R; ++y)
        for (int c = 0; c < ch; ++c) {
            std::vector<int64_t> P(C);
            int64_t acc = 0;
            // P[x] is the sum of samples 0 to x inclusive, and p(-1) = 0 lets a window that starts
            // at sample 0 use the same difference as the others.
            for (int x = 0; x < C; ++x) P[x] = acc += src.ptr<uint8_t>(y)[x * ch + c];
            auto p = [&](int i) { return i < 0 ? int64_t{0} : P[i]; };
            for (int x = 0; x < C; ++x) {
                // The border sample itself is not repeated. With rw = 2, x = 0 gives p(2) + p(2) -
                // p(0): samples 0, 1, 2 and again 1, 2. With C = 10, x = 9 gives p(9) - p(6) plus
                // p(8) - p(6): samples 7, 8, 9 and again 7, 8. The left case is tested first and
                // reads up to p(2 * rw - 1), so a row needs at least 2 * rw pixels; the same holds
                // for columns and rh.
                int64_t s;
                if (x < rw) s = p(x + rw) + p(rw - x) - p(0);
                else if (x + rw > C - 1) s = (p(C - 1) - p(x - rw - 1)) + (p(C - 2) - p(2 * C - 3 - x - rw));
                else s = p(x + rw) - p(x - rw - 1);
                rowSums[y][static_cast<size_t>(x) * ch + c] = static_cast<uint64_t>(s);
            }
        }
    for (size_t e = 0; e < static_cast<size_t>(C) * ch; ++e) {
        std::vector<int64_t> P(R);
        int64_t acc = 0;
        for (int y = 0; y < R; ++y) P[y] = acc += static_cast<int64_t>(rowSums[y][e]);
        auto p = [&](int i) { return i < 0 ? int64_t{0} : P[i]; };
        for (int y = 0; y < R; ++y) {
            int64_t w;
            if (y < rh) w = p(y + rh) + p(rh - y) - p(0);
            else if (y + rh > R - 1) w = (p(R - 1) - p(y - rh - 1)) + (p(R - 2) - p(2 * R - 3 - y - rh));
            else w = p(y + rh) - p(y - rh - 1);
            out.ptr<uint8_t>(y)[e] = normaliseReference(static_cast<uint64_t>(w), kw * kh);
        }
    }
    return out;
}

// Any size: every window sample mirrored (reflect-101, as often as needed) and summed.
int mirror(int p, int n) {
    // A single sample has no neighbour to reflect to; without this line p = 1 would swing between
    // -1 and 1 for ever.
    if (n == 1) return 0;
    while (p < 0 || p >= n) p = p < 0 ? -p : 2 * (n - 1) - p;
    // One reflection may not be enough: for n = 3, p = 5 becomes 2 * 2 - 5 = -1 and then 1.
    return p;
}
cv::Mat referenceBruteForce(const cv::Mat& src, int kw, int kh) {
    const int ch = src.channels();
    cv::Mat out(src.size(), src.type());
    for (int y = 0; y < src.rows; ++y)
        for (int x = 0; x < src.cols; ++x)
            for (int c = 0; c < ch; ++c) {
                uint64_t w = 0;
                for (int j = -(kh / 2); j <= kh / 2; ++j)
                    for (int i = -(kw / 2); i <= kw / 2; ++i)
                        w += src.ptr<uint8_t>(mirror(y + j, src.rows))[mirror(x + i, src.cols) * ch + c];
                out.ptr<uint8_t>(y)[x * ch + c] = normaliseReference(w, kw * kh);
            }
    return out;
}

// Returns an empty string for equal images, otherwise the position and both values of the first
// difference in row order. Size and type are compared first because the loops read b with a's
// bounds.
std::string firstMismatch(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return "size or type differs";
    const int elements = a.cols * a.channels();
    for (int y = 0; y < a.rows; ++y)
        for (int e = 0; e < elements; ++e)
            if (a.ptr<uint8_t>(y)[e] != b.ptr<uint8_t>(y)[e])
                return "first mismatch at (x " + std::to_string(e / a.channels()) + ", y " +
                       std::to_string(y) + ", channel " + std::to_string(e % a.channels()) + "): " +
                       std::to_string(a.ptr<uint8_t>(y)[e]) + " vs " + std::to_string(b.ptr<uint8_t>(y)[e]);
    return "";
}

cv::Mat randomImage(int rows, int cols, int channels, bool saturated, cv::RNG& rng) {
    cv::Mat m(rows, cols, CV_8UC(channels));
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    if (saturated) m = (m > 127);  // 0 / 255 per byte
    return m;
}

TEST(BoxFilter, NormaliserScale) {
    struct Case {
        int area, shift, mult;
    };
    // The rows fit one rule: shift is the smallest for which area / 2^shift is at most 128, and
    // mult is 32768 * 2^shift / area, rounded. An area of 128 keeps shift 0, its largest sum 128 *
    // 255 = 32640 still fitting int16_t; 129 needs shift 1 and gets 65536 / 129 = 508.03, so 508.
    const Case kCases[] = {{25, 0, 1311}, {12321, 7, 340}, {9, 0, 3641}, {1, 0, 32768}, {128, 0, 256},
                           {129, 1, 508}, {255, 1, 257}, {257, 2, 510}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.area);
        const BoxNormaliser n = boxNormaliser(c.area);
        EXPECT_EQ(n.shift, c.shift);
        EXPECT_EQ(n.mult, c.mult);
    }
}

// Windows of every path (direct sums, running sums, 32-bit column sums), channels 1..3,
// odd sizes and views with padding, against the prefix-sum formulas.
TEST(BoxFilter, MatchesPrefixSumFormulas) {
    struct Case {
        int rows, cols, kw, kh;
    };
    const Case kCases[] = {
        {9, 11, 3, 3},    {20, 33, 5, 5},  {17, 40, 9, 3},    {12, 31, 1, 7},   {31, 12, 7, 1},
        {23, 29, 11, 11}, {40, 70, 21, 5}, {120, 130, 111, 111}, {300, 60, 3, 259}, {6, 7, 5, 5},
    };
    cv::RNG rng(19);
    for (const Case& c : kCases)
        for (int channels = 1; channels <= 3; ++channels)
            for (bool saturated : {false, true}) {
                SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + " window " +
                             std::to_string(c.kw) + " x " + std::to_string(c.kh) + ", " +
                             std::to_string(channels) + " channels" + (saturated ? ", saturated" : ""));
                // The view starts at (2, 1) inside a larger random parent, so its rows have a step
                // longer than their content. A filter that read past the view instead of mirroring
                // would pick up foreign pixels and change the sums.
                cv::Mat parent = randomImage(c.rows + 3, c.cols + 5, channels, saturated, rng);
                cv::Mat src = parent(cv::Rect(2, 1, c.cols, c.rows));
                ASSERT_TRUE(c.kh / 2 < c.rows && c.kw / 2 < c.cols) << "the formulas need an image larger than the radius";
                cv::Mat dst;
                fastBoxBlur(src, dst, cv::Size(c.kw, c.kh));
                const std::string mismatch = firstMismatch(dst, referenceByPrefixSums(src, c.kw, c.kh));
                EXPECT_TRUE(mismatch.empty()) << mismatch;
            }
}

TEST(BoxFilter, KnownValues) {
    // A constant image stays constant for both windows the fusion uses, at every value.
    for (cv::Size window : {cv::Size(5, 5), cv::Size(111, 111)})
        for (int v = 0; v < 256; ++v) {
            // The rounded multiplier must not move a flat level. For 5 x 5, 2 * 25 * v * 1311 =
            // 65550 * v, an excess of 14 * v over 65536 * v; that is at most 3570, which the shift
            // by 16 discards even with the 32768 added.
            cv::Mat src(120, 125, CV_8UC1, cv::Scalar(v)), dst;
            fastBoxBlur(src, dst, window);
            ASSERT_EQ(cv::countNonZero(dst != v), 0) << "value " << v << " window " << window;
        }
    struct Case {
        const char* name;
        cv::Point spot;
        int background, spotValue;
        cv::Point probe;
        int expected;
    };
    // Worked with mult 1311: one 255 gives (2 * 255 * 1311 + 32768) >> 16 = 10. From (0, 0) the
    // pixel (1, 1) is reached as (1, 1), (-1, 1), (1, -1) and (-1, -1), so it adds 1020 and gives
    // 41. The far corner mirrors in the same way about (19, 14).
    const Case kCases[] = {
        {"24 of 255 and one 0", {10, 10}, 255, 0, {10, 10}, 245},
        {"one 255 on 0, centre", {10, 10}, 0, 255, {10, 10}, 10},
        {"one 255 on 0, window corner", {10, 10}, 0, 255, {12, 8}, 10},
        {"one 255 on 0, just outside", {10, 10}, 0, 255, {13, 10}, 0},
        {"255 at (1, 1) counts four times at (0, 0)", {1, 1}, 0, 255, {0, 0}, 41},
        {"255 at (0, 0) counts once there", {0, 0}, 0, 255, {0, 0}, 10},
        {"255 at the last pixel, mirrored", {19, 14}, 0, 255, {19, 14}, 10},
        {"255 next to the last pixel counts four times there", {18, 13}, 0, 255, {19, 14}, 41},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cv::Mat src(15, 20, CV_8UC1, cv::Scalar(c.background)), dst;
        src.at<uint8_t>(c.spot) = static_cast<uint8_t>(c.spotValue);
        fastBoxBlur(src, dst, cv::Size(5, 5));
        EXPECT_EQ(dst.at<uint8_t>(c.probe), c.expected);
    }
}

// Source and destination the same matrix, a destination view over caller memory, and
// overlapping views: all give the separate-matrix result, written where dst points.
// Heights below, at and above the window's row span exercise the in-place row ring.
TEST(BoxFilter, InPlaceAndViewsGiveSameResult) {
    cv::RNG rng(23);
    // For the 111-row window, 130 and 112 lie above its span, 111 on it, 70 and 7 below. The
    // 301-row window is taller than each of these images, and its radius of 150 forces repeated
    // mirroring.
    for (int rows : {130, 112, 111, 70, 7})
    for (int channels = 1; channels <= 3; ++channels)
        for (cv::Size window : {cv::Size(5, 5), cv::Size(111, 111), cv::Size(3, 301)}) {
            SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(channels) + " channels, window " +
                         std::to_string(window.width) + " x " + std::to_string(window.height));
            const cv::Mat src = randomImage(rows, 140, channels, false, rng);
            cv::Mat expected;
            fastBoxBlur(src, expected, window);

            cv::Mat same = src.clone();
            fastBoxBlur(same, same, window);
            EXPECT_TRUE(firstMismatch(same, expected).empty());

            cv::Mat caller(rows + 10, 150, src.type(), cv::Scalar::all(7));
            cv::Mat view = caller(cv::Rect(3, 4, 140, rows));
            // cv::Mat::create keeps a buffer whose size and type already match; the pointer kept
            // here shows that the view still refers to the caller's memory and not to a new
            // allocation.
            const uint8_t* data = view.data;
            fastBoxBlur(src, view, window);
            EXPECT_EQ(view.data, data);
            EXPECT_TRUE(firstMismatch(view, expected).empty());

            // dst starts one row below src inside one buffer.
            cv::Mat shared(rows + 1, 140, src.type());
            src.copyTo(shared(cv::Rect(0, 0, 140, rows)));
            cv::Mat shiftedDst = shared(cv::Rect(0, 1, 140, rows));
            // Output row 0 lands on source row 1, which the windows of later rows still need, so
            // source rows must be saved before they are overwritten.
            fastBoxBlur(shared(cv::Rect(0, 0, 140, rows)), shiftedDst, window);
            EXPECT_TRUE(firstMismatch(shiftedDst, expected).empty());
        }
}

// Images not larger than the radius used to mirror outside the image. They now mirror
// again and again (as the library filter's reflect-101 does), with the same fixed-point
// arithmetic. Each image sits flush against a guard page.
TEST(BoxFilter, ImageNotLargerThanRadiusStaysInside) {
    struct Case {
        int rows, cols, channels, kw, kh;
    };
    const Case kCases[] = {{1, 1, 1, 5, 5},   {1, 7, 3, 5, 5},   {7, 1, 2, 5, 5},     {2, 2, 1, 5, 5},
                           {3, 40, 1, 111, 111}, {40, 3, 3, 111, 111}, {5, 5, 2, 111, 111}, {2, 30, 1, 5, 3}};
    cv::RNG rng(29);
    for (const Case& c : kCases)
        for (auto guard : {testing::GuardedBuffer::Guard::Back, testing::GuardedBuffer::Guard::Front}) {
            SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + " x " +
                         std::to_string(c.channels) + ", window " + std::to_string(c.kw) + " x " +
                         std::to_string(c.kh));
            // Rows carry no padding, so either the last byte of the image or the first touches the
            // guard page, and a read one byte beyond that end faults.
            const size_t rowBytes = static_cast<size_t>(c.cols) * c.channels;
            testing::GuardedBuffer buffer(rowBytes * c.rows, guard);
            ASSERT_TRUE(buffer.ok());
            // The matrix borrows the buffer without owning it. copyTo then fills it in place
            // because size and type match, where an assignment would point src at other memory.
            cv::Mat src(c.rows, c.cols, CV_8UC(c.channels), buffer.data());
            randomImage(c.rows, c.cols, c.channels, false, rng).copyTo(src);
            cv::Mat dst;
            fastBoxBlur(src, dst, cv::Size(c.kw, c.kh));
            const std::string mismatch = firstMismatch(dst, referenceBruteForce(src, c.kw, c.kh));
            EXPECT_TRUE(mismatch.empty()) << mismatch;
            cv::Mat inPlace = src.clone();
            fastBoxBlur(inPlace, inPlace, cv::Size(c.kw, c.kh));
            EXPECT_TRUE(firstMismatch(inPlace, dst).empty()) << "in place";
            // Same samples as the library filter's border, so at most a rounding step apart.
            cv::Mat library;
            cv::blur(src, library, cv::Size(c.kw, c.kh), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
            cv::Mat difference;
            cv::absdiff(dst, library, difference);
            double largest = 0;
            cv::minMaxLoc(difference.reshape(1), nullptr, &largest);
            EXPECT_LE(largest, 1.0);
        }
}

// Types and windows outside the integer path are the library filter's, unchanged.
TEST(BoxFilter, OtherTypesAndEvenWindowsGoToLibraryFilter) {
    struct Case {
        int type;
        cv::Size window;
    };
    const Case kCases[] = {{CV_16UC1, {5, 5}}, {CV_32FC1, {111, 111}}, {CV_8UC4, {5, 5}},
                           {CV_16SC3, {5, 5}}, {CV_8UC1, {4, 4}},      {CV_8UC3, {5, 6}}};
    cv::RNG rng(31);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.type) + " window " + std::to_string(c.window.width) + " x " +
                     std::to_string(c.window.height));
        cv::Mat src(130, 120, c.type);
        rng.fill(src, cv::RNG::UNIFORM, 0, 200);
        cv::Mat dst, expected;
        fastBoxBlur(src, dst, c.window);
        cv::blur(src, expected, c.window, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        ASSERT_EQ(dst.type(), c.type);
        EXPECT_EQ(cv::norm(dst, expected, cv::NORM_INF), 0.0);
    }
}

TEST(BoxFilter, EmptyImageGivesEmptyResult) {
    for (int type : {CV_8UC1, CV_8UC3, CV_16UC1}) {
        // dst starts as a 3 x 3 byte matrix, so a stale size and a stale type would both show.
        cv::Mat src(0, 0, type), dst(3, 3, CV_8UC1);
        fastBoxBlur(src, dst, cv::Size(5, 5));
        EXPECT_TRUE(dst.empty());
        EXPECT_EQ(dst.type(), type);
    }
}

TEST(BoxFilter, OneByOneWindowCopies) {
    cv::RNG rng(37);
    const cv::Mat src = randomImage(9, 13, 3, false, rng);
    cv::Mat dst;
    // With area 1 the normaliser is shift 0 and mult 32768, so a byte v becomes (65536 * v +
    // 32768) >> 16 = v.
    fastBoxBlur(src, dst, cv::Size(1, 1));
    EXPECT_TRUE(firstMismatch(dst, src).empty());
}

// Row kernels against their scalar twins, on widths around the vector lengths.
TEST(BoxFilterRow, VectorMatchesScalarByteForByte) {
    // Counts one below, at and one above 8 and 16 leave different tails after the whole vectors; 1
    // leaves almost nothing but a tail.
    const int counts[] = {1, 7, 8, 9, 15, 16, 17, 31, 127, 4000};
    cv::RNG rng(41);
    for (int count : counts)
        for (bool saturated : {false, true}) {
            SCOPED_TRACE("count " + std::to_string(count) + (saturated ? ", saturated" : ""));
            auto byte = [&] { return saturated ? (rng.uniform(0, 2) ? 255 : 0) : rng.uniform(0, 256); };

            // Column update: 16-bit wrap both ways.
            std::vector<uint16_t> sumsScalar(count), sumsVector(count);
            std::vector<uint8_t> add(count), sub(count);
            for (int j = 0; j < count; ++j) {
                // Both copies start equal. In the saturated run the sums alternate between 0 and
                // 65535, so a subtraction can go below 0 and an addition above 65535, and both
                // kernels must wrap modulo 65536.
                sumsScalar[j] = sumsVector[j] = static_cast<uint16_t>(saturated ? (j & 1 ? 65535 : 0) : rng.uniform(0, 65536));
                add[j] = static_cast<uint8_t>(byte());
                sub[j] = static_cast<uint8_t>(byte());
            }
            boxColumnUpdateRowScalar(sumsScalar.data(), add.data(), sub.data(), 0, count);
            boxColumnUpdateRowNeon(sumsVector.data(), add.data(), sub.data(), count);
            for (int j = 0; j < count; ++j) ASSERT_EQ(sumsVector[j], sumsScalar[j]) << "column update, x " << j;

            // Direct sums over column sums of up to kh rows, every channel count.
            struct Direct {
                int channels, kw, kh;
            };
            // The window areas are small enough that a full sum fits 16 bits: 9 x 27 reaches 243 *
            // 255 = 61965 and 7 x 35 reaches 62475, below 65535.
            for (const Direct d : {Direct{1, 5, 5}, Direct{2, 3, 3}, Direct{3, 5, 5}, Direct{1, 9, 27}, Direct{3, 7, 35}}) {
                SCOPED_TRACE("direct " + std::to_string(d.kw) + " x " + std::to_string(d.kh) + " channels " + std::to_string(d.channels));
                std::vector<uint16_t> ext(count + (d.kw - 1) * d.channels);
                for (auto& e : ext) e = static_cast<uint16_t>(saturated ? 255 * d.kh : rng.uniform(0, 255 * d.kh + 1));
                const BoxNormaliser n = boxNormaliser(d.kw * d.kh);
                std::vector<uint8_t> outScalar(count), outVector(count);
                boxRowDirectScalar(ext.data(), d.channels, d.kw, n, outScalar.data(), 0, count);
                boxRowDirectNeon(ext.data(), d.channels, d.kw, n, outVector.data(), count);
                for (int j = 0; j < count; ++j) ASSERT_EQ(outVector[j], outScalar[j]) << "direct, x " << j;
            }

            // Running sums, every channel count, values up to the 16-bit limit.
            for (int channels = 1; channels <= 3; ++channels) {
                SCOPED_TRACE("running sums, channels " + std::to_string(channels));
                std::vector<uint16_t> values(count * channels);
                for (auto& v : values) v = static_cast<uint16_t>(saturated ? 65535 : rng.uniform(0, 65536));
                // One group of channels longer than the input. The different fills of 1 and 2 make
                // an element that neither kernel writes fail the comparison.
                std::vector<uint32_t> sumsScalar(values.size() + channels, 1), sumsVector(values.size() + channels, 2);
                boxRunningSumsRowScalar(values.data(), count * channels, channels, sumsScalar.data());
                boxRunningSumsRowNeon(values.data(), count * channels, channels, sumsVector.data());
                for (size_t t = 0; t < sumsScalar.size(); ++t) ASSERT_EQ(sumsVector[t], sumsScalar[t]) << "running sums, element " << t;
            }

            // Differences of running sums, with wrap-around of the 32-bit sums, every shift.
            for (int side : {3, 15, 111, 1001, 4103}) {
                SCOPED_TRACE("running sums, window " + std::to_string(side));
                const int span = side;
                const uint32_t maxW = static_cast<uint32_t>(side) * side * 255;
                std::vector<uint32_t> prefix(count + span);
                prefix[0] = 4294967000u;  // near the wrap
                // Only the first span entries keep these random steps. The loop below sets the
                // later ones in rising order, each from the entry span places earlier, so their
                // difference is the chosen W even after the sum has wrapped.
                for (size_t t = 1; t < prefix.size(); ++t) prefix[t] = prefix[t - 1] + rng.uniform(0, 1 << 20);
                // Windows chosen directly: each W in 0..maxW, saturated at maxW.
                for (int j = 0; j < count; ++j)
                    prefix[j + span] = prefix[j] + (saturated ? maxW : static_cast<uint32_t>(rng.uniform(0.0, 1.0) * maxW));
                const BoxNormaliser n = boxNormaliser(side * side);
                std::vector<uint8_t> outScalar(count), outVector(count);
                boxRowFromPrefixScalar(prefix.data(), span, n, outScalar.data(), 0, count);
                boxRowFromPrefixNeon(prefix.data(), span, n, outVector.data(), count);
                for (int j = 0; j < count; ++j) ASSERT_EQ(outVector[j], outScalar[j]) << "running sums, x " << j;
            }
        }
}

// A full-size frame through every path, against the formulas (smaller under emulation).
TEST(BoxFilter, LargeFrameMatchesFormulas) {
    // Even the smaller size is more than twice the radius of 55 in both directions, which the
    // prefix-sum formulas need.
    const int rows = emulated() ? 130 : 600, cols = emulated() ? 300 : 4000;
    cv::RNG rng(43);
    for (cv::Size window : {cv::Size(5, 5), cv::Size(111, 111)}) {
        SCOPED_TRACE(window.width);
        const cv::Mat src = randomImage(rows, cols, 1, false, rng);
        cv::Mat dst;
        fastBoxBlur(src, dst, window);
        const std::string mismatch = firstMismatch(dst, referenceByPrefixSums(src, window.width, window.height));
        EXPECT_TRUE(mismatch.empty()) << mismatch;
    }
}

}  // namespace
}  // namespace clarivex
