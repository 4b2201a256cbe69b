// Every kind of bad or hostile input the camera framework could hand the entry point.
// For each: which picture ends up in the output planes, the log line that says why, and
// that the output planes hold a complete picture (two runs that start from different
// fill bytes end with the same bytes, so nothing was left unwritten).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "support/capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// Output decides how a case is judged. Each Case builds a Bracket, runCapture runs it twice, and
// the key line is looked for in the first run's log and standard output. Fused then requires the
// fused flag and no fallback. FirstFrame requires the fallback flag and output planes equal, byte
// for byte, to the first frame as packPlanes lays it out.
enum class Output { Fused, FirstFrame };

struct Bracket {
    std::vector<Nv21Image> frames;
    AfInfo info;
    // 0 means no stride of its own: the test then packs the expected planes at the first frame's
    // width.
    unsigned stride = 0;
};

Bracket textured(cv::Size size, int frames, int type = 0) {
    BracketOptions options;
    options.size = size;
    options.frames = frames;
    options.reference = 1;
    Bracket b{makeBracket(options).nv21, afInfoForType(type), 0};
    return b;
}

// NV21 has one VU pair per 2 x 2 pixels, so 640 x 480 luma gets 320 x 240 pairs and both sides
// must be even. 128 is neutral chroma, which leaves the picture grey.
Nv21Image flat(cv::Size size, uint8_t luma) {
    return {cv::Mat(size, CV_8UC1, cv::Scalar(luma)),
            cv::Mat(size.height / 2, size.width / 2, CV_8UC2, cv::Scalar(128, 128))};
}

struct Case {
    const char* name;
    // A function rather than a finished bracket, so the images are made when the case runs and a
    // skipped case makes none.
    std::function<Bracket()> make;
    Output expected;
    // A log line must equal this text entirely, final newline included; in standard output it may
    // appear anywhere.
    const char* keyLine;  // a log line or standard-output message the run must show
};

const cv::Size kSmall{640, 480};

const Case kCases[] = {
    {"TooNarrow", [] { return textured({640, 478}, 2); }, Output::FirstFrame,
     "RunClarivex failed\n"},
    {"TooNarrowPortrait", [] { return textured({478, 640}, 2); }, Output::FirstFrame,
     "\n The image width and height is smaller than the specified value"},
    {"SmallestLandscape", [] { return textured({640, 480}, 2); }, Output::Fused,
     "Normal fusion image\n"},
    {"SmallestPortrait", [] { return textured({480, 640}, 2); }, Output::Fused,
     "Normal fusion image\n"},
    {"PaddedStride",
     [] {
         Bracket b = textured(kSmall, 2);
         b.stride = 648;  // the working width is the stride: padding is image to the library
         return b;
     },
     Output::Fused, "Normal fusion image\n"},
    {"Textureless",
     [] {
         Bracket b = textured(kSmall, 2);
         // Only the pictures are replaced; the AF info stays. With no texture the homography
         // fails, yet the run is still expected to end as a fusion, unlike DifferentScenes below.
         b.frames = {flat(kSmall, 90), flat(kSmall, 90)};
         return b;
     },
     Output::Fused, "Compute Homography Failed!\n"},
    {"Saturated",
     [] {
         Bracket b = textured(kSmall, 2);
         b.frames = {flat(kSmall, 255), flat(kSmall, 255)};
         return b;
     },
     Output::Fused, "Compute Homography Failed!\n"},
    {"DifferentScenes",
     [] {
         Bracket b = textured(kSmall, 2);
         BracketOptions other;
         other.size = kSmall;
         other.seed = 99;
         // The foreign picture goes into frame 0, the one the fallback delivers, so the output is
         // compared with this replacement and not with the original frame.
         b.frames[0] = makeBracket(other).nv21[0];
         return b;
     },
     // A registration of another scene is refused: the first frame, not a fusion.
     Output::FirstFrame, "AlignImageNV21 failed\n"},
    {"HugeFaceRectangles",
     [] {
         Bracket b = textured(kSmall, 2, 2);
         // The smallest 32-bit int is written as a subtraction because 2147483648 does not fit an
         // int, even before the minus sign is applied. At the other end, x1 + w1 comes to
         // 4294967294, which 32-bit signed arithmetic cannot hold.
         b.info.x0 = b.info.y0 = -2147483647 - 1;
         b.info.w0 = b.info.h0 = 2147483647;
         b.info.x1 = b.info.y1 = 2147483647;
         b.info.w1 = b.info.h1 = 2147483647;
         return b;
     },
     Output::Fused, "Normal fusion image\n"},
    {"PurpleShadingOnTexture", [] { return textured(kSmall, 2, 1); }, Output::Fused,
     "Normal fusion image\n"},
    {"TiltedCheckAtItsLimits",
     [] {
         Bracket b = textured(kSmall, 3);
         // These are exactly the lower limits quoted in the key line of TiltedCheckGapTooWide,
         // with gaps of 25 and 25, and all three frames are kept.
         b.info.faceFocusLensPos[0] = 240;
         b.info.faceFocusLensPos[1] = 265;
         b.info.faceFocusLensPos[2] = 290;
         return b;
     },
     Output::Fused, "numImages = 3\n"},
    {"TiltedCheckJustBelow",
     [] {
         Bracket b = textured(kSmall, 3);
         // Each position is one below its limit while the gaps stay 25, so the limits alone bring
         // the count down to two.
         b.info.faceFocusLensPos[0] = 239;
         b.info.faceFocusLensPos[1] = 264;
         b.info.faceFocusLensPos[2] = 289;
         return b;
     },
     Output::Fused, "numImages = 2\n"},
    {"TiltedCheckGapTooWide",
     [] {
         Bracket b = textured(kSmall, 3);
         // Sorted, these are 250, 276, 300, as the key line prints them. All reach their limits of
         // 240, 265 and 290, so the gap of 26 between the first two is what fails the check.
         b.info.faceFocusLensPos[0] = 300;
         b.info.faceFocusLensPos[1] = 250;
         b.info.faceFocusLensPos[2] = 276;
         return b;
     },
     Output::Fused, "tilted angle check (240,265,290) ? (250,276,300) ? 0\n"},
    {"LensPositionsAtUnsignedLimits",
     [] {
         Bracket b = textured(kSmall, 3);
         // Sorted, the gaps are only 10 and 5, so three frames are expected. Read as signed 32-bit
         // values these would be -1, -6 and -16, below every limit, and adding 25 to any of them
         // would wrap round to a small number.
         b.info.faceFocusLensPos[0] = 4294967295u;
         b.info.faceFocusLensPos[1] = 4294967290u;
         b.info.faceFocusLensPos[2] = 4294967280u;
         return b;
     },
     Output::Fused, "numImages = 3\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; it
// makes messages show the case's name instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class BadInputMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(BadInputMatrix, OutputIsACompletePictureOfTheExpectedKind) {
    const Case& c = GetParam();
    // FirstFrame cases still run under emulation.
    if (std::getenv("CLARIVEX_EMULATED") && c.expected == Output::Fused &&
        std::string(c.name) != "SmallestLandscape")
        GTEST_SKIP() << "full runs are covered natively; one runs under emulation";
    const Bracket b = c.make();
    // The fill bytes 0x5a and 0xa5 are complements, so a byte neither run writes differs in every
    // bit. NORM_INF is the largest single difference, so 0 below means that all bytes agree.
    const CaptureResult first = runCapture(b.frames, &b.info, b.stride, true, 0x5a);
    const CaptureResult second = runCapture(b.frames, &b.info, b.stride, true, 0xa5);
    EXPECT_EQ(first.returned, 0);
    bool seen = false;
    for (const auto& line : first.log) seen = seen || line.text == c.keyLine;
    seen = seen || first.standardOutput.find(c.keyLine) != std::string::npos;
    EXPECT_TRUE(seen) << "missing: " << c.keyLine;
    EXPECT_EQ(cv::norm(first.y, second.y, cv::NORM_INF), 0.0) << "output Y left partly unwritten";
    EXPECT_EQ(cv::norm(first.vu, second.vu, cv::NORM_INF), 0.0) << "output VU left partly unwritten";
    if (c.expected == Output::FirstFrame) {
        EXPECT_TRUE(first.fellBack);
        std::vector<uint8_t> y, vu;
        const unsigned stride = b.stride ? b.stride : static_cast<unsigned>(b.frames[0].y.cols);
        packPlanes(b.frames[0], stride, y, vu);
        // The cv::Mat headers only wrap the packed vectors without copying, so y and vu must
        // outlive the comparisons.
        EXPECT_EQ(cv::norm(first.y, cv::Mat(first.y.size(), CV_8UC1, y.data()), cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(first.vu, cv::Mat(first.vu.size(), CV_8UC1, vu.data()), cv::NORM_INF), 0.0);
    } else {
        EXPECT_TRUE(first.fused);
        EXPECT_FALSE(first.fellBack);
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EntryPoint, BadInputMatrix, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Null planes: an error line, result 0, and no plane read or written.
TEST(BadInputMatrixNullPlanes, EachRequiredPlaneNullLeavesOutputUntouched) {
    const Bracket b = textured(kSmall, 2);
    std::vector<uint8_t> y[2], vu[2];
    for (int i = 0; i < 2; ++i) packPlanes(b.frames[i], kSmall.width, y[i], vu[i]);
    // 0 to 3 are the luma and chroma of the two input frames, 4 and 5 the output planes.
    for (int which = 0; which < 6; ++which) {
        SCOPED_TRACE(which);
        std::vector<uint8_t> outY(y[0].size(), 0x5a), outVU(vu[0].size(), 0x5a);
        const uint8_t* planes[6] = {y[0].data(), vu[0].data(), y[1].data(), vu[1].data(),
                                    outY.data(), outVU.data()};
        planes[which] = nullptr;
        LogCapture log;
        ::testing::internal::CaptureStdout();
        // The third and fourth arguments are the optional third frame, null in each round so that
        // only a required plane varies. The second frame follows them.
        const int32_t result = TarnFusionAlgorithmEntry(
            planes[0], planes[1], nullptr, nullptr, planes[2], planes[3],
            const_cast<uint8_t*>(planes[4]), const_cast<uint8_t*>(planes[5]), kSmall.width,
            kSmall.height, kSmall.width);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0);
        EXPECT_GE(log.findPrefix("ERROR: "), 0);
        // A plane passed as null was never handed over, so only the other output can show a stray
        // write.
        if (which != 4) {
            EXPECT_EQ(outY, std::vector<uint8_t>(y[0].size(), 0x5a));
        }
        if (which != 5) {
            EXPECT_EQ(outVU, std::vector<uint8_t>(vu[0].size(), 0x5a));
        }
    }
}

// A third luma plane without its chroma plane is no third frame.
TEST(BadInputMatrixNullPlanes, ThirdLumaWithoutChromaMeansTwoFrames) {
    const Bracket b = textured(kSmall, 3);
    std::vector<uint8_t> y[3], vu[3];
    for (int i = 0; i < 3; ++i) packPlanes(b.frames[i], kSmall.width, y[i], vu[i]);
    std::vector<uint8_t> outY(y[0].size()), outVU(vu[0].size());
    LogCapture log;
    // The AF info goes in through a call of its own before the fusion call, which has no parameter
    // for it.
    TarnFusionAlgorithmDUALFACEEntry(&b.info);
    ::testing::internal::CaptureStdout();
    TarnFusionAlgorithmEntry(y[0].data(), vu[0].data(), y[2].data(), nullptr, y[1].data(),
                             vu[1].data(), outY.data(), outVU.data(), kSmall.width, kSmall.height,
                             kSmall.width);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("numImages = 2\n"));
}

}  // namespace
}  // namespace clarivex::testing
