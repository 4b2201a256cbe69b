#include "fusion/exposure_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/simd.h"

namespace clarivex {

void blockSumsRowScalar(const uint8_t* const* rows, int block, int channels, int blocks,
                        uint32_t* sums, int b) {
    for (; b < blocks; ++b)
        for (int c = 0; c < channels; ++c) {
            uint32_t sum = 0;
            for (int r = 0; r < block; ++r)
                for (int x = 0; x < block; ++x) sum += rows[r][(b * block + x) * channels + c];
            sums[b * channels + c] = sum;
        }
}

namespace {

inline uint32_t laneSum(uint16x8_t v) {
    const uint64x2_t s = vpaddlq_u32(vpaddlq_u16(v));
    return static_cast<uint32_t>(vgetq_lane_u64(s, 0) + vgetq_lane_u64(s, 1));
}

}  // namespace

void blockSumsRowNeon(const uint8_t* const* rows, int block, int channels, int blocks, uint32_t* sums) {
    int b = 0;
    // Blocks of 16 bytes (16 luma samples, or 8 VU pairs) and at most 16 rows: each 16-bit
    // lane sums at most 16 x 2 x 255.
    if (block * channels == 16 && block <= 16 && (channels == 1 || channels == 2)) {
        for (; b < blocks; ++b) {
            const size_t offset = static_cast<size_t>(b) * 16;
            if (channels == 1) {
                uint16x8_t acc = vdupq_n_u16(0);
                for (int r = 0; r < block; ++r) acc = vpadalq_u8(acc, vld1q_u8(rows[r] + offset));
                sums[b] = laneSum(acc);
            } else {
                uint16x8_t v = vdupq_n_u16(0), u = vdupq_n_u16(0);
                for (int r = 0; r < block; ++r) {
                    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(rows[r] + offset));
                    v = vaddq_u16(v, vandq_u16(pairs, vdupq_n_u16(0xff)));
                    u = vaddq_u16(u, vshrq_n_u16(pairs, 8));
                }
                sums[2 * b] = laneSum(v);
                sums[2 * b + 1] = laneSum(u);
            }
        }
    }
    blockSumsRowScalar(rows, block, channels, blocks, sums, b);
}

namespace {

constexpr int kLumaBlock = 16;  // chroma blocks are 8 x 8 VU pairs over the same area

struct Samples {
    std::vector<double> reference, frame;
};

// Block sums of every channel of a plane, block rows of `block` rows, in block order.
std::vector<uint32_t> planeBlockSums(const cv::Mat& plane, int channels, int block) {
    const int blocks = plane.cols / block, blockRows = plane.rows / block;
    std::vector<uint32_t> sums(static_cast<size_t>(blocks) * blockRows * channels);
    std::vector<const uint8_t*> rows(static_cast<size_t>(block));
    for (int k = 0; k < blockRows; ++k) {
        for (int r = 0; r < block; ++r) rows[r] = plane.ptr<uint8_t>(k * block + r);
        blockSumsRowNeon(rows.data(), block, channels, blocks, &sums[static_cast<size_t>(k) * blocks * channels]);
    }
    return sums;
}

}  // namespace

cv::Mat exposureBlockCoverage(const cv::Mat& coverage) {
    // A 16 x 16 block (8 x 8 VU pairs) counts as covered when coverage holds at every
    // even row and column in it. Gaps are few (the frame's edges): each one clears the
    // blocks of the even columns it holds.
    const int blocks = coverage.cols / kLumaBlock, blockRows = coverage.rows / kLumaBlock;
    cv::Mat covered(std::max(blockRows, 0), std::max(blocks, 0), CV_8UC1, cv::Scalar(1));
    const size_t cols = static_cast<size_t>(blocks) * kLumaBlock;
    for (int k = 0; k < blockRows && cols > 0; ++k) {
        uint8_t* b = covered.ptr<uint8_t>(k);
        for (int y = k * kLumaBlock; y < (k + 1) * kLumaBlock; y += 2) {
            const uint8_t* c = coverage.ptr<uint8_t>(y);
            for (const uint8_t* gap = static_cast<const uint8_t*>(std::memchr(c, 0, cols)); gap != nullptr;) {
                const size_t begin = static_cast<size_t>(gap - c);
                size_t end = begin;
                while (end < cols && c[end] == 0) ++end;
                const size_t firstEven = (begin + 1) & ~size_t{1}, lastEven = (end - 1) & ~size_t{1};
                if (firstEven <= lastEven)
                    std::memset(b + firstEven / kLumaBlock, 0, lastEven / kLumaBlock - firstEven / kLumaBlock + 1);
                gap = end < cols ? static_cast<const uint8_t*>(std::memchr(c + end, 0, cols - end)) : nullptr;
            }
        }
    }
    return covered;
}

ExposureReference exposureReference(const cv::Mat& referenceY, const cv::Mat& referenceVU) {
    ExposureReference r;
    r.lumaSums = planeBlockSums(referenceY, 1, kLumaBlock);
    r.chromaSums = planeBlockSums(referenceVU, 2, kLumaBlock / 2);
    return r;
}

namespace {

// Samples of the fit are means over windows of w x w blocks (w = fitWindow), every
// position of a window of covered blocks (samples[c] for channel c, in the order of the
// windows' first blocks). Sums are integers until the division, so the means are exact.
void windowMeans(const std::vector<uint32_t>& sumsRef, const std::vector<uint32_t>& sumsFrame, int channels,
                 int block, int w, const cv::Mat& covered, Samples* samples) {
    const int rows = covered.rows, cols = covered.cols;
    if (rows < w || cols < w) return;
    // Sums of w neighbouring blocks along each block row (covered blocks, every channel of
    // both frames), then of w such rows per window: at most 16 sums of 16 x 16 x 255,
    // within 32 bits.
    const int across = cols - w + 1;
    const size_t rowValues = static_cast<size_t>(across) * channels;
    std::vector<uint32_t> coveredRuns(static_cast<size_t>(rows) * across);
    std::vector<uint32_t> refRuns(static_cast<size_t>(rows) * rowValues), frameRuns(refRuns.size());
    for (int k = 0; k < rows; ++k) {
        const uint8_t* b = covered.ptr<uint8_t>(k);
        const uint32_t* ref = sumsRef.data() + static_cast<size_t>(k) * cols * channels;
        const uint32_t* frame = sumsFrame.data() + static_cast<size_t>(k) * cols * channels;
        uint32_t* coveredRow = coveredRuns.data() + static_cast<size_t>(k) * across;
        uint32_t* refRow = refRuns.data() + static_cast<size_t>(k) * rowValues;
        uint32_t* frameRow = frameRuns.data() + static_cast<size_t>(k) * rowValues;
        for (int x = 0; x < across; ++x) {
            uint32_t count = 0;
            for (int j = 0; j < w; ++j) count += b[x + j] != 0 ? 1u : 0u;
            coveredRow[x] = count;
            for (int c = 0; c < channels; ++c) {
                uint32_t r = 0, f = 0;
                for (int j = 0; j < w; ++j) {
                    r += ref[(x + j) * channels + c];
                    f += frame[(x + j) * channels + c];
                }
                refRow[x * channels + c] = r;
                frameRow[x * channels + c] = f;
            }
        }
    }
    const double n = static_cast<double>(block) * block * w * w;
    const size_t windows = static_cast<size_t>(rows - w + 1) * across;
    for (int c = 0; c < channels; ++c) {
        samples[c].reference.reserve(windows);
        samples[c].frame.reserve(windows);
    }
    const uint32_t all = static_cast<uint32_t>(w * w);
    for (int k = 0; k + w <= rows; ++k)
        for (int x = 0; x < across; ++x) {
            uint32_t count = 0;
            for (int a = 0; a < w; ++a) count += coveredRuns[static_cast<size_t>(k + a) * across + x];
            if (count != all) continue;
            for (int c = 0; c < channels; ++c) {
                uint32_t r = 0, f = 0;
                for (int a = 0; a < w; ++a) {
                    const size_t i = static_cast<size_t>(k + a) * rowValues + static_cast<size_t>(x) * channels + c;
                    r += refRuns[i];
                    f += frameRuns[i];
                }
                samples[c].reference.push_back(static_cast<double>(r) / n);
                samples[c].frame.push_back(static_cast<double>(f) / n);
            }
        }
}

// Windows of 4 x 4 blocks (64 luma pixels, several times the widest defocus blur) where
// the grid holds at least 64 of them, smaller ones on small frames. Over a window that
// wide a defocused frame's means follow the sharp frame's; over single blocks the blur
// narrows the spread of its means and the gain fitted between a sharp and a defocused
// frame falls short (by 8 % on a hand-held pair sharp over most of one frame).
int fitWindow(const cv::Mat& covered) {
    int w = 4;
    while (w > 1 && (covered.rows - w + 1) * (covered.cols - w + 1) < 64) --w;
    return w;
}

// The element that would stand at index k (< values.size()) if `values` (finite, not
// negative) were sorted, as nth_element finds it. Values are counted into buckets of an
// eighth of a level (all from 8 levels on in the last), so only the bucket that holds it
// is selected in; `atMost` short-cuts: when the element is certainly at most that value
// (its bucket ends there), `atMost` itself is returned.
double nthSmallest(const std::vector<double>& values, size_t k, double atMost) {
    constexpr int kBuckets = 65;
    auto bucketOf = [](double v) { return v < 8.0 ? static_cast<int>(v * 8.0) : kBuckets - 1; };
    size_t counts[kBuckets] = {};
    for (const double v : values) ++counts[bucketOf(v)];
    int bucket = 0;
    size_t before = 0;
    while (before + counts[bucket] <= k) before += counts[bucket++];
    if (bucket < kBuckets - 1 && (bucket + 1) / 8.0 <= atMost) return atMost;
    std::vector<double> inBucket;
    inBucket.reserve(counts[bucket]);
    for (const double v : values)
        if (bucketOf(v) == bucket) inBucket.push_back(v);
    std::nth_element(inBucket.begin(), inBucket.begin() + static_cast<std::ptrdiff_t>(k - before), inBucket.end());
    return inBucket[k - before];
}

}  // namespace

// The kept samples are held packed, in their order, so every sum adds what a pass over all
// samples skipping the dropped ones would.
bool robustExposureFit(const std::vector<double>& sampleReference, const std::vector<double>& sampleFrame,
                       double centre, bool luma, double& gain, double& offset) {
    const size_t n = sampleReference.size();
    if (n < 16) return false;
    std::vector<double> frame, reference;
    frame.reserve(n);
    reference.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // Clipped blocks say nothing about the gain.
        const double f = sampleFrame[i], r = sampleReference[i];
        if (!luma || (f > 6.0 && f < 249.0 && r > 6.0 && r < 249.0)) {
            frame.push_back(f);
            reference.push_back(r);
        }
    }
    gain = 1.0;
    offset = 0.0;
    std::vector<double> residual;
    for (int round = 0; round < 3; ++round) {
        const size_t kept = frame.size();
        double count = 0, mf = 0, mr = 0;
        for (size_t i = 0; i < kept; ++i) { count += 1; mf += frame[i] - centre; mr += reference[i] - centre; }
        if (count < 16) return false;
        mf /= count;
        mr /= count;
        double sff = 0, sfr = 0;
        for (size_t i = 0; i < kept; ++i) {
            const double df = frame[i] - centre - mf, dr = reference[i] - centre - mr;
            sff += df * df;
            sfr += df * dr;
        }
        // A spread of under ~2 levels cannot carry a gain: offset only.
        gain = sff > 4.0 * count ? sfr / sff : 1.0;
        offset = mr - gain * mf;
        if (round == 2) break;
        residual.resize(kept);
        for (size_t i = 0; i < kept; ++i)
            residual[i] = std::fabs(reference[i] - centre - gain * (frame[i] - centre) - offset);
        // A median of at most 0.5 gives the floor of 1.5 whatever it is exactly.
        const double limit = std::max(1.5, 3.0 * nthSmallest(residual, kept / 2, 0.5));
        size_t out = 0;
        for (size_t i = 0; i < kept; ++i) {
            if (residual[i] > limit) continue;
            frame[out] = frame[i];
            reference[out] = reference[i];
            ++out;
        }
        // Nothing dropped: the next round would fit the same samples to the same line.
        if (out == kept) break;
        frame.resize(out);
        reference.resize(out);
    }
    return gain > 0.5 && gain < 2.0 && std::fabs(offset) < 96.0;
}

namespace {

void fillTable(double gain, double offset, double centre, std::array<uint8_t, 256>& table) {
    for (int v = 0; v < 256; ++v) {
        const double mapped = centre + gain * (v - centre) + offset;
        table[v] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(mapped + 0.5))));
    }
}

}  // namespace

ExposureMatch fitExposure(const ExposureReference& reference, const cv::Mat& frameY, const cv::Mat& frameVU,
                          const cv::Mat& coverage) {
    ExposureMatch match;
    const cv::Mat covered = exposureBlockCoverage(coverage);
    const int window = fitWindow(covered);
    {
        Samples s;
        windowMeans(reference.lumaSums, planeBlockSums(frameY, 1, kLumaBlock), 1, kLumaBlock, window, covered, &s);
        if (!robustExposureFit(s.reference, s.frame, 0.0, true, match.gain[0], match.offset[0])) {
            match.gain[0] = 1.0;
            match.offset[0] = 0.0;
        }
    }
    Samples chroma[2];
    windowMeans(reference.chromaSums, planeBlockSums(frameVU, 2, kLumaBlock / 2), 2, kLumaBlock / 2, window, covered,
                chroma);
    for (int c = 0; c < 2; ++c) {
        const Samples& s = chroma[c];
        if (!robustExposureFit(s.reference, s.frame, 128.0, false, match.gain[1 + c], match.offset[1 + c])) {
            match.gain[1 + c] = 1.0;
            match.offset[1 + c] = 0.0;
        }
    }
    fillTable(match.gain[0], match.offset[0], 0.0, match.table[0]);
    fillTable(match.gain[1], match.offset[1], 128.0, match.table[1]);
    fillTable(match.gain[2], match.offset[2], 128.0, match.table[2]);
    return match;
}

ExposureMatch fitExposure(const cv::Mat& referenceY, const cv::Mat& referenceVU,
                          const cv::Mat& frameY, const cv::Mat& frameVU, const cv::Mat& coverage) {
    return fitExposure(exposureReference(referenceY, referenceVU), frameY, frameVU, coverage);
}

bool exposureAffine(double gain, double offset, double /*centre*/, const std::array<uint8_t, 256>& table,
                    int32_t& multiplier, int32_t& addend) {
    // The table's entry is about floor(gain v + centre (1 - gain) + offset + 1/2), clamped.
    // For a multiplier near gain x 2^16, every entry bounds the addend from both sides
    // (a clipped end only from one): any addend in the intersection gives the table.
    constexpr int64_t kOne = 65536;
    if (!(gain > 0.0 && gain < 2.0 && std::fabs(offset) < 256.0)) return false;
    const int64_t nearest = std::llround(gain * static_cast<double>(kOne));
    for (const int64_t step : {0, -1, 1, -2, 2}) {
        const int64_t m = nearest + step;
        int64_t low = -(int64_t{1} << 25), high = int64_t{1} << 25;
        for (int v = 0; v < 256 && low <= high; ++v) {
            const int64_t t = table[v];
            if (t > 0) low = std::max(low, t * kOne - v * m);
            if (t < 255) high = std::min(high, (t + 1) * kOne - 1 - v * m);
        }
        if (low > high) continue;
        multiplier = static_cast<int32_t>(m);
        addend = static_cast<int32_t>(low + (high - low) / 2);
        return true;
    }
    return false;
}

void exposureAffineRowScalar(const ExposureAffine& affine, uint8_t* bytes, int x, int count) {
    for (; x < count; ++x) {
        const int k = x & 1;
        const int32_t mapped = (bytes[x] * affine.multiplier[k] + affine.addend[k]) >> 16;
        bytes[x] = static_cast<uint8_t>(std::min(255, std::max(0, mapped)));
    }
}

namespace {

// Four lanes of 32-bit values clamped to 0..255 as sixteen bytes (q[0] first). Arm narrows
// with saturation twice; SIMDe widens and repacks each narrowing step there, so on x86
// the clamp comes first and the low halves are gathered by unzipping.
inline uint8x16_t clampedBytes(const int32x4_t q[4]) {
#if CLARIVEX_NATIVE_NEON
    const int16x8_t n0 = vcombine_s16(vqmovn_s32(q[0]), vqmovn_s32(q[1]));
    const int16x8_t n1 = vcombine_s16(vqmovn_s32(q[2]), vqmovn_s32(q[3]));
    return vcombine_u8(vqmovun_s16(n0), vqmovun_s16(n1));
#else
    const int32x4_t low = vdupq_n_s32(0), high = vdupq_n_s32(255);
    uint16x8_t halves[4];
    for (int k = 0; k < 4; ++k) halves[k] = vreinterpretq_u16_s32(vminq_s32(vmaxq_s32(q[k], low), high));
    const uint16x8_t n0 = vuzp1q_u16(halves[0], halves[1]), n1 = vuzp1q_u16(halves[2], halves[3]);
    return vuzp1q_u8(vreinterpretq_u8_u16(n0), vreinterpretq_u8_u16(n1));
#endif
}

}  // namespace

void exposureAffineRowNeon(const ExposureAffine& affine, uint8_t* bytes, int count) {
    int x = 0;
    const int32_t m[4] = {affine.multiplier[0], affine.multiplier[1], affine.multiplier[0], affine.multiplier[1]};
    const int32_t a[4] = {affine.addend[0], affine.addend[1], affine.addend[0], affine.addend[1]};
    const int32x4_t multiplier = vld1q_s32(m), addend = vld1q_s32(a);
    const uint8x16_t zero8 = vdupq_n_u8(0);
    const uint16x8_t zero16 = vdupq_n_u16(0);
    // |v m + a| < 2^31: v <= 255, m < 2^18, |a| < 2^25. Bytes are widened by zipping with
    // zeros (one instruction on either target); even lanes stay even.
    for (; x + 16 <= count; x += 16) {
        const uint8x16_t v = vld1q_u8(bytes + x);
        const uint16x8_t lo = vreinterpretq_u16_u8(vzip1q_u8(v, zero8)), hi = vreinterpretq_u16_u8(vzip2q_u8(v, zero8));
        int32x4_t q[4] = {vreinterpretq_s32_u16(vzip1q_u16(lo, zero16)), vreinterpretq_s32_u16(vzip2q_u16(lo, zero16)),
                          vreinterpretq_s32_u16(vzip1q_u16(hi, zero16)), vreinterpretq_s32_u16(vzip2q_u16(hi, zero16))};
        q[0] = vshrq_n_s32(vaddq_s32(vmulq_s32(q[0], multiplier), addend), 16);
        q[1] = vshrq_n_s32(vaddq_s32(vmulq_s32(q[1], multiplier), addend), 16);
        q[2] = vshrq_n_s32(vaddq_s32(vmulq_s32(q[2], multiplier), addend), 16);
        q[3] = vshrq_n_s32(vaddq_s32(vmulq_s32(q[3], multiplier), addend), 16);
        vst1q_u8(bytes + x, clampedBytes(q));
    }
    exposureAffineRowScalar(affine, bytes, x, count);
}

PreparedExposure prepareExposure(const ExposureMatch& match) {
    auto identity = [](const std::array<uint8_t, 256>& t) {
        for (int v = 0; v < 256; ++v)
            if (t[v] != v) return false;
        return true;
    };
    PreparedExposure p;
    p.table = match.table;
    p.lumaIdentity = identity(match.table[0]);
    p.chromaIdentity = identity(match.table[1]) && identity(match.table[2]);
    // The tables as fixed point where that gives them exactly: a vector row instead of a
    // lookup per byte.
    p.lumaAffine = exposureAffine(match.gain[0], match.offset[0], 0.0, match.table[0], p.luma.multiplier[0],
                                  p.luma.addend[0]);
    p.luma.multiplier[1] = p.luma.multiplier[0];
    p.luma.addend[1] = p.luma.addend[0];
    p.chromaAffine =
        exposureAffine(match.gain[1], match.offset[1], 128.0, match.table[1], p.chroma.multiplier[0], p.chroma.addend[0]) &&
        exposureAffine(match.gain[2], match.offset[2], 128.0, match.table[2], p.chroma.multiplier[1], p.chroma.addend[1]);
    return p;
}

void applyExposureRows(const PreparedExposure& exposure, cv::Mat& y, cv::Mat& vu, cv::Range lumaRows,
                       cv::Range chromaRows) {
    for (int r = lumaRows.start; r < lumaRows.end && !exposure.lumaIdentity; ++r) {
        uint8_t* p = y.ptr<uint8_t>(r);
        if (exposure.lumaAffine) {
            exposureAffineRowNeon(exposure.luma, p, y.cols);
            continue;
        }
        for (int x = 0; x < y.cols; ++x) p[x] = exposure.table[0][p[x]];
    }
    for (int r = chromaRows.start; r < chromaRows.end && !exposure.chromaIdentity; ++r) {
        uint8_t* p = vu.ptr<uint8_t>(r);
        if (exposure.chromaAffine) {
            exposureAffineRowNeon(exposure.chroma, p, 2 * vu.cols);
            continue;
        }
        for (int x = 0; x < vu.cols; ++x) {
            p[2 * x] = exposure.table[1][p[2 * x]];
            p[2 * x + 1] = exposure.table[2][p[2 * x + 1]];
        }
    }
}

void applyExposure(const ExposureMatch& match, cv::Mat& y, cv::Mat& vu) {
    applyExposureRows(prepareExposure(match), y, vu, cv::Range(0, y.rows), cv::Range(0, vu.rows));
}

}  // namespace clarivex
