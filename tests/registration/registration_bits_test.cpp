// The estimators' results must not depend on the target: x86_64 (SIMDe) and aarch64
// (native NEON) give the same bits. The pinned hashes were taken on x86_64; a mismatch
// under qemu-aarch64 means a kernel rounds differently there (an unfused multiply-add,
// a reordered sum).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "registration/homography_fit.h"
#include "registration/ncc_patch.h"
#include "registration/ransac_homography.h"

namespace clarivex {
namespace {

uint64_t fnv1a(const void* data, size_t size, uint64_t hash = 1469598103934665603ull) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Correspondences with noise and outliers, from integer arithmetic only (no libm).
void makePairs(int n, int range, std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b) {
    MultiplyWithCarry random;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(random.next() % (range * 16)) / 16.0f;
        const float y = static_cast<float>(random.next() % (range * 12)) / 16.0f;
        const float d = 1.0f + 0.0001f * x;  // mild perspective
        float u = (1.01f * x + 0.02f * y + 3.5f) / d;
        float v = (-0.015f * x + 0.99f * y - 2.25f) / d;
        u += static_cast<float>(static_cast<int>(random.next() % 33) - 16) / 64.0f;
        v += static_cast<float>(static_cast<int>(random.next() % 33) - 16) / 64.0f;
        if (i % 3 == 0) {  // outlier
            u = static_cast<float>(random.next() % (range * 16)) / 16.0f;
            v = static_cast<float>(random.next() % (range * 12)) / 16.0f;
        }
        a.emplace_back(x, y);
        b.emplace_back(u, v);
    }
}

TEST(RegistrationBits, FitAndRansacAreIdenticalOnEveryTarget) {
    struct Case {
        const char* name;
        int n, range;
        FitPath path;
        uint64_t fitHash, ransacHash;
    };
    const Case cases[] = {
        {"small coordinates, single precision", 37, 4, FitPath::SinglePrecision,
         11064941762533146887ull, 2164179685323582287ull},
        {"pixel coordinates, double precision", 501, 4000, FitPath::DoublePrecision,
         15429529758265034639ull, 13553625693393054002ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<cv::Point2f> a, b;
        makePairs(c.n, c.range, a, b);
        std::vector<uint16_t> indices(c.n);
        for (int i = 0; i < c.n; ++i) indices[i] = static_cast<uint16_t>(i);
        const HomographyFitInput in{&a[0].x,
                                    &b[0].x,
                                    2,
                                    2,
                                    static_cast<uint32_t>(c.n),
                                    indices.data(),
                                    static_cast<uint32_t>(c.n)};
        float h[9];
        EXPECT_EQ(fitHomographyTraced(in, h), c.path);
        EXPECT_EQ(fnv1a(h, sizeof(h)), c.fitHash);
        cv::Mat mask;
        const cv::Mat H = findHomographyRansac(a, b, mask, 1.0);
        ASSERT_FALSE(H.empty());
        const uint64_t hash = fnv1a(mask.data, mask.total(), fnv1a(H.data, 9 * sizeof(double)));
        EXPECT_EQ(hash, c.ransacHash);
    }
}

TEST(RegistrationBits, NccScoresAreIdenticalOnEveryTarget) {
    MultiplyWithCarry random;
    uint64_t hash = 1469598103934665603ull;
    uint8_t image[19 * 19], patch[64];
    for (int trial = 0; trial < 64; ++trial) {
        for (auto& p : image) p = static_cast<uint8_t>(random.next() >> 24);
        for (int i = 0; i < 64; ++i)
            patch[i] = static_cast<uint8_t>(
                (image[(i / 8 + 3) * 19 + i % 8 + 4] + random.next() % 40) & 255);
        uint16_t x, y;
        int32_t score;
        const int32_t status =
            NccPatchOnSquare8x8u8Neon(patch, image, 19, 19, 9, 9, 11, &x, &y, &score);
        const int32_t record[4] = {status, x, y, score};
        hash = fnv1a(record, sizeof(record), hash);
    }
    EXPECT_EQ(hash, 3356532820330339462ull);
}

}  // namespace
}  // namespace clarivex
