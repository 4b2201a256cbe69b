#include "fusion/box_filter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/simd.h"

namespace clarivex {

namespace {

// Largest area whose window sums stay below 2^32 for 8-bit samples.
constexpr int64_t kMaxIntegerArea = 16843009;  // floor((2^32 - 1) / 255)

// Reflect-101 of any position into 0..n-1 (n >= 1): period 2(n - 1), the edge sample
// not repeated; positions beyond one reflection keep reflecting, as small images need.
int mirror101(int64_t p, int n) {
    if (n == 1) return 0;
    const int64_t period = 2 * static_cast<int64_t>(n - 1);
    int64_t q = p % period;
    if (q < 0) q += period;
    return static_cast<int>(q < n ? q : period - q);
}

inline uint8_t normalise(uint32_t windowSum, BoxNormaliser n) {
    // W >> shift stays below 32768 for 8-bit input; taken as signed 16-bit as the vector
    // rounding doubling multiply takes it.
    const int32_t scaled = static_cast<int16_t>(windowSum >> n.shift);
    const int64_t v = (2 * static_cast<int64_t>(scaled) * n.mult + 32768) >> 16;
    return static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, v)));
}

template <int Shift>
inline uint16x8_t shiftRight(uint16x8_t v) {
    if constexpr (Shift == 0) return v;
    else return vshrq_n_u16(v, Shift);
}

template <int Shift>
inline uint32x4_t shiftRight(uint32x4_t v) {
    if constexpr (Shift == 0) return v;
    else return vshrq_n_u32(v, Shift);
}

// 8 window sums (below 32768 after the shift) to 8 bytes: Q15 rounding doubling high
// multiply, saturating narrow.
inline uint8x8_t normaliseEight(uint16x8_t scaled, int16x8_t mult) {
    return vqmovun_s16(vqrdmulhq_s16(vreinterpretq_s16_u16(scaled), mult));
}

template <int Shift>
int directRowNeon(const uint16_t* ext, int channels, int taps, BoxNormaliser n, uint8_t* out,
                  int count) {
    const int16x8_t mult = vdupq_n_s16(static_cast<int16_t>(n.mult));
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        uint16x8_t lo = vld1q_u16(ext + j), hi = vld1q_u16(ext + j + 8);
        for (int t = 1; t < taps; ++t) {
            lo = vaddq_u16(lo, vld1q_u16(ext + j + t * channels));
            hi = vaddq_u16(hi, vld1q_u16(ext + j + t * channels + 8));
        }
        vst1q_u8(out + j, vcombine_u8(normaliseEight(shiftRight<Shift>(lo), mult),
                                      normaliseEight(shiftRight<Shift>(hi), mult)));
    }
    return j;
}

template <int Shift>
int fromPrefixRowNeon(const uint32_t* prefix, int span, BoxNormaliser n, uint8_t* out,
                      int count) {
    const int16x8_t mult = vdupq_n_s16(static_cast<int16_t>(n.mult));
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        uint16x8_t scaled[2];
        for (int h = 0; h < 2; ++h) {
            const int at = j + 8 * h;
            // Even and odd elements apart; differences of running sums modulo 2^32 are exact
            // since W < 2^32. After the shift each fits 15 bits, so even | odd << 16 is the
            // eight 16-bit values in element order.
            const uint32x4x2_t ahead = vld2q_u32(prefix + at + span);
            const uint32x4x2_t behind = vld2q_u32(prefix + at);
            const uint32x4_t even = shiftRight<Shift>(vsubq_u32(ahead.val[0], behind.val[0]));
            const uint32x4_t odd = shiftRight<Shift>(vsubq_u32(ahead.val[1], behind.val[1]));
            scaled[h] = vreinterpretq_u16_u32(vorrq_u32(even, vshlq_n_u32(odd, 16)));
        }
        vst1q_u8(out + j, vcombine_u8(normaliseEight(scaled[0], mult), normaliseEight(scaled[1], mult)));
    }
    return j;
}

// Shifts are compile-time immediates in the vector forms: one instantiation per shift.
template <int... Shifts>
int dispatchFromPrefix(std::integer_sequence<int, Shifts...>, const uint32_t* prefix, int span,
                       BoxNormaliser n, uint8_t* out, int count) {
    int done = 0;
    ((n.shift == Shifts ? (done = fromPrefixRowNeon<Shifts>(prefix, span, n, out, count), 0) : 0), ...);
    return done;
}

// Column sums of more than 257 rows need 32 bits; a rare window, done in scalar code.
void columnUpdateRowWide(uint32_t* sums, const uint8_t* add, const uint8_t* sub, int count) {
    for (int j = 0; j < count; ++j) sums[j] += static_cast<uint32_t>(add[j]) - sub[j];
}

// Running sums along each channel of an interleaved row, after one zero sum per channel:
// prefix[t + channels] = prefix[t] + values[t]. The sums live in registers, one per channel.
template <typename T, int Channels>
void runningSumsOf(const T* values, size_t count, uint32_t* prefix) {
    uint32_t acc[Channels] = {};
    for (int c = 0; c < Channels; ++c) prefix[c] = 0;
    uint32_t* outSums = prefix + Channels;
    size_t t = 0;
    for (; t + Channels <= count; t += Channels)
        for (int c = 0; c < Channels; ++c) outSums[t + c] = acc[c] += values[t + c];
    for (; t < count; ++t) outSums[t] = acc[t % Channels] += values[t];  // a partial pixel
}

// The one definition of the running sums, for 16-bit and 32-bit column sums alike.
template <typename T>
void runningSums(const T* values, size_t count, int channels, uint32_t* prefix) {
    switch (channels) {
        case 1: runningSumsOf<T, 1>(values, count, prefix); break;
        case 2: runningSumsOf<T, 2>(values, count, prefix); break;
        case 3: runningSumsOf<T, 3>(values, count, prefix); break;
        default:
            for (int c = 0; c < channels; ++c) prefix[c] = 0;
            for (size_t t = 0; t < count; ++t) prefix[t + channels] = prefix[t] + values[t];
            break;
    }
}

bool overlaps(const cv::Mat& a, const cv::Mat& b) {
    const uint8_t* aEnd = a.data + a.step[0] * (a.rows - 1) + a.cols * a.elemSize();
    const uint8_t* bEnd = b.data + b.step[0] * (b.rows - 1) + b.cols * b.elemSize();
    return a.data < bEnd && b.data < aEnd;
}

// Rows stream through one buffer of column sums over the window's rows (updated by the
// row entering and the row leaving), mirrored at both ends, then summed across.
template <typename ColumnSum>
void integerBoxBlur(const cv::Mat& src, cv::Mat& out, int kw, int kh) {
    const int rows = src.rows, cols = src.cols, channels = src.channels();
    const int count = cols * channels;
    const int rw = kw / 2, rh = kh / 2;
    const BoxNormaliser n = boxNormaliser(kw * kh);
    const bool direct = std::is_same_v<ColumnSum, uint16_t> && kw <= 9 && int64_t{kw} * kh * 255 < 65536;

    // Column sums for columns -rw .. cols-1+rw; the middle is updated row by row.
    const size_t extCount = static_cast<size_t>(cols + 2 * rw) * channels;
    std::vector<ColumnSum> ext(extCount, 0);
    ColumnSum* sums = ext.data() + static_cast<size_t>(rw) * channels;
    std::vector<uint32_t> prefix(direct ? 0 : extCount + channels, 0);
    const std::vector<uint8_t> zeros(count, 0);

    // Written in place (out is src), a source row is still read up to rh + 1 rows after
    // its output row is written, and mirrored rows near the borders fall in the same
    // span: a ring of the last kh + 1 original rows (or all of them, if fewer) serves
    // every read. Rows enter the ring in order, before their output row is written.
    const bool inPlace = out.data == src.data;
    const int ringRows = inPlace ? std::min(kh + 1, rows) : 0;
    std::vector<uint8_t> ring(static_cast<size_t>(ringRows) * count);
    int nextRingRow = 0;
    auto sourceRow = [&](int r) -> const uint8_t* {
        return inPlace ? ring.data() + static_cast<size_t>(r % ringRows) * count : src.ptr<uint8_t>(r);
    };
    auto fillRing = [&](int upTo) {
        for (; inPlace && nextRingRow <= std::min(upTo, rows - 1); ++nextRingRow)
            std::memcpy(ring.data() + static_cast<size_t>(nextRingRow % ringRows) * count,
                        src.ptr<uint8_t>(nextRingRow), count);
    };

    auto update = [&](const uint8_t* add, const uint8_t* sub) {
        if constexpr (std::is_same_v<ColumnSum, uint16_t>) boxColumnUpdateRowNeon(sums, add, sub, count);
        else columnUpdateRowWide(sums, add, sub, count);
    };
    fillRing(rh);
    for (int j = -rh; j <= rh; ++j) update(sourceRow(mirror101(j, rows)), zeros.data());

    // Source column of every mirrored column -i and cols-1+i, i = 1..rw.
    std::vector<int> leftSource(rw + 1), rightSource(rw + 1);
    for (int i = 1; i <= rw; ++i) {
        leftSource[i] = mirror101(-i, cols);
        rightSource[i] = mirror101(cols - 1 + i, cols);
    }

    for (int y = 0; y < rows; ++y) {
        if (y > 0) {
            fillRing(y + rh);
            update(sourceRow(mirror101(y + rh, rows)), sourceRow(mirror101(y - 1 - rh, rows)));
        }
        for (int i = 1; i <= rw; ++i) {
            const int left = leftSource[i], right = rightSource[i];
            for (int c = 0; c < channels; ++c) {
                sums[-i * channels + c] = sums[left * channels + c];
                sums[(cols - 1 + i) * channels + c] = sums[right * channels + c];
            }
        }
        uint8_t* outRow = out.ptr<uint8_t>(y);
        if constexpr (std::is_same_v<ColumnSum, uint16_t>) {
            if (direct) {
                boxRowDirectNeon(ext.data(), channels, kw, n, outRow, count);
                continue;
            }
        }
        if constexpr (std::is_same_v<ColumnSum, uint16_t>)
            boxRunningSumsRowNeon(ext.data(), static_cast<int>(extCount), channels, prefix.data());
        else
            runningSums(ext.data(), extCount, channels, prefix.data());
        boxRowFromPrefixNeon(prefix.data(), kw * channels, n, outRow, count);
    }
}

}  // namespace

BoxNormaliser boxNormaliser(int area) {
    int e = 0;
    while ((int64_t{1} << e) < area) ++e;
    const int shift = e < 8 ? 0 : e - 7;
    const float mult = static_cast<float>(int64_t{1} << shift) / static_cast<float>(area) * 32768.0f + 0.5f;
    return {shift, static_cast<int>(mult)};
}

void boxColumnUpdateRowScalar(uint16_t* sums, const uint8_t* add, const uint8_t* sub, int i,
                              int count) {
    for (; i < count; ++i) sums[i] = static_cast<uint16_t>(sums[i] + add[i] - sub[i]);
}

void boxColumnUpdateRowNeon(uint16_t* sums, const uint8_t* add, const uint8_t* sub, int count) {
    const uint8x16_t zero = vdupq_n_u8(0);
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        const uint8x16_t a = vld1q_u8(add + j), s = vld1q_u8(sub + j);
        // Bytes widen by interleaving with zero (little-endian lanes).
        const uint16x8_t lo = vsubq_u16(vreinterpretq_u16_u8(vzip1q_u8(a, zero)), vreinterpretq_u16_u8(vzip1q_u8(s, zero)));
        const uint16x8_t hi = vsubq_u16(vreinterpretq_u16_u8(vzip2q_u8(a, zero)), vreinterpretq_u16_u8(vzip2q_u8(s, zero)));
        vst1q_u16(sums + j, vaddq_u16(vld1q_u16(sums + j), lo));
        vst1q_u16(sums + j + 8, vaddq_u16(vld1q_u16(sums + j + 8), hi));
    }
    boxColumnUpdateRowScalar(sums, add, sub, j, count);
}

void boxRowDirectScalar(const uint16_t* ext, int channels, int taps, BoxNormaliser n,
                        uint8_t* out, int i, int count) {
    for (; i < count; ++i) {
        uint32_t w = 0;
        for (int t = 0; t < taps; ++t) w += ext[i + t * channels];
        out[i] = normalise(w, n);
    }
}

void boxRowDirectNeon(const uint16_t* ext, int channels, int taps, BoxNormaliser n,
                      uint8_t* out, int count) {
    // A direct window has at most 257 samples: shift 0, 1 or 2.
    int j = 0;
    switch (n.shift) {
        case 0: j = directRowNeon<0>(ext, channels, taps, n, out, count); break;
        case 1: j = directRowNeon<1>(ext, channels, taps, n, out, count); break;
        case 2: j = directRowNeon<2>(ext, channels, taps, n, out, count); break;
        default: break;
    }
    boxRowDirectScalar(ext, channels, taps, n, out, j, count);
}

void boxRowFromPrefixScalar(const uint32_t* prefix, int span, BoxNormaliser n, uint8_t* out,
                            int i, int count) {
    for (; i < count; ++i) out[i] = normalise(prefix[i + span] - prefix[i], n);
}

void boxRowFromPrefixNeon(const uint32_t* prefix, int span, BoxNormaliser n, uint8_t* out,
                          int count) {
    // Areas up to 16843009 give shifts up to 18.
    const int j = dispatchFromPrefix(std::make_integer_sequence<int, 19>{}, prefix, span, n, out, count);
    boxRowFromPrefixScalar(prefix, span, n, out, j, count);
}

void boxRunningSumsRowScalar(const uint16_t* values, int count, int channels, uint32_t* prefix) {
    runningSums(values, static_cast<size_t>(count), channels, prefix);
}

void boxRunningSumsRowNeon(const uint16_t* values, int count, int channels, uint32_t* prefix) {
    // One channel runs four lanes at a time (two lane-shifted adds inside the vector, then
    // the carry). Interleaved channels keep one scalar chain each: de-interleaving loads
    // and stores measured slower than the independent chains under SIMDe.
    if (channels != 1) {
        boxRunningSumsRowScalar(values, count, channels, prefix);
        return;
    }
    prefix[0] = 0;
    uint32_t* outSums = prefix + 1;
    const uint32x4_t zero = vdupq_n_u32(0);
    uint32x4_t carry = zero;
    int t = 0;
    // Sixteen values per step: their own running sums first, off the carry's path, so the
    // chain from one step to the next is one add and one lane broadcast.
    for (; t + 16 <= count; t += 16) {
        uint32x4_t v[4];
        for (int h = 0; h < 2; ++h) {
            const uint16x8_t in = vld1q_u16(values + t + 8 * h);
            v[2 * h] = vreinterpretq_u32_u16(vzip1q_u16(in, vdupq_n_u16(0)));
            v[2 * h + 1] = vreinterpretq_u32_u16(vzip2q_u16(in, vdupq_n_u16(0)));
        }
        for (int q = 0; q < 4; ++q) {
            v[q] = vaddq_u32(v[q], vextq_u32(zero, v[q], 3));
            v[q] = vaddq_u32(v[q], vextq_u32(zero, v[q], 2));
        }
        for (int q = 1; q < 4; ++q) v[q] = vaddq_u32(v[q], vdupq_laneq_u32(v[q - 1], 3));
        for (int q = 0; q < 4; ++q) vst1q_u32(outSums + t + 4 * q, vaddq_u32(v[q], carry));
        carry = vaddq_u32(carry, vdupq_laneq_u32(v[3], 3));
    }
    uint32_t acc = vgetq_lane_u32(carry, 0);
    for (; t < count; ++t) outSums[t] = acc += values[t];
}

void fastBoxBlur(const cv::Mat& src, cv::Mat& dst, cv::Size ksize) {
    const int depth = src.depth(), channels = src.channels();
    const int64_t area = static_cast<int64_t>(ksize.width) * ksize.height;
    const bool integerPath = depth == CV_8U && channels >= 1 && channels <= 3 &&
                             ksize.width > 0 && ksize.height > 0 && (ksize.width & 1) &&
                             (ksize.height & 1) && area <= kMaxIntegerArea;
    // An empty image has nothing to filter (and the library filter would reject it).
    if (src.empty()) {
        dst.create(src.size(), src.type());
        return;
    }
    if (!integerPath) {
        cv::blur(src, dst, ksize, cv::Point(-1, -1), cv::BORDER_REFLECT_101);
        return;
    }
    // Keep src alive and readable even when dst is the same matrix or shares its pixels.
    const cv::Mat source = src;
    dst.create(source.size(), source.type());
    // The same pixels in place stream through a ring of source rows; any other overlap
    // (views shifted against each other) goes through a whole temporary image.
    const bool samePixels = dst.data == source.data && dst.step[0] == source.step[0];
    cv::Mat out = !samePixels && overlaps(source, dst) ? cv::Mat(source.size(), source.type()) : dst;
    if (area == 1) {
        source.copyTo(out);
    } else if (ksize.height <= 257) {
        integerBoxBlur<uint16_t>(source, out, ksize.width, ksize.height);
    } else {
        integerBoxBlur<uint32_t>(source, out, ksize.width, ksize.height);
    }
    if (out.data != dst.data) out.copyTo(dst);
}

}  // namespace clarivex
