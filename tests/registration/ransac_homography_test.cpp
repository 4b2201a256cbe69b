/*
 * Tests a RANSAC homography estimator at three levels: its random generator and iteration limit,
 * the inlier-counting kernels, and the whole search. Synthetic pairs are built by mapping seeded
 * random points through a known matrix, so results can be judged by how far the image corners
 * move. The vector kernel is compared with the scalar one, and the complete estimator with a plain
 * restatement built from the scalar fit and count plus OpenCV's generator. That comparison is
 * exact, so changing the order of draws, the tie rule or the refit in one of the two breaks it.
 */
#include "registration/ransac_homography.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <opencv2/core.hpp>
#include <vector>

#include "registration/homography_fit.h"

namespace clarivex {
namespace {

// Divides by the third homogeneous coordinate, so multiplying H by any nonzero factor leaves the
// result unchanged. The arithmetic is in double and rounds to float at the end; d must not be
// zero.
cv::Point2f apply(const cv::Matx33d& H, cv::Point2f p) {
    const double d = H(2, 0) * p.x + H(2, 1) * p.y + H(2, 2);
    return {static_cast<float>((H(0, 0) * p.x + H(0, 1) * p.y + H(0, 2)) / d),
            static_cast<float>((H(1, 0) * p.x + H(1, 1) * p.y + H(1, 2)) / d)};
}

struct Correspondences {
    // Parallel arrays: entry i of each describes the same pair, with source[i] being the image of
    // reference[i] under H when the pair is an inlier.
    std::vector<cv::Point2f> reference, source;
    std::vector<bool> inlier;
};

// inliers pairs follow H exactly (plus optional noise); the rest land anywhere.
Correspondences makeCorrespondences(int n, double inlierRatio, const cv::Matx33d& H, uint64_t seed,
                                    float noise = 0.0f) {
    Correspondences c;
    cv::RNG rng(seed);
    for (int i = 0; i < n; ++i) {
        const cv::Point2f p(rng.uniform(0.0f, 1000.0f), rng.uniform(0.0f, 750.0f));
        // The draw lies in [0, 1), so a ratio of 1.0 makes every pair an inlier. For other ratios
        // the number of inliers varies with the seed and is only near n * inlierRatio.
        const bool in = rng.uniform(0.0, 1.0) < inlierRatio;
        cv::Point2f q =
            in ? apply(H, p) : cv::Point2f(rng.uniform(0.0f, 1000.0f), rng.uniform(0.0f, 750.0f));
        // With zero noise both draws still happen and add nothing, so the noise level does not
        // shift the random sequence for later pairs.
        if (in) q += cv::Point2f(rng.uniform(-noise, noise), rng.uniform(-noise, noise));
        c.reference.push_back(p);
        c.source.push_back(q);
        c.inlier.push_back(in);
    }
    return c;
}

// Compares mappings rather than matrix entries: the result is the largest distance, in pixels,
// between the two images of a corner of the 1000 by 750 area that makeCorrespondences draws from.
// H must be a filled 3x3 matrix, so callers rule out an empty result first.
double cornerDistance(const cv::Mat& H, const cv::Matx33d& truth) {
    const cv::Matx33d got(H);
    double worst = 0;
    for (cv::Point2f p :
         {cv::Point2f(0, 0), cv::Point2f(1000, 0), cv::Point2f(0, 750), cv::Point2f(1000, 750)})
        worst = std::max(worst, static_cast<double>(cv::norm(apply(got, p) - apply(truth, p))));
    return worst;
}

TEST(RansacRandom, MatchesOpenCvDefaultGenerator) {
    MultiplyWithCarry ours;
    cv::RNG theirs;
    // The first draws, pinned so that a change of seed or recurrence is caught at once.
    const uint32_t pinned[4] = {130063606u, 3003295397u, 3870020839u, 1350273629u};
    for (int k = 0; k < 1000; ++k) {
        const uint32_t value = ours.next();
        // Each state follows from the previous one, so after one mismatch the remaining draws say
        // nothing new and the test stops.
        ASSERT_EQ(value, static_cast<uint32_t>(theirs.next())) << "draw " << k;
        if (k < 4) {
            EXPECT_EQ(value, pinned[k]) << "draw " << k;
        }
    }
}

TEST(RansacIterationLimit, FollowsTheConfidenceFormula) {
    struct Case {
        uint32_t total, n;
        int32_t expected;
    };
    const Case cases[] = {
        {4, 4, 0},          // every pair agrees: ln 0 = -inf
        {20, 40, 71},       // ratio 0.5
        {1800, 2000, 4},    // ratio 0.9
        {30, 40, 12},       // ratio 0.75
        {2, 10, 2875},      // ratio 0.2
        {4, 2000, 2875},    // below the 0.2 floor
        {65534, 65535, 0},  // ratio just below 1: ln(1 - p) about -9.7, quotient 0.47
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.total << " of " << c.n);
        // The quotient ln 0.01 / ln(1 - ratio^4) is truncated, not rounded. For 20 of 40, ratio^4
        // is 0.0625 and the quotient 71.36 gives 71; for 2 of 10, 0.0016 gives 2875.9 and hence
        // 2875.
        EXPECT_EQ(ransacIterationLimit(c.total, c.n), c.expected);
    }
}

TEST(CountHomographyInliers, VectorFormMatchesScalarOnBoundaryPairs) {
    cv::RNG rng(99);
    // Covers the empty list and lengths on both sides of multiples of four, so that a vector loop
    // finishes with different numbers of leftover pairs.
    const uint32_t lengths[] = {0, 1, 3, 4, 5, 7, 8, 127, 2000};
    for (uint32_t length : lengths) {
        for (int trial = 0; trial < 20; ++trial) {
            SCOPED_TRACE(::testing::Message() << "length " << length << " trial " << trial);
            // The sign scales all nine entries, which keeps the mapping but flips w. The
            // perspective terms add at most 2e-5 * 4000 + 2e-5 * 3000 = 0.14 to or from 1, so |w|
            // stays near 0.86 or above and no point reaches a zero divisor.
            const double sign = trial % 2 ? -1.0 : 1.0;  // negative w for every point
            const cv::Matx33d H =
                sign * cv::Matx33d(1.01, 0.02, rng.uniform(-9.0, 9.0), -0.015, 0.98,
                                   rng.uniform(-9.0, 9.0), rng.uniform(-2e-5, 2e-5),
                                   rng.uniform(-2e-5, 2e-5), 1);
            const float threshold = trial % 3 == 0 ? 1.0f : rng.uniform(0.1f, 9.0f);
            std::vector<float> a, b;
            for (uint32_t i = 0; i < length + 3; ++i) {
                const cv::Point2f p(rng.uniform(0.0f, 4000.0f), rng.uniform(0.0f, 3000.0f));
                // Errors clustered around the threshold distance, where rounding decides.
                const double angle = rng.uniform(0.0, 2 * CV_PI);
                // The threshold bounds the squared distance, hence the root. At threshold 4 the
                // radius is 2 within 2e-6, while floats between 2048 and 4096 are about 2.4e-4
                // apart, so rounding puts pairs on either side of the limit.
                const double radius = std::sqrt(threshold) * (1 + rng.uniform(-1e-6, 1e-6));
                const cv::Point2f q =
                    apply(H, p) + cv::Point2f(static_cast<float>(radius * std::cos(angle)),
                                              static_cast<float>(radius * std::sin(angle)));
                a.insert(a.end(), {p.x, p.y});
                b.insert(b.end(), {q.x, q.y});
            }
            // Indices are drawn with repeats and in no order from three more points than the list
            // length, so a kernel that read points sequentially instead of through the list would
            // give different results.
            std::vector<uint16_t> indices(length);
            for (auto& i : indices)
                i = static_cast<uint16_t>(rng.uniform(0, static_cast<int>(length + 3)));
            // Points are stored as interleaved x, y floats, so consecutive points are two floats
            // apart in both arrays.
            const HomographyFitInput in{a.data(),   b.data(),       2,     2,
                                        length + 3, indices.data(), length};
            float h[9];
            for (int k = 0; k < 9; ++k) h[k] = static_cast<float>(H(k / 3, k % 3));
            // The spare entry and the 0xFFFF fill, which no index here can equal, let the
            // whole-list comparison also expose a difference in what the kernels write past their
            // counts.
            std::vector<uint16_t> vecList(length + 1, 0xFFFF), refList(length + 1, 0xFFFF);
            uint32_t vecCount = 77, refCount = 77;
            const int32_t vecStatus =
                countHomographyInliersNeon(in, h, vecList.data(), &vecCount, threshold);
            const int32_t refStatus =
                countHomographyInliersScalar(in, h, refList.data(), &refCount, threshold);
            ASSERT_EQ(vecStatus, refStatus);
            ASSERT_EQ(vecCount, refCount);
            ASSERT_EQ(vecList, refList);
            // Status 0 means that every listed pair is an inlier. An empty list meets this
            // trivially, with count 0 and status 0.
            EXPECT_EQ(vecStatus, vecCount == length ? 0 : -1);
        }
    }
}

TEST(CountHomographyInliers, ThresholdBoundsSquaredDistance) {
    struct Case {
        float offset, threshold;
        bool inlier;
    };
    // The limit is on the squared distance and is strict: 1.9 px gives 3.61, below 4, while 2.1 px
    // gives 4.41. Zero distance fails at threshold 0 but passes at 1e-30.
    const Case cases[] = {{0.9f, 1.0f, true},  {1.1f, 1.0f, false}, {1.9f, 4.0f, true},
                          {2.1f, 4.0f, false}, {0.0f, 0.0f, false}, {0.0f, 1e-30f, true}};
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float negated[9] = {-2, 0, 0, 0, -2, 0, 0, 0, -2};  // same mapping, w = -2
    for (const Case& c : cases) {
        for (const float* h : {identity, negated}) {
            SCOPED_TRACE(::testing::Message() << c.offset << " px at threshold " << c.threshold
                                              << (h == negated ? ", negative w" : ""));
            // Five copies so both the vector body and the tail see the case.
            std::vector<float> a, b;
            for (int i = 0; i < 5; ++i) {
                a.insert(a.end(), {100.0f + i, 50.0f});
                b.insert(b.end(), {100.0f + i + c.offset, 50.0f});
            }
            const uint16_t indices[5] = {0, 1, 2, 3, 4};
            const HomographyFitInput in{a.data(), b.data(), 2, 2, 5, indices, 5};
            uint16_t list[5];
            // Five indices cannot give a count of 9, so the kernel has to write the count even
            // when nothing matches.
            uint32_t count = 9;
            const int32_t status = countHomographyInliersNeon(in, h, list, &count, c.threshold);
            EXPECT_EQ(count, c.inlier ? 5u : 0u);
            EXPECT_EQ(status, c.inlier ? 0 : -1);
        }
    }
}

// With all four pairs agreeing, the inlier ratio is 1 and the iteration limit drops to 0, so the
// first accepted sample ends the search.
TEST(FindHomographyRansac, FourExactPairsEndAfterOneIteration) {
    const cv::Matx33d H(1.1, 0.05, 12, -0.03, 0.95, -7, 1e-4, -5e-5, 1);
    const Correspondences c = makeCorrespondences(4, 1.0, H, 3);
    cv::Mat mask;
    const cv::Mat got = findHomographyRansac(c.reference, c.source, mask, 1.0);
    ASSERT_EQ(got.size(), cv::Size(3, 3));
    EXPECT_EQ(got.type(), CV_64F);
    EXPECT_EQ(got.at<double>(2, 2), 1.0);
    EXPECT_LT(cornerDistance(got, H), 0.05);
    // cv::Size is width then height, so this is one column with four rows, one per pair.
    EXPECT_EQ(mask.size(), cv::Size(1, 4));
    EXPECT_EQ(mask.type(), CV_8U);
    EXPECT_EQ(cv::countNonZero(mask), 4);
}

TEST(FindHomographyRansac, FindsTranslationAmongRandomPairs) {
    // 30 pairs follow one translation, 10 are random.
    const cv::Matx33d shift(1, 0, 6.5, 0, 1, -4.25, 0, 0, 1);
    cv::RNG rng(17);
    std::vector<cv::Point2f> reference, source;
    for (int i = 0; i < 40; ++i) {
        const cv::Point2f p(rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 480.0f));
        reference.push_back(p);
        source.push_back(i % 4 == 3
                             ? cv::Point2f(rng.uniform(0.0f, 640.0f), rng.uniform(0.0f, 480.0f))
                             : apply(shift, p));
    }
    cv::Mat mask;
    const cv::Mat got = findHomographyRansac(reference, source, mask, 1.0);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(cornerDistance(got, shift), 0.01);
    ASSERT_EQ(mask.rows, 40);
    // A random pair can land within a pixel of its shifted position by chance, at odds of about pi
    // / (640 * 480), or 1 in 100000, so a small allowance replaces an exact count.
    int extra = 0;
    for (int i = 0; i < 40; ++i) {
        if (i % 4 != 3)
            EXPECT_EQ(mask.at<uint8_t>(i), 1) << i;
        else
            extra += mask.at<uint8_t>(i);
    }
    EXPECT_LE(extra, 2);
}

// The algorithm restated from its description, with OpenCV's generator, so that the
// order of draws, the sample check, the iteration limit and the refit are all pinned.
cv::Mat referenceRansac(const Correspondences& c, cv::Mat& mask, double threshold) {
    const uint32_t n = static_cast<uint32_t>(c.reference.size());
    std::vector<uint16_t> P(n), current(n), best(n);
    // P starts as the identity and is never reset: each iteration shuffles the order left by the
    // one before, so a sample depends on all earlier draws.
    std::iota(P.begin(), P.end(), uint16_t{0});
    HomographyFitInput in{&c.reference[0].x, &c.source[0].x, 2, 2, n, nullptr, 0};
    cv::RNG rng;  // default state
    uint32_t bestCount = 0;
    // One above 2875, the largest value the formula below can give, so the first accepted sample
    // already lowers the limit.
    int32_t N = 2876;
    float h[9];
    for (int32_t iteration = 0; iteration < N; ++iteration) {
        // A partial Fisher-Yates shuffle: position j swaps with one from j to n - 1, so the first
        // four entries are distinct. It needs n of at least 4.
        for (uint32_t j = 0; j < 4; ++j)
            std::swap(P[j], P[j + static_cast<uint32_t>(rng.next()) % (n - j)]);
        in.indices = P.data();
        in.indexCount = 4;
        fitHomographyScalar(in, h);
        uint32_t k = 0;
        // A nonzero status means the model misses at least one of its own four sample pairs, as
        // with degenerate or non-finite samples. The iteration still counts toward N.
        if (countHomographyInliersScalar(in, h, current.data(), &k,
                                         static_cast<float>(threshold)) != 0)
            continue;
        in.indices = P.data() + 4;
        in.indexCount = n - 4;
        // The count is overwritten, not added to, so k now covers just the other n - 4 pairs.
        // Their indices go after the four sample indices already in current, making its first k +
        // 4 entries the full consensus.
        countHomographyInliersScalar(in, h, current.data() + 4, &k, static_cast<float>(threshold));
        // The strict comparison keeps the earliest of equally large consensus sets, which matters
        // because the refit depends on which set was kept.
        if (k + 4 > bestCount) {
            bestCount = k + 4;
            best = current;
            const double ratio = std::max(static_cast<double>(bestCount) / n, 0.2);
            N = static_cast<int32_t>(std::log(0.01) / std::log(1 - ratio * ratio * ratio * ratio));
        }
    }
    mask = cv::Mat::zeros(static_cast<int>(n), 1, CV_8U);
    // No sample passed its own check, so there is no model and the mask stays all zero.
    if (bestCount == 0) return cv::Mat();
    for (uint32_t k = 0; k < bestCount; ++k) mask.at<uint8_t>(best[k]) = 1;
    // The returned model is refitted to the whole consensus, while the mask keeps the inliers of
    // the four-pair model and is not recounted.
    in.indices = best.data();
    in.indexCount = bestCount;
    fitHomographyScalar(in, h);
    // The Mat header only wraps the local array h, so the clone is needed for the data to outlive
    // this function.
    return cv::Mat(3, 3, CV_32F, h).clone();
}

TEST(FindHomographyRansac, DeterministicAndEqualToItsDescription) {
    const cv::Matx33d H(0.99, 0.01, -3, 0.012, 1.01, 8, 3e-6, -2e-6, 1);
    struct Case {
        int n;
        double ratio;
        float noise;
        double threshold;
    };
    const Case cases[] = {{5, 0.8, 0.0f, 1.0},   {40, 0.75, 0.3f, 1.0},  {200, 0.5, 0.5f, 1.0},
                          {300, 0.3, 0.5f, 4.0}, {2000, 0.9, 0.4f, 1.0}, {30, 0.1, 0.0f, 1.0}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << cs.n << " pairs, ratio " << cs.ratio);
        const Correspondences c = makeCorrespondences(cs.n, cs.ratio, H, 1000 + cs.n, cs.noise);
        cv::Mat mask, again, expectedMask;
        const cv::Mat got = findHomographyRansac(c.reference, c.source, mask, cs.threshold);
        const cv::Mat repeat = findHomographyRansac(c.reference, c.source, again, cs.threshold);
        const cv::Mat expected = referenceRansac(c, expectedMask, cs.threshold);
        ASSERT_EQ(got.empty(), expected.empty());
        EXPECT_EQ(cv::norm(mask, expectedMask, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(mask, again, cv::NORM_INF), 0);
        if (got.empty()) continue;
        // The estimator returns doubles and the reference floats, and cv::norm needs matching
        // types. Widening float to double is exact, so a zero difference still demands equal
        // values.
        cv::Mat expected64;
        expected.convertTo(expected64, CV_64F);
        EXPECT_EQ(cv::norm(got, expected64, cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(got, repeat, cv::NORM_INF), 0);
        // With few inliers the consensus may not follow H, so those cases are checked only against
        // the reference.
        if (cs.ratio >= 0.5) {
            EXPECT_LT(cornerDistance(got, H), 1.0);
        }
    }
}

TEST(FindHomographyRansac, BadInputGivesDocumentedFailure) {
    const cv::Matx33d H = cv::Matx33d::eye();
    const Correspondences four = makeCorrespondences(4, 1.0, H, 5);
    // Its shape and values match no result expected below, so an untouched mask can be told from
    // one that was rewritten.
    const cv::Mat earlier = (cv::Mat_<uint8_t>(2, 1) << 7, 9);
    struct Case {
        const char* name;
        std::vector<cv::Point2f> reference, source;
        bool maskTouched;
    };
    std::vector<cv::Point2f> three(four.reference.begin(), four.reference.begin() + 3);
    std::vector<cv::Point2f> many(65536, cv::Point2f(1, 1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<cv::Point2f> nans(12, cv::Point2f(nan, 3));
    const std::vector<cv::Point2f> infs(12, cv::Point2f(5, -inf));
    std::vector<cv::Point2f> spread;
    // Distinct points that are not on one line, all at least 100 px from the origin. A singular
    // fit sends everything to (0, 0), so the squared errors are at least 100^2 + 50^2 = 12500
    // against a threshold of 1.
    for (int i = 0; i < 12; ++i) spread.emplace_back(100.0f + 37 * i, 50.0f + 11 * (i * i % 7));
    // All reference points equal: every fit is singular (h = 0 but h8 = 1).
    const std::vector<cv::Point2f> same(12, cv::Point2f(300, 200));
    const Case cases[] = {
        {"no pairs", {}, {}, false},
        {"three pairs", three, three, false},
        {"sizes differ", four.reference, three, false},
        {"more pairs than 16-bit indices", many, many, false},
        {"NaN everywhere", nans, nans, true},
        {"infinite source points", spread, infs, true},
        {"singular fits, sources far from the origin", same, spread, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying a Mat shares its pixels, so without the clone a write to mask would also change
        // earlier and hide itself from the comparison.
        cv::Mat mask = earlier.clone();
        const cv::Mat got = findHomographyRansac(c.reference, c.source, mask, 1.0);
        EXPECT_TRUE(got.empty());
        if (c.maskTouched) {
            EXPECT_EQ(mask.rows, static_cast<int>(c.reference.size()));
            EXPECT_EQ(cv::countNonZero(mask), 0);
        } else {
            EXPECT_EQ(cv::norm(mask, earlier, cv::NORM_INF), 0);
        }
    }
}

// Six of 60 exact pairs are spoiled. A sample of four avoids them with probability of about 0.65,
// so a usable model turns up quickly, and it must then keep exactly the other 54.
TEST(FindHomographyRansac, NonFinitePairsAreNeverInliers) {
    const cv::Matx33d H(1, 0.01, 4, -0.01, 1, -2, 0, 0, 1);
    Correspondences c = makeCorrespondences(60, 1.0, H, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (int i : {3, 17, 40}) c.reference[i].x = nan;
    for (int i : {5, 22}) c.source[i].y = inf;
    c.source[50] = cv::Point2f(-inf, inf);
    cv::Mat mask;
    const cv::Mat got = findHomographyRansac(c.reference, c.source, mask, 1.0);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(cornerDistance(got, H), 0.05);
    for (int i : {3, 17, 40, 5, 22, 50}) EXPECT_EQ(mask.at<uint8_t>(i), 0) << i;
    EXPECT_EQ(cv::countNonZero(mask), 54);
}

TEST(FindHomographyRansac, SingularSamplesNearTheOriginPass) {
    // The singular fit maps everything to (0, 0): accepted only when sources lie there.
    const std::vector<cv::Point2f> same(8, cv::Point2f(300, 200));
    // The squared distance to the origin is 0.25 + 0.25 = 0.5, below the threshold of 1, so all
    // eight pairs count as inliers of the singular model.
    const std::vector<cv::Point2f> nearOrigin(8, cv::Point2f(0.5f, -0.5f));
    cv::Mat mask;
    const cv::Mat got = findHomographyRansac(same, nearOrigin, mask, 1.0);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(cv::countNonZero(mask), 8);
    // The refit uses the same coinciding reference points and is singular too, leaving zeros
    // except for the fixed last entry.
    const cv::Mat expected = (cv::Mat_<double>(3, 3) << 0, 0, 0, 0, 0, 0, 0, 0, 1);
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace clarivex
