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

// Block means of every channel of reference and frame where the block is fully covered
// (samples[c] for channel c), in block order.
void blockMeans(const cv::Mat& ref, const cv::Mat& frm, int channels, int block,
                const cv::Mat& coverage, int coverageScale, Samples* samples) {
    const int blocks = ref.cols / block;
    std::vector<uint32_t> sumsRef(static_cast<size_t>(blocks) * channels), sumsFrame(sumsRef.size());
    std::vector<const uint8_t*> refRows(static_cast<size_t>(block)), frameRows(refRows.size());
    const double n = static_cast<double>(block) * block;
    for (int by = 0; by + block <= ref.rows; by += block) {
        // Block rows whose sampled coverage rows have no gap at all are covered whole.
        bool rowsCovered = true;
        for (int y = by * coverageScale; rowsCovered && y < (by + block) * coverageScale; y += 2)
            rowsCovered = std::memchr(coverage.ptr<uint8_t>(y), 0, static_cast<size_t>(coverage.cols)) == nullptr;
        for (int r = 0; r < block; ++r) {
            refRows[r] = ref.ptr<uint8_t>(by + r);
            frameRows[r] = frm.ptr<uint8_t>(by + r);
        }
        blockSumsRowNeon(refRows.data(), block, channels, blocks, sumsRef.data());
        blockSumsRowNeon(frameRows.data(), block, channels, blocks, sumsFrame.data());
        for (int b = 0; b < blocks; ++b) {
            const int bx = b * block;
            bool covered = true;
            for (int y = by * coverageScale; !rowsCovered && covered && y < (by + block) * coverageScale; y += 2) {
                const uint8_t* cv = coverage.ptr<uint8_t>(y);
                for (int x = bx * coverageScale; x < (bx + block) * coverageScale; x += 2)
                    if (cv[x] == 0) { covered = false; break; }
            }
            if (!covered) continue;
            for (int c = 0; c < channels; ++c) {
                samples[c].reference.push_back(static_cast<double>(sumsRef[b * channels + c]) / n);
                samples[c].frame.push_back(static_cast<double>(sumsFrame[b * channels + c]) / n);
            }
        }
    }
}

// Least squares ref ~ g * frame + o on the kept samples, twice re-fitted without the
// samples whose residual exceeds 3 x the median absolute residual (at least 1.5 levels).
bool robustFit(const Samples& s, double centre, bool luma, double& gain, double& offset) {
    const size_t n = s.reference.size();
    if (n < 16) return false;
    std::vector<char> keep(n, 0);
    for (size_t i = 0; i < n; ++i) {
        // Clipped blocks say nothing about the gain.
        const double f = s.frame[i], r = s.reference[i];
        keep[i] = !luma || (f > 6.0 && f < 249.0 && r > 6.0 && r < 249.0);
    }
    gain = 1.0;
    offset = 0.0;
    for (int round = 0; round < 3; ++round) {
        double count = 0, mf = 0, mr = 0;
        for (size_t i = 0; i < n; ++i)
            if (keep[i]) { count += 1; mf += s.frame[i] - centre; mr += s.reference[i] - centre; }
        if (count < 16) return false;
        mf /= count;
        mr /= count;
        double sff = 0, sfr = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!keep[i]) continue;
            const double df = s.frame[i] - centre - mf, dr = s.reference[i] - centre - mr;
            sff += df * df;
            sfr += df * dr;
        }
        // A spread of under ~2 levels cannot carry a gain: offset only.
        gain = sff > 4.0 * count ? sfr / sff : 1.0;
        offset = mr - gain * mf;
        if (round == 2) break;
        std::vector<double> residual;
        residual.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (keep[i])
                residual.push_back(std::fabs(s.reference[i] - centre - gain * (s.frame[i] - centre) - offset));
        std::nth_element(residual.begin(), residual.begin() + residual.size() / 2, residual.end());
        const double limit = std::max(1.5, 3.0 * residual[residual.size() / 2]);
        for (size_t i = 0; i < n; ++i)
            if (keep[i] && std::fabs(s.reference[i] - centre - gain * (s.frame[i] - centre) - offset) > limit)
                keep[i] = 0;
    }
    return gain > 0.5 && gain < 2.0 && std::fabs(offset) < 96.0;
}

void fillTable(double gain, double offset, double centre, std::array<uint8_t, 256>& table) {
    for (int v = 0; v < 256; ++v) {
        const double mapped = centre + gain * (v - centre) + offset;
        table[v] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(mapped + 0.5))));
    }
}

}  // namespace

ExposureMatch fitExposure(const cv::Mat& referenceY, const cv::Mat& referenceVU,
                          const cv::Mat& frameY, const cv::Mat& frameVU, const cv::Mat& coverage) {
    ExposureMatch match;
    {
        Samples s;
        blockMeans(referenceY, frameY, 1, kLumaBlock, coverage, 1, &s);
        if (!robustFit(s, 0.0, true, match.gain[0], match.offset[0])) {
            match.gain[0] = 1.0;
            match.offset[0] = 0.0;
        }
    }
    Samples chroma[2];
    blockMeans(referenceVU, frameVU, 2, kLumaBlock / 2, coverage, 2, chroma);
    for (int c = 0; c < 2; ++c) {
        const Samples& s = chroma[c];
        if (!robustFit(s, 128.0, false, match.gain[1 + c], match.offset[1 + c])) {
            match.gain[1 + c] = 1.0;
            match.offset[1 + c] = 0.0;
        }
    }
    fillTable(match.gain[0], match.offset[0], 0.0, match.table[0]);
    fillTable(match.gain[1], match.offset[1], 128.0, match.table[1]);
    fillTable(match.gain[2], match.offset[2], 128.0, match.table[2]);
    return match;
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

void exposureAffineRowNeon(const ExposureAffine& affine, uint8_t* bytes, int count) {
    int x = 0;
    const int32_t m[4] = {affine.multiplier[0], affine.multiplier[1], affine.multiplier[0], affine.multiplier[1]};
    const int32_t a[4] = {affine.addend[0], affine.addend[1], affine.addend[0], affine.addend[1]};
    const int32x4_t multiplier = vld1q_s32(m), addend = vld1q_s32(a);
    auto map = [&](uint16x4_t v) {
        const int32x4_t mapped = vaddq_s32(vmulq_s32(vreinterpretq_s32_u32(vmovl_u16(v)), multiplier), addend);
        return vshrq_n_s32(mapped, 16);
    };
    // |v m + a| < 2^31: v <= 255, m < 2^18, |a| < 2^25. The narrowing saturates to 0..255.
    for (; x + 16 <= count; x += 16) {
        const uint8x16_t v = vld1q_u8(bytes + x);
        const uint16x8_t lo = vmovl_u8(vget_low_u8(v)), hi = vmovl_u8(vget_high_u8(v));
        const int16x8_t mappedLo = vcombine_s16(vqmovn_s32(map(vget_low_u16(lo))), vqmovn_s32(map(vget_high_u16(lo))));
        const int16x8_t mappedHi = vcombine_s16(vqmovn_s32(map(vget_low_u16(hi))), vqmovn_s32(map(vget_high_u16(hi))));
        vst1q_u8(bytes + x, vcombine_u8(vqmovun_s16(mappedLo), vqmovun_s16(mappedHi)));
    }
    exposureAffineRowScalar(affine, bytes, x, count);
}

void applyExposure(const ExposureMatch& match, cv::Mat& y, cv::Mat& vu) {
    auto identity = [](const std::array<uint8_t, 256>& t) {
        for (int v = 0; v < 256; ++v)
            if (t[v] != v) return false;
        return true;
    };
    const bool lumaIdentity = identity(match.table[0]);
    const bool chromaIdentity = identity(match.table[1]) && identity(match.table[2]);
    // The tables as fixed point where that gives them exactly: a vector row instead of a
    // lookup per byte.
    ExposureAffine luma{}, chroma{};
    const bool lumaAffine = exposureAffine(match.gain[0], match.offset[0], 0.0, match.table[0], luma.multiplier[0],
                                           luma.addend[0]);
    luma.multiplier[1] = luma.multiplier[0];
    luma.addend[1] = luma.addend[0];
    const bool chromaAffine =
        exposureAffine(match.gain[1], match.offset[1], 128.0, match.table[1], chroma.multiplier[0], chroma.addend[0]) &&
        exposureAffine(match.gain[2], match.offset[2], 128.0, match.table[2], chroma.multiplier[1], chroma.addend[1]);
    for (int r = 0; r < y.rows && !lumaIdentity; ++r) {
        uint8_t* p = y.ptr<uint8_t>(r);
        if (lumaAffine) {
            exposureAffineRowNeon(luma, p, y.cols);
            continue;
        }
        for (int x = 0; x < y.cols; ++x) p[x] = match.table[0][p[x]];
    }
    for (int r = 0; r < vu.rows && !chromaIdentity; ++r) {
        uint8_t* p = vu.ptr<uint8_t>(r);
        if (chromaAffine) {
            exposureAffineRowNeon(chroma, p, 2 * vu.cols);
            continue;
        }
        for (int x = 0; x < vu.cols; ++x) {
            p[2 * x] = match.table[1][p[2 * x]];
            p[2 * x + 1] = match.table[2][p[2 * x + 1]];
        }
    }
}

}  // namespace clarivex
