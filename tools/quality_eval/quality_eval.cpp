// Evaluation of the quality fusion: ground-truth brackets, the peers (align_image_stack +
// enfuse) run on the same frames, and the measures of PEERS.md in one run.
//
//   quality_eval synthetic OUTDIR [--case NAME] [--register stack|ecc|truth] [tuning...]
//   quality_eval real OUTDIR NAME REFERENCE FRAME... [tuning...]
//
// Frames are written as TIFF for the peers; the quality fusion gets the same NV21 frames.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "clarivex/clarivex.h"
#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "fusion/grid_interpolation.h"
#include "fusion/multiband_blend.h"
#include "fusion/quality_fusion_stages.h"
#include "registration/cubic_warp.h"
#include "support/synthetic_bracket.h"

using clarivex::testing::Nv21Image;

namespace {

// Settings that parseTuning fills from the command line. In a synthetic run a registration other
// than "stack" or "ecc" keeps the true homographies; in a real run everything other than "stack"
// means ECC.
struct Options {
    std::string registration = "stack";
    std::string onlyCase;
    clarivex::QualityTuning tuning;
    bool peers = true;
    bool stages = false;
};

// The steady clock does not jump when the system time is set, so differences between two calls are
// usable as durations.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

cv::Mat gray(const cv::Mat& bgr) {
    cv::Mat g;
    if (bgr.channels() == 1) return bgr.clone();
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

// BT.601 luma in float.
cv::Mat lumaF(const cv::Mat& bgr) {
    // Expects 8-bit BGR and keeps the fraction, so that rounding does not enter the error
    // measures: B 10, G 20, R 30 gives 1.14 + 11.74 + 8.97 = 21.85.
    cv::Mat f(bgr.size(), CV_32FC1);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x);
            f.at<float>(y, x) = static_cast<float>(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
        }
    return f;
}

// Homography reference -> frame by ECC, coarse to fine on lightly blurred grey images.
cv::Matx33d eccRegister(const cv::Mat& refGray, const cv::Mat& frameGray, int motion) {
    // Both pyramids halve until the shorter side of the reference is at most 300. A 1024 x 768
    // image gives three levels, with heights 768, 384 and 192.
    std::vector<cv::Mat> rp{refGray}, fp{frameGray};
    while (std::min(rp.back().cols, rp.back().rows) > 300) {
        cv::Mat a, b;
        cv::pyrDown(rp.back(), a);
        cv::pyrDown(fp.back(), b);
        rp.push_back(a);
        fp.push_back(b);
    }
    cv::Mat warp = cv::Mat::eye(motion == cv::MOTION_HOMOGRAPHY ? 3 : 2, 3, CV_32F);
    for (int level = static_cast<int>(rp.size()) - 1; level >= 0; --level) {
        // Carries the estimate to an image twice as large: the translation doubles and the two
        // perspective terms halve, while the other entries are independent of scale. A shift of 3
        // px found at one level starts the next as 6 px.
        if (level != static_cast<int>(rp.size()) - 1) {
            warp.at<float>(0, 2) *= 2.0f;
            warp.at<float>(1, 2) *= 2.0f;
            if (motion == cv::MOTION_HOMOGRAPHY) {
                warp.at<float>(2, 0) /= 2.0f;
                warp.at<float>(2, 1) /= 2.0f;
            }
        }
        cv::Mat a, b;
        rp[level].convertTo(a, CV_32F);
        fp[level].convertTo(b, CV_32F);
        cv::GaussianBlur(a, a, cv::Size(0, 0), 1.5);
        cv::GaussianBlur(b, b, cv::Size(0, 0), 1.5);
        // OpenCV throws when the iteration does not converge or the images do not correlate. The
        // exception is swallowed, so the next finer level goes on from the warp as it stands.
        try {
            cv::findTransformECC(a, b, warp, motion,
                                 cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS,
                                                  level == 0 ? 30 : 60, 1e-6),
                                 cv::noArray(), 5);
        } catch (const cv::Exception&) {
        }
    }
    // An affine warp has only two rows; the identity supplies the last row 0 0 1.
    cv::Matx33d H = cv::Matx33d::eye();
    for (int r = 0; r < warp.rows; ++r)
        for (int c = 0; c < 3; ++c) H(r, c) = warp.at<float>(r, c);
    return H;
}

// The stack API's quality registration of frame to reference; false when it rejects it.
bool stackRegister(const Nv21Image& reference, const Nv21Image& frame, cv::Matx33d& H, std::string& reason) {
    // The row steps are passed along with the pointers, because a matrix row may be longer than
    // the visible width.
    const ClarivexFrame r{reference.y.data, reference.vu.data, static_cast<uint32_t>(reference.y.step),
                          static_cast<uint32_t>(reference.vu.step)};
    const ClarivexFrame f{frame.y.data, frame.vu.data, static_cast<uint32_t>(frame.y.step),
                          static_cast<uint32_t>(frame.vu.step)};
    ClarivexFrameReport report{};
    const int32_t rc = ClarivexRegisterFrame(&r, &f, static_cast<uint32_t>(reference.y.cols),
                                             static_cast<uint32_t>(reference.y.rows), nullptr, &report);
    // H is overwritten on rejection too, and the callers differ in what they do then. runSynthetic
    // prints a message and still fuses with it; runReal leaves the frame out of our fusion but
    // uses its H for the pre-aligned peer run and the crops.
    for (int k = 0; k < 9; ++k) H(k / 3, k % 3) = report.homography[k];
    reason = report.reason;
    // A successful call is not enough: the report must also say that the frame is used.
    return rc == CLARIVEX_OK && report.state == CLARIVEX_FRAME_USED;
}

// Output registered into the truth's geometry (affine ECC started from the offset that
// template matching finds, snapped to whole pixels when it is a whole-pixel shift), and
// the mask of valid pixels (inside the output, its alpha, and 32 px from the border).
void registerToTruth(const cv::Mat& truth, const cv::Mat& output, const cv::Mat& alpha,
                     cv::Mat& registered, cv::Mat& valid) {
    // warp maps truth coordinates to output coordinates throughout, which is what findTransformECC
    // estimates from template to input and what WARP_INVERSE_MAP expects below.
    const cv::Mat t = gray(truth), o = gray(output);
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    // A peer's output can be cropped, so ECC would start too far away. The central half of the
    // output is searched for in the truth; if it begins at x = 250 in the output and is found at x
    // = 262 in the truth, the translation starts at -12.
    if (t.size() != o.size()) {
        const cv::Rect centre(o.cols / 4, o.rows / 4, o.cols / 2, o.rows / 2);
        cv::Mat score;
        cv::matchTemplate(t, o(centre), score, cv::TM_CCOEFF_NORMED);
        cv::Point best;
        cv::minMaxLoc(score, nullptr, nullptr, nullptr, &best);
        warp.at<float>(0, 2) = static_cast<float>(centre.x - best.x);
        warp.at<float>(1, 2) = static_cast<float>(centre.y - best.y);
    }
    cv::Mat a, b;
    t.convertTo(a, CV_32F);
    o.convertTo(b, CV_32F);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 1.0);
    cv::GaussianBlur(b, b, cv::Size(0, 0), 1.0);
    try {
        // ECC needs the two images of one size: pad the output.
        cv::Mat bp(a.size(), CV_32F, cv::Scalar(0));
        // Only the shared top-left part is copied, so pixel coordinates do not move and the warp
        // found on the padded copy holds for the output itself.
        b(cv::Rect(0, 0, std::min(b.cols, a.cols), std::min(b.rows, a.rows)))
            .copyTo(bp(cv::Rect(0, 0, std::min(b.cols, a.cols), std::min(b.rows, a.rows))));
        cv::Mat mask(a.size(), CV_8U, cv::Scalar(0));
        mask(cv::Rect(40, 40, std::max(1, std::min(a.cols, b.cols) - 80), std::max(1, std::min(a.rows, b.rows) - 80))) = 255;
        cv::findTransformECC(a, bp, warp, cv::MOTION_AFFINE,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 80, 1e-7),
                             cv::noArray(), 5);
    } catch (const cv::Exception&) {
    }
    // Sums how far the linear part is from the identity. At the limit of 2e-4 used below, the
    // drift across 1024 px is about 0.2 px.
    const double lin = std::fabs(warp.at<float>(0, 0) - 1) + std::fabs(warp.at<float>(0, 1)) +
                       std::fabs(warp.at<float>(1, 0)) + std::fabs(warp.at<float>(1, 1) - 1);
    const double tx = warp.at<float>(0, 2), ty = warp.at<float>(1, 2);
    // A whole-pixel shift needs no interpolation, so snapping spares the output the softening of a
    // cubic resampling. A translation of -11.97 becomes -12, while -11.9 is beyond the 0.05
    // tolerance and stays fractional.
    if (lin < 2e-4 && std::fabs(tx - std::round(tx)) < 0.05 && std::fabs(ty - std::round(ty)) < 0.05) {
        warp = cv::Mat::eye(2, 3, CV_32F);
        warp.at<float>(0, 2) = static_cast<float>(std::round(tx));
        warp.at<float>(1, 2) = static_cast<float>(std::round(ty));
    }
    // Replicated borders only fill the picture; the mask built next leaves out pixels that come
    // from beyond the output.
    cv::warpAffine(output, registered, warp, truth.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP,
                   cv::BORDER_REPLICATE);
    cv::Mat inside(output.size(), CV_8U, cv::Scalar(255));
    if (!alpha.empty()) inside = alpha > 127;
    // Nearest-neighbour sampling keeps the mask strictly 0 or 255, and everything outside the
    // output becomes 0.
    cv::warpAffine(inside, valid, warp, truth.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    // Pulls the mask in by two pixels, because cubic interpolation next to an invalid area also
    // reads pixels from inside that area.
    cv::erode(valid, valid, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    cv::Mat border(truth.size(), CV_8U, cv::Scalar(0));
    // Needs a truth wider and higher than 64 px.
    border(cv::Rect(32, 32, truth.cols - 64, truth.rows - 64)) = 255;
    valid &= border;
}

// Both images must be float: in 8 bits the subtraction would cut negative differences to 0. A mean
// squared error of 65.025 gives 30 dB. Identical images, and also an empty mask, whose mean is 0,
// give the cap of 99.
double maskedPsnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat d = a - b;
    d = d.mul(d);
    const double mse = cv::mean(d, mask)[0];
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double maskedSsim(const cv::Mat& x, const cv::Mat& y, const cv::Mat& mask) {
    // The usual SSIM constants for 8-bit data: (0.01 * 255)^2 = 6.5025 and (0.03 * 255)^2 =
    // 58.5225. They keep the division stable where both images are flat.
    const double c1 = 6.5025, c2 = 58.5225;
    cv::Mat mx, my, sxx, syy, sxy;
    cv::GaussianBlur(x, mx, cv::Size(11, 11), 1.5);
    cv::GaussianBlur(y, my, cv::Size(11, 11), 1.5);
    cv::GaussianBlur(x.mul(x), sxx, cv::Size(11, 11), 1.5);
    cv::GaussianBlur(y.mul(y), syy, cv::Size(11, 11), 1.5);
    cv::GaussianBlur(x.mul(y), sxy, cv::Size(11, 11), 1.5);
    // Turns the blurred squares and products into local variances and covariance, as the mean of
    // the product minus the product of the means. This only works after all five blurs have used
    // the same window.
    sxx -= mx.mul(mx);
    syy -= my.mul(my);
    sxy -= mx.mul(my);
    cv::Mat num = (2 * mx.mul(my) + c1).mul(2 * sxy + c2);
    cv::Mat den = (mx.mul(mx) + my.mul(my) + c1).mul(sxx + syy + c2);
    cv::Mat s;
    cv::divide(num, den, s);
    // The mask selects which window centres count; a window near the mask's edge still reads
    // pixels outside it.
    return cv::mean(s, mask)[0];
}

// speckle is the mean absolute difference from a 3x3 median, which isolated noisy pixels raise;
// tenengrad is the mean squared Sobel gradient, which sharp edges raise. sharpness() fills the two
// by position, so their order matters.
struct Sharpness {
    double speckle, tenengrad;
};

// Speckle and Tenengrad over the central region (an eighth of each side cut off).
Sharpness sharpness(const cv::Mat& luma8, const cv::Mat& valid) {
    // For 1024 x 768 this is the 768 x 576 rectangle that starts at (128, 96).
    const cv::Rect centre(luma8.cols / 8, luma8.rows / 8, luma8.cols * 3 / 4, luma8.rows * 3 / 4);
    cv::Mat med;
    cv::medianBlur(luma8, med, 3);
    cv::Mat a, b;
    luma8.convertTo(a, CV_32F);
    med.convertTo(b, CV_32F);
    cv::Mat d = cv::abs(a - b);
    cv::Mat gx, gy;
    cv::Sobel(a, gx, CV_32F, 1, 0);
    cv::Sobel(a, gy, CV_32F, 0, 1);
    cv::Mat t = gx.mul(gx) + gy.mul(gy);
    // An empty mask means that every pixel counts.
    cv::Mat m = valid.empty() ? cv::Mat(luma8.size(), CV_8U, cv::Scalar(255)) : valid;
    return {cv::mean(d(centre), m(centre))[0], cv::mean(t(centre), m(centre))[0]};
}

// Rounds the float luma to 8 bits, the form sharpness() takes for its median filter.
cv::Mat lumaByte(const cv::Mat& bgr) {
    cv::Mat f = lumaF(bgr), b;
    f.convertTo(b, CV_8U);
    return b;
}

bool writeTiff(const std::string& path, const cv::Mat& bgr) { return cv::imwrite(path, bgr); }

std::string shellQuote(const std::string& s) { return "'" + s + "'"; }

// ok is set last, once the fused image has been read. Until then the other fields may be partly
// filled: seconds is already set when the result cannot be loaded. alpha stays empty unless the
// image has four channels.
struct PeerRun {
    bool ok = false;
    cv::Mat bgr, alpha;
    double seconds = 0;
    double peakMb = 0;
};

// Returns the largest peak in the log in units of 1024 kB, or 0 when the log cannot be opened. The
// label is 35 characters long, so the offset 36 also skips the blank after it; a value of 204800
// gives 200.
double peakFromTimeLog(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    double kb = 0;
    while (std::getline(in, line)) {
        const auto p = line.find("Maximum resident set size (kbytes):");
        if (p != std::string::npos) kb = std::max(kb, std::atof(line.c_str() + p + 36));
    }
    return kb / 1024.0;
}

// align_image_stack + enfuse with the command lines of PEERS.md.
PeerRun runPeers(const std::string& dir, const std::vector<std::string>& tiffs, bool registerFrames = true) {
    PeerRun run;
    std::string list;
    for (const auto& t : tiffs) list += " " + shellQuote(t);
    std::string aligned;
    // Spells out the names align_image_stack gives its results under the prefix al_, so that
    // enfuse receives them explicitly and in input order.
    for (size_t i = 0; i < tiffs.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/al_%04zu.tif", i);
        aligned += " " + shellQuote(dir + name);
    }
    // Both commands change into dir first, because the prefix, the logs and the result are
    // relative names. The TIFF paths are used after that change, so the output folder has to be
    // given as an absolute path. One OpenMP thread matches the single OpenCV thread set in main,
    // which keeps the timings comparable.
    const std::string align = "cd " + shellQuote(dir) +
                              " && OMP_NUM_THREADS=1 /usr/bin/time -v -o align.time align_image_stack -s 2 -m -a al_ -C "
                              "--use-given-order" + list + " > align.log 2>&1";
    const std::string fuse = "cd " + shellQuote(dir) +
                             " && OMP_NUM_THREADS=1 /usr/bin/time -v -o enfuse.time enfuse --exposure-weight=0 "
                             "--saturation-weight=0 --contrast-weight=1 --hard-mask "
                             "--contrast-window-size=5 --gray-projector=l-star -o enfuse.tif" +
                             aligned + " > enfuse.log 2>&1";
    // The measured time covers process start and TIFF reading and writing as well as the
    // computation, whereas runOurs times the fusion call alone.
    const double t0 = now();
    if (registerFrames && std::system(align.c_str()) != 0) return run;
    // Copying to the al_ names lets the same enfuse command serve both modes.
    if (!registerFrames) {
        // Frames already in the reference geometry: enfuse alone, on the same names.
        for (size_t i = 0; i < tiffs.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/al_%04zu.tif", i);
            std::system(("cp " + shellQuote(tiffs[i]) + " " + shellQuote(dir + name)).c_str());
        }
    }
    if (std::system(fuse.c_str()) != 0) return run;
    run.seconds = now() - t0;
    // The two programs run one after the other, so the peak of the whole is the larger of the two
    // and not their sum. Without the registration step there is no new align log to read.
    run.peakMb = std::max(registerFrames ? peakFromTimeLog(dir + "/align.time") : 0.0, peakFromTimeLog(dir + "/enfuse.time"));
    // Read unchanged, because the default mode would drop the alpha channel and the 16-bit depth.
    cv::Mat e = cv::imread(dir + "/enfuse.tif", cv::IMREAD_UNCHANGED);
    if (e.empty()) return run;
    // 65535 / 257 = 255, so the full 16-bit range maps exactly onto 8 bits.
    if (e.depth() == CV_16U) e.convertTo(e, CV_8U, 1.0 / 257.0);
    // alpha marks the area the peer covers; registerToTruth turns it into the valid mask, while
    // the measures need plain BGR.
    if (e.channels() == 4) {
        std::vector<cv::Mat> ch;
        cv::split(e, ch);
        run.alpha = ch[3];
        cv::merge(std::vector<cv::Mat>{ch[0], ch[1], ch[2]}, run.bgr);
    } else {
        run.bgr = e;
    }
    run.ok = true;
    return run;
}

// The frames warped into the reference geometry by the homographies ours used (Lanczos),
// written as TIFF for enfuse alone: the fusions compared on the same registration.
std::vector<std::string> prealigned(const std::string& dir, const std::vector<cv::Mat>& bgr, size_t reference,
                                    const std::vector<cv::Matx33d>& H) {
    std::system(("mkdir -p " + shellQuote(dir)).c_str());
    std::vector<std::string> out;
    // The reference goes first, so file numbers differ from frame numbers: with reference 1 of
    // three frames, frame0.tif holds frame 1, frame1.tif frame 0 and frame2.tif frame 2.
    std::vector<size_t> order{reference};
    for (size_t i = 0; i < bgr.size(); ++i) if (i != reference) order.push_back(i);
    for (size_t k = 0; k < order.size(); ++k) {
        cv::Mat warped;
        // H leads from reference to frame coordinates, so it is used as the inverse map: each
        // reference pixel looks up its source in the frame. The reference's own H is the identity
        // in both callers.
        cv::warpPerspective(bgr[order[k]], warped, cv::Mat(H[order[k]]), bgr[reference].size(),
                            cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        out.push_back(dir + "/frame" + std::to_string(k) + ".tif");
        writeTiff(out.back(), warped);
    }
    return out;
}

struct OursRun {
    cv::Mat bgr, depth, confidence;
    double seconds = 0;
};

// frames and homographies run parallel, and a frame's position in the list becomes its id as a
// byte, so a list may hold at most 256 frames. The depth map is later compared with these ids.
OursRun runOurs(const std::vector<Nv21Image>& frames, size_t reference,
                const std::vector<cv::Matx33d>& homographies, const Options& options) {
    std::vector<clarivex::QualityFrame> q;
    for (size_t i = 0; i < frames.size(); ++i)
        q.push_back({frames[i].y, frames[i].vu, homographies[i], static_cast<uint8_t>(i)});
    Nv21Image out{cv::Mat(frames[reference].y.size(), CV_8UC1), cv::Mat(frames[reference].vu.size(), CV_8UC2)};
    OursRun run;
    run.depth.create(out.y.size(), CV_8UC1);
    run.confidence.create(out.y.size(), CV_8UC1);
    // Only the fusion is timed; allocating the output and converting it to BGR stay outside.
    const double t0 = now();
    clarivex::fuseQualityTuned(q, reference, nullptr, nullptr, out.y, out.vu, &run.depth, &run.confidence,
                               options.tuning);
    run.seconds = now() - t0;
    run.bgr = clarivex::testing::nv21ToBgrReference(out);
    return run;
}

// ---- Ground-truth brackets ------------------------------------------------------------

struct Case {
    const char* name;
    const char* scene;   // "pcb" or "shapes"
    int frames;
    double sigma;        // defocus of the layers a frame is not focused on (per focus step)
    double breathing;    // percent of scale per frame step
    double shift;        // pixels per frame step
    double noise;        // sigma per channel
    double gain, offset; // exposure of the frames beside the reference (alternating sign)
};

// The name selects a case by exact match with --case and is also its folder under the output
// directory, so names must be unique and usable as folder names.
const Case kCases[] = {
    {"pcb2-s2", "pcb", 2, 2.0, 1.0, 4.0, 0.0, 1.0, 0.0},
    {"pcb2-s4-b2", "pcb", 2, 4.0, 2.0, 6.0, 0.0, 1.0, 0.0},
    {"pcb2-s3-n2", "pcb", 2, 3.0, 1.5, 5.0, 2.0, 1.0, 0.0},
    {"pcb2-s3-n4-exp", "pcb", 2, 3.0, 1.0, 3.0, 4.0, 1.06, 8.0},
    {"pcb3-s4-b3", "pcb", 3, 4.0, 3.0, 5.0, 0.0, 1.0, 0.0},
    {"pcb3-s3-n3-exp", "pcb", 3, 3.0, 1.5, 4.0, 3.0, 0.95, -6.0},
    {"shapes2-s2", "shapes", 2, 2.0, 1.0, 5.0, 0.0, 1.0, 0.0},
    {"shapes2-s4-b3-n3", "shapes", 2, 4.0, 3.0, 7.0, 3.0, 1.0, 0.0},
    {"shapes3-s3-n2-exp", "shapes", 3, 3.0, 2.0, 4.0, 2.0, 1.04, 10.0},
    {"shapes2-s1.5-n4", "shapes", 2, 1.5, 1.0, 3.0, 4.0, 1.0, 0.0},
    // No motion: what the selection alone costs (no resampling of any frame).
    {"pcb2-s2-static", "pcb", 2, 2.0, 0.0, 0.0, 0.0, 1.0, 0.0},
};

// Builds the all-in-focus picture that serves as ground truth, or returns an empty matrix when the
// photograph cannot be read; runSynthetic then stops with status 2. The generated scene uses fixed
// seeds, so each run sees the same one.
cv::Mat makeScene(const std::string& kind, cv::Size size) {
    cv::Mat scene;
    if (kind == "pcb") {
        cv::Mat src = cv::imread("/work/shared/data/pcb-focus-stack/expected.jpg");
        if (src.empty()) return src;
        cv::resize(src, scene, size, 0, 0, cv::INTER_AREA);
    } else {
        scene = clarivex::testing::makeTexturedScene(size, 7);
        // Multi-scale texture on top of the shapes.
        cv::RNG rng(11);
        cv::Mat acc(size, CV_32FC3, cv::Scalar::all(0));
        // Each octave is noise on a grid half as fine as the one before, enlarged to full size:
        // for 1024 x 768 the grids go from 512 x 384 down to 32 x 24. The amplitude falls slowly,
        // from 14 at octave 1 to 7 at octave 4.
        for (int octave = 1; octave <= 5; ++octave) {
            const cv::Size small(std::max(2, size.width >> octave), std::max(2, size.height >> octave));
            cv::Mat n(small, CV_32FC3);
            rng.fill(n, cv::RNG::NORMAL, 0, 14.0 / std::sqrt(octave));
            cv::Mat up;
            cv::resize(n, up, size, 0, 0, cv::INTER_CUBIC);
            acc += up;
        }
        cv::Mat s;
        // The sum is formed in float and cut to 0..255 once at the end, so texture that goes below
        // 0 or above 255 along the way is not lost early.
        scene.convertTo(s, CV_32FC3);
        s += acc;
        s.convertTo(scene, CV_8UC3);
    }
    // Optics: nothing in a photograph is sharper than a pixel.
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), 0.6);
    return scene;
}

// Depth layer per pixel (0..layers-1) from a smooth random field: organic regions.
cv::Mat makeLayers(cv::Size size, int layers, uint64_t seed) {
    cv::RNG rng(seed);
    // One random value per 64 px and a margin of two: 18 x 14 values for 1024 x 768. Enlarging and
    // blurring them gives regions with smooth outlines.
    cv::Mat n(size.height / 64 + 2, size.width / 64 + 2, CV_32F);
    rng.fill(n, cv::RNG::UNIFORM, 0.0, 1.0);
    cv::Mat f;
    cv::resize(n, f, size, 0, 0, cv::INTER_CUBIC);
    cv::GaussianBlur(f, f, cv::Size(0, 0), 12);
    // Equal-area quantiles.
    std::vector<float> v(f.begin<float>(), f.end<float>());
    // Sorting all field values lets the thresholds be read off as quantiles, so each layer covers
    // about the same area whatever the field looks like. With three layers and 786432 pixels, the
    // first threshold is the value at position 262144.
    std::sort(v.begin(), v.end());
    cv::Mat layer(size, CV_8U, cv::Scalar(0));
    for (int l = 1; l < layers; ++l) {
        const float t = v[v.size() * l / layers];
        // The comparison yields 0 or 255, so dividing by 255 adds 1 for each threshold passed: a
        // pixel above both thresholds of a three-layer scene ends as layer 2.
        layer += (f > t) / 255;
    }
    return layer;
}


// ---- Where the error of a ground-truth case comes from --------------------------------

// Luma PSNR of an NV21 output against the truth, 32 px border ignored (same geometry).
double nv21Psnr(const Nv21Image& out, const cv::Mat& truthLuma, const cv::Mat& valid) {
    return maskedPsnr(lumaF(clarivex::testing::nv21ToBgrReference(out)), truthLuma, valid);
}

// Share of the squared error by distance to the nearest depth boundary.
std::string errorByBand(const Nv21Image& out, const cv::Mat& truthLuma, const cv::Mat& valid,
                        const cv::Mat& distance) {
    // Splits the squared luma error into five bands by distance from a layer boundary, which shows
    // whether an output loses quality at the transitions or in the areas between them.
    cv::Mat d = lumaF(clarivex::testing::nv21ToBgrReference(out)) - truthLuma;
    d = d.mul(d);
    const float edges[] = {2, 4, 8, 16, 1e9f};
    double total = 0, part[5] = {0, 0, 0, 0, 0};
    double count[5] = {0, 0, 0, 0, 0};
    for (int y = 0; y < d.rows; ++y)
        for (int x = 0; x < d.cols; ++x) {
            if (!valid.at<uint8_t>(y, x)) continue;
            const float e = d.at<float>(y, x), dist = distance.at<float>(y, x);
            // A distance equal to an edge stays in the nearer band: 2.0 falls in the first and 2.2
            // in the second. The last edge, 1e9, catches all the rest and ends the search.
            int b = 0;
            while (dist > edges[b]) ++b;
            part[b] += e;
            count[b] += 1;
            total += e;
        }
    char buf[256];
    // Error shares are printed for all five bands but area shares for four; the far band has the
    // remaining area. A band whose error share is well above its area share is where the output is
    // weakest.
    std::snprintf(buf, sizeof buf, "err share <=2px %.2f <=4 %.2f <=8 %.2f <=16 %.2f far %.2f (area %.3f %.3f %.3f %.3f)",
                  part[0] / total, part[1] / total, part[2] / total, part[3] / total, part[4] / total,
                  count[0] / cv::countNonZero(valid), count[1] / cv::countNonZero(valid),
                  count[2] / cv::countNonZero(valid), count[3] / cv::countNonZero(valid));
    return buf;
}

// Frames resampled into the reference geometry by the library's warp.
void warpAll(const std::vector<Nv21Image>& frames, size_t reference, const std::vector<cv::Matx33d>& H,
             std::vector<Nv21Image>& warped) {
    warped.clear();
    for (size_t i = 0; i < frames.size(); ++i) {
        // The reference is copied and not warped, so it suffers no resampling. Cloning also keeps
        // the result independent of the input frames.
        if (i == reference) { warped.push_back({frames[i].y.clone(), frames[i].vu.clone()}); continue; }
        Nv21Image w;
        clarivex::warpNV21Cubic(frames[i].y, frames[i].vu, H[i], w.y, w.vu, nullptr, nullptr);
        warped.push_back(w);
    }
}

// Each pixel from the frame of its true layer (chroma: the layer at the pair's top left).
Nv21Image oraclePick(const std::vector<Nv21Image>& warped, const cv::Mat& layers) {
    // Works because frame i is focused on layer i, so a layer number is also an index into warped.
    // Nothing is blended, which leaves the registration, the resampling and the frames' own noise
    // and exposure as sources of error.
    Nv21Image out{warped[0].y.clone(), warped[0].vu.clone()};
    for (int y = 0; y < out.y.rows; ++y)
        for (int x = 0; x < out.y.cols; ++x) out.y.at<uint8_t>(y, x) = warped[layers.at<uint8_t>(y, x)].y.at<uint8_t>(y, x);
    for (int y = 0; y < out.vu.rows; ++y)
        for (int x = 0; x < out.vu.cols; ++x)
            out.vu.at<cv::Vec2b>(y, x) = warped[layers.at<uint8_t>(2 * y, 2 * x)].vu.at<cv::Vec2b>(y, x);
    return out;
}

// Distance of each pixel to the nearest change of label (a pixel whose right or lower
// neighbour has another label).
cv::Mat distanceToLabelChange(const cv::Mat& labels) {
    // distanceTransform measures to the nearest zero, so changes are marked 0 on a background of
    // 255. If the label changes between x = 9 and x = 10, pixel 9 is marked and pixel 10 is at
    // distance 1. The loops stop one short, so the last row and column are not marked themselves.
    cv::Mat changes(labels.size(), CV_8U, cv::Scalar(255));
    for (int y = 0; y + 1 < labels.rows; ++y)
        for (int x = 0; x + 1 < labels.cols; ++x)
            if (labels.at<uint8_t>(y, x) != labels.at<uint8_t>(y, x + 1) ||
                labels.at<uint8_t>(y, x) != labels.at<uint8_t>(y + 1, x))
                changes.at<uint8_t>(y, x) = 0;
    cv::Mat distance;
    cv::distanceTransform(changes, distance, cv::DIST_L2, 5);
    return distance;
}

// The library's blender under the given per-frame luma weights.
Nv21Image blendWith(const std::vector<Nv21Image>& warped, const std::vector<cv::Mat>& weights, int maxLevels,
                    int detailLevels) {
    const cv::Size size = warped[0].y.size();
    // Chroma planes have half the size, so their pyramid gets one level fewer, which keeps both
    // planes blending over about the same image distance. The lower limit of 1 keeps a valid
    // pyramid when luma itself has a single level.
    const int levels = clarivex::blendLevelCount(size, maxLevels);
    clarivex::MultibandBlender luma(size, 1, levels, nullptr, "blend", nullptr, detailLevels);
    clarivex::MultibandBlender chroma(warped[0].vu.size(), 2, std::max(1, levels - 1), nullptr, "blend", nullptr,
                                      std::max(1, detailLevels - 1));
    std::vector<cv::Mat> ys, vus, chromaWeights;
    for (size_t i = 0; i < warped.size(); ++i) {
        cv::Mat cw;
        // The luma weights have full resolution, so a set for the chroma plane is derived from
        // them. weights[i] has to belong to warped[i].
        clarivex::chromaWeights(weights[i], cw);
        ys.push_back(warped[i].y);
        vus.push_back(warped[i].vu);
        chromaWeights.push_back(cw);
    }
    Nv21Image out;
    luma.blendFrames(ys, weights, out.y);
    chroma.blendFrames(vus, chromaWeights, out.vu);
    return out;
}

// Finds out which stage costs quality by replacing stages with ground truth. Each pass goes from
// the true layer picked directly, to true layers blended, to our whole fusion, to our depth map
// used as hard weights, and then to experimental corrections of that map. The difference between
// two neighbouring figures is roughly the cost of what changed between them.
void analyseStages(const std::string& name, const std::string& dir, const cv::Mat& truth, const cv::Mat& layers,
                   const std::vector<Nv21Image>& frames, const std::vector<cv::Matx33d>& truthH,
                   const std::vector<cv::Matx33d>& H, size_t reference, const Options& options) {
    const cv::Mat truthLuma = lumaF(truth);
    cv::Mat valid(truth.size(), CV_8U, cv::Scalar(0));
    // The outputs here already have the truth's geometry, so a fixed border is enough and
    // registerToTruth is not needed.
    valid(cv::Rect(32, 32, truth.cols - 64, truth.rows - 64)) = 255;
    // Marks the same pixels as distanceToLabelChange; the mask is kept separately because the
    // error picture at the end draws it.
    cv::Mat boundary(layers.size(), CV_8U, cv::Scalar(255));
    for (int y = 0; y + 1 < layers.rows; ++y)
        for (int x = 0; x + 1 < layers.cols; ++x)
            if (layers.at<uint8_t>(y, x) != layers.at<uint8_t>(y, x + 1) ||
                layers.at<uint8_t>(y, x) != layers.at<uint8_t>(y + 1, x))
                boundary.at<uint8_t>(y, x) = 0;
    cv::Mat distance;
    cv::distanceTransform(boundary, distance, cv::DIST_L2, 5);
    // Sending the truth itself through NV21 shows the loss caused by the format alone, against
    // which the figures below can be read.
    const Nv21Image truthNv21 = clarivex::testing::bgrToNv21Reference(truth);
    std::printf("  %-18s truth through NV21            %6.2f dB\n", name.c_str(), nv21Psnr(truthNv21, truthLuma, valid));
    const int n = static_cast<int>(frames.size());
    std::vector<cv::Mat> oracle(n);
    // Comparing gives 255 where the layer is i and 0 elsewhere, so exactly one frame has weight at
    // each pixel.
    for (int i = 0; i < n; ++i) oracle[i] = (layers == i);
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass uses the true homographies and the second those of the chosen
        // registration; the difference between the two passes is what registration errors cost.
        const std::vector<cv::Matx33d>& h = pass == 0 ? truthH : H;
        const char* tag = pass == 0 ? "true H " : "est. H ";
        std::vector<Nv21Image> warped;
        warpAll(frames, reference, h, warped);
        for (int i = 0; i < n; ++i) {
            if (i == static_cast<int>(reference)) continue;
            cv::Mat cov;
            Nv21Image w;
            // Warps again because fitExposure also takes the cov matrix, which warpAll does not
            // request. The fit is only printed: the oracle results below use the warped frames
            // without it, so in cases with an exposure change they include that difference.
            clarivex::warpNV21Cubic(frames[i].y, frames[i].vu, h[i], w.y, w.vu, &cov, nullptr);
            const clarivex::ExposureMatch m = clarivex::fitExposure(frames[reference].y, frames[reference].vu, w.y, w.vu, cov);
            std::printf("  %-18s %s frame %d exposure fit: Y %.4f %+.2f  V %.4f %+.2f  U %.4f %+.2f\n", name.c_str(), tag, i,
                        m.gain[0], m.offset[0], m.gain[1], m.offset[1], m.gain[2], m.offset[2]);
        }
        const Nv21Image pick = oraclePick(warped, layers);
        std::printf("  %-18s %s oracle pick (warp)       %6.2f dB  %s\n", name.c_str(), tag,
                    nv21Psnr(pick, truthLuma, valid), errorByBand(pick, truthLuma, valid, distance).c_str());
        const Nv21Image blend = blendWith(warped, oracle, options.tuning.maxBlendLevels, options.tuning.detailLevels);
        std::printf("  %-18s %s oracle weights, blended  %6.2f dB  %s\n", name.c_str(), tag,
                    nv21Psnr(blend, truthLuma, valid), errorByBand(blend, truthLuma, valid, distance).c_str());
        std::vector<clarivex::QualityFrame> q;
        // The ids equal the frame indices and therefore the layer numbers, which is what makes the
        // comparison of depth with layers below meaningful.
        for (int i = 0; i < n; ++i) q.push_back({frames[i].y, frames[i].vu, h[i], static_cast<uint8_t>(i)});
        Nv21Image out{cv::Mat(truth.size(), CV_8UC1), cv::Mat(truth.rows / 2, truth.cols / 2, CV_8UC2)};
        cv::Mat depth(truth.size(), CV_8UC1), confidence(truth.size(), CV_8UC1);
        clarivex::fuseQualityTuned(q, reference, nullptr, nullptr, out.y, out.vu, &depth, &confidence, options.tuning);
        // The share of valid pixels whose depth is not the true layer: 0.02 means that one pixel
        // in fifty came out with another frame's number.
        const double wrong = 1.0 - cv::countNonZero((depth == layers) & valid) / static_cast<double>(cv::countNonZero(valid));
        std::printf("  %-18s %s ours                     %6.2f dB  %s  depth wrong %.4f\n", name.c_str(), tag,
                    nv21Psnr(out, truthLuma, valid), errorByBand(out, truthLuma, valid, distance).c_str(), wrong);
        // Our depth as hard weights: what the selection's boundary alone costs.
        std::vector<cv::Mat> hard(n);
        for (int i = 0; i < n; ++i) hard[i] = (depth == i);
        const Nv21Image hardBlend = blendWith(warped, hard, options.tuning.maxBlendLevels, options.tuning.detailLevels);
        std::printf("  %-18s %s our depth, hard, blended %6.2f dB  %s\n", name.c_str(), tag,
                    nv21Psnr(hardBlend, truthLuma, valid), errorByBand(hardBlend, truthLuma, valid, distance).c_str());
        // Prototype: near our depth's boundaries, the frame of the largest small-window energy.
        for (int band : {1, 2}) for (int win : {0, 1}) {
            // The energy is the squared Laplacian of a lightly smoothed frame, averaged over a
            // window of 2 * win + 1 pixels: win 0 uses the pixel alone and win 1 a 3x3 window.
            // Small windows are noisier but do not smear across a boundary.
            std::vector<cv::Mat> fine(n);
            for (int i = 0; i < n; ++i) {
                cv::Mat s, l;
                cv::GaussianBlur(warped[i].y, s, cv::Size(3, 3), 0);
                cv::Laplacian(s, l, CV_32F);
                cv::boxFilter(l.mul(l), fine[i], CV_32F, cv::Size(2 * win + 1, 2 * win + 1));
            }
            const cv::Mat dd = distanceToLabelChange(depth);
            cv::Mat refined = depth.clone();
            for (int y = 0; y < depth.rows; ++y)
                for (int x = 0; x < depth.cols; ++x) {
                    // Pixels farther than band from a boundary of our depth keep their frame.
                    // Within it the largest energy wins, and on a tie the lower index stays
                    // because the comparison is strict.
                    if (dd.at<float>(y, x) > band) continue;
                    int best = 0;
                    for (int i = 1; i < n; ++i) if (fine[i].at<float>(y, x) > fine[best].at<float>(y, x)) best = i;
                    refined.at<uint8_t>(y, x) = static_cast<uint8_t>(best);
                }
            std::vector<cv::Mat> rw(n);
            for (int i = 0; i < n; ++i) rw[i] = (refined == i);
            const Nv21Image rb = blendWith(warped, rw, options.tuning.maxBlendLevels, options.tuning.detailLevels);
            std::printf("  %-18s %s refined band %d win %d      %6.2f dB  wrong %.4f\n", name.c_str(), tag, band, win,
                        nv21Psnr(rb, truthLuma, valid),
                        1.0 - cv::countNonZero((refined == layers) & valid) / static_cast<double>(cv::countNonZero(valid)));
        }
        // Prototype: near our depth's boundaries, the frame whose blurred versions explain the others best.
        {
            // In float, differences between frames can go negative and their squares do not
            // saturate.
            std::vector<cv::Mat> yf(n);
            for (int i = 0; i < n; ++i) warped[i].y.convertTo(yf[i], CV_32F);
            const cv::Mat dd = distanceToLabelChange(depth);
            const std::vector<double> sigmasAll{1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0};
            for (int set = 0; set < 3; ++set) {
            // Set 0 tries all seven blur strengths, sets 1 and 2 only three each, which shows how
            // much a coarser choice of strengths loses.
            const std::vector<double> sigmas = set == 0 ? sigmasAll : set == 1 ? std::vector<double>{1.5, 3.0, 6.0} : std::vector<double>{2.0, 4.0, 8.0};
            // blurred[i][s]
            std::vector<std::vector<cv::Mat>> blurred(n);
            // The blurred frames depend only on the set, so they are computed once and reused for
            // each window size.
            for (int i = 0; i < n; ++i)
                for (double sg : sigmas) { cv::Mat b; cv::GaussianBlur(yf[i], b, cv::Size(0, 0), sg); blurred[i].push_back(b); }
            for (double win : {0.5, 0.7}) for (int band : {4}) {
                // residual of hypothesis "i sharp": sum_j min_s G_win*(Y_j - G_s Y_i)^2
                std::vector<cv::Mat> r(n);
                // Tests each frame as the sharp one. A sharp image can be blurred until it
                // resembles a defocused one, but blurring a defocused image does not bring it
                // closer to a sharp one, so the sharp frame leaves the smallest residual.
                for (int i = 0; i < n; ++i) {
                    r[i] = cv::Mat(depth.size(), CV_32F, cv::Scalar(0));
                    for (int j = 0; j < n; ++j) {
                        if (j == i) continue;
                        cv::Mat best;
                        for (size_t k = 0; k < sigmas.size(); ++k) {
                            cv::Mat d = yf[j] - blurred[i][k];
                            d = d.mul(d);
                            cv::GaussianBlur(d, d, cv::Size(0, 0), win);
                            // The blur between two frames is unknown and varies across the
                            // picture, so each pixel keeps the residual of whichever strength fits
                            // it best.
                            if (k == 0) best = d; else best = cv::min(best, d);
                        }
                        r[i] += best;
                    }
                }
                for (double ratio : {1.0}) {
                    cv::Mat refined = depth.clone();
                    for (int y = 0; y < depth.rows; ++y)
                        for (int x = 0; x < depth.cols; ++x) {
                            if (dd.at<float>(y, x) > band) continue;
                            int b = 0;
                            for (int i = 1; i < n; ++i) if (r[i].at<float>(y, x) < r[b].at<float>(y, x)) b = i;
                            // The depth changes only when the winner is clear. With ratio 1 and a
                            // best residual of 3.0, the runner-up must exceed 3.5; otherwise, as
                            // in flat areas where all frames explain each other, our depth stands.
                            float second = 1e30f;
                            for (int i = 0; i < n; ++i) if (i != b) second = std::min(second, r[i].at<float>(y, x));
                            if (second > ratio * r[b].at<float>(y, x) + 0.5f) refined.at<uint8_t>(y, x) = static_cast<uint8_t>(b);
                        }
                    std::vector<cv::Mat> rw(n);
                    for (int i = 0; i < n; ++i) rw[i] = (refined == i);
                    const Nv21Image rb = blendWith(warped, rw, options.tuning.maxBlendLevels, options.tuning.detailLevels);
                    std::printf("  %-18s %s explain set %d win %.1f band %d ratio %.0f  %6.2f dB  wrong %.4f\n", name.c_str(), tag, set, win, band, ratio,
                                nv21Psnr(rb, truthLuma, valid),
                                1.0 - cv::countNonZero((refined == layers) & valid) / static_cast<double>(cv::countNonZero(valid)));
                    if (pass == 0 && win == 1.0 && band == 6 && ratio == 1.0) {
                        cv::Mat dv; refined.convertTo(dv, CV_8U, 255.0 / std::max(1, n - 1));
                        cv::imwrite(dir + "/explain_depth.png", dv);
                    }
                }
            }
            }
        }
        if (pass == 0) {
            // Sixteenfold gain makes small errors visible: an error of 1 level shows as 16, and
            // from 16 levels on the picture is white. The true layer boundaries are drawn over it
            // in dark red.
            cv::Mat e = cv::abs(lumaF(clarivex::testing::nv21ToBgrReference(out)) - truthLuma) * 16, e8;
            e.convertTo(e8, CV_8U);
            cv::Mat vis;
            cv::cvtColor(e8, vis, cv::COLOR_GRAY2BGR);
            vis.setTo(cv::Scalar(0, 0, 160), boundary == 0);
            cv::imwrite(dir + "/error_x16.png", vis);
            cv::Mat dv;
            // Spreads the frame numbers over the grey range, so three frames show as black,
            // mid-grey and white. The maximum with 1 avoids dividing by zero for a single frame.
            depth.convertTo(dv, CV_8U, 255.0 / std::max(1, n - 1));
            cv::imwrite(dir + "/depth.png", dv);
            cv::imwrite(dir + "/confidence.png", confidence);
            cv::Mat lv;
            layers.convertTo(lv, CV_8U, 255.0 / std::max(1, n - 1));
            cv::imwrite(dir + "/layers.png", lv);
            for (int i = 0; i < n; ++i) {
                cv::Mat e, m, l, e8;
                clarivex::focusEnergy(warped[i].y, 1, nullptr, e, m);
                // The energies span a wide range, so their logarithm is shown; adding 1 keeps zero
                // energy at 0. An energy of 1000 gives 6.9 and is drawn as grey 138.
                cv::log(e + 1.0f, l);
                l.convertTo(e8, CV_8U, 20.0);
                cv::resize(e8, e8, warped[i].y.size(), 0, 0, cv::INTER_NEAREST);
                cv::imwrite(dir + "/energy" + std::to_string(i) + ".png", e8);
                cv::imwrite(dir + "/warped" + std::to_string(i) + ".png", clarivex::testing::nv21ToBgrReference(warped[i]));
            }
            cv::imwrite(dir + "/ours.png", clarivex::testing::nv21ToBgrReference(out));
        }
    }
    std::fflush(stdout);
}

// For each case, builds frames with known layers, motion, exposure and noise, registers and fuses
// them, and prints one table row against the peers. A name given with --case that matches nothing
// leaves only the table heading and still returns 0.
int runSynthetic(const std::string& outDir, const Options& options) {
    const cv::Size size(1024, 768);
    std::printf("%-18s %8s %8s %6s %8s %8s %8s %8s %8s %7s %7s\n", "case", "ours dB", "enf dB", "diff",
                "enfH dB", "oursSSIM", "enfSSIM", "enfHSSIM", "ref dB", "ours s", "enf s");
    for (const Case& c : kCases) {
        if (!options.onlyCase.empty() && options.onlyCase != c.name) continue;
        const std::string dir = outDir + "/" + c.name;
        std::system(("mkdir -p " + shellQuote(dir)).c_str());
        const cv::Mat truth = makeScene(c.scene, size);
        if (truth.empty()) { std::fprintf(stderr, "no scene %s\n", c.scene); return 2; }
        // The seed depends only on the number of frames, so all two-frame cases share one layer
        // map and all three-frame cases another.
        const cv::Mat layers = makeLayers(size, c.frames, 5 + c.frames);
        // The middle frame of three, so that no frame is more than one focus step away; with two
        // frames, the first.
        const size_t reference = c.frames == 3 ? 1 : 0;
        // Seeded anew for every case, so a case run alone gets the same noise as in a full run.
        cv::RNG rng(1234);
        std::vector<Nv21Image> nv21;
        std::vector<cv::Matx33d> truthH;
        std::vector<std::string> tiffs;
        std::vector<cv::Mat> frameBgr;
        // Reference first for the peers (align_image_stack keeps the first image's geometry).
        std::vector<size_t> order{reference};
        // Only the TIFF files follow this order; nv21, truthH and frameBgr stay in focus order,
        // with the frame number equal to the layer number.
        for (int i = 0; i < c.frames; ++i) if (static_cast<size_t>(i) != reference) order.push_back(i);
        for (int i = 0; i < c.frames; ++i) {
            // Frame i focuses on layer i; layer l is blurred by sigma * |i - l|.
            cv::Mat composite(size, CV_32FC3, cv::Scalar::all(0));
            for (int l = 0; l < c.frames; ++l) {
                cv::Mat blurred;
                // For pcb3-s4-b3, frame 0 has layer 0 sharp, layer 1 blurred with sigma 4 and
                // layer 2 with sigma 8.
                const double s = c.sigma * std::abs(i - l);
                if (s > 0) cv::GaussianBlur(truth, blurred, cv::Size(0, 0), s); else blurred = truth.clone();
                cv::Mat bf;
                blurred.convertTo(bf, CV_32FC3);
                // Each layer is cut out of a blurred copy of the whole truth, so the change of
                // blur at a layer boundary is abrupt.
                bf.copyTo(composite, layers == l);
            }
            const int step = i - static_cast<int>(reference);
            cv::Matx33d H = cv::Matx33d::eye();
            // A case without shift or breathing is still: no rotation either.
            const bool still = c.shift == 0.0 && c.breathing == 0.0;
            // The reference keeps the identity, so the truth and the fused result share its
            // geometry. For pcb3-s4-b3 and step -1, the arguments after the size are -5, 3, 0.97
            // and -0.15.
            if (step != 0 && !still)
                H = clarivex::testing::similarityAboutCentre(size, c.shift * step, -0.6 * c.shift * step,
                                                             1.0 + c.breathing / 100.0 * step, 0.15 * step);
            cv::Mat frame;
            // frame(H p) = composite(p).
            cv::warpPerspective(composite, frame, cv::Mat(H), size, cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
            if (step != 0) {
                // The table has at most three frames, so the steps are -1, 0 and 1 and the sign
                // comes out as +1 for both neighbours: in pcb3-s3-n3-exp each gets gain 0.95 and
                // offset -6.
                const double sign = (step % 2 == 0) ? -1.0 : 1.0;
                const double g = 1.0 + (c.gain - 1.0) * sign;
                frame = frame * g + cv::Scalar::all(c.offset * sign);
            }
            // Added after the warp, as sensor noise would be, so the interpolation does not smooth
            // it. The reference receives noise too.
            if (c.noise > 0) {
                cv::Mat noise(size, CV_32FC3);
                rng.fill(noise, cv::RNG::NORMAL, 0, c.noise);
                frame += noise;
            }
            cv::Mat f8;
            frame.convertTo(f8, CV_8UC3);
            nv21.push_back(clarivex::testing::bgrToNv21Reference(f8));
            truthH.push_back(H);
            // The peers' frames come back out of NV21, so they carry the same chroma loss and
            // rounding as the frames our fusion receives.
            frameBgr.push_back(clarivex::testing::nv21ToBgrReference(nv21.back()));
        }
        for (size_t k = 0; k < order.size(); ++k) {
            const std::string t = dir + "/frame" + std::to_string(k) + ".tif";
            writeTiff(t, frameBgr[order[k]]);
            tiffs.push_back(t);
        }
        cv::imwrite(dir + "/truth.png", truth);
        // Starts from the true homographies, so the reference keeps its identity and a run with
        // registration "truth" needs no further step.
        std::vector<cv::Matx33d> H = truthH;
        for (int i = 0; i < c.frames; ++i) {
            if (static_cast<size_t>(i) == reference) continue;
            std::string reason;
            if (options.registration == "ecc") H[i] = eccRegister(nv21[reference].y, nv21[i].y, cv::MOTION_HOMOGRAPHY);
            if (options.registration == "stack" && !stackRegister(nv21[reference], nv21[i], H[i], reason))
                std::fprintf(stderr, "%s: frame %d rejected: %s\n", c.name, i, reason.c_str());
        }
        // The stage analysis takes the place of the comparison, so the case gets no table row and
        // the peers do not run.
        if (options.stages) {
            analyseStages(c.name, dir, truth, layers, nv21, truthH, H, reference, options);
            continue;
        }
        const OursRun ours = runOurs(nv21, reference, H, options);
        cv::imwrite(dir + "/ours.png", ours.bgr);
        const cv::Mat truthLuma = lumaF(truth);
        cv::Mat reg, valid;
        // Our output already has the truth's size and geometry but takes the same path as the
        // peers', so both are measured by one procedure. If the estimate is a whole-pixel shift,
        // the snapping keeps it free of resampling.
        registerToTruth(truth, ours.bgr, cv::Mat(), reg, valid);
        const double oursPsnr = maskedPsnr(lumaF(reg), truthLuma, valid);
        const double oursSsim = maskedSsim(lumaF(reg), truthLuma, valid);
        // The score of the reference frame by itself, printed as "ref dB": what fusing has to
        // improve on.
        double best1 = 0;
        for (int i = 0; i < c.frames; ++i)
            if (static_cast<size_t>(i) == reference) best1 = maskedPsnr(lumaF(frameBgr[i]), truthLuma, valid);
        double enfPsnr = 0, enfSsim = 0, enfSeconds = 0;
        if (options.peers) {
            // Here the peers do their own registration, so this result judges alignment and fusion
            // together.
            const PeerRun peers = runPeers(dir, tiffs);
            if (peers.ok) {
                cv::Mat ereg, evalid;
                registerToTruth(truth, peers.bgr, peers.alpha, ereg, evalid);
                cv::imwrite(dir + "/enfuse_registered.png", ereg);
                enfPsnr = maskedPsnr(lumaF(ereg), truthLuma, evalid);
                enfSsim = maskedSsim(lumaF(ereg), truthLuma, evalid);
                enfSeconds = peers.seconds;
            }
        }
        // A second peer run on frames warped with our homographies compares the fusions alone. Its
        // own folder keeps its files from overwriting those of the first run. The printed
        // difference is taken against the better of the two: 38.0 for ours against 36.5 and 37.2
        // gives 0.8.
        double enfHPsnr = 0, enfHSsim = 0;
        if (options.peers) {
            const std::string hdir = dir + "/given-registration";
            const PeerRun peers = runPeers(hdir, prealigned(hdir, frameBgr, reference, H), false);
            if (peers.ok) {
                cv::Mat ereg, evalid;
                registerToTruth(truth, peers.bgr, peers.alpha, ereg, evalid);
                enfHPsnr = maskedPsnr(lumaF(ereg), truthLuma, evalid);
                enfHSsim = maskedSsim(lumaF(ereg), truthLuma, evalid);
            }
        }
        // 0 dB: the peer failed (align_image_stack found no usable control points).
        std::printf("%-18s %8.2f %8.2f %6.2f %8.2f %8.4f %8.4f %8.4f %8.2f %7.2f %7.2f%s\n", c.name, oursPsnr,
                    enfPsnr, oursPsnr - std::max(enfPsnr, enfHPsnr), enfHPsnr, oursSsim, enfSsim, enfHSsim, best1,
                    ours.seconds, enfSeconds, enfPsnr == 0 ? "  (align_image_stack failed)" : "");
        std::fflush(stdout);
    }
    return 0;
}

// ---- Real frames ----------------------------------------------------------------------

// A 3x nearest-neighbour side-by-side crop of several images.
void writeCrops(const std::string& path, const std::vector<cv::Mat>& images, cv::Rect r) {
    // Needs at least one image, because the last separator is removed at the end, and images of
    // equal size, because hconcat requires equal heights after clipping. Three crops of 96 px give
    // a picture 3 * 288 + 2 * 6 = 876 px wide.
    std::vector<cv::Mat> parts;
    for (const auto& im : images) {
        // Intersecting with the image's own area shortens a rectangle that sticks out instead of
        // letting the crop throw.
        cv::Mat c = im(r & cv::Rect(0, 0, im.cols, im.rows)).clone();
        cv::Mat big;
        cv::resize(c, big, cv::Size(), 3, 3, cv::INTER_NEAREST);
        parts.push_back(big);
        parts.push_back(cv::Mat(big.rows, 6, big.type(), cv::Scalar(0, 0, 255)));
    }
    parts.pop_back();
    cv::Mat out;
    cv::hconcat(parts, out);
    cv::imwrite(path, out);
}

Nv21Image toNv21(const cv::Mat& bgrIn) {
    // Clearing the lowest bit drops the last column or row of an odd size, for example 1025
    // becomes 1024, since NV21 needs even sides.
    cv::Mat bgr = bgrIn(cv::Rect(0, 0, bgrIn.cols & ~1, bgrIn.rows & ~1)).clone();
    return clarivex::testing::bgrToNv21Reference(bgr);
}

// Runs the same comparison on photographs. There is no ground truth, so the first file is the
// reference for geometry and the results are judged by speckle and Tenengrad ratios, not by PSNR.
int runReal(const std::string& outDir, const std::string& name, const std::vector<std::string>& files,
            const Options& options) {
    const std::string dir = outDir + "/" + name;
    std::system(("mkdir -p " + shellQuote(dir)).c_str());
    std::vector<Nv21Image> nv21;
    std::vector<cv::Mat> bgr;
    std::vector<std::string> tiffs;
    for (size_t i = 0; i < files.size(); ++i) {
        cv::Mat im = cv::imread(files[i]);
        if (im.empty()) { std::fprintf(stderr, "cannot read %s\n", files[i].c_str()); return 2; }
        nv21.push_back(toNv21(im));
        bgr.push_back(clarivex::testing::nv21ToBgrReference(nv21.back()));
        tiffs.push_back(dir + "/frame" + std::to_string(i) + ".tif");
        writeTiff(tiffs.back(), bgr.back());
    }
    std::vector<cv::Matx33d> H(files.size(), cv::Matx33d::eye());
    // used and usedH hold only the accepted frames, while H keeps an entry per file. Our fusion
    // numbers the frames within used, so after a rejection the depth values shift: if file 1 is
    // rejected, depth 1 stands for file 2.
    std::vector<Nv21Image> used{nv21[0]};
    std::vector<cv::Matx33d> usedH{H[0]};
    for (size_t i = 1; i < files.size(); ++i) {
        std::string reason;
        if (options.registration == "stack") {
            if (!stackRegister(nv21[0], nv21[i], H[i], reason)) {
                std::printf("%-10s frame%zu rejected by the registration: %s\n", name.c_str(), i, reason.c_str());
                continue;
            }
        } else {
            H[i] = eccRegister(nv21[0].y, nv21[i].y, cv::MOTION_HOMOGRAPHY);
        }
        used.push_back(nv21[i]);
        usedH.push_back(H[i]);
    }
    const OursRun ours = runOurs(used, 0, usedH, options);
    cv::imwrite(dir + "/ours.png", ours.bgr);
    cv::Mat depthVis;
    ours.depth.convertTo(depthVis, CV_8U, 255.0 / std::max<size_t>(1, files.size() - 1));
    cv::imwrite(dir + "/depth.png", depthVis);
    cv::imwrite(dir + "/confidence.png", ours.confidence);
    // Our output lies in the reference's geometry already, so it is measured directly and over the
    // whole central region.
    const Sharpness so = sharpness(lumaByte(ours.bgr), cv::Mat());
    std::printf("%-10s ours    speckle %.3f tenengrad %.1f  (%.2f s)\n", name.c_str(), so.speckle, so.tenengrad,
                ours.seconds);
    cv::Mat ereg, evalid;
    if (options.peers) {
        const PeerRun peers = runPeers(dir, tiffs);
        if (peers.ok) {
            // With no truth at hand, the peer's output is registered to the reference photograph.
            registerToTruth(bgr[0], peers.bgr, peers.alpha, ereg, evalid);
            cv::imwrite(dir + "/enfuse_registered.png", ereg);
            // Both measured over the region enfuse covers.
            const Sharpness se = sharpness(lumaByte(ereg), evalid);
            // Ours is measured again inside the peer's mask so that the ratios compare the same
            // pixels; the figures can differ from the ones printed for ours above.
            const Sharpness so2 = sharpness(lumaByte(ours.bgr), evalid);
            std::printf("%-10s enfuse  speckle %.3f tenengrad %.1f  (%.2f s, %.0f MB)\n", name.c_str(), se.speckle,
                        se.tenengrad, peers.seconds, peers.peakMb);
            std::printf("%-10s ratio   speckle %.3f (<= 1.3)  sharpness %.3f (>= 0.95)\n", name.c_str(),
                        so2.speckle / se.speckle, so2.tenengrad / se.tenengrad);
        }
    }
    if (options.peers) {
        const std::string hdir = dir + "/given-registration";
        // Receives all files with all of H, including frames our registration rejected, so its
        // input can hold more frames than our fusion used.
        const PeerRun peers = runPeers(hdir, prealigned(hdir, bgr, 0, H), false);
        if (peers.ok) {
            cv::Mat hreg, hvalid;
            registerToTruth(bgr[0], peers.bgr, peers.alpha, hreg, hvalid);
            const Sharpness se = sharpness(lumaByte(hreg), hvalid);
            const Sharpness so2 = sharpness(lumaByte(ours.bgr), hvalid);
            std::printf("%-10s enfuseH speckle %.3f tenengrad %.1f  (our registration)\n", name.c_str(), se.speckle,
                        se.tenengrad);
            std::printf("%-10s ratioH  speckle %.3f (<= 1.3)  sharpness %.3f (>= 0.95)\n", name.c_str(),
                        so2.speckle / se.speckle, so2.tenengrad / se.tenengrad);
            // The crops show the first peer result when there is one, and otherwise this one.
            if (ereg.empty()) ereg = hreg;
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // Measured on each frame's own luma in its own geometry, without any resampling that would
        // soften it.
        const Sharpness s = sharpness(nv21[i].y, cv::Mat());
        std::printf("%-10s frame%zu  speckle %.3f tenengrad %.1f\n", name.c_str(), i, s.speckle, s.tenengrad);
    }
    // Crops: a focus transition (strongest change of the depth map), the finest texture
    // and the flattest area of ours, 96 x 96 px each.
    const int side = 96;
    cv::Mat lum = lumaByte(ours.bgr), lap, depthEdges;
    cv::Laplacian(lum, lap, CV_32F);
    lap = cv::abs(lap);
    cv::Mat d;
    ours.depth.convertTo(d, CV_32F);
    cv::Laplacian(d, depthEdges, CV_32F);
    depthEdges = cv::abs(depthEdges);
    cv::Mat texture, edges;
    // A box mean as wide as a crop gives, at each pixel, the average detail of the crop centred
    // there, so finding the best crop is a search for an extreme value.
    cv::blur(lap, texture, cv::Size(side, side));
    cv::blur(depthEdges, edges, cv::Size(side, side));
    // Searching only 96 px or more from the edges keeps every crop inside the picture. The picture
    // has to be larger than 192 px in both directions.
    const cv::Rect inner(side, side, lum.cols - 2 * side, lum.rows - 2 * side);
    cv::Point pTexture, pFlat, pEdge;
    cv::minMaxLoc(texture(inner), nullptr, nullptr, &pFlat, &pTexture);
    // The small share of texture decides between places with equal depth change, for example when
    // the whole depth map is constant.
    cv::minMaxLoc(edges(inner) + texture(inner) * 0.01, nullptr, nullptr, nullptr, &pEdge);
    // Turns a position found in inner into the crop's top-left corner. Position p lies at p + 96
    // in the full picture and is the crop's centre, so the corner is p + 96 - 48 = p + 48.
    const cv::Point offset(side / 2, side / 2);
    std::vector<cv::Mat> row{ours.bgr};
    if (!ereg.empty()) row.push_back(ereg);
    // Every frame resampled into the reference's geometry for the side-by-side crops.
    std::vector<cv::Mat> inReference(files.size());
    // Uses H for every file, including frames the registration rejected; the reference passes
    // through with the identity.
    for (size_t i = 0; i < files.size(); ++i)
        cv::warpPerspective(bgr[i], inReference[i], cv::Mat(H[i]), bgr[0].size(),
                            cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const std::pair<const char*, cv::Point> crops[] = {
        {"transition", pEdge + offset}, {"texture", pTexture + offset}, {"flat", pFlat + offset}};
    for (const auto& crop : crops) {
        const cv::Rect r(crop.second.x, crop.second.y, side, side);
        // Best single frame: the sharpest in this crop, in the reference's geometry.
        size_t best = 0;
        // Tenengrad is never negative, so starting at -1 makes the first file a valid choice even
        // in a completely flat crop.
        double bestT = -1;
        for (size_t i = 0; i < files.size(); ++i) {
            // sharpness() cuts an eighth off each side, so the choice rests on the middle 72 x 72
            // px of the crop.
            const double t = sharpness(lumaByte(inReference[i])(r).clone(), cv::Mat()).tenengrad;
            if (t > bestT) { bestT = t; best = i; }
        }
        std::vector<cv::Mat> images = row;
        images.push_back(inReference[best]);
        writeCrops(dir + "/crop_" + crop.first + ".png", images, r);
        std::printf("%-10s crop %-10s at (%d, %d), best single frame %zu\n", name.c_str(), crop.first, r.x, r.y,
                    best);
    }
    return 0;
}

// Stores one option and returns false for an unknown key. Values are not checked for range, and
// std::stoi or std::stod throws on text that is not a number. Order matters for --layered: it
// replaces the whole tuning, so tuning options given before it are lost and those after it adjust
// the new set.
bool parseTuning(const std::string& key, const std::string& value, Options& options) {
    auto& s = options.tuning.selection;
    if (key == "--energy-radius") s.energyRadius = std::stoi(value);
    else if (key == "--power") s.sharpnessPower = std::stoi(value);
    else if (key == "--floor") s.noiseFloorScale = std::stod(value);
    else if (key == "--guide-radius") s.guideRadius = std::stoi(value);
    else if (key == "--guide-eps") s.guideEpsilon = std::stod(value);
    else if (key == "--coarse") s.coarseWeight = std::stod(value);
    else if (key == "--tratio") options.tuning.transitionRatio = std::stod(value);
    else if (key == "--tfloor") options.tuning.transitionFloor = std::stod(value);
    else if (key == "--treach") options.tuning.transitionReach = std::stoi(value);
    else if (key == "--depth-conf") options.tuning.depthConfidence = std::stoi(value);
    else if (key == "--depth-radius") options.tuning.depthRadius = std::stoi(value);
    else if (key == "--agree") options.tuning.selection.agreementFull = std::stod(value);
    else if (key == "--levels") options.tuning.maxBlendLevels = std::stoi(value);
    else if (key == "--dmargin") options.tuning.defocusMargin = std::stoll(value);
    else if (key == "--dratio") options.tuning.defocusRatio16 = std::stoi(value);
    else if (key == "--dreach") options.tuning.defocusReach = std::stoi(value);
    else if (key == "--detail") options.tuning.detailLevels = std::stoi(value);
    else if (key == "--agree-reach") s.agreementReach = std::stoi(value);
    else if (key == "--flat-floor") s.flatFloorScale = std::stod(value);
    else if (key == "--flat-q") s.flatFloorQuantile = std::stod(value);
    else if (key == "--layered") { if (value != "0") options.tuning = clarivex::layeredBlendTuning(); }
    else if (key == "--context") s.contextReach = std::stoi(value);
    else if (key == "--spread") s.spreadRadius = std::stoi(value);
    else if (key == "--spread-cell") s.spreadCell = std::stoi(value);
    else if (key == "--spread-low") s.spreadLow = std::stod(value);
    else if (key == "--spread-high") s.spreadHigh = std::stod(value);
    else if (key == "--spread-trust") s.spreadTrustFloor = std::stod(value);
    else if (key == "--register") options.registration = value;
    else if (key == "--case") options.onlyCase = value;
    else if (key == "--peers") options.peers = value != "0";
    else if (key == "--stages") options.stages = value != "0";
    else return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // One thread for OpenCV, matching the OMP_NUM_THREADS=1 the peers run with.
    cv::setNumThreads(1);
    // An empty sink discards the library's log messages, so they do not mix with the printed
    // tables.
    ClarivexSetLogSink([](int, const char*, const char*, void*) {}, nullptr);
    if (argc < 3) {
        std::fprintf(stderr, "usage: quality_eval synthetic OUTDIR [options] | real OUTDIR NAME REF FRAME... [options]\n");
        return 1;
    }
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Each option takes the next argument as its value, whatever it looks like, so switches
        // need one too, as in "--peers 0". An option in last place has no value and is treated as
        // positional.
        if (a.rfind("--", 0) == 0 && i + 1 < argc) {
            if (!parseTuning(a, argv[i + 1], options)) { std::fprintf(stderr, "unknown option %s\n", a.c_str()); return 1; }
            ++i;
        } else {
            positional.push_back(a);
        }
    }
    // Needs six entries: the command, the output, X, Y, SIDE and at least one image, which
    // satisfies the minimum writeCrops has.
    if (positional[0] == "crop" && positional.size() >= 6) {
        // crop OUT.png X Y SIDE IMAGE...: side-by-side 3x crops of the same region.
        std::vector<cv::Mat> images;
        for (size_t i = 5; i < positional.size(); ++i) images.push_back(cv::imread(positional[i]));
        writeCrops(positional[1], images,
                   cv::Rect(std::stoi(positional[2]), std::stoi(positional[3]), std::stoi(positional[4]),
                            std::stoi(positional[4])));
        return 0;
    }
    if (positional[0] == "synthetic") return runSynthetic(positional[1], options);
    // Five entries are the least: the command, the folder, a name, the reference and one frame.
    // The list passed on starts at the reference, so it becomes file 0.
    if (positional[0] == "real" && positional.size() >= 5)
        return runReal(positional[1], positional[2],
                       std::vector<std::string>(positional.begin() + 3, positional.end()), options);
    std::fprintf(stderr, "bad arguments\n");
    return 1;
}
