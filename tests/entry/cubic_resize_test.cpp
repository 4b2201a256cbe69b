#include "entry/cubic_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "entry/nv21_bgr.h"
#include "support/guard_buffer.h"
#include "support/synthetic_bracket.h"

namespace clarivex {
namespace {

enum class Content { Random, Extremes, Scene };

cv::Mat makeImage(cv::Size size, Content content, uint32_t seed) {
    if (content == Content::Scene) return testing::makeTexturedScene(size, seed);
    cv::Mat image(size, CV_8UC3);
    std::mt19937 rng(seed);
    for (uint8_t* p = image.data; p < image.data + image.total() * 3; ++p) {
        const uint32_t r = rng();
        *p = content == Content::Random ? static_cast<uint8_t>(r) : ((r & 1) ? 255 : static_cast<uint8_t>(r >> 8 & 3));
    }
    return image;
}

// Index of the first differing byte, or -1. Unused where the OpenCV comparison is not built.
[[maybe_unused]] long firstMismatch(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return 0;
    for (int r = 0; r < a.rows; ++r)
        for (int x = 0; x < a.cols * a.channels(); ++x)
            if (a.ptr<uint8_t>(r)[x] != b.ptr<uint8_t>(r)[x]) return static_cast<long>(r) * a.cols * 3 + x;
    return -1;
}

struct SizeCase {
    cv::Size source, destination;
};

// Crops back to their frame (the output stage's case), the 50-pixel border cut of the
// purple-shading finish, widths around the 8-element vector step, one axis unchanged
// and the largest scale the resize takes.
const SizeCase kSizeCases[] = {
    {{40, 30}, {64, 48}},     {{396, 296}, {400, 300}},  {{398, 298}, {400, 300}},
    {{540, 380}, {640, 480}}, {{318, 238}, {320, 240}},  {{1276, 6}, {1280, 8}},
    {{3998, 4}, {4000, 6}},   {{3896, 8}, {4000, 10}},   {{5, 5}, {7, 9}},
    {{4, 4}, {8, 8}},         {{17, 9}, {18, 9}},        {{9, 17}, {9, 19}},
    {{101, 77}, {202, 154}},  {{255, 3 + 4}, {257, 8}},  {{33, 21}, {35, 23}},
};

#if defined(__x86_64__)
// OpenCV's own build on the host is the reference: sizes above plus random ones, on random
// bytes, on bytes at the extremes (the cubic overshoots and saturates) and on a scene.
TEST(CubicResize, MatchesOpenCvResize) {
    std::vector<SizeCase> cases(std::begin(kSizeCases), std::end(kSizeCases));
    std::mt19937 rng(5);
    for (int i = 0; i < 40; ++i) {
        const cv::Size source(4 + static_cast<int>(rng() % 300), 4 + static_cast<int>(rng() % 60));
        const cv::Size destination(source.width + static_cast<int>(rng() % (source.width + 1)),
                                   source.height + static_cast<int>(rng() % (source.height + 1)));
        if (destination != source) cases.push_back({source, destination});
    }
    for (const SizeCase& c : cases) {
        for (Content content : {Content::Random, Content::Extremes, Content::Scene}) {
            SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination << " content "
                                              << static_cast<int>(content));
            ASSERT_TRUE(cubicResizeHandles(c.source, c.destination, CV_8UC3));
            const cv::Mat source = makeImage(c.source, content, 3u + c.source.width);
            cv::Mat ours, theirs;
            resizeCubicBgr(source, ours, c.destination);
            cv::resize(source, theirs, c.destination, 0, 0, cv::INTER_CUBIC);
            const long at = firstMismatch(ours, theirs);
            ASSERT_EQ(at, -1) << "first mismatch at row " << at / (3L * c.destination.width)
                              << ", byte " << at % (3L * c.destination.width);
        }
    }
}
#endif

// The horizontal pass: runs taken by the vector path against the scalar formula, on
// every element of rows of random bytes and of extremes.
TEST(CubicResizeRowHorizontal, NeonMatchesScalar) {
    for (const SizeCase& c : kSizeCases) {
        for (Content content : {Content::Random, Content::Extremes}) {
            SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
            const CubicResizePlan plan = planCubicResize(c.source, c.destination);
            const cv::Mat source = makeImage({c.source.width, 3}, content, 9u + c.source.width);
            std::vector<float> scalar(plan.elements, -1.f), neon(plan.elements, -2.f);
            std::vector<float> scratch(3 * c.source.width);
            for (int r = 0; r < source.rows; ++r) {
                cubicResizeRowHorizontalScalar(plan, source.ptr<uint8_t>(r), scalar.data(), 0, plan.elements);
                cubicResizeRowHorizontalNeon(plan, source.ptr<uint8_t>(r), neon.data(), scratch.data());
                for (int j = 0; j < plan.elements; ++j)
                    ASSERT_EQ(scalar[j], neon[j]) << "element " << j << " of row " << r;
            }
        }
    }
}

// The vertical pass on horizontal sums from the whole range the horizontal pass gives
// (beyond 0..255 x 2048 both ways, so that results saturate), with weight sets of real
// phases and of extreme ones, for lengths around the vector step.
TEST(CubicResizeRowVertical, NeonMatchesScalar) {
    const int kLengths[] = {1, 7, 8, 9, 15, 16, 17, 24, 127, 12000};
    const int16_t kWeights[][4] = {{0, 2048, 0, 0}, {-96, 1216, 1024, -96}, {-48, 2016, 96, -16},
                                   {-192, 2240, 2240, -192}, {32767, -32768, 32767, -32768}};
    std::mt19937 rng(3);
    for (int length : kLengths) {
        for (const auto& weights : kWeights) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " weights " << weights[1]);
            std::vector<float> rows[4];
            for (auto& row : rows) {
                row.resize(length);
                for (float& v : row) v = static_cast<float>(static_cast<int>(rng() % 1200000) - 300000);
            }
            const float* taps[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
            // Both split points: all float, and the integer tail of a row not a multiple of 8.
            for (int floatElements : {length / 8 * 8, 0}) {
                std::vector<uint8_t> scalar(length, 0xA5), neon(length, 0x5A);
                cubicResizeRowVerticalScalar(taps, weights, scalar.data(), length, floatElements);
                cubicResizeRowVerticalNeon(taps, weights, neon.data(), length, floatElements);
                for (int x = 0; x < length; ++x)
                    ASSERT_EQ(scalar[x], neon[x]) << "element " << x << " split " << floatElements;
            }
        }
    }
}

// Planar rows of an interleaved image (plane c = channel c), as float.
std::vector<float> planarOf(const uint8_t* bgr, int width) {
    std::vector<float> planes(3 * static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) planes[c * static_cast<size_t>(width) + x] = bgr[3 * x + c];
    return planes;
}

// The planar horizontal pass: the vector path equals the scalar one, and both equal the
// interleaved pass element for element (pixel x of plane c is element 3x + c).
TEST(CubicResizePlanarRowHorizontal, NeonMatchesScalarAndTheInterleavedPass) {
    for (const SizeCase& c : kSizeCases) {
        for (Content content : {Content::Random, Content::Extremes}) {
            SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
            const CubicResizePlan plan = planCubicResize(c.source, c.destination);
            const int sw = c.source.width, dw = c.destination.width;
            const cv::Mat source = makeImage({sw, 3}, content, 19u + sw);
            std::vector<float> interleaved(plan.elements);
            std::vector<float> scalar(3 * dw, -1.f), neon(3 * dw, -2.f);
            float* const scalarOut[3] = {&scalar[0], &scalar[dw], &scalar[2 * dw]};
            float* const neonOut[3] = {&neon[0], &neon[dw], &neon[2 * dw]};
            for (int r = 0; r < source.rows; ++r) {
                const std::vector<float> planes = planarOf(source.ptr<uint8_t>(r), sw);
                const float* const in[3] = {&planes[0], &planes[sw], &planes[2 * sw]};
                cubicResizeRowHorizontalScalar(plan, source.ptr<uint8_t>(r), interleaved.data(), 0, plan.elements);
                cubicResizePlanarRowHorizontalScalar(plan, in, scalarOut, 0, dw);
                cubicResizePlanarRowHorizontalNeon(plan, in, neonOut);
                for (int x = 0; x < dw; ++x)
                    for (int ch = 0; ch < 3; ++ch) {
                        ASSERT_EQ(scalar[ch * dw + x], neon[ch * dw + x]) << "x " << x << " plane " << ch;
                        ASSERT_EQ(scalar[ch * dw + x], interleaved[3 * x + ch]) << "x " << x << " plane " << ch;
                    }
            }
        }
    }
}

// The planar vertical pass into NV21: the vector path equals the scalar one, and both
// equal the interleaved vertical pass followed by the converter, on horizontal sums from
// the range the horizontal pass gives (beyond 0..255 x 2048 both ways, so that results
// saturate), for widths around the vector step and with the integer tail of a row.
TEST(CubicResizePlanarRowVerticalToNv21, NeonMatchesScalarAndTheInterleavedSteps) {
    const int kWidths[] = {2, 6, 14, 16, 18, 32, 34, 126, 4000};
    const int16_t kWeights[][4] = {{0, 2048, 0, 0}, {-96, 1216, 1024, -96}, {-48, 2016, 96, -16},
                                   {-192, 2240, 2240, -192}, {-2048, 4096, 4096, -2048}};
    std::mt19937 rng(8);
    for (int width : kWidths) {
        for (const auto& weights : kWeights) {
            SCOPED_TRACE(::testing::Message() << "width " << width << " weights " << weights[1]);
            const int elements = 3 * width;
            std::vector<float> interleaved[4];
            for (auto& row : interleaved) {
                row.resize(elements);
                for (float& v : row) v = static_cast<float>(static_cast<int>(rng() % 1000000) - 250000);
            }
            std::vector<float> planes[4];
            const float* rows[3][4];
            for (int k = 0; k < 4; ++k) {
                planes[k].resize(elements);
                for (int x = 0; x < width; ++x)
                    for (int c = 0; c < 3; ++c) planes[k][c * width + x] = interleaved[k][3 * x + c];
                for (int c = 0; c < 3; ++c) rows[c][k] = &planes[k][c * width];
            }
            const float* taps[4] = {interleaved[0].data(), interleaved[1].data(), interleaved[2].data(),
                                    interleaved[3].data()};
            for (int floatElements : {elements / 8 * 8, elements - 8, 0}) {
                std::vector<uint8_t> bgr(elements), y(width, 0xA5), vu(width, 0xA5);
                cubicResizeRowVerticalScalar(taps, weights, bgr.data(), elements, floatElements);
                bgrToNv21RowScalar(bgr.data(), y.data(), vu.data(), width);
                for (bool withChroma : {true, false}) {
                    SCOPED_TRACE(::testing::Message() << "split " << floatElements << (withChroma ? "" : " luma only"));
                    std::vector<uint8_t> yScalar(width, 0xA5), vuScalar(width, 0xA5);
                    std::vector<uint8_t> yNeon(width, 0x5A), vuNeon(width, 0xA5);
                    cubicResizePlanarRowVerticalToNv21Scalar(rows, weights, yScalar.data(),
                                                             withChroma ? vuScalar.data() : nullptr, width,
                                                             floatElements);
                    cubicResizePlanarRowVerticalToNv21Neon(rows, weights, yNeon.data(),
                                                           withChroma ? vuNeon.data() : nullptr, width,
                                                           floatElements);
                    ASSERT_EQ(yScalar, y);
                    ASSERT_EQ(yNeon, y);
                    ASSERT_EQ(vuScalar, withChroma ? vu : std::vector<uint8_t>(width, 0xA5));
                    ASSERT_EQ(vuNeon, vuScalar);
                }
            }
        }
    }
}

// Rows placed flush against a guard page: neither pass reads or writes past its row.
TEST(CubicResizeRows, StayInsideTheirBuffers) {
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
        const CubicResizePlan plan = planCubicResize(c.source, c.destination);
        const size_t sourceBytes = 3 * static_cast<size_t>(c.source.width);
        testing::GuardedBuffer source(sourceBytes, testing::GuardedBuffer::Guard::Back, 77);
        testing::GuardedBuffer scratch(sourceBytes * sizeof(float));
        testing::GuardedBuffer horizontal(plan.elements * sizeof(float));
        testing::GuardedBuffer out(plan.elements);
        ASSERT_TRUE(source.ok() && scratch.ok() && horizontal.ok() && out.ok());
        float* sums = reinterpret_cast<float*>(horizontal.data());
        cubicResizeRowHorizontalNeon(plan, source.data(), sums, reinterpret_cast<float*>(scratch.data()));
        const float* taps[4] = {sums, sums, sums, sums};
        cubicResizeRowVerticalNeon(taps, &plan.rowWeights[0], out.data(), plan.elements, plan.floatElements);
        for (int x = 0; x < plan.elements; ++x) ASSERT_EQ(out.data()[x], 77) << x;  // flat stays flat

        // The planar passes, each plane and row against its own guard page.
        const int sw = c.source.width, dw = c.destination.width;
        std::vector<std::unique_ptr<testing::GuardedBuffer>> guarded;
        auto floats = [&](int count, float value) {
            guarded.push_back(std::make_unique<testing::GuardedBuffer>(count * sizeof(float)));
            float* p = reinterpret_cast<float*>(guarded.back()->data());
            std::fill(p, p + count, value);
            return p;
        };
        const float* planes[3] = {floats(sw, 77.f), floats(sw, 77.f), floats(sw, 77.f)};
        float* const planarSums[3] = {floats(dw, 0.f), floats(dw, 0.f), floats(dw, 0.f)};
        cubicResizePlanarRowHorizontalNeon(plan, planes, planarSums);
        const float* rows[3][4];
        for (int ch = 0; ch < 3; ++ch)
            for (int k = 0; k < 4; ++k) rows[ch][k] = planarSums[ch];
        testing::GuardedBuffer y(dw), vu(dw);
        ASSERT_TRUE(y.ok() && vu.ok());
        cubicResizePlanarRowVerticalToNv21Neon(rows, &plan.rowWeights[0], y.data(), vu.data(), dw, plan.floatElements);
        for (int x = 0; x < dw; ++x) ASSERT_EQ(y.data()[x], 77) << x;  // grey stays grey
    }
}

// The planar horizontal pass reads ahead of its pixels inside a run: on every run length
// and phase that small rows give, the last plane (against its guard page) is never read
// past its end.
TEST(CubicResizeRows, PlanarHorizontalStaysInsideForEveryRunLength) {
    for (int sw = 4; sw <= 72; ++sw) {
        for (int dw = sw + 1; dw <= std::min(2 * sw, sw + 12); ++dw) {
            SCOPED_TRACE(::testing::Message() << sw << " -> " << dw);
            const CubicResizePlan plan = planCubicResize({sw, 4}, {dw, 4});
            std::vector<float> front(2 * static_cast<size_t>(sw), 50.f);
            testing::GuardedBuffer last(sw * sizeof(float));
            ASSERT_TRUE(last.ok());
            float* lastPlane = reinterpret_cast<float*>(last.data());
            std::fill(lastPlane, lastPlane + sw, 50.f);
            const float* planes[3] = {front.data(), front.data() + sw, lastPlane};
            std::vector<float> sums(3 * static_cast<size_t>(dw)), expected(sums.size());
            float* const out[3] = {&sums[0], &sums[dw], &sums[2 * dw]};
            float* const scalar[3] = {&expected[0], &expected[dw], &expected[2 * dw]};
            cubicResizePlanarRowHorizontalNeon(plan, planes, out);
            cubicResizePlanarRowHorizontalScalar(plan, planes, scalar, 0, dw);
            ASSERT_EQ(sums, expected);
        }
    }
}

// FNV-1a of the bytes, so a table can pin whole images.
uint64_t digest(const cv::Mat& image) {
    uint64_t hash = 1469598103934665603ull;
    for (int r = 0; r < image.rows; ++r)
        for (int x = 0; x < image.cols * image.channels(); ++x)
            hash = (hash ^ image.ptr<uint8_t>(r)[x]) * 1099511628211ull;
    return hash;
}

// Pins the bytes on every platform to those of OpenCV's x86_64 build: the digests were
// taken where MatchesOpenCvResize passes (on aarch64 Debian's OpenCV fuses the vertical
// multiply-adds and differs in a few bytes, ours does not).
TEST(CubicResize, SameBytesOnEveryPlatform) {
    struct DigestCase {
        SizeCase size;
        Content content;
        uint64_t digest;
    };
    const DigestCase kDigests[] = {
        {{{398, 298}, {400, 300}}, Content::Extremes, 0xb996f0d0b4de908full},
        {{{540, 380}, {640, 480}}, Content::Random, 0xf03a4dc665e8b282ull},
        {{{3896, 8}, {4000, 10}}, Content::Extremes, 0x4103a41a0aac090full},
        {{{101, 77}, {202, 154}}, Content::Random, 0xace74c106ed0a4d2ull},
        {{{33, 21}, {35, 23}}, Content::Extremes, 0xeb979d10cdeebbf6ull},
    };
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(::testing::Message() << c.size.source << " -> " << c.size.destination);
        cv::Mat out;
        resizeCubicBgr(makeImage(c.size.source, c.content, 3u + c.size.source.width), out, c.size.destination);
        EXPECT_EQ(digest(out), c.digest) << std::hex << "0x" << digest(out) << "ull";
    }
}

// Outside its cases (shrinking, one channel, more than twice the size) the resize is
// OpenCV's own.
TEST(CubicResize, OtherCasesGoToOpenCv) {
    struct OtherCase {
        cv::Size source, destination;
        int type;
    };
    const OtherCase kOthers[] = {{{64, 48}, {40, 30}, CV_8UC3}, {{64, 48}, {80, 60}, CV_8UC1},
                                 {{20, 20}, {41, 30}, CV_8UC3}, {{3, 3}, {5, 5}, CV_8UC3},
                                 {{64, 48}, {64, 48}, CV_8UC3}};
    for (const OtherCase& c : kOthers) {
        SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.destination);
        EXPECT_FALSE(cubicResizeHandles(c.source, c.destination, c.type));
        cv::Mat source(c.source, c.type), ours, theirs;
        cv::randu(source, 0, 256);
        resizeCubicBgr(source, ours, c.destination);
        cv::resize(source, theirs, c.destination, 0, 0, cv::INTER_CUBIC);
        EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0);
    }
}

}  // namespace
}  // namespace clarivex
