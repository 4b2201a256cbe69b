// Four-level luma pyramids (2x2 and 4x4 box reductions) and the per-level histogram
// equalization tables of the reference image, built as row tasks.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/row_task.h"

namespace clarivex {

// out[k] = (((row0[2k] + row0[2k+1]) >> 1) + ((row1[2k] + row1[2k+1]) >> 1) + 1) >> 1
// for k in [0, outputWidth). Vector form: 16 outputs per step, the tail by the scalar
// formula. outputWidth is clamped to sourceWidth / 2 so no byte past the rows is read.
void downsampleRows2x2Neon(const uint8_t* row0, const uint8_t* row1, int32_t sourceWidth,
                           uint8_t* out, int32_t outputWidth);
// The reference written from the formula; starts at output column startColumn.
void downsampleRows2x2Scalar(const uint8_t* row0, const uint8_t* row1, int32_t sourceWidth,
                             uint8_t* out, int32_t outputWidth, int32_t startColumn = 0);

// out[k] = (sum of rowj[4k .. 4k+3], j = 0..3) >> 4, the fraction dropped.
void downsampleRows4x4Neon(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                           const uint8_t* row3, int32_t sourceWidth, uint8_t* out,
                           int32_t outputWidth);
void downsampleRows4x4Scalar(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                             const uint8_t* row3, int32_t sourceWidth, uint8_t* out,
                             int32_t outputWidth, int32_t startColumn = 0);

// The operations the pyramid calls: the vector kernels.
inline void downsampleRows2x2(const uint8_t* row0, const uint8_t* row1, int32_t sourceWidth,
                              uint8_t* out, int32_t outputWidth) {
    downsampleRows2x2Neon(row0, row1, sourceWidth, out, outputWidth);
}
inline void downsampleRows4x4(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                              const uint8_t* row3, int32_t sourceWidth, uint8_t* out,
                              int32_t outputWidth) {
    downsampleRows4x4Neon(row0, row1, row2, row3, sourceWidth, out, outputWidth);
}

// Folds the 8 x 256 partial histogram (CV_32S, rows summed into row 0) into the
// classical equalization table of a width x height image: table[g] is 255 times the
// fraction of pixels at or below g (entry 0 truncated, the others rounded half up).
// normalised and cumulative receive 256 floats each; table 256 bytes.
void buildEqualizationLut(cv::Mat& histogram, int32_t width, int32_t height, float* normalised,
                          float* cumulative, uint8_t* table);

// Counts every row of A0 into its 8 x 256 histogram (row i into histogram row i mod 8);
// finish() turns it into the equalization table. Table (1 x 256 CV_8U) and zeroed
// histogram (8 x 256 CV_32S) come from the builder.
class HistogramRowTask final : public RowTask {
public:
    HistogramRowTask(const cv::Mat& source, cv::Mat& table, cv::Mat& histogram,
                     RowTask* upstream = nullptr);
    void run(uint32_t row) override;
    void finish() override;

    cv::Mat source;
    cv::Mat table;
    cv::Mat histogram;
    float normalised[256];
    float cumulative[256];
};

// A pyramid level made from A and B by a factor x factor box: (re)allocates both outputs
// and the table on construction, histograms the reduced A row by row, and builds its table
// in finish(). The two kinds differ only in the reduction kernel their run() uses.
class DownsampledLevelTask : public RowTask {
public:
    void finish() override;

    cv::Mat sourceA, sourceB;
    cv::Mat outputA, outputB;
    cv::Mat table;
    cv::Mat histogram;
    float normalised[256];
    float cumulative[256];

protected:
    DownsampledLevelTask(int factor, const cv::Mat& sourceA, const cv::Mat& sourceB,
                         cv::Mat& outputA, cv::Mat& outputB, cv::Mat& table, RowTask* upstream);
    // Counts one finished row of the reduced A into its slot of the histogram.
    void countOutputRow(int row);
};

// Halves A and B (2x2 box) into outputA / outputB.
class HalfPyramidTask final : public DownsampledLevelTask {
public:
    HalfPyramidTask(const cv::Mat& sourceA, const cv::Mat& sourceB, cv::Mat& outputA,
                    cv::Mat& outputB, cv::Mat& table, RowTask* upstream = nullptr);
    void run(uint32_t row) override;
};

// As HalfPyramidTask with a 4x4 box: outputs a quarter of the sources in each direction.
class QuarterPyramidTask final : public DownsampledLevelTask {
public:
    QuarterPyramidTask(const cv::Mat& sourceA, const cv::Mat& sourceB, cv::Mat& outputA,
                       cv::Mat& outputB, cv::Mat& table, RowTask* upstream = nullptr);
    void run(uint32_t row) override;
};

// output[i][x] = table[source[i][x]]. The output is (re)allocated to the source's size;
// table must hold 256 bytes.
class LutRowTask final : public RowTask {
public:
    LutRowTask(const cv::Mat& source, cv::Mat& output, const cv::Mat& table,
               RowTask* upstream = nullptr);
    void run(uint32_t row) override;

    cv::Mat source;
    cv::Mat output;
    cv::Mat table;
};

// Runs firstTask (which produces level 0 of both pyramids and table 0), then builds
// level 1 (half of level 0), level 2 (quarter of level 0) and level 3 (quarter of
// level 1) with tables 1 to 3. The three vectors are grown to four entries if shorter.
void buildPyramidLevels(RowTask& firstTask, std::vector<cv::Mat>& pyramidA,
                        std::vector<cv::Mat>& pyramidB, std::vector<cv::Mat>& tables);

}  // namespace clarivex
