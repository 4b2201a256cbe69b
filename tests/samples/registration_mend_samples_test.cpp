// Real brackets that the framework path fuses keep fusing after the check against
// registrations of another scene: the bundled pcb frames and, when ../shared/data is
// there, every pcb frame against the middle one and the hand-held pairs large enough for
// the framework path. A real frame beside a different real scene falls back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "registration/registration_check.h"
#include "support/capture.h"
#include "support/shared_data.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

Nv21Image load(const std::string& path, cv::Size size = {}) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) return {};
    if (size.area() > 0) cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
    return bgrToNv21Reference(bgr(cv::Rect(0, 0, bgr.cols & ~1, bgr.rows & ~1)).clone());
}

// The block correlation the check sees for the framework's own registration.
double blockCorrelation(const Nv21Image& reference, const Nv21Image& frame) {
    const int w = reference.y.cols, h = reference.y.rows;
    cv::Mat outY(h, w, CV_8UC1), outVU(h / 2, w / 2, CV_8UC2);
    double H[9];
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    cv::Mat refY = reference.y.clone(), srcY = frame.y.clone(), srcVU(h / 2, w, CV_8UC1);
    std::memcpy(srcVU.data, frame.vu.clone().data, static_cast<size_t>(h / 2) * w);
    AlignImageNV21(refY.data, nullptr, w, w, srcY.data, srcVU.data, w, w, w, h, identity, outY.data,
                   outVU.data, w, w, H, 0);
    double correlation = 1;
    isRegistrationPlainlyWrong(refY, outY, cv::Matx33d(H), &correlation);
    return correlation;
}

struct PairCase {
    std::string first, second;  // first frame (fall-back), second frame (reference)
};

bool explains(const CaptureResult& result) {
    for (const LogLine& line : result.log)
        if (line.text.rfind("Registered frame ", 0) == 0) return true;
    return false;
}

TEST(RegistrationMendSamples, RealBracketsStillFuse) {
    const std::string samples = std::string(CLARIVEX_SOURCE_DIR) + "/samples/pcb/";
    std::vector<PairCase> cases = {{samples + "pcb_001.jpg", samples + "pcb_004.jpg"},
                                   {samples + "pcb_007.jpg", samples + "pcb_004.jpg"}};
    const std::string data = sharedDataFolder();
    for (const char* frame : {"001", "002", "003", "005", "006", "007"})
        cases.push_back({data + "/pcb-focus-stack/pcb_" + frame + ".jpg",
                         data + "/pcb-focus-stack/pcb_004.jpg"});
    for (const char* pair : {"mffw_03", "mffw_04"})
        cases.push_back({data + "/multi-focus-pairs/" + pair + "/" + pair + "_A.jpg",
                         data + "/multi-focus-pairs/" + pair + "/" + pair + "_B.jpg"});
    const AfInfo info = afInfoForType(0);
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.first);
        const Nv21Image first = load(c.first), second = load(c.second);
        if (first.y.empty() || second.y.empty()) continue;  // no ../shared/data here
        const CaptureResult result = runCapture({first, second}, &info);
        const double correlation = blockCorrelation(second, first);
        std::printf("[ mend     ] %-60s block correlation %.2f %s\n", c.first.c_str(), correlation,
                    result.fused ? "fused" : "fell back");
        EXPECT_TRUE(result.fused);
        EXPECT_FALSE(explains(result));
    }
    // The three bundled frames together.
    const AfInfo three = afInfoForType(0, true);
    const CaptureResult all = runCapture({load(samples + "pcb_001.jpg"), load(samples + "pcb_004.jpg"),
                                          load(samples + "pcb_007.jpg")},
                                         &three);
    EXPECT_TRUE(all.fused);
}

TEST(RegistrationMendSamples, ARealFrameOfAnotherSceneFallsBack) {
    const std::string samples = std::string(CLARIVEX_SOURCE_DIR) + "/samples/pcb/";
    const Nv21Image reference = load(samples + "pcb_004.jpg");
    ASSERT_FALSE(reference.y.empty());
    const Nv21Image other = bgrToNv21Reference(makeTexturedScene(reference.y.size(), 12));
    // The pcb turned upside down: real content, another geometry altogether.
    Nv21Image flipped{reference.y.clone(), reference.vu.clone()};
    cv::flip(reference.y, flipped.y, -1);
    cv::flip(reference.vu, flipped.vu, -1);
    const AfInfo info = afInfoForType(0);
    for (const Nv21Image* frame : std::vector<const Nv21Image*>{&other, &flipped}) {
        const CaptureResult result = runCapture({*frame, reference}, &info);
        EXPECT_FALSE(result.fused);
        EXPECT_TRUE(explains(result));
    }
}

}  // namespace
}  // namespace clarivex::testing
