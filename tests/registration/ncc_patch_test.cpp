/*
 * Tests an integer search for an 8 x 8 patch by normalised correlation, and matchPatch(), which
 * chooses between that kernel and a library path. The kernel runs in a vector and a scalar form
 * that must agree on status, position and score; OpenCV serves as an independent check, and guard
 * pages expose reads outside the search area. Positions name the centre of a window, four pixels
 * right of and below its top-left corner, and a perfect match scores 128. The matchPatch() tests
 * then cover rounding, clipping, the minimum score and refusals, which must leave the output
 * points untouched.
 */
#include "registration/ncc_patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "support/guard_buffer.h"

namespace clarivex {
namespace {

using clarivex::testing::GuardedBuffer;

struct KernelResult {
    int32_t status;
    uint16_t x, y;
    int32_t score;
    // Status, position and score all take part, so one assertion also catches outputs that differ
    // after a failure.
    bool operator==(const KernelResult& o) const {
        return status == o.status && x == o.x && y == o.y && score == o.score;
    }
};

std::string describe(const KernelResult& r) {
    return "status " + std::to_string(r.status) + " at (" + std::to_string(r.x) + ", " +
           std::to_string(r.y) + ") score " + std::to_string(r.score);
}

// Takes either kernel form, since both share one signature. The outputs are passed by pointer, and
// what the kernel leaves unwritten keeps its starting value for the caller to inspect.
template <typename Kernel>
KernelResult runKernel(Kernel kernel, const uint8_t* patch, const uint8_t* image, uint16_t stride,
                       uint16_t rows, uint16_t cx, uint16_t cy, uint16_t n) {
    // Outputs start as garbage so that clearing is observable.
    KernelResult r{-1, 0xBEEF, 0xBEEF, 0x5A5A5A};
    r.status = kernel(patch, image, stride, rows, cx, cy, n, &r.x, &r.y, &r.score);
    return r;
}

// Smoothed noise: distinct enough that every 8x8 window has one clear best match.
cv::Mat texture(cv::Size size, uint64_t seed) {
    cv::Mat noise(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 1.2);
    // Blurring pulls the noise towards its mean; stretching it back to 0..255 restores enough
    // contrast for the integer scores to separate the candidates.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// (x, y) is the top-left corner, so the patch centre is (x + 4, y + 4). The clone packs the 64
// bytes together: the kernel gets a bare patch pointer without a stride and would read the wrong
// rows from a view into the image.
cv::Mat patchAt(const cv::Mat& image, int x, int y) { return image(cv::Rect(x, y, 8, 8)).clone(); }

// Fills, as a scene of an edge case: random, flat, saturated checker, inverted copies, and
// 0/255 column stripes (patch and window in and out of phase: the largest and smallest
// products a candidate can sum).
enum class Fill { Random, Flat, Saturated, Binary, Inverted, Stripes };

TEST(NccPatchKernel, VectorFormMatchesScalarReferenceOnRandomAndEdgeInputs) {
    cv::RNG rng(77);
    const Fill fills[] = {Fill::Random, Fill::Flat,     Fill::Saturated,
                          Fill::Binary, Fill::Inverted, Fill::Stripes};
    int compared = 0;
    for (int n = 1; n <= 11; ++n) {
        // Half the search range plus half the patch. n = 11 gives 5 + 4 = 9, so an area of 18 x 18
        // with 11 x 11 window positions; n = 10 gives the same radius and so the same search.
        const int r = (n >> 1) + 4;
        // The last entry cancels the area's width: the stride becomes 128 plus the left margin,
        // 128 to 130, whatever n is. The first leaves the single spare column the kernel needs.
        for (int extraColumns : {0, 1, 3, 127 - 2 * r}) {
            for (Fill fill : fills) {
                // Six trials pair each left margin 0, 1, 2 with each top margin 0, 1 exactly once,
                // because the two cycles have lengths 3 and 2.
                for (int trial = 0; trial < 6; ++trial) {
                    // Search area placed off the window origin with odd margins.
                    const int marginX = trial % 3, marginY = (trial + 1) % 2;
                    // The kernel wants one addressable column and row past the area.
                    const int stride = 2 * r + marginX + 1 + std::max(extraColumns, 0);
                    const int rows = 2 * r + marginY + 1;
                    std::vector<uint8_t> image(static_cast<size_t>(stride) * rows);
                    uint8_t patch[64];
                    switch (fill) {
                        case Fill::Random:
                            for (auto& b : image) b = static_cast<uint8_t>(rng.uniform(0, 256));
                            for (auto& b : patch) b = static_cast<uint8_t>(rng.uniform(0, 256));
                            break;
                        case Fill::Flat:
                            std::fill(image.begin(), image.end(),
                                      static_cast<uint8_t>(rng.uniform(0, 256)));
                            for (auto& b : patch) b = static_cast<uint8_t>(rng.uniform(0, 256));
                            // Odd trials flatten the patch too, so neither side has any variance.
                            // Even trials keep a textured patch against a flat area.
                            if (trial % 2) std::memset(patch, 200, 64);
                            break;
                        case Fill::Saturated:
                            for (auto& b : image) b = rng.uniform(0, 2) ? 255 : 0;
                            for (auto& b : patch) b = rng.uniform(0, 2) ? 255 : 0;
                            break;
                        case Fill::Binary:  // largest sums: nearly all 255
                            for (auto& b : image) b = rng.uniform(0, 16) ? 255 : 254;
                            for (auto& b : patch) b = rng.uniform(0, 16) ? 255 : 0;
                            break;
                        case Fill::Stripes:
                            // Takes the parity of the column, not of the byte index: with an odd
                            // stride the latter would shift from row to row and turn the stripes
                            // into a checkerboard.
                            for (size_t i = 0; i < image.size(); ++i)
                                image[i] = (i % stride + trial) % 2 ? 255 : 0;
                            for (int i = 0; i < 64; ++i) patch[i] = i % 2 ? 0 : 255;
                            break;
                        case Fill::Inverted:
                            for (auto& b : image) b = static_cast<uint8_t>(rng.uniform(0, 256));
                            // Inverts the window one pixel right of and below the area's corner,
                            // which puts a correlation of -1 among the candidates once n is 2 or
                            // more. For n = 1 that window uses the spare row and column and is no
                            // candidate.
                            for (int y = 0; y < 8; ++y)
                                for (int x = 0; x < 8; ++x)
                                    patch[y * 8 + x] =
                                        255 - image[(marginY + y + 1) * stride + marginX + x + 1];
                            break;
                    }
                    // The centre lies r past the margin, so the area begins exactly at (marginX,
                    // marginY).
                    const uint16_t cx = static_cast<uint16_t>(marginX + r);
                    const uint16_t cy = static_cast<uint16_t>(marginY + r);
                    const KernelResult vec = runKernel(NccPatchOnSquare8x8u8Neon, patch, image.data(),
                                                       stride, rows, cx, cy, n);
                    const KernelResult ref = runKernel(NccPatchOnSquare8x8u8Scalar, patch,
                                                       image.data(), stride, rows, cx, cy, n);
                    ASSERT_EQ(vec, ref)
                        << "n " << n << " stride " << stride << " fill " << static_cast<int>(fill)
                        << " trial " << trial << ": vector " << describe(vec) << ", scalar "
                        << describe(ref);
                    // A window without variance correlates with nothing, so the expected status is
                    // known here and the comparison does not rest on the two forms agreeing with
                    // each other.
                    if (fill == Fill::Flat) {
                        EXPECT_EQ(ref.status, kNccNoPositiveMatch);
                    }
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(NccPatchKernel, StatusCodesAndClearedOutputs) {
    const cv::Mat image = texture({40, 40}, 3);
    const cv::Mat patch = patchAt(image, 12, 12);
    const uint8_t* p = patch.ptr<uint8_t>();
    const uint8_t* img = image.ptr<uint8_t>();
    const uint8_t flat[64] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                              7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                              7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    struct Case {
        const char* name;
        const uint8_t* patch;
        const uint8_t* image;
        uint16_t stride, rows, cx, cy, n;
        int32_t status;
    };
    // An area of radius r needs c - r >= 0 and c + r below the stride or row count. For n = 11, r
    // is 9: centre 9 fits a stride of 19, since 18 < 19, but not one of 18. The areas for n = 12
    // and n = 19 would fit the 40 x 40 image and are refused all the same, so that limit depends
    // on n and not on the position.
    const Case cases[] = {
        {"null patch", nullptr, img, 40, 40, 16, 16, 11, kNccInvalidArgument},
        {"null image", p, nullptr, 40, 40, 16, 16, 11, kNccInvalidArgument},
        {"stride 0", p, img, 0, 40, 16, 16, 11, kNccInvalidArgument},
        {"rows 0", p, img, 40, 0, 16, 16, 11, kNccInvalidArgument},
        {"n 0", p, img, 40, 40, 16, 16, 0, kNccInvalidArgument},
        {"n 20", p, img, 40, 40, 16, 16, 20, kNccTooManyCandidates},
        {"n 12 needs a 21-entry table", p, img, 40, 40, 16, 16, 12, kNccOutsideWindow},
        {"n 19 needs a 27-entry table", p, img, 40, 40, 16, 16, 19, kNccOutsideWindow},
        {"area left of column 0", p, img, 40, 40, 8, 16, 11, kNccOutsideWindow},
        {"area above row 0", p, img, 40, 40, 16, 8, 11, kNccOutsideWindow},
        {"area reaches the stride", p, img, 40, 40, 31, 16, 11, kNccOutsideWindow},
        {"area reaches the last row", p, img, 40, 25, 16, 16, 11, kNccOutsideWindow},
        {"flat patch", flat, img, 40, 40, 16, 16, 11, kNccNoPositiveMatch},
        {"tightest legal area", p, img, 40, 40, 9, 9, 11, kNccOk},
        {"one spare column and row", p, img, 19, 19, 9, 9, 11, kNccOk},
        {"no spare column", p, img, 18, 19, 9, 9, 11, kNccOutsideWindow},
        {"no spare row", p, img, 19, 18, 9, 9, 11, kNccOutsideWindow},
        {"single candidate", p, img, 40, 40, 16, 16, 1, kNccOk},
        {"even n searches like n + 1", p, img, 40, 40, 16, 16, 10, kNccOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto kernel : {NccPatchOnSquare8x8u8Neon, NccPatchOnSquare8x8u8Scalar}) {
            const KernelResult r =
                runKernel(kernel, c.patch, c.image, c.stride, c.rows, c.cx, c.cy, c.n);
            EXPECT_EQ(r.status, c.status);
            // Two kinds of failure differ in their side effects: an invalid argument leaves the
            // outputs as they were, while the other failures clear them to zero. Callers can
            // therefore not take zeros as the sign of every failure.
            if (r.status == kNccInvalidArgument) {
                EXPECT_EQ(r.x, 0xBEEF);  // nothing written
                EXPECT_EQ(r.score, 0x5A5A5A);
            } else if (r.status != kNccOk) {
                EXPECT_EQ(r.x, 0);
                EXPECT_EQ(r.y, 0);
                EXPECT_EQ(r.score, 0);
            }
        }
    }
    // Each output pointer is left null in turn while the other arguments stay valid, so the status
    // can only come from that pointer.
    uint16_t x = 0, y = 0;
    int32_t score = 0;
    EXPECT_EQ(NccPatchOnSquare8x8u8Neon(p, img, 40, 40, 16, 16, 11, nullptr, &y, &score),
              kNccInvalidArgument);
    EXPECT_EQ(NccPatchOnSquare8x8u8Neon(p, img, 40, 40, 16, 16, 11, &x, nullptr, &score),
              kNccInvalidArgument);
    EXPECT_EQ(NccPatchOnSquare8x8u8Neon(p, img, 40, 40, 16, 16, 11, &x, &y, nullptr),
              kNccInvalidArgument);
}

TEST(NccPatchKernel, FindsShiftedPatchWithPerfectScore) {
    const cv::Mat image = texture({19, 19}, 11);
    // Shifts of -5 to 5 visit each of the 121 candidates for n = 11, including the outermost rows
    // and columns of the area. The patch origin 5 + dx runs from 0 to 10, which corresponds to
    // centres 4 to 14.
    for (int dy = -5; dy <= 5; ++dy) {
        for (int dx = -5; dx <= 5; ++dx) {
            SCOPED_TRACE(::testing::Message() << "shift " << dx << ", " << dy);
            const cv::Mat patch = patchAt(image, 5 + dx, 5 + dy);
            const KernelResult r = runKernel(NccPatchOnSquare8x8u8Neon, patch.ptr<uint8_t>(),
                                             image.ptr<uint8_t>(), 19, 19, 9, 9, 11);
            EXPECT_EQ(r.status, kNccOk);
            EXPECT_EQ(r.x, 9 + dx);
            EXPECT_EQ(r.y, 9 + dy);
            EXPECT_EQ(r.score, 128);
        }
    }
}

TEST(NccPatchKernel, InvertedWindowsHaveNoPositiveMatch) {
    // Every window of the area is the patch inverted (255 - p): all correlations negative.
    const cv::Mat patch = patchAt(texture({19, 19}, 5), 5, 5);
    // The tiling repeats every eight pixels from the origin, so the window centred at (4, 4) is
    // the exact inverse of the patch and correlates at -1.
    cv::Mat tiled(19, 19, CV_8UC1);
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 19; ++x)
            tiled.at<uint8_t>(y, x) = 255 - patch.at<uint8_t>(y % 8, x % 8);
    for (auto kernel : {NccPatchOnSquare8x8u8Neon, NccPatchOnSquare8x8u8Scalar}) {
        // n = 1 sees only the window aligned with the tiling.
        const KernelResult r =
            runKernel(kernel, patch.ptr<uint8_t>(), tiled.ptr<uint8_t>(), 19, 19, 4, 4, 1);
        EXPECT_EQ(r.status, kNccNoPositiveMatch);
        EXPECT_EQ(r.score, 0);
    }
}

TEST(NccPatchKernel, EqualCandidatesResolveToFirstInRowMajorOrder) {
    // A periodic texture: the patch matches perfectly at several candidates.
    cv::Mat image(19, 19, CV_8UC1);
    const cv::Mat base = texture({4, 4}, 9);
    for (int y = 0; y < 19; ++y)
        for (int x = 0; x < 19; ++x) image.at<uint8_t>(y, x) = base.at<uint8_t>(y % 4, x % 4);
    // The patch comes from the centre candidate, yet the expected answer is the tie at the top
    // left. Offsets -4, 0 and 4 on both axes make nine perfect candidates, so a search that starts
    // at the centre or keeps the last maximum would fail here.
    const cv::Mat patch = patchAt(image, 5, 5);
    for (auto kernel : {NccPatchOnSquare8x8u8Neon, NccPatchOnSquare8x8u8Scalar}) {
        const KernelResult r =
            runKernel(kernel, patch.ptr<uint8_t>(), image.ptr<uint8_t>(), 19, 19, 9, 9, 11);
        EXPECT_EQ(r.status, kNccOk);
        EXPECT_EQ(r.score, 128);
        // Period 4 within +-5: perfect matches at offsets -4, 0, 4; the first is (-4, -4).
        EXPECT_EQ(r.x, 5);
        EXPECT_EQ(r.y, 5);
    }
}

TEST(NccPatchKernel, ScoreAgreesWithFloatingPointCorrelation) {
    // Independent check of the integer arithmetic: 128 x NCC from OpenCV within rounding,
    // and the same best position whenever OpenCV's maximum is clear.
    cv::RNG rng(123);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const cv::Mat image = texture({19, 19}, 1000 + trial);
        cv::Mat patch = patchAt(texture({19, 19}, 5000 + trial), 5, 5);
        if (trial % 2) {  // a noisy copy of one window instead of an unrelated patch
            // Origins 0 to 10 are the ones the kernel searches with n = 11, so the source window
            // of the noisy copy is always among the candidates.
            patch = patchAt(image, rng.uniform(0, 11), rng.uniform(0, 11));
            cv::Mat noise(8, 8, CV_16SC1);
            rng.fill(noise, cv::RNG::NORMAL, 0, 20);
            cv::Mat sum;
            // The inputs have different depths, so the output type must be given. Converting to 8
            // bits saturates, which keeps noise from wrapping dark pixels to bright ones.
            cv::add(patch, noise, sum, cv::noArray(), CV_8U);
            patch = sum;
        }
        cv::Mat result;
        // The 18 x 18 region leaves out the spare row and column, so the result has 11 x 11
        // entries, one for each kernel candidate.
        cv::matchTemplate(image(cv::Rect(0, 0, 18, 18)), patch, result, cv::TM_CCOEFF_NORMED);
        double maxValue = 0;
        cv::Point maxLoc;
        cv::minMaxLoc(result, nullptr, &maxValue, nullptr, &maxLoc);
        const KernelResult r = runKernel(NccPatchOnSquare8x8u8Neon, patch.ptr<uint8_t>(),
                                         image.ptr<uint8_t>(), 19, 19, 9, 9, 11);
        // Without a clearly positive maximum the kernel may rightly report no match: 128 x 0.01 is
        // a score of only about 1.3.
        if (maxValue <= 0.01) continue;
        ASSERT_EQ(r.status, kNccOk);
        // Subtracting 4 turns the reported centre into a top-left index of the result, which is
        // addressed by row first.
        const float atBest = result.at<float>(r.y - 4, r.x - 4);
        EXPECT_NEAR(r.score, 128.0 * atBest, 1.0);
        // Near ties can resolve to different positions once scores are integers, so the
        // correlation at the kernel's choice is compared instead of the location. The 0.02 allowed
        // is about 2.6 score steps.
        EXPECT_NEAR(atBest, maxValue, 0.02);
    }
}

TEST(NccPatchKernel, ReadsNothingBeyondTheSearchArea) {
    // The buffer ends with the area's last byte (back guard) or starts with its first
    // (front guard); the kernel is told of one more row and column than it may touch.
    for (auto guard : {GuardedBuffer::Guard::Back, GuardedBuffer::Guard::Front}) {
        for (int n : {1, 3, 10, 11}) {
            const int side = 2 * ((n >> 1) + 4);
            const int stride = side + 1;
            // The last row stops after the area, without its spare column, and the extra row does
            // not exist. For n = 11 that is 17 x 19 + 18 = 341 bytes, although the kernel is told
            // of 19 rows of 19.
            GuardedBuffer buffer(static_cast<size_t>(side - 1) * stride + side, guard);
            ASSERT_TRUE(buffer.ok());
            const cv::Mat image = texture({stride, side}, 21);
            std::memcpy(buffer.data(), image.data, buffer.size());
            // Takes the patch from the centre candidate, so a perfect score is certain and the
            // full search has real data to read.
            const cv::Mat patch = patchAt(image, side / 2 - 4, side / 2 - 4);
            const uint16_t c = static_cast<uint16_t>(side / 2);
            const KernelResult vec = runKernel(NccPatchOnSquare8x8u8Neon, patch.ptr<uint8_t>(),
                                               buffer.data(), stride, side + 1, c, c, n);
            const KernelResult ref = runKernel(NccPatchOnSquare8x8u8Scalar, patch.ptr<uint8_t>(),
                                               buffer.data(), stride, side + 1, c, c, n);
            EXPECT_EQ(vec, ref);
            EXPECT_EQ(vec.status, kNccOk);
            EXPECT_EQ(vec.score, 128);
        }
    }
}

// ---- matchPatch ----

struct MatchOutcome {
    bool accepted;
    cv::Point2f a, b;
};

MatchOutcome match(const cv::Mat& A, const cv::Mat& B, cv::Point2f predicted, float ax, float ay,
                   cv::Size patch = {8, 8}, cv::Size search = {18, 18}, double minScore = 0.5) {
    // The points start at (-1, -1), which no accepted match in these tests produces, so a refused
    // call that writes them is noticed.
    MatchOutcome m{false, {-1.f, -1.f}, {-1.f, -1.f}};
    m.accepted = matchPatch(A, B, predicted, &m.a, &m.b, patch, search, ax, ay, minScore);
    return m;
}

TEST(MatchPatch, RecoversKnownShiftOnBothPaths) {
    const cv::Mat A = texture({160, 120}, 31);
    struct Case {
        const char* name;
        cv::Size patch, search;
        int shiftX, shiftY;        // B(x + shift) = A(x)
        float predictX, predictY;  // prediction error added to the true position
    };
    // The prediction error must stay within half the difference between window and patch: an
    // 18-pixel window allows 5 pixels either way for an 8-pixel patch, a 10-pixel window just 1.
    const Case cases[] = {
        {"kernel, exact prediction", {8, 8}, {18, 18}, 3, -2, 0, 0},
        {"kernel, five pixels off", {8, 8}, {18, 18}, -4, 6, 5, -5},
        {"kernel, small window", {8, 8}, {10, 10}, 1, 1, 1, 0},
        {"library, odd square window", {8, 8}, {17, 17}, 2, 2, 3, -3},
        {"library, wide window", {8, 8}, {30, 18}, 0, 5, -10, 4},
        {"library, 9x9 patch", {9, 9}, {19, 19}, 2, -3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat B;
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, c.shiftX, 0, 1, c.shiftY);
        // With whole-pixel shifts nearest-neighbour sampling copies pixels unchanged, so the true
        // position matches perfectly. The replicated border stays far from the patch at (70, 50).
        cv::warpAffine(A, B, shift, A.size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
        const float ax = 70, ay = 50;
        const MatchOutcome m = match(A, B, {ax + c.shiftX + c.predictX, ay + c.shiftY + c.predictY},
                                     ax, ay, c.patch, c.search);
        ASSERT_TRUE(m.accepted);
        EXPECT_EQ(m.a, cv::Point2f(ax, ay));
        EXPECT_EQ(m.b, cv::Point2f(ax + c.shiftX, ay + c.shiftY));
    }
}

TEST(MatchPatch, PatchCornerRoundsHalfToEven) {
    const cv::Mat A = texture({64, 64}, 41);
    struct Case {
        float ax;
        float expectedA;
    };
    // x0 = round(ax - 4): 0.5 -> 0, 1.5 -> 2, 2.5 -> 2; pointA.x = x0 + 4.
    const Case cases[] = {{4.5f, 4}, {5.5f, 6}, {6.5f, 6}, {6.49f, 6}, {6.51f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ax);
        // The patch lies near x = 5 but is searched for around x = 30, where nothing needs to
        // resemble it. A minimum of -1 lets a weak match through, so the check depends on the
        // rounding of the patch corner.
        const MatchOutcome m = match(A, A, {30, 30}, c.ax, 30.f, {8, 8}, {18, 18}, -1.0);
        ASSERT_TRUE(m.accepted);
        EXPECT_EQ(m.a.x, c.expectedA);
    }
}

TEST(MatchPatch, RejectsGeometryThatDoesNotFit) {
    const cv::Mat A = texture({64, 48}, 51);
    struct Case {
        const char* name;
        float ax, ay;
        cv::Point2f predicted;
        bool accepted;
    };
    // The patch is placed after rounding: x = 3.4 gives a corner of round(-0.6) = -1, outside, and
    // y = 44.6 gives 41, whose eight rows end at 49 in an image of 48. Centre (60, 44) ends
    // exactly at 64 and 48 and is accepted.
    const Case cases[] = {
        {"patch crosses left border", 3.4f, 20, {20, 20}, false},
        {"patch crosses bottom border", 20, 44.6f, {20, 20}, false},
        {"patch flush with top-left", 4, 4, {4, 4}, true},
        {"patch flush with bottom-right", 60, 44, {60, 44}, true},
        {"window clipped to 18 x 15 takes the library path", 30, 43, {30, 43}, true},
        {"window clipped to 7 columns", 20, 20, {-4.5f, 20}, false},
        {"window clipped to 7 rows", 20, 20, {20, 57.5f}, false},
        {"window entirely outside", 20, 20, {200, 20}, false},
        {"NaN patch centre", NAN, 20, {20, 20}, false},
        {"infinite patch centre", 20, INFINITY, {20, 20}, false},
        {"NaN prediction", 20, 20, {20, NAN}, false},
        {"huge prediction", 20, 20, {-3e38f, 20}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MatchOutcome m = match(A, A, c.predicted, c.ax, c.ay);
        EXPECT_EQ(m.accepted, c.accepted);
        if (!m.accepted) {
            EXPECT_EQ(m.a, cv::Point2f(-1.f, -1.f));  // outputs untouched
            EXPECT_EQ(m.b, cv::Point2f(-1.f, -1.f));
        } else {
            // The image is matched against itself and the accepted rows predict the true position,
            // so both points must coincide.
            EXPECT_EQ(m.b, m.a);
        }
    }
}

TEST(MatchPatch, RejectsWeakFlatAndInvalidInput) {
    const cv::Mat A = texture({64, 64}, 61);
    const cv::Mat flat(64, 64, CV_8UC1, cv::Scalar(90));
    const cv::Mat inverted = 255 - A;
    const cv::Mat colour(64, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    EXPECT_FALSE(match(flat, A, {30, 30}, 30, 30).accepted) << "flat patch";
    EXPECT_FALSE(match(A, flat, {30, 30}, 30, 30).accepted) << "flat window";
    EXPECT_FALSE(match(flat, A, {30, 30}, 30, 30, {8, 8}, {17, 17}).accepted)
        << "flat patch, library path";
    // A window the size of the patch leaves one candidate, the exact inverse. A larger window
    // could contain some other place with positive correlation.
    EXPECT_FALSE(match(A, inverted, {30, 30}, 30, 30, {8, 8}, {8, 8}).accepted)
        << "inverted single window";
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {8, 8}, {18, 18}, 1.01).accepted)
        << "score above the best possible";
    // Comparisons with NaN are false, so a test written as "refuse if score < minimum" would
    // accept here. Both paths must refuse.
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {8, 8}, {18, 18}, NAN).accepted) << "NaN minimum";
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {8, 8}, {17, 17}, NAN).accepted)
        << "NaN minimum, library path";
    EXPECT_FALSE(match(colour, A, {30, 30}, 30, 30).accepted) << "three channels";
    EXPECT_FALSE(match(cv::Mat(), A, {30, 30}, 30, 30).accepted) << "empty image";
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {0, 8}).accepted) << "empty patch";
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {8, 8}, {0, 0}).accepted) << "empty window";
    EXPECT_FALSE(match(A, A, {30, 30}, 30, 30, {70, 8}).accepted) << "patch wider than image";
    // The refused calls above vary these arguments, so this success shows that the shared setup is
    // not what makes them fail.
    EXPECT_TRUE(match(A, A, {30, 30}, 30, 30).accepted) << "control";
}

TEST(MatchPatch, MinimumScoreIsInclusiveOnTheKernelScale) {
    // Pairs whose kernel score is exactly 64 (accepted at 0.5, refused just above) and
    // exactly 63 (refused at 0.5). The fixture is deterministic, so both must turn up.
    bool seen64 = false, seen63 = false;
    // The two seed ranges do not overlap within 5000 trials, so A and B are unrelated textures.
    // The loop ends once both scores have turned up.
    for (int trial = 0; trial < 5000 && !(seen64 && seen63); ++trial) {
        const cv::Mat A = texture({19, 19}, 9000 + trial);
        const cv::Mat B = texture({19, 19}, 19000 + trial);
        const cv::Mat patch = patchAt(A, 5, 5);
        // Uses the same centre and the same 18 x 18 area as the match() calls below, so the score
        // seen here is the one their minimum is held against.
        const KernelResult r = runKernel(NccPatchOnSquare8x8u8Neon, patch.ptr<uint8_t>(),
                                         B.ptr<uint8_t>(), 19, 19, 9, 9, 11);
        if (r.status != kNccOk) continue;
        if (r.score == 64 && !seen64) {
            SCOPED_TRACE(::testing::Message() << "score 64, trial " << trial);
            seen64 = true;
            EXPECT_TRUE(match(A, B, {9, 9}, 9, 9, {8, 8}, {18, 18}, 0.5).accepted);
            // 0.5 + 1/256 equals 64.5 / 128, half a step above the score. Rounding the minimum
            // down to a whole step would wrongly accept it.
            EXPECT_FALSE(match(A, B, {9, 9}, 9, 9, {8, 8}, {18, 18}, 0.5 + 1.0 / 256).accepted);
        } else if (r.score == 63 && !seen63) {
            SCOPED_TRACE(::testing::Message() << "score 63, trial " << trial);
            seen63 = true;
            EXPECT_FALSE(match(A, B, {9, 9}, 9, 9, {8, 8}, {18, 18}, 0.5).accepted);
            EXPECT_TRUE(match(A, B, {9, 9}, 9, 9, {8, 8}, {18, 18}, 63.0 / 128).accepted);
        }
    }
    EXPECT_TRUE(seen64) << "no pair with score 64 among the trials: the check never ran";
    EXPECT_TRUE(seen63) << "no pair with score 63 among the trials: the check never ran";
}

TEST(MatchPatch, StrideBeyondSixteenBitsTakesTheLibraryPath) {
    // A 70000-byte row stride cannot reach the kernel; the match must still be found.
    cv::Mat wide(20, 70000, CV_8UC1, cv::Scalar(0));
    const cv::Mat tex = texture({40, 20}, 81);
    // Placing the texture at the far right makes the column offset exceed 16 bits as well. A
    // stride cut to 16 bits would become 70000 - 65536 = 4464 and address the wrong rows.
    tex.copyTo(wide(cv::Rect(69950, 0, 40, 20)));
    const MatchOutcome m = match(wide, wide, {69972, 10}, 69970, 10);
    ASSERT_TRUE(m.accepted);
    EXPECT_EQ(m.a, cv::Point2f(69970, 10));
    EXPECT_EQ(m.b, m.a);
}

TEST(MatchPatch, WindowAgainstImageEndReadsInsideTheImage) {
    // B's last row and column end at a guard page; the standard 18x18 window there.
    const int cols = 40, rows = 30;
    GuardedBuffer buffer(static_cast<size_t>(cols) * rows);
    ASSERT_TRUE(buffer.ok());
    const cv::Mat tex = texture({cols, rows}, 91);
    std::memcpy(buffer.data(), tex.data, buffer.size());
    const cv::Mat B(rows, cols, CV_8UC1, buffer.data());
    // The window covers columns 22 to 39 and rows 12 to 29, up to the last byte before the guard
    // page. Called with these coordinates the kernel answers kNccOutsideWindow, since 31 + 9
    // reaches the stride of 40; matchPatch() must still find the match.
    const MatchOutcome m = match(tex, B, {31, 21}, 31, 21);
    ASSERT_TRUE(m.accepted);
    EXPECT_EQ(m.b, cv::Point2f(31, 21));
    // Images no larger than the patch: the patch fits only the 8x8 one, whose 8x8 window
    // leaves the kernel no spare column, so no match is reported either way.
    for (cv::Size size : {cv::Size(8, 8), cv::Size(7, 8), cv::Size(8, 7), cv::Size(1, 1)}) {
        SCOPED_TRACE(size);
        // The clone makes the stride equal to the tiny width. A plain view would keep the parent's
        // stride of 40 and so appear to have spare columns.
        const cv::Mat tiny = tex(cv::Rect(cv::Point(0, 0), size)).clone();
        EXPECT_FALSE(match(tiny, tiny, {4, 4}, 4, 4).accepted);
    }
    const cv::Mat nine = tex(cv::Rect(0, 0, 9, 8)).clone();
    EXPECT_TRUE(match(nine, nine, {4, 4}, 4, 4).accepted) << "one spare column";
}

}  // namespace
}  // namespace clarivex
