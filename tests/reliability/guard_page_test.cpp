// Every plane the exported functions are given sits flush against an inaccessible page,
// once behind the plane and once in front of it, and is only as large as the function
// may touch: a read or write one byte outside any plane kills the test binary. The
// geometry is the smallest the checks accept, with padded and odd strides where the
// contract allows them. Outputs are checked for sense as well (fused picture or first
// frame, depth indices in range, nothing outside the crop written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "support/capture.h"
#include "support/guard_buffer.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

using Guard = GuardedBuffer::Guard;

bool emulated() { return std::getenv("CLARIVEX_EMULATED") != nullptr; }

// Under emulation one guard side is enough to catch the same faults at a fraction of the
// time; natively both run.
std::vector<Guard> guardsToRun() {
    if (emulated()) return {Guard::Back};
    return {Guard::Back, Guard::Front};
}

const char* guardName(Guard guard) { return guard == Guard::Back ? "back" : "front"; }

// Bytes a rows x rowBytes view at `stride` reaches: the last row needs no padding.
size_t viewExtent(size_t rows, size_t rowBytes, size_t stride) {
    return rows == 0 ? 0 : (rows - 1) * stride + rowBytes;
}

// A plane of `size` bytes against a guard page, filled from an 8-bit matrix (rows of
// its cols * elemSize bytes) at `stride`; bytes between rows hold `padding`.
std::unique_ptr<GuardedBuffer> guardedPlane(const cv::Mat& image, size_t stride, size_t size,
                                            Guard guard, uint8_t padding) {
    auto plane = std::make_unique<GuardedBuffer>(size, guard, padding);
    EXPECT_TRUE(plane->ok());
    const size_t rowBytes = image.cols * image.elemSize();
    for (int r = 0; r < image.rows; ++r) {
        const size_t at = static_cast<size_t>(r) * stride;
        if (at >= size) break;
        std::memcpy(plane->data() + at, image.ptr(r), std::min(rowBytes, size - at));
    }
    return plane;
}

// Normalised cross-correlation of two equally sized 8-bit images: 1 for the same picture
// up to brightness and contrast, near 0 for unrelated ones.
double correlation(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat score;
    cv::matchTemplate(a, b, score, cv::TM_CCOEFF_NORMED);
    return score.at<float>(0, 0);
}

// Ordinary heap memory with the size, the contents and the address modulo 64 of a
// guarded plane.
class OrdinaryPlane {
public:
    explicit OrdinaryPlane(const GuardedBuffer& like) : storage_(like.size() + 64) {
        const uintptr_t want = reinterpret_cast<uintptr_t>(like.data()) % 64;
        const uintptr_t have = reinterpret_cast<uintptr_t>(storage_.data()) % 64;
        data_ = storage_.data() + (want + 64 - have) % 64;
        if (like.size()) std::memcpy(data_, like.data(), like.size());
    }
    uint8_t* data() { return data_; }

private:
    std::vector<uint8_t> storage_;
    uint8_t* data_;
};

// A pointer into a page that cannot be read or written: for arguments a function must
// not touch.
const uint8_t* untouchable() {
    static GuardedBuffer page(0);
    return page.data();
}

// Brackets are deterministic; build each geometry once for the whole file.
const SyntheticBracket& bracketFor(cv::Size size, int frames) {
    static std::map<std::tuple<int, int, int>, SyntheticBracket> cache;
    auto key = std::make_tuple(size.width, size.height, frames);
    auto it = cache.find(key);
    if (it == cache.end()) {
        BracketOptions options;
        options.size = size;
        options.frames = frames;
        options.reference = 1;
        it = cache.emplace(key, makeBracket(options)).first;
    }
    return it->second;
}

// ---------------------------------------------------------------------------------------
// The entry point: every plane is imgHeight (or imgHeight / 2) rows of `stride` bytes.

enum class Output { Fused, FirstFrame };

struct EntryCase {
    const char* name;
    cv::Size size;          // of the synthetic frames
    uint32_t stride;        // bytes per row of every plane
    uint32_t imgHeight;     // rows passed (0: the frames' height)
    int frames;             // 2 or 3 handed over
    int type;               // fusion type chosen through the metadata
    bool tiltedOk;          // the third frame passes the tilted angle check
    Output expected;
    int64_t imgWidth = -1;  // passed as the width (-1: the frames' width); only logged
};

const EntryCase kEntryCases[] = {
    {"Landscape2Type0", {640, 480}, 640, 0, 2, 0, true, Output::Fused},
    {"Landscape3Type0", {640, 480}, 640, 0, 3, 0, true, Output::Fused},
    {"Landscape2Type1", {640, 480}, 640, 0, 2, 1, true, Output::Fused},
    {"Landscape3Type1", {640, 480}, 640, 0, 3, 1, true, Output::Fused},
    {"Landscape2Type2", {640, 480}, 640, 0, 2, 2, true, Output::Fused},
    {"Landscape3Type2", {640, 480}, 640, 0, 3, 2, true, Output::Fused},
    {"Portrait2Type0", {480, 640}, 480, 0, 2, 0, true, Output::Fused},
    {"Portrait3Type0", {480, 640}, 480, 0, 3, 0, true, Output::Fused},
    {"Portrait2Type1", {480, 640}, 480, 0, 2, 1, true, Output::Fused},
    {"Portrait2Type2", {480, 640}, 480, 0, 2, 2, true, Output::Fused},
    // Padding is image to the library (the working width is the stride).
    {"PaddedStride3Type0", {640, 480}, 646, 0, 3, 0, true, Output::Fused},
    {"PaddedStride2Type1", {640, 480}, 644, 0, 2, 1, true, Output::Fused},
    {"PaddedStride2Type2", {480, 640}, 482, 0, 2, 2, true, Output::Fused},
    // An odd stride fails the alignment checks; the dual-face type skips them and fuses
    // an odd working width, which the output stage then refuses.
    {"OddStrideType0", {640, 480}, 641, 0, 3, 0, true, Output::FirstFrame},
    {"OddStrideType1", {640, 480}, 643, 0, 2, 1, true, Output::FirstFrame},
    {"OddStrideType2", {640, 480}, 641, 0, 2, 2, true, Output::FirstFrame},
    // An odd row count: the VU planes have (imgHeight - 1) / 2 rows.
    {"OddHeightType0", {640, 480}, 640, 479, 2, 0, true, Output::FirstFrame},
    {"OddHeightType2", {480, 640}, 481, 639, 2, 2, true, Output::FirstFrame},
    // A third frame that fails the tilted check is never read: its planes are unreadable.
    {"ThirdFrameNotTaken", {640, 480}, 640, 0, 3, 0, false, Output::Fused},
    // The width argument is only logged, however large or small.
    {"WidthArgumentHuge", {640, 480}, 640, 0, 2, 0, true, Output::Fused, 0xffffffffu},
    {"WidthArgumentZero", {480, 640}, 480, 0, 2, 2, true, Output::Fused, 0},
    // Below the minimum: both checks fail.
    {"TooSmall", {640, 480}, 640, 478, 2, 0, true, Output::FirstFrame},
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class GuardPageEntryPoint : public ::testing::TestWithParam<EntryCase> {};

TEST_P(GuardPageEntryPoint, RunsInsideItsPlanes) {
    const EntryCase& c = GetParam();
    if (emulated() && (c.frames == 3 || c.type == 1) && c.expected == Output::Fused)
        GTEST_SKIP() << "the larger fused runs are covered natively";
    const SyntheticBracket& bracket = bracketFor(c.size, c.frames);
    const uint32_t rows = c.imgHeight ? c.imgHeight : static_cast<uint32_t>(c.size.height);
    const size_t lumaSize = size_t(rows) * c.stride, chromaSize = size_t(rows / 2) * c.stride;
    const AfInfo info = afInfoForType(c.type, c.tiltedOk);
    for (Guard guard : guardsToRun()) {
        SCOPED_TRACE(guardName(guard));
        std::vector<std::unique_ptr<GuardedBuffer>> y, vu;
        for (int i = 0; i < c.frames; ++i) {
            y.push_back(guardedPlane(bracket.nv21[i].y, c.stride, lumaSize, guard, 0));
            vu.push_back(guardedPlane(bracket.nv21[i].vu, c.stride, chromaSize, guard, 128));
        }
        GuardedBuffer outY(lumaSize, guard, 0x5a), outVU(chromaSize, guard, 0x5a);
        // A third frame is read only by type 0 when it passes the tilted check; otherwise
        // its planes are unreadable.
        const bool third = c.frames == 3, thirdRead = c.type == 0 && c.tiltedOk;
        const uint8_t* thirdY = third ? (thirdRead ? y[2]->data() : untouchable()) : nullptr;
        const uint8_t* thirdVU = third ? (thirdRead ? vu[2]->data() : untouchable()) : nullptr;

        LogCapture log;
        TarnFusionAlgorithmDUALFACEEntry(&info);
        ::testing::internal::CaptureStdout();
        const int32_t result = TarnFusionAlgorithmEntry(
            y[0]->data(), vu[0]->data(), thirdY, thirdVU, y[1]->data(), vu[1]->data(),
            outY.data(), outVU.data(),
            static_cast<uint32_t>(c.imgWidth >= 0 ? c.imgWidth : c.size.width), rows, c.stride);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);

        const bool fused = log.contains("Normal fusion image\n");
        const bool fellBack = log.contains("Abnormal fusion image (center focus is output)\n");
        const bool firstFrameOut =
            std::memcmp(outY.data(), y[0]->data(), lumaSize) == 0 &&
            std::memcmp(outVU.data(), vu[0]->data(), chromaSize) == 0;
        std::string tail;
        for (size_t i = log.lines().size() > 12 ? log.lines().size() - 12 : 0;
             i < log.lines().size(); ++i)
            tail += log.lines()[i].text;
        SCOPED_TRACE("log ends with:\n" + tail);
        if (c.expected == Output::FirstFrame) {
            EXPECT_TRUE(fellBack);
            EXPECT_TRUE(firstFrameOut) << "the fall-back output is not the first frame";
        } else {
            EXPECT_TRUE(fused);
            EXPECT_FALSE(fellBack);
            EXPECT_FALSE(firstFrameOut);
            // The same bytes as a run on ordinary memory (whose quality other tests judge).
            if (rows == uint32_t(c.size.height)) {
                const CaptureResult plain = runCapture(
                    std::vector<Nv21Image>(bracket.nv21.begin(), bracket.nv21.begin() + c.frames),
                    &info, c.stride);
                EXPECT_EQ(std::memcmp(plain.y.data, outY.data(), lumaSize), 0);
                EXPECT_EQ(std::memcmp(plain.vu.data, outVU.data(), chromaSize), 0);
            }
            // The scene, not noise or fill (type 1 cuts its border and zooms, so only the
            // other types line up with the truth pixel for pixel, loosely: the output stage
            // scales the crop back to the frame).
            if (c.type != 1) {
                const cv::Rect image(0, 0, c.size.width, int(rows));
                const cv::Mat outLuma(rows, c.size.width, CV_8UC1, outY.data(), c.stride);
                EXPECT_GT(correlation(outLuma, bracket.truthLuma(image)), 0.5);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, GuardPageEntryPoint, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// AlignImageNV21: height x width views at their strides; refVU, refStrideVU and
// srcStrideVU are not read (the source VU plane shares the source Y stride).

struct AlignCase {
    const char* name;
    cv::Size size;
    uint32_t refStride, srcStride, outStrideY, outStrideVU;  // 0: packed
    int32_t flag;
    double chainShift = 0;  // inH: a translation by this many pixels (0: the identity)
    bool textureless = false;  // flat frames: the estimate fails and the identity is used
};

const AlignCase kAlignCases[] = {
    {"PackedLandscape", {640, 480}, 0, 0, 0, 0, 0},
    {"PackedPortrait", {480, 640}, 0, 0, 0, 0, 1},
    {"ExactStridesBinarised", {640, 480}, 640, 640, 640, 640, 1},
    {"OddPaddingEverywhere", {640, 480}, 643, 641, 645, 647, 0},
    {"OddPaddingPortrait", {480, 640}, 481, 483, 485, 487, 2},
    // The warp then reads mostly outside the source and fills.
    {"ChainedFarShift", {640, 480}, 641, 641, 643, 643, 0, 500.0},
    {"TexturelessIdentity", {480, 640}, 0, 483, 0, 485, 0, 0.0, true},
};

void PrintTo(const AlignCase& c, std::ostream* out) { *out << c.name; }

class GuardPageAlign : public ::testing::TestWithParam<AlignCase> {};

TEST_P(GuardPageAlign, ReadsAndWritesOnlyItsPlanes) {
    const AlignCase& c = GetParam();
    if (emulated() && c.name != std::string("OddPaddingEverywhere"))
        GTEST_SKIP() << "one geometry runs under emulation";
    const SyntheticBracket& bracket = bracketFor(c.size, 2);
    const size_t w = c.size.width, h = c.size.height;
    auto strideOf = [&](uint32_t s) { return s ? size_t(s) : w; };
    const size_t refStride = strideOf(c.refStride), srcStride = strideOf(c.srcStride);
    const size_t outStrideY = strideOf(c.outStrideY), outStrideVU = strideOf(c.outStrideVU);
    Nv21Image ref = bracket.nv21[1], src = bracket.nv21[0];
    if (c.textureless) {
        ref.y = cv::Mat(c.size, CV_8UC1, cv::Scalar(90));
        src.y = ref.y.clone();
    }
    const double inHValues[9] = {1, 0, c.chainShift, 0, 1, c.chainShift * 0.75, 0, 0, 1};

    for (Guard guard : guardsToRun()) {
        SCOPED_TRACE(guardName(guard));
        auto refY = guardedPlane(ref.y, refStride, viewExtent(h, w, refStride), guard, 0);
        auto srcY = guardedPlane(src.y, srcStride, viewExtent(h, w, srcStride), guard, 0);
        auto srcVU = guardedPlane(src.vu, srcStride, viewExtent(h / 2, w, srcStride), guard, 128);
        GuardedBuffer outY(viewExtent(h, w, outStrideY), guard, 0x5a);
        GuardedBuffer outVU(viewExtent(h / 2, w, outStrideVU), guard, 0x5a);
        GuardedBuffer inH(sizeof inHValues, guard), outH(sizeof inHValues, guard);
        std::memcpy(inH.data(), inHValues, sizeof inHValues);

        LogCapture log;
        const int result = AlignImageNV21(
            refY->data(), untouchable(), c.refStride, 0xdeadbeef, srcY->data(), srcVU->data(),
            c.srcStride, 0xdeadbeef, c.size.width, c.size.height,
            reinterpret_cast<const double*>(inH.data()), outY.data(), outVU.data(), c.outStrideY,
            c.outStrideVU, reinterpret_cast<double*>(outH.data()), c.flag);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(log.contains("Compute Homography Failed!\n"), c.textureless);

        // The same call on ordinary memory of the same layout gives the bytes to expect.
        // The layout includes the output rows' addresses modulo 64: the luma warp does the
        // pixels before the first 4-byte-aligned address with an exact division and the
        // rest with a refined reciprocal, which may differ by one in a few pixels.
        OrdinaryPlane plainY(outY), plainVU(outVU);
        double plainH[9];
        {
            LogCapture quiet;
            AlignImageNV21(refY->data(), untouchable(), c.refStride, 0, srcY->data(),
                           srcVU->data(), c.srcStride, 0, c.size.width, c.size.height,
                           inHValues, plainY.data(), plainVU.data(), c.outStrideY,
                           c.outStrideVU, plainH, c.flag);
        }

        double H[9];
        std::memcpy(H, outH.data(), sizeof H);
        for (int i = 0; i < 9; ++i) {
            EXPECT_TRUE(std::isfinite(H[i]));
            EXPECT_EQ(H[i], plainH[i]) << "element " << i;
        }
        // Every pixel of the output views written, exactly as on ordinary memory; the
        // padding between rows untouched.
        const cv::Mat registered(int(h), int(w), CV_8UC1, outY.data(), outStrideY);
        const cv::Mat chroma(int(h / 2), int(w / 2), CV_8UC2, outVU.data(), outStrideVU);
        EXPECT_EQ(cv::norm(registered, cv::Mat(int(h), int(w), CV_8UC1, plainY.data(), outStrideY),
                           cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(chroma, cv::Mat(int(h / 2), int(w / 2), CV_8UC2, plainVU.data(),
                                           outStrideVU),
                           cv::NORM_INF), 0.0);
        for (size_t r = 0; r + 1 < h; ++r)
            for (size_t x = w; x < outStrideY; ++x)
                ASSERT_EQ(outY.data()[r * outStrideY + x], 0x5a) << "padding of row " << r;
        // Registered to the reference: away from the borders the warp fills, the frame
        // resembles the reference more than before.
        if (c.chainShift == 0 && !c.textureless) {
            const cv::Rect inner(32, 32, int(w) - 64, int(h) - 64);
            EXPECT_GT(psnr(registered(inner), ref.y(inner)), psnr(src.y(inner), ref.y(inner)) + 1.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, GuardPageAlign, ::testing::ValuesIn(kAlignCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// RunClarivex: frames of width x height at their strides, the depth map only as large as
// the map it reports, output planes of which only the crop may change.

struct FusionCase {
    const char* name;
    cv::Size size;
    int frames;
    int type;
    uint32_t strideY, strideVU;            // 0: the crop width (rounded to even for VU)
    uint32_t depthStride;                  // 0: the depth map width
    uint32_t outStrideY, outStrideVU;      // 0: the crop width
    bool withOutput;                       // false: the depth map only
    // Not 0: frames after the reference are taken as moved by (shift, shift * 3 / 4)
    // pixels instead of their true motion, which leaves a crop of a few pixels.
    double shift = 0;
    bool skipRoi = false;                  // with type 2 the entry point always skips it
};

const FusionCase kFusionCases[] = {
    {"Type0TwoFrames", {640, 480}, 2, 0, 640, 640, 4576, 640, 640, true},
    {"Type0ThreeFramesOddStrides", {640, 480}, 3, 0, 641, 643, 4577, 645, 647, true},
    {"Type1TwoFramesPortrait", {480, 640}, 2, 1, 480, 480, 4576, 480, 480, true},
    {"Type1ThreeFramesOddStrides", {640, 480}, 3, 1, 643, 641, 4579, 641, 643, true},
    {"Type2TwoFramesOddStrides", {640, 480}, 2, 2, 641, 641, 4577, 641, 641, true},
    {"Type2ThreeFramesPortrait", {480, 640}, 3, 2, 481, 483, 4576, 485, 487, true},
    {"StridesOfZero", {640, 480}, 2, 0, 0, 0, 0, 0, 0, true},
    {"DepthMapOnly", {640, 480}, 3, 0, 640, 640, 4576, 0, 0, false},
    // Tiny crops: vector loops and filters at widths of a few pixels.
    {"TinyCropType0", {640, 480}, 3, 0, 641, 641, 4577, 641, 641, true, 626},
    {"TinyCropType1", {640, 480}, 2, 1, 640, 640, 4576, 640, 640, true, 626},
    {"TinyCropType2", {640, 480}, 2, 2, 643, 643, 4576, 645, 645, true, 626},
    {"SmallestCropType0", {640, 480}, 2, 0, 640, 640, 4576, 640, 640, true, 636},
    {"SmallestCropType1", {480, 640}, 3, 1, 481, 481, 4577, 481, 481, true, 476},
    {"SmallestCropType2", {640, 480}, 2, 2, 641, 641, 4576, 641, 641, true, 636},
    {"NarrowCropType1", {640, 480}, 2, 1, 640, 640, 4576, 640, 640, true, 500},
    {"NarrowCropType2", {640, 480}, 3, 2, 640, 640, 4576, 640, 640, true, 520},
};

void PrintTo(const FusionCase& c, std::ostream* out) { *out << c.name; }

class GuardPageFusion : public ::testing::TestWithParam<FusionCase> {};

struct Crop {
    uint32_t x = 0, y = 0, width = 0, height = 0, depthWidth = 0, depthHeight = 0;
};

// Crop of a plane as a view: column x (in bytes), row y, width bytes, rows, at a stride.
struct CropView {
    uint32_t x, y, width, rows, stride;
    size_t effectiveStride() const { return stride ? stride : width; }
    bool covers(size_t offset) const {
        const size_t s = effectiveStride(), first = size_t(y) * s + x;
        if (offset < first) return false;
        const size_t row = (offset - first) / s, column = (offset - first) % s;
        return row < rows && column < width;
    }
};

// A plane of `frameRows` rows of `frameBytes` bytes at the crop's stride: the whole frame
// when the stride holds a frame row, else (a stride of 0 on a narrower crop) only what the
// crop view reaches, with the crop's pixels where the view reads them.
std::unique_ptr<GuardedBuffer> planeForCrop(const cv::Mat& image, const CropView& crop,
                                            size_t frameBytes, size_t frameRows, Guard guard,
                                            uint8_t fill) {
    const size_t s = crop.effectiveStride();
    if (crop.stride != 0 || s >= frameBytes)
        return guardedPlane(image.empty() ? cv::Mat(int(frameRows), int(frameBytes), CV_8UC1,
                                                    cv::Scalar(fill))
                                          : image,
                            s, viewExtent(frameRows, frameBytes, s), guard, fill);
    const size_t size = viewExtent(crop.y + crop.rows, crop.x + crop.width, s);
    auto plane = std::make_unique<GuardedBuffer>(size, guard, fill);
    EXPECT_TRUE(plane->ok());
    for (size_t r = crop.y; r < size_t(crop.y) + crop.rows && !image.empty(); ++r)
        std::memcpy(plane->data() + r * s + crop.x, image.ptr(int(r)) + crop.x, crop.width);
    return plane;
}

size_t bytesChangedOutside(const GuardedBuffer& plane, const CropView& crop, uint8_t fill) {
    size_t changed = 0;
    for (size_t i = 0; i < plane.size(); ++i)
        if (plane.data()[i] != fill && !crop.covers(i)) ++changed;
    return changed;
}

TEST_P(GuardPageFusion, TouchesOnlyTheCropAndTheReportedMap) {
    const FusionCase& c = GetParam();
    if (emulated() && c.name != std::string("Type0ThreeFramesOddStrides") &&
        c.name != std::string("Type2TwoFramesOddStrides"))
        GTEST_SKIP() << "two geometries run under emulation";
    const SyntheticBracket& bracket = bracketFor(c.size, c.frames);
    const int w = c.size.width, h = c.size.height;
    // Frames registered to frame 0, in slot order (the reference first), the way the
    // entry point hands them over; the homographies are the true motions.
    std::vector<Nv21Image> frames;
    std::vector<std::vector<double>> homographies;
    const int order[3] = {1, 0, 2};
    for (int s = 0; s < c.frames; ++s) {
        const int i = order[s];
        frames.push_back(bracket.nv21[i]);
        cv::Matx33d H = bracket.toFrame[i];
        if (c.shift != 0 && s > 0) H = cv::Matx33d(1, 0, c.shift, 0, 1, c.shift * 0.75, 0, 0, 1);
        homographies.emplace_back(H.val, H.val + 9);
    }
    const bool skipRoi = c.type == 2 && c.shift == 0 ? true : c.skipRoi;
    const AfInfo faces = [] {
        AfInfo info = afInfoForType(2);
        info.x0 = 100, info.y0 = 100, info.w0 = 120, info.h0 = 120;
        info.x1 = 360, info.y1 = 200, info.w1 = 100, info.h1 = 100;
        return info;
    }();

    // The crop and map size the run reports, learned from a run on ordinary memory, so
    // the guarded run can get buffers of exactly the reach the contract gives it.
    auto run = [&](const std::vector<const uint8_t*>& yPlanes,
                   const std::vector<const uint8_t*>& vuPlanes, uint8_t* depth,
                   uint8_t* outY, uint8_t* outVU) {
        std::vector<const double*> hs;
        for (const auto& H : homographies) hs.push_back(H.data());
        Crop crop;
        const int result = RunClarivex(
            yPlanes.data(), vuPlanes.data(), static_cast<uint32_t>(c.frames), c.strideY,
            c.strideVU, static_cast<uint32_t>(w), static_cast<uint32_t>(h), hs.data(), depth,
            c.depthStride, crop.x, crop.y, crop.width, crop.height, crop.depthWidth,
            crop.depthHeight, outY, outVU, c.outStrideY, c.outStrideVU, skipRoi, c.type,
            faces.x0, faces.y0, faces.w0, faces.h0, faces.x1, faces.y1, faces.w1, faces.h1,
            240, 265);
        EXPECT_EQ(result, 1);
        return crop;
    };

    Crop expected;
    {
        const size_t big = size_t(4600) * 4600;
        std::vector<uint8_t> y(big, 0), vu(big, 128), depth(big);
        const std::vector<const uint8_t*> yp(frames.size(), y.data()), vup(frames.size(), vu.data());
        LogCapture quiet;
        expected = run(yp, vup, depth.data(), nullptr, nullptr);
    }
    ASSERT_GT(expected.width, 1u);
    ASSERT_GT(expected.height, 1u);
    EXPECT_EQ(expected.x % 2, 0u);
    EXPECT_EQ(expected.y % 2, 0u);
    EXPECT_LE(expected.x + expected.width, uint32_t(w));
    EXPECT_LE(expected.y + expected.height, uint32_t(h));
    EXPECT_EQ(expected.depthWidth, expected.width);
    EXPECT_EQ(expected.depthHeight, expected.height);

    // The views the run makes: the crop of a plane (Y, or VU with its rows halved) at a
    // stride; a stride of 0 means rows as wide as the crop (even for VU).
    const CropView lumaCrop{expected.x, expected.y, expected.width, expected.height, c.strideY};
    const CropView chromaCrop{expected.x, expected.y / 2, expected.width & ~1u,
                              expected.height / 2, c.strideVU};
    const CropView outLumaCrop{expected.x, expected.y, expected.width, expected.height,
                               c.outStrideY};
    const CropView outChromaCrop{expected.x, expected.y / 2, expected.width & ~1u,
                                 expected.height / 2, c.outStrideVU};
    const size_t depthStride = c.depthStride ? c.depthStride : expected.depthWidth;
    const size_t depthSize = viewExtent(expected.depthHeight, expected.depthWidth, depthStride);

    for (Guard guard : guardsToRun()) {
        SCOPED_TRACE(guardName(guard));
        std::vector<std::unique_ptr<GuardedBuffer>> y, vu;
        std::vector<const uint8_t*> yp, vup;
        for (const auto& f : frames) {
            y.push_back(planeForCrop(f.y, lumaCrop, size_t(w), size_t(h), guard, 0));
            vu.push_back(planeForCrop(f.vu, chromaCrop, size_t(w), size_t(h / 2), guard, 128));
            yp.push_back(y.back()->data());
            vup.push_back(vu.back()->data());
        }
        GuardedBuffer depth(depthSize, guard, 0xee);
        const cv::Mat none;
        auto outY = planeForCrop(none, outLumaCrop, size_t(w), size_t(h), guard, 0x5a);
        auto outVU = planeForCrop(none, outChromaCrop, size_t(w), size_t(h / 2), guard, 0x5a);
        LogCapture quiet;
        const Crop got = run(yp, vup, depth.data(), c.withOutput ? outY->data() : nullptr,
                             c.withOutput ? outVU->data() : nullptr);
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
        EXPECT_EQ(got.width, expected.width);
        EXPECT_EQ(got.height, expected.height);

        // Every map byte is a frame index.
        const cv::Mat map(int(got.depthHeight), int(got.depthWidth), CV_8UC1, depth.data(),
                          depthStride);
        double lowest = 0, highest = 0;
        cv::minMaxLoc(map, &lowest, &highest);
        EXPECT_GE(lowest, 0.0);
        EXPECT_LT(highest, double(c.frames));

        // Only bytes of the crop views changed; inside the crop the luma is the scene.
        EXPECT_EQ(bytesChangedOutside(*outY, outLumaCrop, 0x5a), 0u) << "luma outside the crop";
        EXPECT_EQ(bytesChangedOutside(*outVU, outChromaCrop, 0x5a), 0u) << "VU outside the crop";
        if (!c.withOutput || c.shift != 0) continue;
        const size_t s = outLumaCrop.effectiveStride();
        const cv::Mat fused(int(got.height), int(got.width), CV_8UC1,
                            outY->data() + got.y * s + got.x, s);
        const cv::Rect crop(int(got.x), int(got.y), int(got.width), int(got.height));
        EXPECT_GT(psnr(fused, bracket.truthLuma(crop)), 18.0);
    }
}

INSTANTIATE_TEST_SUITE_P(RegisteredFrames, GuardPageFusion, ::testing::ValuesIn(kFusionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// GetDepthAtCoord: a depthHeight x depthWidth map at its stride; the window is clipped
// to the map, whatever the point and the window size.

TEST(GuardPageDepthQuery, WindowsAnywhereStayInsideTheMap) {
    struct Map {
        uint32_t width, height, stride;  // stride 0: the width
    };
    const Map maps[] = {{638, 478, 4576}, {478, 638, 0}, {639, 479, 641}, {2, 2, 0}, {1, 1, 3}};
    struct Query {
        uint32_t frameWidth, frameHeight, x, y, windowWidth, windowHeight;
    };
    const uint32_t huge = 0xffffffffu;
    const Query queries[] = {
        {640, 480, 0, 0, 9, 9},           {640, 480, 639, 479, 9, 9},
        {640, 480, 640, 480, 9, 9},       {640, 480, 320, 240, huge, huge},
        {640, 480, 320, 240, 0, 0},       {640, 480, huge, huge, 9, 9},
        {1, 1, huge, huge, huge, huge},   {huge, huge, 0, 0, 1, 1},
        {640, 480, 320, 240, 1, huge},    {3, 3, 2, 2, 4096, 4096},
    };
    for (const Map& m : maps) {
        const size_t stride = m.stride ? m.stride : m.width;
        // Left half frame 0, right half frame 1, so the answer says which side was read.
        cv::Mat pattern(int(m.height), int(m.width), CV_8UC1, cv::Scalar(0));
        pattern.colRange(int(m.width / 2), int(m.width)).setTo(1);
        for (Guard guard : guardsToRun()) {
            auto map = guardedPlane(pattern, stride, viewExtent(m.height, m.width, stride), guard,
                                    0xee);
            LogCapture quiet;
            for (const Query& q : queries) {
                SCOPED_TRACE(::testing::Message()
                             << m.width << "x" << m.height << " stride " << m.stride << " "
                             << guardName(guard) << " point " << q.x << "," << q.y << " in "
                             << q.frameWidth << "x" << q.frameHeight << " window "
                             << q.windowWidth << "x" << q.windowHeight);
                const uint32_t depth =
                    GetDepthAtCoord(map->data(), m.width, m.stride, m.height, q.frameWidth,
                                    q.frameHeight, q.x, q.y, q.windowWidth, q.windowHeight);
                EXPECT_LE(depth, 1u) << "a padding byte was counted";
            }
            // The sides are told apart (a window that really reads the map).
            if (m.width >= 8 && m.height >= 8) {
                EXPECT_EQ(GetDepthAtCoord(map->data(), m.width, m.stride, m.height, m.width,
                                          m.height, 2, m.height / 2, 3, 3), 0u);
                EXPECT_EQ(GetDepthAtCoord(map->data(), m.width, m.stride, m.height, m.width,
                                          m.height, m.width - 3, m.height / 2, 3, 3), 1u);
            }
        }
    }
}

}  // namespace
}  // namespace clarivex::testing
