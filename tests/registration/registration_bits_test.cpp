// The estimators' results must not depend on the target: x86_64 (SIMDe) and aarch64
// (native NEON) give the same bits. Here: each vector kernel equals its scalar twin (plain
// IEEE arithmetic, no contraction, so the same on every target) on noisy inputs made with
// integer arithmetic only, and the estimators do what those inputs ask. The outputs
// themselves are compared between x86_64 and qemu-aarch64 by scripts/determinism.sh (the
// estimators.* lines of the stage digests).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "registration/homography_fit.h"
#include "registration/ncc_patch.h"
#include "registration/ransac_homography.h"
#include "support/stage_digests.h"

namespace clarivex {
namespace {

using testing::makeEstimatorPairs;

struct PairsCase {
    const char* name;
    int n, range;
    FitPath path;
};
const PairsCase kPairsCases[] = {
    {"small coordinates, single precision", 37, 4, FitPath::SinglePrecision},
    {"pixel coordinates, double precision", 501, 4000, FitPath::DoublePrecision},
};

HomographyFitInput allPairs(const std::vector<cv::Point2f>& a, const std::vector<cv::Point2f>& b,
                            std::vector<uint16_t>& indices) {
    indices.resize(a.size());
    for (size_t i = 0; i < a.size(); ++i) indices[i] = static_cast<uint16_t>(i);
    return {&a[0].x, &b[0].x, 2, 2, static_cast<uint32_t>(a.size()), indices.data(),
            static_cast<uint32_t>(a.size())};
}

TEST(RegistrationBits, FitOfNoisyPairsTakesItsPathAndEqualsTheScalarFit) {
    for (const PairsCase& c : kPairsCases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2f> a, b;
        makeEstimatorPairs(c.n, c.range, a, b);
        std::vector<uint16_t> indices;
        const HomographyFitInput in = allPairs(a, b, indices);
        float traced[9], vector[9], scalar[9];
        EXPECT_EQ(fitHomographyTraced(in, traced), c.path);
        fitHomographyNeon(in, vector);
        fitHomographyScalar(in, scalar);
        EXPECT_EQ(std::memcmp(traced, vector, sizeof vector), 0);
        EXPECT_EQ(std::memcmp(vector, scalar, sizeof vector), 0);
    }
}

// On the wide pairs every outlier lies far from the model: RANSAC keeps the pairs that
// follow it, and its model is the mapping they were made with. The consensus is that of
// the best four-pair sample, whose model is off by noise-sized amounts, so a few of the
// 334 following pairs may fall just beyond a pixel.
TEST(RegistrationBits, RansacOfNoisyPairsKeepsThePairsThatFollowTheMapping) {
    std::vector<cv::Point2f> a, b;
    makeEstimatorPairs(501, 4000, a, b);
    cv::Mat mask;
    const cv::Mat H = findHomographyRansac(a, b, mask, 1.0);
    ASSERT_FALSE(H.empty());
    int missed = 0, taken = 0;
    for (int i = 0; i < 501; ++i) {
        const bool outlier = i % 3 == 0;
        if (!outlier && mask.at<uint8_t>(i) == 0) ++missed;
        if (outlier && mask.at<uint8_t>(i) != 0) ++taken;
    }
    EXPECT_LE(missed, 334 / 50);
    EXPECT_LE(taken, 2) << "an outlier falls within a pixel of the model by chance only";
    const cv::Matx33d truth(1.01, 0.02, 3.5, -0.015, 0.99, -2.25, 0.0001, 0.0, 1.0);
    for (const cv::Point2d p : {cv::Point2d(0, 0), cv::Point2d(4000, 0), cv::Point2d(0, 3000),
                                cv::Point2d(4000, 3000)}) {
        const cv::Vec3d e = cv::Matx33d(H) * cv::Vec3d(p.x, p.y, 1.0);
        const cv::Vec3d t = truth * cv::Vec3d(p.x, p.y, 1.0);
        EXPECT_LT(cv::norm(cv::Point2d(e[0] / e[2] - t[0] / t[2], e[1] / e[2] - t[1] / t[2])), 1.0)
            << "corner " << p;
    }
}

TEST(RegistrationBits, NccKernelEqualsItsScalarTwinOnRandomWindows) {
    MultiplyWithCarry random;
    uint8_t image[19 * 19], patch[64];
    int matched = 0;
    for (int trial = 0; trial < 64; ++trial) {
        SCOPED_TRACE(trial);
        for (auto& p : image) p = static_cast<uint8_t>(random.next() >> 24);
        for (int i = 0; i < 64; ++i)
            patch[i] = static_cast<uint8_t>(
                (image[(i / 8 + 3) * 19 + i % 8 + 4] + random.next() % 40) & 255);
        uint16_t vx = 0, vy = 0, sx = 1, sy = 1;
        int32_t vscore = 0, sscore = 1;
        const int32_t vstatus =
            NccPatchOnSquare8x8u8Neon(patch, image, 19, 19, 9, 9, 11, &vx, &vy, &vscore);
        const int32_t sstatus =
            NccPatchOnSquare8x8u8Scalar(patch, image, 19, 19, 9, 9, 11, &sx, &sy, &sscore);
        ASSERT_EQ(vstatus, sstatus);
        EXPECT_EQ(vx, sx);
        EXPECT_EQ(vy, sy);
        EXPECT_EQ(vscore, sscore);
        // The patch is the window at centre (8, 7) plus noise: it is found there.
        if (vstatus == 0 && vx == 8 && vy == 7) ++matched;
    }
    EXPECT_GE(matched, 60);
}

}  // namespace
}  // namespace clarivex
