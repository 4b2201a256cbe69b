#include "entry/output_stage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "entry/cubic_resize.h"
#include "entry/nv21_bgr.h"
#include "entry/nv21_bgr_vector.h"
#include "pipeline/executor.h"
#include "pipeline/workspace.h"
#include "platform/log.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

constexpr int kBrightThreshold = 100;  // luma strictly above is the bright class
constexpr int kBorderCut = 50;

// out = trunc(value + offset) limited to 0..255, in float, as a table over the 256 values.
void buildOffsetTable(float offset, uint8_t* table) {
    for (int v = 0; v < 256; ++v) {
        if (std::isnan(offset)) {  // a class without pixels: no pixel uses this table
            table[v] = static_cast<uint8_t>(v);
            continue;
        }
        const float shifted = static_cast<float>(v) + offset;
        const float limited = std::fmin(255.0f, std::fmax(0.0f, shifted));
        table[v] = static_cast<uint8_t>(static_cast<int>(limited));
    }
}

bool fitsInt(uint32_t value) { return value <= static_cast<uint32_t>(INT_MAX); }

// Bands of row pairs handed to the executor; a fixed count, so the split never depends on
// the executor (the bytes do not depend on it either).
constexpr int kBandsWithExecutor = 32;

int bandCount(const ClarivexExecutor* executor) { return executor ? kBandsWithExecutor : 1; }

// The blurs and the edge emphasis of the opened mask into the given matrices (which may
// share memory where a result is no longer read: blur7 over `opened`, edges over blur5).
void brightEdgesInto(const cv::Mat& opened, cv::Mat& blur5, cv::Mat& blur7, cv::Mat& edges) {
    cv::GaussianBlur(opened, blur5, cv::Size(), 5.0, 5.0, cv::BORDER_REFLECT_101);
    cv::GaussianBlur(blur5, blur7, cv::Size(), 7.0, 7.0, cv::BORDER_REFLECT_101);
    // Bright just inside the bright regions' edges, dark just outside.
    cv::addWeighted(blur5, 30.0, blur7, -29.0, 0.0, edges);
}

// The edge image of the finish, in two frame-sized matrices instead of four.
cv::Mat purpleShadingEdges(const cv::Mat& fusedLuma) {
    cv::Mat opened = openedBrightMask(fusedLuma);
    cv::Mat blur5;
    brightEdgesInto(opened, blur5, opened, blur5);
    return blur5;
}

// Per-class luma tables that give each class of the blended luma the mean the fused image
// had in it; logs the statistics line.
struct ClassTables {
    uint8_t bright[256];
    uint8_t dark[256];
};

ClassTables classTables(const ClassSums& fusedSums, const cv::Mat& blendedLuma, const cv::Mat& fusedLuma) {
    const float avrgW = fusedSums.brightMean();
    const float avrgB = fusedSums.darkMean();
    const ClassSums blendedSums = sumByClassNeon(blendedLuma, fusedLuma);
    const float avrgW0 = blendedSums.brightMean();
    const float avrgB0 = blendedSums.darkMean();
    CLARIVEX_LOGD("cntW0 %d, cntB0 %d, avrgW %f, avrgB %f, avrgW0 %f, avrgB0 %f\n",
                  fusedSums.brightCount, fusedSums.darkCount, static_cast<double>(avrgW),
                  static_cast<double>(avrgB), static_cast<double>(avrgW0),
                  static_cast<double>(avrgB0));
    ClassTables tables;
    buildOffsetTable(avrgW - avrgW0, tables.bright);
    buildOffsetTable(avrgB - avrgB0, tables.dark);
    return tables;
}

void remapRow(const uint8_t* value, const uint8_t* fusedLuma, const ClassTables& tables, uint8_t* out,
              int width) {
    remapByClassRowScalar(value, fusedLuma, tables.bright, tables.dark, out, width);
}

// What the stage scales to the frame, as NV21 rows: the fused crop, or the finished
// type-1 crop less its border, whose luma still needs its class tables.
struct RestoreSource {
    cv::Mat y;          // 8UC1
    cv::Mat vu;         // 8UC2, row r of y takes row r/2
    cv::Mat classLuma;  // empty, or the fused luma over y that picks the table
    const ClassTables* tables = nullptr;
    ClassTableShifts shifts;  // of the tables, for the vector remap
    size_t lumaScratchBytes() const { return static_cast<size_t>(y.cols); }

    // BGR row r (pairs with chroma only; an odd last column is left as it is).
    const uint8_t* bgrRow(int r, uint8_t* lumaScratch, uint8_t* bgr) const {
        const uint8_t* luma = y.ptr<uint8_t>(r);
        if (tables) {
            remapRow(luma, classLuma.ptr<uint8_t>(r), *tables, lumaScratch, y.cols);
            luma = lumaScratch;
        }
        if (r / 2 < vu.rows) nv21ToBgrRowNeon(luma, vu.ptr<uint8_t>(r / 2), bgr, std::min(y.cols, 2 * vu.cols));
        return bgr;
    }

    // Row r as three float planes, for the planar resize (sides even).
    void planarRow(int r, uint8_t* lumaScratch, float* const planes[3]) const {
        const uint8_t* luma = y.ptr<uint8_t>(r);
        if (tables) {
            remapByClassRowNeon(luma, classLuma.ptr<uint8_t>(r), tables->bright, tables->dark, shifts, lumaScratch,
                                y.cols);
            luma = lumaScratch;
        }
        nv21ToPlanarFloatRowNeon(luma, vu.ptr<uint8_t>(r / 2), planes, y.cols);
    }
};

// Where the rows of one source plane lie in the output planes, when the source was made
// in them (the fused crop of a capture is written over its first registered frame, which
// lives in the output planes): row r of the view is row offset + r / divisor of output
// plane `plane` (0 luma, 1 chroma).
struct RowsInOutput {
    int plane = -1;  // -1: the view shares no byte with the output planes
    long long offset = 0;
    int divisor = 1;
};

struct SourceOverlap {
    RowsInOutput views[3];  // y, vu, classLuma
    bool representable = true;  // false: a view overlaps the output in a way rows do not describe
};

// Bytes [first, last) that the view's rows span.
void viewSpan(const cv::Mat& view, uintptr_t& first, uintptr_t& last) {
    first = reinterpret_cast<uintptr_t>(view.data);
    last = view.empty() ? first
                        : first + (view.rows - 1) * view.step[0] + static_cast<size_t>(view.cols) * view.elemSize();
}

SourceOverlap sourceOverlap(const RestoreSource& source, const OutputPlanes& planes) {
    SourceOverlap overlap;
    const size_t width = planes.width;
    const uintptr_t planeBegin[2] = {reinterpret_cast<uintptr_t>(planes.outputY),
                                     reinterpret_cast<uintptr_t>(planes.outputVU)};
    const size_t planeBytes[2] = {static_cast<size_t>(planes.height) * width,
                                  static_cast<size_t>(planes.height / 2) * width};
    const cv::Mat* views[3] = {&source.y, &source.vu, &source.classLuma};
    const int divisors[3] = {1, 2, 1};
    for (int v = 0; v < 3; ++v) {
        if (views[v]->empty()) continue;
        uintptr_t first, last;
        viewSpan(*views[v], first, last);
        for (int p = 0; p < 2; ++p) {
            if (first >= planeBegin[p] + planeBytes[p] || last <= planeBegin[p]) continue;
            // Inside one plane and with its stride, or no row mapping describes it.
            if (overlap.views[v].plane >= 0 || first < planeBegin[p] || last > planeBegin[p] + planeBytes[p] ||
                views[v]->step[0] != width) {
                overlap.representable = false;
                continue;
            }
            overlap.views[v] = {p, static_cast<long long>((first - planeBegin[p]) / width), divisors[v]};
        }
    }
    return overlap;
}

// Output pairs are held back until no source row still to be read lies in their rows:
// `nextRow` is the first source row not yet read (rows are read in increasing order).
bool pairIsClear(const SourceOverlap& overlap, int pair, int nextRow, int sourceRows) {
    if (nextRow >= sourceRows) return true;
    for (const RowsInOutput& rows : overlap.views) {
        if (rows.plane < 0) continue;
        const long long firstProtected = rows.offset + nextRow / rows.divisor;
        const long long lastWritten = rows.plane == 0 ? 2LL * pair + 1 : pair;
        if (lastWritten >= firstProtected) return false;
    }
    return true;
}

// The source row read last once destination pair `pair` is made.
int lastRowReadFor(const CubicResizePlan& plan, int pair) { return plan.sourceRow(2 * pair + 1, 3); }

// The most pairs the in-place restore holds back at once (a near-identity scale holds a
// few; a crop far smaller than its frame would hold most of the frame).
int pairsHeldBack(const CubicResizePlan& plan, const SourceOverlap& overlap, int pairs) {
    int flushed = 0, most = 0;
    for (int pair = 0; pair < pairs; ++pair) {
        const int next = lastRowReadFor(plan, pair) + 1;
        while (flushed <= pair && pairIsClear(overlap, flushed, next, plan.source.height)) ++flushed;
        most = std::max(most, pair + 1 - flushed);
    }
    return most;
}

constexpr int kMostPairsHeldBack = 64;

// Scales the source to the frame and converts it to NV21 in the caller's planes, two
// rows at a time, in bands of row pairs; no whole BGR image exists. A source inside the
// output planes is read ahead of the rows written over it: serially, each pair waits in a
// small queue until the rows it covers have been read.
void restoreStreamed(const RestoreSource& given, const OutputPlanes& planes,
                     const ClarivexExecutor* executor) {
    const int width = static_cast<int>(planes.width), height = static_cast<int>(planes.height);
    const CubicResizePlan plan = planCubicResize(given.y.size(), cv::Size(width, height));
    const int pairs = height / 2;
    RestoreSource source = given;
    SourceOverlap overlap = sourceOverlap(source, planes);
    bool aliased = false;
    for (const RowsInOutput& rows : overlap.views) aliased = aliased || rows.plane >= 0;
    aliased = aliased || !overlap.representable;
    if (aliased && (executor || !overlap.representable || pairsHeldBack(plan, overlap, pairs) > kMostPairsHeldBack)) {
        // Bands at once, or a long queue: the source leaves the output planes first.
        source.y = given.y.clone();
        source.vu = given.vu.clone();
        if (!given.classLuma.empty()) source.classLuma = given.classLuma.clone();
        overlap = SourceOverlap();
        aliased = false;
    }
    if (!aliased) {
        runRowBands(executor, pairs, bandCount(executor), [&](int begin, int end) {
            CubicPlanarRowResizer resizer(plan);
            std::vector<uint8_t> luma(source.lumaScratchBytes());
            const auto sourceRow = [&](int s, float* const rows[3]) { source.planarRow(s, luma.data(), rows); };
            for (int pair = begin; pair < end; ++pair) {
                for (int r = 2 * pair; r < 2 * pair + 2; ++r)
                    resizer.rowToNv21(r, sourceRow, planes.outputY + static_cast<size_t>(r) * width,
                                      r % 2 == 0 ? planes.outputVU + static_cast<size_t>(pair) * width : nullptr);
            }
        });
        return;
    }
    // Queue slots of two luma rows and one chroma row each.
    const int slots = pairsHeldBack(plan, overlap, pairs) + 1;
    std::vector<uint8_t> queue(static_cast<size_t>(slots) * 3 * width);
    const auto slotOf = [&](int pair) { return queue.data() + static_cast<size_t>(pair % slots) * 3 * width; };
    CubicPlanarRowResizer resizer(plan);
    std::vector<uint8_t> luma(source.lumaScratchBytes());
    const auto sourceRow = [&](int s, float* const rows[3]) { source.planarRow(s, luma.data(), rows); };
    int flushed = 0;
    const auto flush = [&](int pair) {
        const uint8_t* slot = slotOf(pair);
        std::memcpy(planes.outputY + static_cast<size_t>(2 * pair) * width, slot, 2 * static_cast<size_t>(width));
        std::memcpy(planes.outputVU + static_cast<size_t>(pair) * width, slot + 2 * width, width);
    };
    for (int pair = 0; pair < pairs; ++pair) {
        const int next = lastRowReadFor(plan, pair) + 1;
        // The pair's second row reads rows after its first is written: checked from there.
        const int nextAfterFirstRow = plan.sourceRow(2 * pair, 3) + 1;
        if (flushed == pair && pairIsClear(overlap, pair, nextAfterFirstRow, plan.source.height)) {
            // Nothing waits and the pair's rows are free as it is made: straight into them.
            uint8_t* y = planes.outputY + static_cast<size_t>(2 * pair) * width;
            resizer.rowToNv21(2 * pair, sourceRow, y, planes.outputVU + static_cast<size_t>(pair) * width);
            resizer.rowToNv21(2 * pair + 1, sourceRow, y + width, nullptr);
            ++flushed;
            continue;
        }
        uint8_t* slot = slotOf(pair);
        resizer.rowToNv21(2 * pair, sourceRow, slot, slot + 2 * width);
        resizer.rowToNv21(2 * pair + 1, sourceRow, slot + width, nullptr);
        while (flushed <= pair && pairIsClear(overlap, flushed, next, plan.source.height)) flush(flushed++);
    }
    while (flushed < pairs) flush(flushed++);
}

// The same bytes through whole images, for what the streamed resize does not cover.
void restoreWhole(const RestoreSource& source, const OutputPlanes& planes) {
    cv::Mat bgr = cv::Mat::zeros(source.y.size(), CV_8UC3);
    std::vector<uint8_t> luma(source.lumaScratchBytes());
    for (int r = 0; r < bgr.rows; ++r) source.bgrRow(r, luma.data(), bgr.ptr<uint8_t>(r));
    cv::Mat restored;
    cv::resize(bgr, restored, cv::Size(static_cast<int>(planes.width), static_cast<int>(planes.height)),
               0.0, 0.0, cv::INTER_CUBIC);
    bgr.release();
    cv::Mat outY(static_cast<int>(planes.height), static_cast<int>(planes.width), CV_8UC1, planes.outputY);
    cv::Mat outVU(static_cast<int>(planes.height / 2), static_cast<int>(planes.width / 2), CV_8UC2,
                  planes.outputVU);
    bgrToNv21(restored, outY, outVU);
}

// The type-1 finish streamed: each pair of crop rows is converted, blended with the edge
// image and converted back into the finished NV21 crop; the class statistics then give
// the tables that the restore applies to the finished luma.
void finishStreamed(FusedCrop& fused, const ClarivexExecutor* executor, Workspace* workspace) {
    const cv::Mat& luma = fused.luma;
    const ClassSums fusedSums = sumByClassNeon(luma, luma);
    const cv::Mat edges = purpleShadingEdges(luma);
    const int width = luma.cols;
    cv::Mat y2 = workspaceMat(workspace, "output.finishedY", luma.rows, width, CV_8UC1);
    cv::Mat vu2 = workspaceMat(workspace, "output.finishedVU", luma.rows / 2, width / 2, CV_8UC2);
    runRowBands(executor, luma.rows / 2, bandCount(executor), [&](int begin, int end) {
        for (int pair = begin; pair < end; ++pair) {
            for (int r = 2 * pair; r < 2 * pair + 2; ++r)
                blendEdgeNv21RowNeon(luma.ptr<uint8_t>(r), fused.chroma.ptr<uint8_t>(pair), edges.ptr<uint8_t>(r),
                                     y2.ptr<uint8_t>(r), r % 2 == 0 ? vu2.ptr<uint8_t>(pair) : nullptr, width);
        }
    });
    const ClassTables tables = classTables(fusedSums, y2, luma);
    std::copy(tables.bright, tables.bright + 256, fused.brightTable);
    std::copy(tables.dark, tables.dark + 256, fused.darkTable);
    fused.finishedY = y2;
    fused.finishedVU = vu2;
    fused.finished = true;
}

// What restoreAndWriteOutput scales: the finished crop less its border (type 1), or the
// fused crop.
RestoreSource restoreSource(const FusedCrop& fused, ClassTables& tables) {
    RestoreSource source;
    if (!fused.finished) {
        source.y = fused.luma;
        source.vu = fused.chroma;
        return source;
    }
    const int width = fused.finishedY.cols, height = fused.finishedY.rows;
    // A crop of 100 pixels or less on a side keeps its border rather than vanish.
    cv::Rect region(0, 0, width, height);
    if (width > 2 * kBorderCut && height > 2 * kBorderCut)
        region = cv::Rect(kBorderCut, kBorderCut, width - 2 * kBorderCut, height - 2 * kBorderCut);
    source.y = fused.finishedY(region);
    source.vu = fused.finishedVU(cv::Rect(region.x / 2, region.y / 2, region.width / 2, region.height / 2));
    source.classLuma = fused.luma(region);
    std::copy(fused.brightTable, fused.brightTable + 256, tables.bright);
    std::copy(fused.darkTable, fused.darkTable + 256, tables.dark);
    source.tables = &tables;
    source.shifts = classTableShifts(tables.bright, tables.dark);
    return source;
}

bool isEven(const cv::Mat& image) { return image.cols % 2 == 0 && image.rows % 2 == 0; }

}  // namespace

void blendEdgeRow(uint8_t* bgr, const uint8_t* edge, int width) {
    for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
            const int sum = bgr[3 * x + c] + edge[x];
            // sum / 2 with ties to even: an odd sum rounds to the even neighbour.
            bgr[3 * x + c] = static_cast<uint8_t>((sum >> 1) + (sum & (sum >> 1) & 1));
        }
    }
}

namespace {

// Whether out[v] = clamp(v + shift, 0, 255) for every v, and the shift.
bool tableShift(const uint8_t table[256], int& shift) {
    shift = table[0] == 255 ? 255 : -255;  // a table of one value only: all 255 or all 0
    for (int v = 0; v < 256; ++v)
        if (table[v] > 0 && table[v] < 255) {
            shift = table[v] - v;
            break;
        }
    for (int v = 0; v < 256; ++v)
        if (table[v] != std::min(255, std::max(0, v + shift))) return false;
    return true;
}

}  // namespace

ClassTableShifts classTableShifts(const uint8_t bright[256], const uint8_t dark[256]) {
    ClassTableShifts shifts;
    shifts.shifts = tableShift(bright, shifts.bright) && tableShift(dark, shifts.dark);
    return shifts;
}

void remapByClassRowScalar(const uint8_t* value, const uint8_t* fusedLuma, const uint8_t bright[256],
                           const uint8_t dark[256], uint8_t* out, int width, int x) {
    // The class picks the table by index rather than by a branch (classes change often
    // along a row).
    const uint8_t* const byClass[2] = {dark, bright};
    for (; x < width; ++x) out[x] = byClass[fusedLuma[x] > kBrightThreshold][value[x]];
}

// Sixteen values per step: each table as a saturating subtract and add of its shift's
// negative and positive parts, the class as a byte mask.
void remapByClassRowNeon(const uint8_t* value, const uint8_t* fusedLuma, const uint8_t bright[256],
                         const uint8_t dark[256], const ClassTableShifts& shifts, uint8_t* out, int width) {
    int x = 0;
    if (shifts.shifts) {
        const auto part = [](int v) { return vdupq_n_u8(static_cast<uint8_t>(std::max(0, v))); };
        const uint8x16_t brightUp = part(shifts.bright), brightDown = part(-shifts.bright);
        const uint8x16_t darkUp = part(shifts.dark), darkDown = part(-shifts.dark);
        const uint8x16_t threshold = vdupq_n_u8(kBrightThreshold);
        for (; x + 16 <= width; x += 16) {
            const uint8x16_t v = vld1q_u8(value + x);
            const uint8x16_t isBright = vcgtq_u8(vld1q_u8(fusedLuma + x), threshold);
            const uint8x16_t brightValue = vqaddq_u8(vqsubq_u8(v, brightDown), brightUp);
            const uint8x16_t darkValue = vqaddq_u8(vqsubq_u8(v, darkDown), darkUp);
            vst1q_u8(out + x, vbslq_u8(isBright, brightValue, darkValue));
        }
    }
    remapByClassRowScalar(value, fusedLuma, bright, dark, out, width, x);
}

ClassSums sumByClassScalar(const cv::Mat& values, const cv::Mat& fusedLuma) {
    ClassSums sums;
    for (int r = 0; r < values.rows; ++r) {
        const uint8_t* value = values.ptr<uint8_t>(r);
        const uint8_t* luma = fusedLuma.ptr<uint8_t>(r);
        for (int x = 0; x < values.cols; ++x) {
            if (luma[x] > kBrightThreshold) {
                ++sums.brightCount;
                sums.brightSum += static_cast<float>(value[x]);
            } else {
                ++sums.darkCount;
                sums.darkSum += static_cast<float>(value[x]);
            }
        }
    }
    return sums;
}

namespace {

constexpr float kExactBelow = 16777216.0f;  // 2^24: float sums of whole numbers below it are exact
constexpr int kMostUlpExponent = 8;          // ulps up to 256 (sums below 2^32)

// The class mask of sixteen pixels (bright, or its complement).
inline uint8x16_t classMask(const uint8_t* luma, bool bright) {
    const uint8x16_t isBright = vcgtq_u8(vld1q_u8(luma), vdupq_n_u8(kBrightThreshold));
    return bright ? isBright : vmvnq_u8(isBright);
}

inline bool anyLane(uint16x8_t v) {
    const uint64x2_t halves = vreinterpretq_u64_u16(v);
    return (vgetq_lane_u64(halves, 0) | vgetq_lane_u64(halves, 1)) != 0;
}

// The float sum of one class's values in a row, one value at a time (rows where the sum
// may change binade).
float addClassRowInFloat(float sum, const uint8_t* value, const uint8_t* luma, int width, bool bright) {
    for (int x = 0; x < width; ++x)
        if ((luma[x] > kBrightThreshold) == bright) sum += static_cast<float>(value[x]);
    return sum;
}

// The whole-number sum of one class's values in a row.
uint32_t classRowSum(const uint8_t* value, const uint8_t* luma, int width, bool bright) {
    uint32x4_t sums = vdupq_n_u32(0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const uint8x16_t v = vandq_u8(vld1q_u8(value + x), classMask(luma + x, bright));
        sums = vpadalq_u16(sums, vpaddlq_u8(v));
    }
    uint32_t sum = vaddvq_u32(sums);
    for (; x < width; ++x)
        if ((luma[x] > kBrightThreshold) == bright) sum += value[x];
    return sum;
}

// One float add in units of the sum's ulp 2^K, for a sum that stays in its binade: with
// v = q 2^K + rest, the sum m (in ulps) becomes m + q, or m + q + 1 when the rest is above
// half an ulp, or at exactly half the even one of the two (ties to even).
template <int K>
inline uint32_t addInUlps(uint32_t m, uint32_t v) {
    const uint32_t q = v >> K, rest = v & ((1u << K) - 1), half = 1u << (K - 1);
    if (rest == half) return (m + q + 1) & ~1u;
    return m + q + (rest > half ? 1u : 0u);
}

// A row of one class's values added to m in ulps 2^K. Only adds that meet exactly half an
// ulp depend on the sum itself; the others add a whole number of ulps each, and are summed
// sixteen at a time in any order until a block holds such a tie, whose values are then
// added one by one.
template <int K>
uint32_t addClassRowInUlps(uint32_t m, const uint8_t* value, const uint8_t* luma, int width, bool bright) {
    const uint16x8_t low = vdupq_n_u16((1u << K) - 1), half = vdupq_n_u16(1u << (K - 1));
    const uint8x16_t zeroBytes = vdupq_n_u8(0);
    uint32x4_t pending = vdupq_n_u32(0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        // Pixels of the other class add 0: no ulps and no tie.
        const uint8x16_t v = vandq_u8(vld1q_u8(value + x), classMask(luma + x, bright));
        uint16x8_t ulps[2], ties[2];
        for (int h = 0; h < 2; ++h) {
            const uint16x8_t wide = vreinterpretq_u16_u8(h ? vzip2q_u8(v, zeroBytes) : vzip1q_u8(v, zeroBytes));
            const uint16x8_t rest = vandq_u16(wide, low);
            // q, plus 1 from half an ulp up (a tie's own rounding is settled below).
            ulps[h] = vsubq_u16(vshrq_n_u16(wide, K), vcgeq_u16(rest, half));
            ties[h] = vceqq_u16(rest, half);
        }
        if (!anyLane(vorrq_u16(ties[0], ties[1]))) {
            pending = vpadalq_u16(vpadalq_u16(pending, ulps[0]), ulps[1]);
            continue;
        }
        m += vaddvq_u32(pending);
        pending = vdupq_n_u32(0);
        // One by one: a tie's ulps already hold the + 1, and its mask clears the odd bit.
        uint16_t add[16], tie[16];
        for (int h = 0; h < 2; ++h) {
            vst1q_u16(add + 8 * h, ulps[h]);
            vst1q_u16(tie + 8 * h, ties[h]);
        }
        for (int i = 0; i < 16; ++i) m = (m + add[i]) & ~static_cast<uint32_t>(tie[i] & 1u);
    }
    m += vaddvq_u32(pending);
    for (; x < width; ++x)
        if ((luma[x] > kBrightThreshold) == bright) m = addInUlps<K>(m, value[x]);
    return m;
}

using ClassRowInUlps = uint32_t (*)(uint32_t, const uint8_t*, const uint8_t*, int, bool);
const ClassRowInUlps kClassRowInUlps[kMostUlpExponent + 1] = {
    nullptr,
    addClassRowInUlps<1>, addClassRowInUlps<2>, addClassRowInUlps<3>, addClassRowInUlps<4>,
    addClassRowInUlps<5>, addClassRowInUlps<6>, addClassRowInUlps<7>, addClassRowInUlps<8>,
};

// One class's row added to its float sum, with the bytes of adding value by value.
float addClassRow(float sum, int count, const uint8_t* value, const uint8_t* luma, int width, bool bright) {
    // Every add of the row stays below sum + count * (255 + ulp / 2).
    if (static_cast<double>(sum) + 255.0 * count < kExactBelow)
        return sum + static_cast<float>(classRowSum(value, luma, width, bright));
    if (sum >= kExactBelow) {
        const int exponent = std::ilogb(sum);
        const int k = exponent - 23;  // the ulp of the sum's binade is 2^k
        if (k <= kMostUlpExponent &&
            static_cast<double>(sum) + count * (255.0 + std::ldexp(0.5, k)) < std::ldexp(1.0, exponent + 1)) {
            const uint32_t m = static_cast<uint32_t>(std::ldexp(sum, -k));
            return std::ldexp(static_cast<float>(kClassRowInUlps[k](m, value, luma, width, bright)), k);
        }
    }
    return addClassRowInFloat(sum, value, luma, width, bright);
}

}  // namespace

// Rows at a time: the counts by a vector pass, each class's sum in whole numbers while it
// is exact, in ulps of its binade while it stays in it, and value by value in float on the
// few rows where it changes binade.
ClassSums sumByClassNeon(const cv::Mat& values, const cv::Mat& fusedLuma) {
    ClassSums sums;
    for (int r = 0; r < values.rows; ++r) {
        const uint8_t* value = values.ptr<uint8_t>(r);
        const uint8_t* luma = fusedLuma.ptr<uint8_t>(r);
        const int width = values.cols;
        uint32x4_t counts = vdupq_n_u32(0);
        int x = 0;
        for (; x + 16 <= width; x += 16)
            counts = vpadalq_u16(counts, vpaddlq_u8(vandq_u8(classMask(luma + x, true), vdupq_n_u8(1))));
        int bright = static_cast<int>(vaddvq_u32(counts));
        for (; x < width; ++x) bright += luma[x] > kBrightThreshold;
        sums.brightSum = addClassRow(sums.brightSum, bright, value, luma, width, true);
        sums.darkSum = addClassRow(sums.darkSum, width - bright, value, luma, width, false);
        sums.brightCount += bright;
        sums.darkCount += width - bright;
    }
    return sums;
}

void blendEdgeNv21RowScalar(const uint8_t* y, const uint8_t* vu, const uint8_t* edge, uint8_t* outY,
                            uint8_t* outVU, int width, int x) {
    for (; x + 2 <= width; x += 2) {
        uint8_t bgr[6];
        nv21ToBgrRowScalar(y + x, vu + x, bgr, 2);
        blendEdgeRow(bgr, edge + x, 2);
        bgrToNv21RowScalar(bgr, outY + x, outVU ? outVU + x : nullptr, 2);
    }
}

namespace {

// (value + edge) / 2 with ties to even, in 16-bit lanes (sums up to 510).
inline uint16x8_t halfEvenSum(uint16x8_t value, uint16x8_t edge) {
    const uint16x8_t sum = vaddq_u16(value, edge);
    const uint16x8_t half = vshrq_n_u16(sum, 1);
    return vaddq_u16(half, vandq_u16(vandq_u16(sum, half), vdupq_n_u16(1)));
}

}  // namespace

// Sixteen pixels per step in 16-bit lanes, the converters' own arithmetic on both sides.
void blendEdgeNv21RowNeon(const uint8_t* y, const uint8_t* vu, const uint8_t* edge, uint8_t* outY,
                          uint8_t* outVU, int width) {
    const Nv21ToBgrFactors in = nv21ToBgrFactors();
    const BgrToNv21Factors out = bgrToNv21Factors();
    const uint8x16_t zeroBytes = vdupq_n_u8(0);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        int16x8_t values[3][2];
        bgrOfSixteenNv21(y + x, vu + x, values, in);
        const uint8x16_t edges = vld1q_u8(edge + x);
        const uint16x8_t edgeHalves[2] = {vreinterpretq_u16_u8(vzip1q_u8(edges, zeroBytes)),
                                          vreinterpretq_u16_u8(vzip2q_u8(edges, zeroBytes))};
        uint16x8_t blended[3][2];
        for (int c = 0; c < 3; ++c)
            for (int h = 0; h < 2; ++h) blended[c][h] = halfEvenSum(vreinterpretq_u16_s16(values[c][h]), edgeHalves[h]);
        storeLumaOfBgr16(outY + x, blended[0], blended[1], blended[2], out);
        if (outVU)
            storeVuOfEvenBgr(outVU + x, vuzp1q_u16(blended[0][0], blended[0][1]), vuzp1q_u16(blended[1][0], blended[1][1]),
                             vuzp1q_u16(blended[2][0], blended[2][1]), out);
    }
    blendEdgeNv21RowScalar(y, vu, edge, outY, outVU, width, x);
}

cv::Mat openedBrightMask(const cv::Mat& fusedLuma) {
    cv::Mat brightMask;
    cv::threshold(fusedLuma, brightMask, kBrightThreshold, 255, cv::THRESH_BINARY);
    // Opening with a 3x3 cross, one pass at a time; the border takes no part.
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
    cv::Mat opened;
    cv::erode(brightMask, opened, cross);
    brightMask.release();
    cv::erode(opened, opened, cross);
    cv::erode(opened, opened, cross);
    cv::dilate(opened, opened, cross);
    cv::dilate(opened, opened, cross);
    cv::dilate(opened, opened, cross);
    return opened;
}

BrightEdges emphasizeBrightEdges(const cv::Mat& opened) {
    BrightEdges e;
    brightEdgesInto(opened, e.blur5, e.blur7, e.edges);
    return e;
}

bool cropIsUsable(const CropRect& crop, int frameWidth, int frameHeight) {
    if (crop.width < 2 || crop.height < 2) return false;
    return static_cast<int64_t>(crop.x) + crop.width <= frameWidth &&
           static_cast<int64_t>(crop.y) + crop.height <= frameHeight;
}

FusedCrop fusedCropViews(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop) {
    FusedCrop fused;
    if (!cropIsUsable(crop, fusedY.cols, fusedY.rows)) return fused;
    if (static_cast<int64_t>(crop.x / 2) + crop.width / 2 > fusedVU.cols ||
        static_cast<int64_t>(crop.y / 2) + crop.height / 2 > fusedVU.rows)
        return fused;
    const cv::Rect lumaRect(static_cast<int>(crop.x), static_cast<int>(crop.y),
                            static_cast<int>(crop.width), static_cast<int>(crop.height));
    const cv::Rect chromaRect(lumaRect.x / 2, lumaRect.y / 2, lumaRect.width / 2,
                              lumaRect.height / 2);
    fused.luma = fusedY(lumaRect);
    fused.chroma = fusedVU(chromaRect);
    return fused;
}

FusedCrop convertFusedCrop(const cv::Mat& fusedY, const cv::Mat& fusedVU, const CropRect& crop) {
    FusedCrop fused = fusedCropViews(fusedY, fusedVU, crop);
    if (!fused.luma.empty()) nv21ToBgr(fused.luma, fused.chroma, fused.allFocusImage);
    return fused;
}

void finishPurpleShading(const cv::Mat& fusedLuma, cv::Mat& allFocusImage) {
    const ClassSums fusedSums = sumByClassNeon(fusedLuma, fusedLuma);
    cv::Mat edges = purpleShadingEdges(fusedLuma);
    cv::Mat edges3;
    cv::cvtColor(edges, edges3, cv::COLOR_GRAY2BGR);
    edges.release();
    cv::addWeighted(allFocusImage, 0.5, edges3, 0.5, 0.0, allFocusImage);
    edges3.release();

    cv::Mat y2, vu2;
    bgrToNv21(allFocusImage, y2, vu2);
    allFocusImage.release();
    const ClassTables tables = classTables(fusedSums, y2, fusedLuma);
    for (int r = 0; r < y2.rows; ++r)
        remapRow(y2.ptr<uint8_t>(r), fusedLuma.ptr<uint8_t>(r), tables, y2.ptr<uint8_t>(r), y2.cols);

    nv21ToBgr(y2, vu2, allFocusImage);
    // A crop of 100 pixels or less on a side keeps its border rather than vanish.
    if (allFocusImage.cols > 2 * kBorderCut && allFocusImage.rows > 2 * kBorderCut)
        allFocusImage = allFocusImage(cv::Rect(kBorderCut, kBorderCut,
                                               allFocusImage.cols - 2 * kBorderCut,
                                               allFocusImage.rows - 2 * kBorderCut));
}

void finishFusedCrop(FusedCrop& fused, int flag_AFBTYPE, const ClarivexExecutor* executor,
                     Workspace* workspace) {
    if (flag_AFBTYPE != 1 || fused.luma.empty()) return;
    // Rows are streamed in pairs: a crop with an odd side takes the whole-image steps.
    if (isEven(fused.luma)) {
        fused.allFocusImage.release();
        finishStreamed(fused, executor, workspace);
        return;
    }
    if (fused.allFocusImage.empty()) nv21ToBgr(fused.luma, fused.chroma, fused.allFocusImage);
    finishPurpleShading(fused.luma, fused.allFocusImage);
}

void restoreAndWriteOutput(FusedCrop& fused, const RunVerdict& verdict, const OutputPlanes& planes,
                           const ClarivexExecutor* executor) {
    const bool fusionRan = verdict.fusionRan;
    const bool runOk = verdict.runOk;
    const bool cropOk = !fused.luma.empty() && fitsInt(planes.width) &&
                        fitsInt(planes.height) && planes.width > 0 && planes.height > 0;
    if (fusionRan && !cropOk) CLARIVEX_LOGD("Fused crop is empty: center focus is output\n");
    // An NV21 frame needs even sides (every VU row serves two luma rows): an odd one
    // would leave rows or pairs of the converted image unwritten.
    const bool frameEven = planes.width % 2 == 0 && planes.height % 2 == 0;
    if (runOk && fusionRan && cropOk && !frameEven)
        CLARIVEX_LOGD("Frame size is odd: center focus is output\n");
    const bool writeFused = runOk && fusionRan && cropOk && frameEven;

    if (fusionRan && cropOk) {
        CLARIVEX_LOGD("Restore image buffer\n");
        // The restored frame exists only as the NV21 rows written into the output planes.
        CLARIVEX_LOGD("allFocusImage %d, ",
                      static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(planes.outputY))));
        CLARIVEX_LOGD("allFocusImage.cols %d, allFocusImage.rows %d\n", static_cast<int>(planes.width),
                      static_cast<int>(planes.height));
        CLARIVEX_LOGD("Convert BGR to NV21\n");
        // Nothing to make when the first frame is the output.
        if (writeFused) {
            const cv::Size frame(static_cast<int>(planes.width), static_cast<int>(planes.height));
            const bool wholeFinish = !fused.finished && !fused.allFocusImage.empty() && !isEven(fused.luma);
            ClassTables tables;
            const RestoreSource source = restoreSource(fused, tables);
            if (wholeFinish) {
                // An odd crop finished as whole images.
                cv::Mat restored;
                cv::resize(fused.allFocusImage, restored, frame, 0.0, 0.0, cv::INTER_CUBIC);
                cv::Mat outY(frame.height, frame.width, CV_8UC1, planes.outputY);
                cv::Mat outVU(frame.height / 2, frame.width / 2, CV_8UC2, planes.outputVU);
                bgrToNv21(restored, outY, outVU);
            } else if (isEven(fused.luma) && isEven(source.y) &&
                       cubicResizeHandles(source.y.size(), frame, CV_8UC3)) {
                restoreStreamed(source, planes, executor);
            } else {
                restoreWhole(source, planes);
            }
        }
    }
    fused = FusedCrop();

    CLARIVEX_LOGD("Copy result to image buffer\n");
    CLARIVEX_LOGD("clarivexWrapper success %d\n", writeFused ? 1 : 0);
    const size_t lumaBytes = static_cast<size_t>(planes.height) * planes.width;
    const size_t chromaBytes = static_cast<size_t>(planes.height / 2) * planes.width;
    if (writeFused) {
        CLARIVEX_LOGD("Normal fusion image\n");
    } else {
        // memmove: a framework may hand the first frame's planes as the output.
        std::memmove(planes.outputY, planes.firstY, lumaBytes);
        std::memmove(planes.outputVU, planes.firstVU, chromaBytes);
        CLARIVEX_LOGD("Abnormal fusion image (center focus is output)\n");
    }
}

}  // namespace clarivex
