// Robust homography on 2000 correspondences of a 4000 x 3000 frame pair, at 90 % and
// 50 % inliers, against OpenCV's RANSAC homography (calib3d) with the same threshold.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <vector>

#include "registration/ransac_homography.h"

namespace {

const cv::Matx33d kTruth(1.004, 0.003, -6.5, -0.002, 0.997, 4.2, 1e-7, -2e-7, 1);

struct Pairs {
    std::vector<cv::Point2f> reference, source;
};

// Largest displacement of the frame corners between the estimate and the truth, pixels.
double cornerError(const cv::Mat& H) {
    if (H.empty()) return -1;
    const cv::Matx33d E(H);
    double worst = 0;
    for (const cv::Vec3d& p : {cv::Vec3d(0, 0, 1), cv::Vec3d(4000, 0, 1), cv::Vec3d(0, 3000, 1),
                               cv::Vec3d(4000, 3000, 1)}) {
        const cv::Vec3d a = E * p, b = kTruth * p;
        worst = std::max(worst, std::hypot(a[0] / a[2] - b[0] / b[2], a[1] / a[2] - b[1] / b[2]));
    }
    return worst;
}

// Inliers follow a small hand-held motion with 0.3 px noise; the others are random.
Pairs makePairs(int percentInliers) {
    const cv::Matx33d& H = kTruth;
    Pairs p;
    cv::RNG rng(41);
    for (int i = 0; i < 2000; ++i) {
        const cv::Point2f a(rng.uniform(0.f, 4000.f), rng.uniform(0.f, 3000.f));
        cv::Point2f b;
        if (rng.uniform(0, 100) < percentInliers) {
            const cv::Vec3d q = H * cv::Vec3d(a.x, a.y, 1);
            b = cv::Point2f(static_cast<float>(q[0] / q[2]) + rng.uniform(-0.3f, 0.3f),
                            static_cast<float>(q[1] / q[2]) + rng.uniform(-0.3f, 0.3f));
        } else {
            b = cv::Point2f(rng.uniform(0.f, 4000.f), rng.uniform(0.f, 3000.f));
        }
        p.reference.push_back(a);
        p.source.push_back(b);
    }
    return p;
}

void BM_RansacHomography(benchmark::State& state) {
    const Pairs p = makePairs(static_cast<int>(state.range(0)));
    cv::Mat mask, H;
    for (auto _ : state) {
        H = clarivex::findHomographyRansac(p.reference, p.source, mask, 1.0);
        benchmark::DoNotOptimize(H.data);
    }
    state.counters["inliers"] = cv::countNonZero(mask);
    state.counters["corner_px"] = cornerError(H);
    state.SetItemsProcessed(state.iterations() * 2000);
    state.SetBytesProcessed(state.iterations() * 2000 * 2 * sizeof(cv::Point2f));
}
BENCHMARK(BM_RansacHomography)->Arg(90)->Arg(50);

// Threshold 1 px (our bound is on the squared distance, 1 px^2), confidence 0.99.
void BM_RansacHomographyOpenCv(benchmark::State& state) {
    cv::setNumThreads(1);
    const Pairs p = makePairs(static_cast<int>(state.range(0)));
    cv::Mat mask, H;
    for (auto _ : state) {
        H = cv::findHomography(p.reference, p.source, cv::RANSAC, 1.0, mask, 2000, 0.99);
        benchmark::DoNotOptimize(H.data);
    }
    state.counters["inliers"] = cv::countNonZero(mask);
    state.counters["corner_px"] = cornerError(H);
    state.SetItemsProcessed(state.iterations() * 2000);
    state.SetBytesProcessed(state.iterations() * 2000 * 2 * sizeof(cv::Point2f));
}
BENCHMARK(BM_RansacHomographyOpenCv)->Arg(90)->Arg(50);

}  // namespace
