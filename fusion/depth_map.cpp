#include "fusion/depth_map.h"

#include <atomic>
#include <vector>

#include "pipeline/executor.h"
#include "platform/log.h"
#include "platform/simd.h"

namespace clarivex {

namespace {

// |above(x-1) + above(x+1) + below(x-1) + below(x+1) - 4 centre(x)| with replicated
// columns; the kernel is zero-sum, so flat borders give 0 as the interior does.
inline int sharpnessAt(const uint8_t* above, const uint8_t* centre, const uint8_t* below,
                       int x, int width) {
    const int left = x > 0 ? x - 1 : 0;
    const int right = x + 1 < width ? x + 1 : width - 1;
    const int sum = above[left] + above[right] + below[left] + below[right] - 4 * centre[x];
    return sum < 0 ? -sum : sum;
}

// Columns per vector step: two 8-lane 16-bit halves.
constexpr int kLanes = 16;
// Row bands handed to the host's workers: a fixed count, independent of the executor.
constexpr int kRowBands = 32;
// Frames whose sums the bands take as they go (more are summed in a pass of their own).
constexpr int kMaxSummedFrames = 8;

// Columns x..end-1 of a row of `width` columns.
void depthMapColumns(const uint8_t* const* above, const uint8_t* const* centre,
                     const uint8_t* const* below, int frames, uint8_t* depth, int x, int end,
                     int width) {
    for (; x < end; ++x) {
        int best = sharpnessAt(above[0], centre[0], below[0], x, width);
        uint8_t index = 0;
        for (int k = 1; k < frames; ++k) {
            const int s = sharpnessAt(above[k], centre[k], below[k], x, width);
            // Strictly greater: ties keep the lower index.
            if (s > best) {
                best = s;
                index = static_cast<uint8_t>(k);
            }
        }
        depth[x] = index;
    }
}

}  // namespace

void depthMapRowScalar(const uint8_t* const* above, const uint8_t* const* centre,
                       const uint8_t* const* below, int frames, uint8_t* depth, int x,
                       int width) {
    depthMapColumns(above, centre, below, frames, depth, x, width, width);
}

namespace {

// Sixteen map columns x..x+15 (columns x-1..x+16 are read). Inlined with a constant frame
// count for the usual two and three frames, so the frame loop unrolls.
inline void depthBlock16(const uint8_t* const* above, const uint8_t* const* centre,
                         const uint8_t* const* below, int frames, uint8_t* depth, int x) {
    // Two halves of 8 columns, each in signed 16-bit lanes (sharpness 0..1020), so the
    // compare and the maximum are signed; the index is narrowed to bytes once at the end.
    // Bytes widen by interleaving with zero (little-endian lanes), one instruction on
    // every target.
    const uint8x16_t zero = vdupq_n_u8(0);
    int16x8_t best[2];
    int16x8_t index[2] = {vdupq_n_s16(0), vdupq_n_s16(0)};
    for (int k = 0; k < frames; ++k) {
        const uint8x16_t aboveLeft = vld1q_u8(above[k] + x - 1);
        const uint8x16_t aboveRight = vld1q_u8(above[k] + x + 1);
        const uint8x16_t belowLeft = vld1q_u8(below[k] + x - 1);
        const uint8x16_t belowRight = vld1q_u8(below[k] + x + 1);
        const uint8x16_t mid = vld1q_u8(centre[k] + x);
        const int16x8_t k16 = vdupq_n_s16(static_cast<int16_t>(k));
        for (int half = 0; half < 2; ++half) {
            auto widen = [&](uint8x16_t v) {
                return vreinterpretq_u16_u8(half == 0 ? vzip1q_u8(v, zero) : vzip2q_u8(v, zero));
            };
            // Diagonal sum 0..1020 and 4 * centre; their difference fits int16.
            const uint16x8_t sum = vaddq_u16(vaddq_u16(widen(aboveLeft), widen(belowLeft)),
                                             vaddq_u16(widen(aboveRight), widen(belowRight)));
            const uint16x8_t four = vshlq_n_u16(widen(mid), 2);
            const int16x8_t s = vabsq_s16(vreinterpretq_s16_u16(vsubq_u16(sum, four)));
            if (k == 0) {
                best[half] = s;
                continue;
            }
            // Strictly sharper lanes take k (ties keep the lower index). k exceeds every
            // index chosen so far, so the select is a maximum with the masked k.
            const uint16x8_t sharper = vcgtq_s16(s, best[half]);
            best[half] = vmaxq_s16(best[half], s);
            index[half] = vmaxq_s16(index[half], vandq_s16(vreinterpretq_s16_u16(sharper), k16));
        }
    }
    // Low bytes of the 16-bit indices, in column order.
    vst1q_u8(depth + x, vuzp1q_u8(vreinterpretq_u8_s16(index[0]), vreinterpretq_u8_s16(index[1])));
}

}  // namespace

void depthMapRowNeon(const uint8_t* const* above, const uint8_t* const* centre,
                     const uint8_t* const* below, int frames, uint8_t* depth, int width) {
    if (width <= 0) return;
    // Column 0 reads its replicated left neighbour; the vectors start at 1 and stop where
    // x + 1 + kLanes would pass the row, leaving the right border to the scalar form.
    depthMapColumns(above, centre, below, frames, depth, 0, 1, width);
    int x = 1;
    if (frames == 2) {
        for (; x + kLanes + 1 <= width; x += kLanes) depthBlock16(above, centre, below, 2, depth, x);
    } else if (frames == 3) {
        for (; x + kLanes + 1 <= width; x += kLanes) depthBlock16(above, centre, below, 3, depth, x);
    } else {
        for (; x + kLanes + 1 <= width; x += kLanes) depthBlock16(above, centre, below, frames, depth, x);
    }
    depthMapRowScalar(above, centre, below, frames, depth, x, width);
}

uint32_t byteRowSumScalar(const uint8_t* row, int width) {
    uint32_t sum = 0;
    for (int x = 0; x < width; ++x) sum += row[x];
    return sum;
}

uint32_t byteRowSumNeon(const uint8_t* row, int width) {
    // Pairwise sums into 16-bit lanes, accumulated into 32-bit lanes.
    uint32x4_t acc = vdupq_n_u32(0);
    int x = 0;
    for (; x + 16 <= width; x += 16) acc = vpadalq_u16(acc, vpaddlq_u8(vld1q_u8(row + x)));
    uint32_t lanes[4];
    vst1q_u32(lanes, acc);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + byteRowSumScalar(row + x, width - x);
}

namespace {

uint64_t planeSum(const cv::Mat& plane, int rows, int cols) {
    uint64_t sum = 0;
    for (int y = 0; y < rows; ++y) sum += byteRowSumNeon(plane.ptr<uint8_t>(y), cols);
    return sum;
}

}  // namespace

void computeDepthMap(const std::vector<cv::Mat>& frameList, cv::Mat& allFocusDepthMap,
                     std::vector<uint64_t>* frameSums) {
    if (frameSums) frameSums->assign(frameList.size(), 0);
    if (frameList.empty()) return;
    const int rows = frameList[0].rows;
    const int cols = frameList[0].cols;
    allFocusDepthMap.create(rows, cols, CV_8UC1);
    // Streams row by row from the luma planes: the sharpness of a row needs only its three
    // source rows, so no 16-bit plane per frame is kept. The sizes logged are those the
    // sharpness planes would have.
    CLARIVEX_LOGI("\n sharpnessWeightAllFocus[0].rows %d allFocusDepthMap.rows %d", rows,
                  allFocusDepthMap.rows);
    CLARIVEX_LOGI("\n sharpnessWeightAllFocus[0].cols %d allFocusDepthMap.cols %d", cols,
                  allFocusDepthMap.cols);
    if (rows == 0 || cols == 0) return;
    const int frames = static_cast<int>(frameList.size());
    if (frames == 1) {
        allFocusDepthMap.setTo(0);
        if (frameSums) (*frameSums)[0] = planeSum(frameList[0], rows, cols);
        return;
    }
    // Bands add their sums in when done; integer sums, so the order does not matter.
    std::vector<std::atomic<uint64_t>> sums(frameSums ? static_cast<size_t>(frames) : 0);
    for (auto& sum : sums) sum.store(0);
    // Rows in bands on the host's workers (one band without them); three row pointers
    // per frame, kept in one small allocation per band.
    runRowBands(currentExecutor(), rows, kRowBands, [&](int begin, int end) {
        std::vector<const uint8_t*> rowPointers(3 * static_cast<size_t>(frames));
        const uint8_t** above = rowPointers.data();
        const uint8_t** centre = above + frames;
        const uint8_t** below = centre + frames;
        uint64_t bandSums[kMaxSummedFrames] = {};
        for (int y = begin; y < end; ++y) {
            // Replicated rows: row -1 is row 0, row R is row R-1.
            const int up = y > 0 ? y - 1 : 0;
            const int down = y + 1 < rows ? y + 1 : rows - 1;
            for (int k = 0; k < frames; ++k) {
                above[k] = frameList[k].ptr<uint8_t>(up);
                centre[k] = frameList[k].ptr<uint8_t>(y);
                below[k] = frameList[k].ptr<uint8_t>(down);
            }
            depthMapRowNeon(above, centre, below, frames, allFocusDepthMap.ptr<uint8_t>(y), cols);
            // The centre rows were just read: summing them now costs no second pass.
            if (!sums.empty())
                for (int k = 0; k < frames && k < kMaxSummedFrames; ++k)
                    bandSums[k] += byteRowSumNeon(centre[k], cols);
        }
        for (size_t k = 0; k < sums.size() && k < static_cast<size_t>(kMaxSummedFrames); ++k)
            sums[k] += bandSums[k];
    });
    if (!frameSums) return;
    for (int k = 0; k < frames; ++k)
        (*frameSums)[k] = k < kMaxSummedFrames ? sums[k].load() : planeSum(frameList[k], rows, cols);
}

}  // namespace clarivex
