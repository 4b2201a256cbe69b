// Registration of one 4000 x 3000 frame to a reference: the library's estimator and the
// whole AlignImageNV21 against OpenCV ORB + findHomography (RANSAC) + warpPerspective.
// The corner_px counter is the largest corner displacement against the true motion.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "hand_held_pair.h"
#include "registration/homography_pipeline.h"
#include "support/synthetic_bracket.h"

namespace {

using clarivex::testing::SyntheticBracket;

// The hand-held pair; the argument picks the defocus outside each frame's sharp half, in
// tenths of a pixel of Gaussian sigma (7: mild, 30: strong).
const SyntheticBracket& pair4000(int64_t blurTenths) {
    // Any argument above 7 selects the strong pair, so 10 would be measured with sigma 3.0, not
    // 1.0. Each pair is built on the first call that asks for it and kept for the rest of the run;
    // callers fetch it before their timed loop, so its construction is not measured.
    if (blurTenths <= 7) {
        static const SyntheticBracket mild = makeHandHeldPair4000(0.7);
        return mild;
    }
    static const SyntheticBracket strong = makeHandHeldPair4000(3.0);
    return strong;
}

// Returns -1 when no homography was found, a value that no real displacement can have. Otherwise H
// must be 3 x 3 and map reference to frame coordinates, the direction of toFrame[1].
double cornerErrorOf(const cv::Mat& H, const SyntheticBracket& bracket) {
    if (H.empty()) return -1;
    return clarivex::testing::cornerError(cv::Matx33d(H), bracket.toFrame[1], bracket.truthLuma.size());
}

// Counts the two luma planes only, 2 * 4000 * 3000 = 24,000,000 bytes an iteration, also where
// chroma is warped, so that the rates of all benchmarks here share one base.
void setBytes(benchmark::State& state, const SyntheticBracket& bracket) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * bracket.truthLuma.total()));
}

void BM_ComputeHomographyLum(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& bracket = pair4000(state.range(0));
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat H;
    for (auto _ : state) {
        // Each call starts from an empty H, so a result of an earlier iteration cannot pass for
        // the current one.
        H.release();
        benchmark::DoNotOptimize(clarivex::computeHomographyLum(bracket.nv21[0].y, bracket.nv21[1].y, identity, H));
    }
    // Only the H of the last iteration is scored, after the loop, so the check costs no measured
    // time.
    state.counters["corner_px"] = cornerErrorOf(H, bracket);
    setBytes(state, bracket);
}
BENCHMARK(BM_ComputeHomographyLum)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond);

void BM_AlignImageNV21(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& bracket = pair4000(state.range(0));
    const auto& ref = bracket.nv21[0];
    const auto& src = bracket.nv21[1];
    // One w serves as the width and the row step of both frames and of the output: the planes must
    // have no padding, and both frames the same size. A VU row holds w / 2 pairs, again w bytes.
    const uint32_t w = static_cast<uint32_t>(ref.y.cols), h = static_cast<uint32_t>(ref.y.rows);
    std::vector<uint8_t> outY(size_t{w} * h), outVU(size_t{w} * h / 2);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double H[9];
    for (auto _ : state) {
        AlignImageNV21(ref.y.data, ref.vu.data, w, w, src.y.data, src.vu.data, w, w, w, h,
                       identity, outY.data(), outVU.data(), w, w, H, 0);
        benchmark::DoNotOptimize(outY.data());
    }
    // Wraps the row-major array without copying it, so H must outlive this call.
    state.counters["corner_px"] = cornerErrorOf(cv::Mat(3, 3, CV_64F, H), bracket);
    setBytes(state, bracket);
}
BENCHMARK(BM_AlignImageNV21)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond);

// The usual OpenCV recipe: ORB keypoints and descriptors on both lumas, cross-checked
// Hamming matches, RANSAC homography, then the NV21 warp (Y bilinear, VU nearest with
// the half-resolution homography).
cv::Mat orbHomography(const cv::Mat& reference, const cv::Mat& frame, int features) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(features);
    std::vector<cv::KeyPoint> keyRef, keyFrame;
    cv::Mat descRef, descFrame;
    orb->detectAndCompute(reference, cv::noArray(), keyRef, descRef);
    orb->detectAndCompute(frame, cv::noArray(), keyFrame, descFrame);
    // An image without keypoints gives an empty descriptor matrix; the empty result then reaches
    // the caller as "no homography".
    if (descRef.empty() || descFrame.empty()) return cv::Mat();
    // The second argument turns on the cross-check: a pair survives only if each descriptor is the
    // other's nearest.
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    matcher.match(descRef, descFrame, matches);
    std::vector<cv::Point2f> a, b;
    for (const auto& m : matches) {
        // The reference is the query side and the frame the train side. Keeping a for the
        // reference and b for the frame makes the homography map reference to frame, as
        // cornerErrorOf and the inverse-map warp expect.
        a.push_back(keyRef[m.queryIdx].pt);
        b.push_back(keyFrame[m.trainIdx].pt);
    }
    // A homography has eight degrees of freedom and each pair gives two equations, so four pairs
    // are the minimum.
    if (a.size() < 4) return cv::Mat();
    return cv::findHomography(a, b, cv::RANSAC, 3.0);
}

void BM_OpenCvOrbFindHomography(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& bracket = pair4000(state.range(0));
    cv::Mat H;
    for (auto _ : state) {
        H = orbHomography(bracket.nv21[0].y, bracket.nv21[1].y, static_cast<int>(state.range(1)));
        benchmark::DoNotOptimize(H.data);
    }
    state.counters["corner_px"] = cornerErrorOf(H, bracket);
    setBytes(state, bracket);
}
BENCHMARK(BM_OpenCvOrbFindHomography)->ArgsProduct({{7, 30}, {500, 2000}})->Unit(benchmark::kMillisecond);

void BM_OpenCvOrbFindHomographyWarp(benchmark::State& state) {
    cv::setNumThreads(1);
    const auto& bracket = pair4000(state.range(0));
    const auto& src = bracket.nv21[1];
    cv::Mat H, outY, outVU;
    for (auto _ : state) {
        H = orbHomography(bracket.nv21[0].y, src.y, static_cast<int>(state.range(1)));
        // Identity keeps the warp running on a valid matrix when registration fails; corner_px
        // then reports the error of the unaligned frame instead of -1.
        if (H.empty()) H = cv::Mat::eye(3, 3, CV_64F);
        // H maps reference to frame coordinates: sample the frame at H(p).
        cv::warpPerspective(src.y, outY, H, src.y.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        // VU coordinates are half the luma ones, so S.inv() scales up, H maps, and S scales back.
        // A luma shift of 10 pixels becomes 5 in Hc, while the perspective terms double.
        const cv::Mat S = (cv::Mat_<double>(3, 3) << 0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);
        const cv::Mat Hc = S * H * S.inv();
        // Samples outside the frame become 128, neutral chroma; the luma warp above fills them
        // with its default of 0, which together gives black.
        cv::warpPerspective(src.vu, outVU, Hc, src.vu.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                            cv::BORDER_CONSTANT, cv::Scalar(128, 128));
        benchmark::DoNotOptimize(outY.data);
    }
    state.counters["corner_px"] = cornerErrorOf(H, bracket);
    setBytes(state, bracket);
}
BENCHMARK(BM_OpenCvOrbFindHomographyWarp)->ArgsProduct({{7, 30}, {500, 2000}})->Unit(benchmark::kMillisecond);

}  // namespace
