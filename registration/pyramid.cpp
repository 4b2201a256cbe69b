/*
 * Shrinks two images by box averaging and, for each reduced level of the first image, builds a
 * 256-entry histogram equalization table. Each row task counts its finished row into one of eight
 * partial histograms, and finish() folds these into the table once the rows are counted.
 * Constructors allocate the outputs and keep cv::Mat headers onto the same pixels, so results
 * appear in the caller's matrices and a later task can name them as sources. A separate task maps
 * an image through such a table, and the last function chains three levels behind a caller's first
 * task.
 */
#include "registration/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/simd.h"

namespace clarivex {

// Each horizontal pair is truncated before the two rows are averaged with rounding up, so the
// order of steps affects the result: pairs (1, 2) and (4, 4) give 1 and 4, then (1 + 4 + 1) >> 1 =
// 3. The vector form finishes its rows here through startColumn, so both must keep the same
// arithmetic.
void downsampleRows2x2Scalar(const uint8_t* row0, const uint8_t* row1, int32_t sourceWidth,
                             uint8_t* out, int32_t outputWidth, int32_t startColumn) {
    // An odd last source column is dropped: a width of 7 yields 3 outputs and reads columns 0 to
    // 5.
    const int32_t width = std::min(outputWidth, sourceWidth / 2);
    for (int32_t k = std::max(startColumn, 0); k < width; ++k) {
        const int top = (row0[2 * k] + row0[2 * k + 1]) >> 1;
        const int bottom = (row1[2 * k] + row1[2 * k + 1]) >> 1;
        out[k] = static_cast<uint8_t>((top + bottom + 1) >> 1);
    }
}

void downsampleRows2x2Neon(const uint8_t* row0, const uint8_t* row1, int32_t sourceWidth,
                           uint8_t* out, int32_t outputWidth) {
    const int32_t width = std::min(outputWidth, sourceWidth / 2);
    int32_t k = 0;
    // Pairwise widening adds give each horizontal pair's sum in a 16-bit lane; >> 1
    // drops the fraction, vrhaddq_u16 is (a + b + 1) >> 1. (Interleaving loads would be
    // one instruction on Arm but are slow under SIMDe without SSSE3.)
    for (; k + 16 <= width; k += 16) {
        // One step consumes 32 bytes of each row. The loop condition k + 16 <= width implies 2k +
        // 32 <= sourceWidth, so the loads stay inside the row.
        const uint16x8_t top0 = vshrq_n_u16(vpaddlq_u8(vld1q_u8(row0 + 2 * k)), 1);
        const uint16x8_t top1 = vshrq_n_u16(vpaddlq_u8(vld1q_u8(row0 + 2 * k + 16)), 1);
        const uint16x8_t bottom0 = vshrq_n_u16(vpaddlq_u8(vld1q_u8(row1 + 2 * k)), 1);
        const uint16x8_t bottom1 = vshrq_n_u16(vpaddlq_u8(vld1q_u8(row1 + 2 * k + 16)), 1);
        // The averages never exceed 255, so the narrowing, which keeps only the low byte of each
        // lane, loses nothing.
        vst1q_u8(out + k, vcombine_u8(vmovn_u16(vrhaddq_u16(top0, bottom0)),
                                      vmovn_u16(vrhaddq_u16(top1, bottom1))));
    }
    // Continues at the first column the vector loop left; a row with fewer than 16 outputs is done
    // here entirely.
    downsampleRows2x2Scalar(row0, row1, sourceWidth, out, width, k);
}

// Unlike the 2x2 form, this truncates only once, after all 16 pixels are added: a sum of 47 gives
// 2.
void downsampleRows4x4Scalar(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                             const uint8_t* row3, int32_t sourceWidth, uint8_t* out,
                             int32_t outputWidth, int32_t startColumn) {
    const int32_t width = std::min(outputWidth, sourceWidth / 4);
    const uint8_t* rows[4] = {row0, row1, row2, row3};
    for (int32_t k = std::max(startColumn, 0); k < width; ++k) {
        int sum = 0;
        for (const uint8_t* row : rows)
            sum += row[4 * k] + row[4 * k + 1] + row[4 * k + 2] + row[4 * k + 3];
        out[k] = static_cast<uint8_t>(sum >> 4);
    }
}

void downsampleRows4x4Neon(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                           const uint8_t* row3, int32_t sourceWidth, uint8_t* out,
                           int32_t outputWidth) {
    const int32_t width = std::min(outputWidth, sourceWidth / 4);
    int32_t k = 0;
    for (; k + 16 <= width; k += 16) {
        // Quarter q covers outputs 4q .. 4q+3: lane j of its sum holds pixels 2j, 2j+1 of
        // all four rows (at most 8 * 255), the final pairwise add completes each 4x4 block.
        uint16x8_t quarter[4];
        for (int q = 0; q < 4; ++q) {
            // Each step covers 64 source columns, 16 per quarter, starting at 4k; with k + 16 <=
            // width the last load ends within sourceWidth.
            const int32_t x = 4 * k + 16 * q;
            uint16x8_t sum = vpaddlq_u8(vld1q_u8(row0 + x));
            sum = vpadalq_u8(sum, vld1q_u8(row1 + x));
            sum = vpadalq_u8(sum, vld1q_u8(row2 + x));
            quarter[q] = vpadalq_u8(sum, vld1q_u8(row3 + x));
        }
        // The pairwise add puts the first operand's sums in the lower lanes, so low holds outputs
        // k to k + 7 and high the next eight, in column order.
        const uint16x8_t low = vpaddq_u16(quarter[0], quarter[1]);
        const uint16x8_t high = vpaddq_u16(quarter[2], quarter[3]);
        // At most 16 * 255 = 4080: the sum >> 4 fits a byte, the fraction dropped.
        vst1q_u8(out + k, vcombine_u8(vshrn_n_u16(low, 4), vshrn_n_u16(high, 4)));
    }
    downsampleRows4x4Scalar(row0, row1, row2, row3, sourceWidth, out, width, k);
}

// The fold adds rows 1 to 7 into row 0 in place, so a second call on the same histogram would
// count them twice. Example: 4 pixels, one of value 10 and three of value 20, give cumulative
// values 63.75 and 255, so entries 0 to 9 are 0, 10 to 19 are 64, and 20 onwards are 255.
void buildEqualizationLut(cv::Mat& histogram, int32_t width, int32_t height, float* normalised,
                          float* cumulative, uint8_t* table) {
    int32_t* h = histogram.ptr<int32_t>(0);
    for (int r = 1; r < histogram.rows; ++r) {
        const int32_t* partial = histogram.ptr<int32_t>(r);
        for (int b = 0; b < 256; ++b) h[b] += partial[b];
    }
    const int64_t pixels = static_cast<int64_t>(width) * height;
    if (pixels <= 0) {
        // An empty level has no distribution; an all-zero table avoids 0 / 0.
        std::fill(normalised, normalised + 256, 0.0f);
        std::fill(cumulative, cumulative + 256, 0.0f);
        std::fill(table, table + 256, uint8_t{0});
        return;
    }
    const float n = static_cast<float>(static_cast<int32_t>(pixels));
    normalised[0] = static_cast<float>(h[0]) * 255.0f / n;
    cumulative[0] = normalised[0];
    // Truncation matters here: a quarter of the pixels at value 0 gives 63.75 and entry 63, where
    // the rounding used below would give 64.
    table[0] = static_cast<uint8_t>(static_cast<int32_t>(normalised[0]));
    for (int b = 1; b < 256; ++b) {
        normalised[b] = static_cast<float>(h[b]) * 255.0f / n;
        cumulative[b] = cumulative[b - 1] + normalised[b];
        // Adding up to 255 float terms can drift slightly from the exact total, so the clamp keeps
        // the value within a byte before the cast.
        const double rounded = std::floor(static_cast<double>(cumulative[b]) + 0.5);
        table[b] = static_cast<uint8_t>(std::min(std::max(rounded, 0.0), 255.0));
    }
}

namespace {

// The increments are plain, not atomic, so two rows that share a set of bins must not be counted
// at the same time.
inline void countRow(const uint8_t* row, int32_t width, int32_t* bins) {
    for (int32_t x = 0; x < width; ++x) ++bins[row[x]];
}

inline cv::Mat zeroHistogram() { return cv::Mat::zeros(8, 256, CV_32S); }

// A negative row count would become a huge unsigned one; it becomes zero rows instead.
inline uint32_t clampedRows(int rows) { return rows > 0 ? static_cast<uint32_t>(rows) : 0u; }

}  // namespace

// A histogram of the right shape is shared with the caller and not cleared here, so counts already
// in it would enter the table. One of another shape is replaced by a private zeroed one, leaving
// the caller's matrix untouched.
HistogramRowTask::HistogramRowTask(const cv::Mat& sourceImage, cv::Mat& tableOut,
                                   cv::Mat& histogramIn, RowTask* upstreamTask)
    : RowTask(clampedRows(sourceImage.rows), 8, 0, upstreamTask),
      source(sourceImage),
      histogram(histogramIn) {
    tableOut.create(1, 256, CV_8UC1);
    table = tableOut;
    if (histogram.rows != 8 || histogram.cols != 256 || histogram.type() != CV_32S)
        histogram = zeroHistogram();
}

// Rows 8 apart, such as 3 and 11, use the same partial histogram; rows closer together never do.
void HistogramRowTask::run(uint32_t row) {
    countRow(source.ptr<uint8_t>(static_cast<int>(row)), source.cols,
             histogram.ptr<int32_t>(static_cast<int>(row % 8)));
}

// Must follow the last run(): the fold writes into row 0, which is also the slot of rows 0, 8, 16
// and so on.
void HistogramRowTask::finish() {
    buildEqualizationLut(histogram, source.cols, source.rows, normalised, cumulative,
                         table.ptr<uint8_t>());
}

// Sizes are read now, so both sources must already be allocated, though their pixels may be filled
// later. Division drops leftover rows and columns: 1083 rows with factor 4 give 270, and the last
// 3 are not used.
DownsampledLevelTask::DownsampledLevelTask(int factor, const cv::Mat& a, const cv::Mat& b,
                                           cv::Mat& outA, cv::Mat& outB, cv::Mat& tableOut,
                                           RowTask* upstreamTask)
    : RowTask(clampedRows(a.rows / factor), 8, 1, upstreamTask), sourceA(a), sourceB(b) {
    outA.create(a.rows / factor, a.cols / factor, CV_8UC1);
    outB.create(b.rows / factor, b.cols / factor, CV_8UC1);
    tableOut.create(1, 256, CV_8UC1);
    outputA = outA;
    outputB = outB;
    table = tableOut;
    histogram = zeroHistogram();
}

// Reads the reduced row back from outputA, so it must be called after that row has been written.
void DownsampledLevelTask::countOutputRow(int row) {
    countRow(outputA.ptr<uint8_t>(row), outputA.cols, histogram.ptr<int32_t>(row % 8));
}

// Normalises by the size of the reduced A, the image whose pixels were counted, not by that of the
// source.
void DownsampledLevelTask::finish() {
    buildEqualizationLut(histogram, outputA.cols, outputA.rows, normalised, cumulative,
                         table.ptr<uint8_t>());
}

HalfPyramidTask::HalfPyramidTask(const cv::Mat& a, const cv::Mat& b, cv::Mat& outA,
                                 cv::Mat& outB, cv::Mat& tableOut, RowTask* upstreamTask)
    : DownsampledLevelTask(2, a, b, outA, outB, tableOut, upstreamTask) {}

// Output row i needs source rows 2i and 2i + 1 complete, which is why the task is given the
// producer of its source as upstream.
void HalfPyramidTask::run(uint32_t row) {
    const int i = static_cast<int>(row);
    downsampleRows2x2(sourceA.ptr<uint8_t>(2 * i), sourceA.ptr<uint8_t>(2 * i + 1),
                      sourceA.cols, outputA.ptr<uint8_t>(i), outputA.cols);
    // B is assumed at least as large as A; a smaller B is only filled where it exists.
    if (i < outputB.rows)
        downsampleRows2x2(sourceB.ptr<uint8_t>(2 * i), sourceB.ptr<uint8_t>(2 * i + 1),
                          sourceB.cols, outputB.ptr<uint8_t>(i), outputB.cols);
    countOutputRow(i);
}

QuarterPyramidTask::QuarterPyramidTask(const cv::Mat& a, const cv::Mat& b, cv::Mat& outA,
                                       cv::Mat& outB, cv::Mat& tableOut, RowTask* upstreamTask)
    : DownsampledLevelTask(4, a, b, outA, outB, tableOut, upstreamTask) {}

void QuarterPyramidTask::run(uint32_t row) {
    const int i = static_cast<int>(row);
    downsampleRows4x4(sourceA.ptr<uint8_t>(4 * i), sourceA.ptr<uint8_t>(4 * i + 1),
                      sourceA.ptr<uint8_t>(4 * i + 2), sourceA.ptr<uint8_t>(4 * i + 3),
                      sourceA.cols, outputA.ptr<uint8_t>(i), outputA.cols);
    // Skips rows that a shorter B does not have, which would otherwise be addressed past its end.
    if (i < outputB.rows)
        downsampleRows4x4(sourceB.ptr<uint8_t>(4 * i), sourceB.ptr<uint8_t>(4 * i + 1),
                          sourceB.ptr<uint8_t>(4 * i + 2), sourceB.ptr<uint8_t>(4 * i + 3),
                          sourceB.cols, outputB.ptr<uint8_t>(i), outputB.cols);
    // Only A is counted; B has no influence on the table.
    countOutputRow(i);
}

// The table is held by header, so its entries may be filled after construction as long as that
// happens in the same buffer before rows run.
LutRowTask::LutRowTask(const cv::Mat& sourceImage, cv::Mat& outputImage,
                       const cv::Mat& tableIn, RowTask* upstreamTask)
    : RowTask(clampedRows(sourceImage.rows), 8, 0, upstreamTask),
      source(sourceImage),
      table(tableIn) {
    outputImage.create(sourceImage.size(), CV_8UC1);
    output = outputImage;
    // A table that cannot be indexed by every byte would be read past its end.
    if (table.depth() != CV_8U || !table.isContinuous() || table.total() * table.channels() < 256) {
        // Falls back to the identity mapping, which copies the source unchanged. The rejected
        // table has another size, type or layout, so create() allocates a new buffer and the
        // caller's table is not overwritten.
        table.create(1, 256, CV_8UC1);
        for (int g = 0; g < 256; ++g) table.at<uint8_t>(0, g) = static_cast<uint8_t>(g);
    }
}

void LutRowTask::run(uint32_t row) {
    const int i = static_cast<int>(row);
    const uint8_t* s = source.ptr<uint8_t>(i);
    uint8_t* d = output.ptr<uint8_t>(i);
    const uint8_t* t = table.ptr<uint8_t>();
    for (int x = 0; x < source.cols; ++x) d[x] = t[s[x]];
}

// Level 0 of both pyramids must be allocated before the call, since the level sizes derive from
// it: 1920x1080 gives 960x540, 480x270 and 240x135. Table 0 is left to firstTask.
void buildPyramidLevels(RowTask& firstTask, std::vector<cv::Mat>& pyramidA,
                        std::vector<cv::Mat>& pyramidB, std::vector<cv::Mat>& tables) {
    if (pyramidA.size() < 4) pyramidA.resize(4);
    if (pyramidB.size() < 4) pyramidB.resize(4);
    if (tables.size() < 4) tables.resize(4);
    // Each constructor allocates its outputs at once, so a later task can take the
    // earlier one's output as a source before any row has run.
    HalfPyramidTask level1(pyramidA[0], pyramidB[0], pyramidA[1], pyramidB[1], tables[1],
                           &firstTask);
    QuarterPyramidTask level2(pyramidA[0], pyramidB[0], pyramidA[2], pyramidB[2], tables[2],
                              &level1);
    // Reads level 1, not level 2, although level 2 is its upstream; level 1 comes earlier in the
    // same chain. A quarter of a half makes this level an eighth of level 0 in each direction.
    QuarterPyramidTask level3(pyramidA[1], pyramidB[1], pyramidA[3], pyramidB[3], tables[3],
                              &level2);
    TaskPipeline pipeline;
    pipeline.add(firstTask);
    pipeline.add(level1);
    pipeline.add(level2);
    pipeline.add(level3);
    pipeline.execute();
}

}  // namespace clarivex
