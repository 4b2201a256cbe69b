#include "fusion/quality_depth.h"

#include <algorithm>
#include <cstring>

#include "fusion/focus_boundary.h"
#include "pipeline/executor.h"

namespace clarivex {
namespace {

// Columns in runs that share their two grid cells (left, right).
struct ColumnRun {
    int begin, end, left, right;
};

// A stretch of columns along a pair of cell rows: all one frame's (uniform), or between
// frames with the four cells each run reads.
struct Span {
    int begin, end;
    bool uniform;
    uint8_t frame;
    uint8_t cells[4];
};

// The spans of the cell rows `above` and `below`: neighbouring runs of one same frame
// merged into one.
void spansOf(const std::vector<ColumnRun>& runs, const uint8_t* la, const uint8_t* lb, std::vector<Span>& spans) {
    spans.clear();
    for (const ColumnRun& run : runs) {
        const uint8_t l = la[run.left];
        const bool uniform = la[run.right] == l && lb[run.left] == l && lb[run.right] == l;
        if (uniform && !spans.empty() && spans.back().uniform && spans.back().frame == l) {
            spans.back().end = run.end;
            continue;
        }
        spans.push_back({run.begin, run.end, uniform, l, {l, la[run.right], lb[run.left], lb[run.right]}});
    }
}

}  // namespace

void qualityDepthMap(const cv::Mat& gridLabels, const std::vector<uint8_t>& labelOf, int shift,
                     const ClarivexExecutor* executor, cv::Mat& depth) {
    const cv::Size grid = gridLabels.size();
    const int width = depth.cols;
    std::vector<ColumnRun> runs;
    for (int x = 0; x < width; ++x) {
        int l, r;
        interpolationCells(x, grid.width, shift, l, r);
        if (runs.empty() || runs.back().left != l || runs.back().right != r) runs.push_back({x, x, l, r});
        runs.back().end = x + 1;
    }
    runRowBands(executor, depth.rows, std::max(1, depth.rows / 32), [&](int begin, int end) {
        // Rows between the same two cell rows share their spans.
        std::vector<Span> spans;
        int spansAbove = -1, spansBelow = -1;
        for (int y = begin; y < end; ++y) {
            int above, below;
            interpolationCells(y, grid.height, shift, above, below);
            if (above != spansAbove || below != spansBelow) {
                spansOf(runs, gridLabels.ptr<uint8_t>(above), gridLabels.ptr<uint8_t>(below), spans);
                spansAbove = above;
                spansBelow = below;
            }
            uint8_t* d = depth.ptr<uint8_t>(y);
            const uint8_t* own = gridLabels.ptr<uint8_t>(std::min(grid.height - 1, y >> shift));
            for (const Span& span : spans) {
                if (span.uniform) {
                    std::memset(d + span.begin, labelOf[span.frame], static_cast<size_t>(span.end - span.begin));
                    continue;
                }
                // Between frames: a refined transition's frame when it is one of the cells',
                // else the frame of the pixel's own cell.
                const uint8_t* cells = span.cells;
                for (int x = span.begin; x < span.end; ++x) {
                    const uint8_t t = d[x];
                    const bool around = t == cells[0] || t == cells[1] || t == cells[2] || t == cells[3];
                    const uint8_t chosen = (t != kNoOverride && around) ? t : own[std::min(grid.width - 1, x >> shift)];
                    d[x] = labelOf[chosen];
                }
            }
        }
    });
}

}  // namespace clarivex
