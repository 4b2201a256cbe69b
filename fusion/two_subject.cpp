/*
 * Sharpens a luma plane around two face rectangles and fades the sharpened samples into the
 * original under soft weights. Each face is first enlarged and clamped to the image, then painted
 * into a byte map that a wide box blur turns into a gradual transition. The row kernels mix two
 * planes sample by sample under that map. The gap between the two lens positions decides whether
 * both faces share one blend or are blended one after the other, the second on top of the first's
 * result.
 */
#include "fusion/two_subject.h"

#include <algorithm>
#include <cstdlib>

#include <opencv2/imgproc.hpp>

#include "fusion/box_filter.h"
#include "platform/log.h"
#include "platform/simd.h"

namespace clarivex {
namespace {

// Odd, so the window is centred with a radius of 55. Away from the image borders, a weight reaches
// 255 only where the marked area extends 55 pixels in every direction, and falls to 0 beyond 55
// pixels outside it.
constexpr int kFaceWeightWindow = 111;

// Rectangle in 64 bits so that enlargement and clamping of any 32-bit face cannot wrap.
struct WideRect {
    int64_t x, y, w, h;
};

// Clamps to a cols x rows image, then replaces a rectangle that still lies outside by
// the fall-back. The survivors satisfy 0 <= x, x + w < cols (and likewise vertically).
cv::Rect clampFace(WideRect r, int cols, int rows, const cv::Rect& fallback) {
    // Cutting the left overhang off the width keeps the right edge where it was: x = -20, w = 120
    // becomes x = 0, w = 100.
    if (r.x < 0) {
        r.w += r.x;
        r.x = 0;
    }
    if (r.y < 0) {
        r.h += r.y;
        r.y = 0;
    }
    // Stops one column short of the border: with cols = 640, x = 600 and w = 100 the width becomes
    // 39. An origin at or past the border ends up with a negative width here, which the next test
    // catches.
    if (r.x + r.w >= cols) r.w = cols - r.x - 1;
    if (r.y + r.h >= rows) r.h = rows - r.y - 1;
    // A zero width or height passes; such a rectangle marks nothing later.
    if (cols < r.x || rows < r.y || r.w < 0 || r.h < 0) return fallback;
    return cv::Rect(static_cast<int>(r.x), static_cast<int>(r.y), static_cast<int>(r.w),
                    static_cast<int>(r.h));
}

// Softens the 0/255 face map in place with a window x window mean, mirrored borders.
// The integer filter needs an image larger than the radius; smaller ones (never fused by
// the entry point) take OpenCV's filter, which mirrors repeatedly.
void blurFaceWeight(cv::Mat& weight, int window) {
    const int radius = window / 2;
    if (weight.rows > radius && weight.cols > radius)
        fastBoxBlur(weight, weight, cv::Size(window, window));
    else
        cv::blur(weight, weight, cv::Size(window, window), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
}

}  // namespace

cv::Rect enlargeForegroundFace(int32_t x, int32_t y, int32_t w, int32_t h, int cols, int rows) {
    const int64_t w64 = w, h64 = h;
    // Adds about a quarter of the width on each side and half the height above and below: a face
    // at (100, 200) of 80 x 60 becomes (80, 170) of 120 x 120.
    const WideRect r{x - w64 / 4, y - h64 / 2, w64 + w64 / 2, 2 * h64};
    return clampFace(r, cols, rows, cv::Rect(0, 0, 64, 64));
}

cv::Rect enlargeBackgroundFace(int32_t x, int32_t y, int32_t w, int32_t h, int cols, int rows) {
    const int64_t w64 = w, h64 = h;
    // Reaches a full face height above and below, so the same 80 x 60 face at (100, 200) becomes
    // (80, 140) of 120 x 180.
    const WideRect r{x - w64 / 4, y - h64, w64 + w64 / 2, 3 * h64};
    return clampFace(r, cols, rows, cv::Rect(64, 64, 32, 32));
}

cv::Mat buildFaceWeight(int rows, int cols, const cv::Rect& foreground,
                        const cv::Rect& background, int selection) {
    cv::Mat weight = cv::Mat::zeros(rows, cols, CV_8UC1);
    // Clipping keeps a fall-back rectangle of a very small image inside the plane.
    const cv::Rect image(0, 0, cols, rows);
    // Painting a constant rather than adding keeps overlapping rectangles at 255.
    auto mark = [&](const cv::Rect& r) {
        const cv::Rect inside = r & image;
        if (!inside.empty()) weight(inside).setTo(255);
    };
    if (selection == kFaceWeightBoth || selection == kFaceWeightForeground) mark(foreground);
    if (selection == kFaceWeightBoth || selection == kFaceWeightBackground) mark(background);
    blurFaceWeight(weight, kFaceWeightWindow);
    return weight;
}

void fuseByWeightRowScalar(const uint8_t* a, const uint8_t* b, const uint8_t* w, uint8_t* out,
                           int x, int count) {
    for (; x < count; ++x) {
        // The two weights sum to 255, so the total peaks at 65025 and fits 16 bits. For a = 100, b
        // = 200, w = 51 it is 30600, giving 120; w = 0 returns a exactly and w = 255 returns b.
        const uint16_t acc = static_cast<uint16_t>(a[x] * (255 - w[x]) + b[x] * w[x]);
        out[x] = static_cast<uint8_t>(static_cast<int>(static_cast<double>(acc) / 255.0));
    }
}

void fuseByWeightRowNeon(const uint8_t* a, const uint8_t* b, const uint8_t* w, uint8_t* out,
                         int count) {
    const uint16x8_t one = vdupq_n_u16(1);
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const uint8x16_t va = vld1q_u8(a + x);
        const uint8x16_t vb = vld1q_u8(b + x);
        const uint8x16_t vw = vld1q_u8(w + x);
        const uint8x16_t vwi = vmvnq_u8(vw);  // 255 - w
        uint16x8_t lo = vmull_u8(vget_low_u8(va), vget_low_u8(vwi));
        uint16x8_t hi = vmull_u8(vget_high_u8(va), vget_high_u8(vwi));
        lo = vmlal_u8(lo, vget_low_u8(vb), vget_low_u8(vw));
        hi = vmlal_u8(hi, vget_high_u8(vb), vget_high_u8(vw));
        // acc <= 255 * 255, where (acc + 1 + (acc >> 8)) >> 8 equals acc / 255 truncated
        // and the sum stays below 2^16.
        lo = vaddq_u16(vsraq_n_u16(lo, lo, 8), one);
        // For acc = 30600 this is 30600 + 119 + 1 = 30720, and the shift by 8 yields 120, matching
        // the scalar row.
        hi = vaddq_u16(vsraq_n_u16(hi, hi, 8), one);
        vst1q_u8(out + x, vcombine_u8(vshrn_n_u16(lo, 8), vshrn_n_u16(hi, 8)));
    }
    // Finishes the last samples, fewer than 16, so no vector load runs past the row.
    fuseByWeightRowScalar(a, b, w, out, x, count);
}

void fusion_by_weight(const cv::Mat& a, const cv::Mat& b, const cv::Mat& w, cv::Mat& out) {
    // A separate result lets out be the same Mat as an input, since it is assigned after the last
    // row is read.
    cv::Mat result(a.size(), a.type());
    CLARIVEX_LOGD("%s : Fusing two subjects images...\n", "fusion_by_weight");
    const int samples = a.cols * a.channels();
    CLARIVEX_LOGD("add_weight ROW: %d, COL: %d\n", a.rows, samples);
    for (int r = 0; r < a.rows; ++r)
        fuseByWeightRowNeon(a.ptr<uint8_t>(r), b.ptr<uint8_t>(r), w.ptr<uint8_t>(r),
                            result.ptr<uint8_t>(r), samples);
    CLARIVEX_LOGD("Output two subjects in-focus\n");
    out = result;
}

cv::Mat buildTwoSubjectLuma(const cv::Mat& y0, int32_t x0, int32_t y0Face, int32_t w0,
                            int32_t h0, int32_t x1, int32_t y1, int32_t w1, int32_t h1,
                            int32_t af_lens_p0, int32_t af_lens_p1) {
    const int rows = y0.rows, cols = y0.cols;
    cv::Mat blurred;
    cv::GaussianBlur(y0, blurred, cv::Size(0, 0), 7.0, 0.0, cv::BORDER_REFLECT_101);
    cv::Mat sharpMild, sharpStrong;
    // Unsharp mask: y0 plus 0.22 times its difference from the blur. With y0 = 120 and blur 100,
    // this gives 124 and the strong version 126, before the lift of 3 below.
    cv::addWeighted(y0, 1.22, blurred, -0.22, 0.0, sharpMild);
    cv::addWeighted(y0, 1.32, blurred, -0.32, 0.0, sharpStrong);
    cv::add(sharpStrong, cv::Scalar(3), sharpStrong);
    cv::add(sharpMild, cv::Scalar(3), sharpMild);

    CLARIVEX_LOGD("af_lens_p0 af_lens_p1 %d %d\n", af_lens_p0, af_lens_p1);
    // Widened before subtracting, so distant 32-bit positions cannot overflow. A gap of 5 selects
    // mode 3, a gap of 6 mode 0.
    const int64_t lensGap = std::llabs(static_cast<int64_t>(af_lens_p0) - af_lens_p1);
    const int deblurMode = lensGap < 6 ? 3 : 0;
    if (deblurMode == 3)
        CLARIVEX_LOGD("Enhance both subjects by 1 global deblur %d\n", deblurMode);
    else
        CLARIVEX_LOGD("Enhance both subjects by local deblur %d\n", deblurMode);

    CLARIVEX_LOGD("Foreground face bfore x0 y0 w0 h0 %d %d %d %d", x0, y0Face, w0, h0);
    CLARIVEX_LOGD("Background face bfore x1 y1 w1 h1 %d %d %d %d", x1, y1, w1, h1);
    const cv::Rect fg = enlargeForegroundFace(x0, y0Face, w0, h0, cols, rows);
    const cv::Rect bg = enlargeBackgroundFace(x1, y1, w1, h1, cols, rows);
    CLARIVEX_LOGD("Foreground face after x0 y0 w0 h0 %d %d %d %d", fg.x, fg.y, fg.width,
                  fg.height);
    CLARIVEX_LOGD("Background face after x1 y1 w1 h1 %d %d %d %d", bg.x, bg.y, bg.width,
                  bg.height);

    cv::Mat twoSubject;
    CLARIVEX_LOGD("DO deblur_which_subj %d\n", deblurMode);
    if (deblurMode == 3) {
        const cv::Mat weight = buildFaceWeight(rows, cols, fg, bg, kFaceWeightBoth);
        fusion_by_weight(y0, sharpStrong, weight, twoSubject);
        CLARIVEX_LOGD("Background_fusion_img %d, %d\n", twoSubject.rows, twoSubject.cols);
    } else {
        const cv::Mat weightBackground = buildFaceWeight(rows, cols, fg, bg, kFaceWeightBackground);
        cv::Mat background;
        fusion_by_weight(y0, sharpMild, weightBackground, background);
        CLARIVEX_LOGD("Background_fusion_img %d, %d\n", background.rows, background.cols);
        const cv::Mat weightForeground = buildFaceWeight(rows, cols, fg, bg, kFaceWeightForeground);
        // Starts from the background result, so that pass survives where the foreground weight is
        // 0 and is fully replaced where it is 255. Swapping the passes would let the milder
        // sharpening win in overlaps.
        fusion_by_weight(background, sharpStrong, weightForeground, twoSubject);
        CLARIVEX_LOGD("Foreground_fusion_img %d, %d\n", twoSubject.rows, twoSubject.cols);
    }
    return twoSubject;
}

}  // namespace clarivex
