/*
 * Measures fine detail per block of a luma plane: rows are smoothed, their Laplacian is squared
 * and summed into blocks, and each block's average level is kept beside it. Block rows run in
 * bands; each band has its own scratch buffers and writes its own rows of both output maps, so no
 * band waits for another's smoothed rows. Within a band, sums stay integers until a block row is
 * complete and are then converted to float. A coverage mask can be reduced to the same grid, where
 * one zero pixel clears its whole block.
 */
#include "fusion/focus_measure.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fusion/focus_energy_rows.h"
#include "fusion/vector_divide.h"
#include "pipeline/executor.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

// Exactly 4000000 pixels still gives 2 x 2 blocks; 2400 x 1800 (4320000) gives 4 x 4.
int focusBlockShift(cv::Size size) { return size.area() > 4000000 ? 2 : 1; }

// Rounds up, so leftover pixels get a partial block: width 10 at shift 2 gives (10 + 3) / 4 = 3
// columns, the last 2 pixels wide.
cv::Size focusBlockGrid(cv::Size size, int shift) {
    const int block = 1 << shift;
    return cv::Size((size.width + block - 1) / block, (size.height + block - 1) / block);
}

void focusEnergy(const cv::Mat& luma, int shift, const ClarivexExecutor* executor, cv::Mat& energy,
                 cv::Mat& mean) {
    const cv::Size grid = focusBlockGrid(luma.size(), shift);
    const int block = 1 << shift;
    energy.create(grid, CV_32FC1);
    mean.create(grid, CV_32FC1);
    const int w = luma.cols, h = luma.rows;
    // The block sums are 32-bit: an 8 x 8 block could reach 64 x 16320^2, past 2^32.
    CV_Assert(shift >= 0 && shift <= 2);
    runRowBands(executor, grid.height, std::max(1, grid.height / 16), [&](int begin, int end) {
        // Smoothed rows in a ring of three (row r at slot r mod 3), with replicated edges.
        std::vector<int16_t> ring(static_cast<size_t>(w + 2) * 3);
        std::vector<uint16_t> column(static_cast<size_t>(w) + 2);
        std::vector<uint32_t> sums(static_cast<size_t>(grid.width)), levels(sums.size());
        // The + 3 keeps the slot non-negative for r = -1 (slot 2); the + 1 leaves a cell before
        // column 0 for row[-1].
        auto rowOf = [&](int r) { return &ring[static_cast<size_t>((r + 3) % 3) * (w + 2) + 1]; };
        auto smooth = [&](int r) {
            int16_t* row = rowOf(r);
            focusSmoothRowTwoPassNeon(luma.ptr<uint8_t>(clampIndex(r - 1, h)), luma.ptr<uint8_t>(clampIndex(r, h)),
                                      luma.ptr<uint8_t>(clampIndex(r + 1, h)), column.data(), row, w);
            // The Laplacian reads one column beyond each end of the middle row.
            row[-1] = row[0];
            row[w] = row[w - 1];
        };
        const int first = begin * block;
        // The loop below only smooths one row ahead, so a band must first make the two rows before
        // that itself.
        smooth(first - 1);
        smooth(first);
        for (int by = begin; by < end; ++by) {
            std::fill(sums.begin(), sums.end(), 0u);
            std::fill(levels.begin(), levels.end(), 0u);
            const int rowEnd = std::min((by + 1) * block, h);
            for (int r = by * block; r < rowEnd; ++r) {
                // Overwrites the slot of row r - 2, which is no longer read; rows r - 1, r and r +
                // 1 are then all present.
                smooth(r + 1);
                focusEnergyRowNeon(rowOf(r - 1), rowOf(r), rowOf(r + 1), luma.ptr<uint8_t>(r), shift, sums.data(),
                                   levels.data(), w);
            }
            focusBlockFinishRowNeon(sums.data(), levels.data(), rowEnd - by * block, block, w, energy.ptr<float>(by),
                                    mean.ptr<float>(by), grid.width);
        }
    });
}

// Vertical sums first, then the horizontal pass over them. column is scratch of at least width + 2
// entries, one spare on each side.
void focusSmoothRowTwoPassNeon(const uint8_t* a, const uint8_t* b, const uint8_t* c, uint16_t* column,
                               int16_t* out, int width) {
    if (width <= 0) return;
    uint16_t* v = column + 1;
    int x = 0;
    // Sixteen columns per step, widened by zipping with zeros (one instruction on either
    // target, where SIMDe widens a 64-bit vector in halves).
    const uint8x16_t zero = vdupq_n_u8(0);
    auto low = [&](uint8x16_t bytes) { return vreinterpretq_u16_u8(vzip1q_u8(bytes, zero)); };
    auto high = [&](uint8x16_t bytes) { return vreinterpretq_u16_u8(vzip2q_u8(bytes, zero)); };
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t above = vld1q_u8(a + x), centre = vld1q_u8(b + x), below = vld1q_u8(c + x);
        vst1q_u16(v + x, vaddq_u16(vaddq_u16(low(above), low(below)), vshlq_n_u16(low(centre), 1)));
        vst1q_u16(v + x + 8, vaddq_u16(vaddq_u16(high(above), high(below)), vshlq_n_u16(high(centre), 1)));
    }
    for (; x < width; ++x) v[x] = static_cast<uint16_t>(a[x] + 2 * b[x] + c[x]);
    // Must sit between the passes: the horizontal one reads v[-1] and v[width], also in its vector
    // step, which loads up to v[x + 8].
    v[-1] = v[0];
    v[width] = v[width - 1];
    // At most 4 x 1020: the sums stay in 15 bits.
    x = 0;
    for (; x + 8 <= width; x += 8) {
        const uint16x8_t sum = vaddq_u16(vaddq_u16(vld1q_u16(v + x - 1), vld1q_u16(v + x + 1)), vshlq_n_u16(vld1q_u16(v + x), 1));
        vst1q_s16(out + x, vreinterpretq_s16_u16(sum));
    }
    for (; x < width; ++x) out[x] = static_cast<int16_t>(v[x - 1] + 2 * v[x] + v[x + 1]);
}

void focusBlockFinishRowScalar(const uint32_t* sums, const uint32_t* levels, int rows, int block, int width,
                               float* energy, float* mean, int bx, int blocks) {
    for (; bx < blocks; ++bx) {
        // The last block may be narrower: width 10, block 4, bx 2 gives min(10, 12) - 8 = 2
        // columns, so 8 pixels over 4 rows.
        const int count = rows * (std::min(width, (bx + 1) * block) - bx * block);
        // The smoothing scales by 16, hence its square by 256. Energy stays a sum, not divided by
        // the pixel count.
        energy[bx] = static_cast<float>(static_cast<double>(sums[bx]) / 256.0);
        mean[bx] = static_cast<float>(levels[bx]) / static_cast<float>(count);
    }
}

void focusBlockFinishRowNeon(const uint32_t* sums, const uint32_t* levels, int rows, int block, int width,
                             float* energy, float* mean, int blocks) {
    int bx = 0;
    // Whole blocks share one pixel count. The sum rounded to float and scaled by 2^-8
    // equals the scalar form's division in double rounded to float.
    const int whole = std::min(blocks, width / block);
    const float32x4_t count = vdupq_n_f32(static_cast<float>(rows * block));
    for (; bx + 4 <= whole; bx += 4) {
        vst1q_f32(energy + bx, vmulq_n_f32(vcvtq_f32_u32(vld1q_u32(sums + bx)), 1.0f / 256.0f));
        vst1q_f32(mean + bx, divideLanes(vcvtq_f32_u32(vld1q_u32(levels + bx)), count));
    }
    focusBlockFinishRowScalar(sums, levels, rows, block, width, energy, mean, bx, blocks);
}

// Resets every block row it touches to 1 before clearing, so a range that starts or ends inside a
// block row drops gaps found there by an earlier call.
void blockCoverageRows(const cv::Mat& coverage, int shift, cv::Range rows, cv::Mat& blocks) {
    if (rows.start >= rows.end) return;
    blocks.rowRange(rows.start >> shift, ((rows.end - 1) >> shift) + 1).setTo(1);
    // Gaps are few (the frame's edges): memchr skips to each one at memory speed.
    const size_t cols = static_cast<size_t>(coverage.cols);
    for (int y = rows.start; y < rows.end; ++y) {
        const uint8_t* c = coverage.ptr<uint8_t>(y);
        uint8_t* b = blocks.ptr<uint8_t>(y >> shift);
        // Each gap [begin, end) clears the blocks it touches.
        for (const uint8_t* gap = static_cast<const uint8_t*>(std::memchr(c, 0, cols)); gap != nullptr;) {
            const size_t begin = static_cast<size_t>(gap - c);
            size_t end = begin;
            while (end < cols && c[end] == 0) ++end;
            // end is exclusive, hence end - 1: columns [3, 9) at shift 2 clear blocks 0 to 2,
            // three bytes.
            std::memset(b + (begin >> shift), 0, ((end - 1) >> shift) - (begin >> shift) + 1);
            gap = end < cols ? static_cast<const uint8_t*>(std::memchr(c + end, 0, cols - end)) : nullptr;
        }
    }
}

// The full row range sets every block, so the newly allocated matrix needs no initial value.
cv::Mat blockCoverage(const cv::Mat& coverage, int shift) {
    cv::Mat blocks(focusBlockGrid(coverage.size(), shift), CV_8UC1);
    blockCoverageRows(coverage, shift, cv::Range(0, coverage.rows), blocks);
    return blocks;
}

}  // namespace clarivex
