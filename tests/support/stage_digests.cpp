// One fixed capture of every fusion type, stage by stage: one line per stage (the
// homographies exactly, every image as a 64-bit digest of its pixels), so two builds or
// two processes can be compared line by line; the first line that differs names the
// stage that makes the difference. With CLARIVEX_STAGE_DUMP set to a folder, every image
// is also written there as <stage>.raw (its pixel bytes).
#include "support/stage_digests.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "entry/cubic_resize.h"
#include "entry/nv21_bgr.h"
#include "entry/output_stage.h"
#include "fusion/depth_buffer.h"
#include "fusion/exposure_match.h"
#include "fusion/focus_measure.h"
#include "fusion/focus_selection.h"
#include "fusion/good_roi.h"
#include "fusion/quality_fusion.h"
#include "registration/cubic_warp.h"
#include "registration/global_motion.h"
#include "registration/homography_fit.h"
#include "registration/homography_pipeline.h"
#include "registration/local_refinement.h"
#include "registration/ncc_patch.h"
#include "registration/nv21_warp.h"
#include "registration/ransac_homography.h"
#include "registration/stack_registration.h"
#include "support/capture.h"
#include "support/log_capture.h"
#include "support/synthetic_bracket.h"

namespace clarivex::testing {
namespace {

// FNV-1a over the pixel bytes of every row (never the padding between rows).
uint64_t digest(const cv::Mat& image) {
    uint64_t hash = 0xcbf29ce484222325ull;
    const size_t rowBytes = image.cols * image.elemSize();
    for (int r = 0; r < image.rows; ++r) {
        const uint8_t* row = image.ptr<uint8_t>(r);
        for (size_t i = 0; i < rowBytes; ++i) hash = (hash ^ row[i]) * 0x100000001b3ull;
    }
    return hash;
}

// Who computes a stage: the library, OpenCV alone (a call the library makes, repeated
// here on the same data), or the test's own scene generator.
enum class Owner { Ours, OpenCV, Fixture };

const char* ownerName(Owner owner) {
    switch (owner) {
        case Owner::Ours: return "ours";
        case Owner::OpenCV: return "opencv";
        case Owner::Fixture: return "fixture";
    }
    return "?";
}

// Lines "<stage> <owner> <value>". With CLARIVEX_STAGE_DUMP set to a folder, every image
// is also written there as <stage>.raw (its pixel bytes) so a script can measure how
// far two builds differ.
class StageLog {
public:
    void image(const std::string& stage, const cv::Mat& m, Owner owner = Owner::Ours) {
        char text[160];
        std::snprintf(text, sizeof text, "%dx%dx%d %016llx", m.cols, m.rows, m.channels(),
                      static_cast<unsigned long long>(digest(m)));
        add(stage, owner, text);
        if (const char* folder = std::getenv("CLARIVEX_STAGE_DUMP")) {
            FILE* out = std::fopen((std::string(folder) + "/" + stage + ".raw").c_str(), "wb");
            if (!out) return;
            const size_t rowBytes = m.cols * m.elemSize();
            for (int r = 0; r < m.rows; ++r) std::fwrite(m.ptr(r), 1, rowBytes, out);
            std::fclose(out);
        }
    }
    // Doubles in hexadecimal floating point: exact, and printed alike by every libc.
    void matrix(const std::string& stage, const cv::Mat& m) {
        std::string text = m.empty() ? "empty" : "";
        cv::Mat d;
        if (!m.empty()) m.convertTo(d, CV_64F);
        for (int i = 0; i < static_cast<int>(d.total()); ++i) {
            char value[40];
            std::snprintf(value, sizeof value, "%s%a", i ? " " : "", d.at<double>(i / d.cols, i % d.cols));
            text += value;
        }
        add(stage, Owner::Ours, text);
    }
    void points(const std::string& stage, const std::vector<cv::Point2f>& p) {
        image(stage, p.empty() ? cv::Mat() : cv::Mat(p).reshape(1));
    }
    void value(const std::string& stage, const std::string& v) { add(stage, Owner::Ours, v); }
    std::vector<std::string> lines;

private:
    void add(const std::string& stage, Owner owner, const std::string& value) {
        lines.push_back(stage + " " + ownerName(owner) + " " + value);
    }
};

std::string rectText(const cv::Rect& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%d %d %d %d", r.x, r.y, r.width, r.height);
    return text;
}

// One fixed synthetic bracket per fusion type: three frames for type 0, two for the
// others (the entry point takes two for them), reference second as the framework sends.
SyntheticBracket fixedBracket(int type) {
    BracketOptions options;
    options.size = {640, 480};
    options.frames = type == 0 ? 3 : 2;
    options.reference = 1;
    options.seed = 7;
    return makeBracket(options);
}

// Every stage of one capture of `type`, fed the way the entry point feeds it, with the
// registration's own pieces and the output stage's OpenCV calls broken out so that a
// difference can be traced to one call.
void digestCapture(int type, StageLog& log) {
    const std::string t = "type" + std::to_string(type) + ".";
    LogCapture quiet;
    const SyntheticBracket bracket = fixedBracket(type);
    const int frames = static_cast<int>(bracket.nv21.size());
    const int width = bracket.nv21[0].y.cols, height = bracket.nv21[0].y.rows;
    for (int i = 0; i < frames; ++i) {
        log.image(t + "input" + std::to_string(i) + ".y", bracket.nv21[i].y, Owner::Fixture);
        log.image(t + "input" + std::to_string(i) + ".vu", bracket.nv21[i].vu, Owner::Fixture);
    }
    // Slot order: the reference (framework's second frame) first.
    const int slotFrame[3] = {1, 0, 2};
    std::vector<cv::Mat> slotY, slotVU;
    for (int s = 0; s < frames; ++s) {
        slotY.push_back(bracket.nv21[slotFrame[s]].y);
        slotVU.push_back(bracket.nv21[slotFrame[s]].vu);
    }

    // Registration, slot by slot.
    std::vector<cv::Mat> registeredY = {slotY[0]}, registeredVU = {slotVU[0]};
    std::vector<cv::Mat> homographies = {cv::Mat::eye(3, 3, CV_64F)};
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    for (int s = 1; s < frames; ++s) {
        const std::string r = t + "slot" + std::to_string(s) + ".";
        if (type == 2) {
            // The dual-face type fuses the frames as they are.
            registeredY.push_back(slotY[s]);
            registeredVU.push_back(slotVU[s]);
            homographies.push_back(cv::Mat::zeros(3, 3, CV_64F));
            continue;
        }
        const cv::Mat estimationRef = estimationLuma(slotY[0], type);
        const cv::Mat estimationSrc = estimationLuma(slotY[s], type);
        std::vector<cv::Mat> pyramidA, pyramidB;
        std::vector<cv::Point2f> inliers;
        const cv::Mat global =
            estimateGlobalMotionForLum(estimationRef, estimationSrc, pyramidA, pyramidB, inliers);
        for (size_t level = 0; level < pyramidA.size(); ++level) {
            log.image(r + "pyramidRef" + std::to_string(level), pyramidA[level]);
            log.image(r + "pyramidSrc" + std::to_string(level), pyramidB[level]);
        }
        log.matrix(r + "globalMotion", global);
        log.points(r + "inliers", inliers);
        cv::Mat local;
        if (!global.empty() && inliers.size() >= 4)
            localizeHomography(estimationRef, estimationSrc, global, inliers, local);
        log.matrix(r + "localRefinement", local);
        cv::Mat lum;
        const int32_t status = computeHomographyLum(estimationRef, estimationSrc, identity, lum);
        log.value(r + "computeHomographyLum.status", std::to_string(status));
        log.matrix(r + "computeHomographyLum", lum);

        // The warp by the true motion, apart from the estimate.
        cv::Mat trueY, trueVU;
        registerImageNV21(cv::Mat(bracket.toFrame[slotFrame[s]]), slotY[s], slotVU[s], trueY,
                          trueVU);
        log.image(r + "warpTrueMotion.y", trueY);
        log.image(r + "warpTrueMotion.vu", trueVU);

        // The exported alignment, as the entry point calls it.
        cv::Mat outY(height, width, CV_8UC1), outVU(height / 2, width / 2, CV_8UC2);
        cv::Mat outH(3, 3, CV_64F);
        AlignImageNV21(slotY[0].data, slotVU[0].data, width, width, slotY[s].data,
                       slotVU[s].data, width, width, width, height, identity.ptr<double>(),
                       outY.data, outVU.data, width, width, outH.ptr<double>(), type);
        log.matrix(r + "AlignImageNV21.H", outH);
        log.image(r + "AlignImageNV21.y", outY);
        log.image(r + "AlignImageNV21.vu", outVU);
        registeredY.push_back(outY);
        registeredVU.push_back(outVU);
        homographies.push_back(outH);
    }

    // Fusion.
    if (type != 2) {
        cv::Rect crop, depthRoi;
        computeGoodRoi(homographies, cv::Size(width, height), crop, depthRoi);
        log.value(t + "computeGoodRoi", rectText(crop));
    }
    std::vector<const uint8_t*> yPlanes, vuPlanes;
    std::vector<const double*> hPointers;
    for (int s = 0; s < frames; ++s) {
        yPlanes.push_back(registeredY[s].data);
        vuPlanes.push_back(registeredVU[s].data);
        hPointers.push_back(homographies[s].ptr<double>());
    }
    const int side = static_cast<int>(kDepthBufferSide);
    cv::Mat depth(side, side, CV_8UC1, cv::Scalar(0));
    cv::Mat fusedY(height, width, CV_8UC1, cv::Scalar(0));
    cv::Mat fusedVU(height / 2, width / 2, CV_8UC2, cv::Scalar(0, 0));
    CropRect crop;
    uint32_t depthWidth = 0, depthHeight = 0;
    const AfInfo info = afInfoForType(type);
    RunClarivex(yPlanes.data(), vuPlanes.data(), frames, width, width, width, height,
                hPointers.data(), depth.data, kDepthBufferSide, crop.x, crop.y, crop.width, crop.height,
                depthWidth, depthHeight, fusedY.data, fusedVU.data, width, width, type == 2, type,
                info.x0, info.y0, info.w0, info.h0, info.x1, info.y1, info.w1, info.h1,
                int32_t(info.faceFocusLensPos[0]), int32_t(info.faceFocusLensPos[1]));
    const cv::Rect cropRect(int(crop.x), int(crop.y), int(crop.width), int(crop.height));
    log.value(t + "RunClarivex.crop", rectText(cropRect));
    log.image(t + "RunClarivex.depthMap", depth(cv::Rect(0, 0, int(depthWidth), int(depthHeight))));
    log.image(t + "RunClarivex.fusedY", fusedY(cropRect));
    log.image(t + "RunClarivex.fusedVU",
              fusedVU(cv::Rect(cropRect.x / 2, cropRect.y / 2, cropRect.width / 2,
                               cropRect.height / 2)));

    // Output stage, step by step.
    FusedCrop fused = convertFusedCrop(fusedY, fusedVU, crop);
    log.image(t + "output.nv21ToBgr", fused.allFocusImage);
    {
        // The converter back to NV21 on the crop itself, apart from the resize before it.
        cv::Mat cropY, cropVU;
        bgrToNv21(fused.allFocusImage, cropY, cropVU);
        log.image(t + "output.bgrToNv21OfCrop.y", cropY);
        log.image(t + "output.bgrToNv21OfCrop.vu", cropVU);
    }
    if (type == 1) {
        // The finishing's OpenCV stages (morphology, blurs, weighted sum), one by one.
        const cv::Mat opened = openedBrightMask(fused.luma);
        log.image(t + "output.finish.opened", opened, Owner::OpenCV);
        const BrightEdges edges = emphasizeBrightEdges(opened);
        log.image(t + "output.finish.GaussianBlur5", edges.blur5, Owner::OpenCV);
        log.image(t + "output.finish.GaussianBlur7", edges.blur7, Owner::OpenCV);
        log.image(t + "output.finish.addWeighted", edges.edges, Owner::OpenCV);
    }
    if (type == 1) {
        // The finish one whole image at a time (the capture streams the same steps).
        finishPurpleShading(fused.luma, fused.allFocusImage);
        log.image(t + "output.finishPurpleShading", fused.allFocusImage);
    }
    // The library's own bicubic resize (x86_64 OpenCV's bytes on every target); sizes it
    // does not take go to OpenCV's, whose bytes differ between targets.
    cv::Mat restored;
    const cv::Size frameSize(width, height);
    resizeCubicBgr(fused.allFocusImage, restored, frameSize);
    log.image(t + "output.resizeCubic", restored,
              cubicResizeHandles(fused.allFocusImage.size(), frameSize, fused.allFocusImage.type())
                  ? Owner::Ours
                  : Owner::OpenCV);
    cv::Mat outY, outVU;
    bgrToNv21(restored, outY, outVU);
    log.image(t + "output.bgrToNv21.y", outY);
    log.image(t + "output.bgrToNv21.vu", outVU);

    // The whole capture through the entry point.
    const CaptureResult capture = runCapture(bracket.nv21, &info, 0, true);
    log.value(t + "entry.fused", capture.fused ? "1" : "0");
    log.image(t + "entry.outputY", capture.y);
    log.image(t + "entry.outputVU", capture.vu);
}

// The quality fusion of a fixed bracket with known motion, its stages one by one (warp,
// exposure, focus energy, selection) and then whole (fused planes, depth, confidence).
void digestQuality(int frames, StageLog& log) {
    const std::string t = "quality" + std::to_string(frames) + ".";
    BracketOptions options;
    options.size = {320, 240};
    options.frames = frames;
    options.reference = frames / 2;
    options.seed = 17;
    const SyntheticBracket bracket = makeBracket(options);
    const size_t reference = static_cast<size_t>(options.reference);
    std::vector<cv::Mat> energies(frames), means(frames), covered(frames);
    const int shift = focusBlockShift(options.size);
    for (int i = 0; i < frames; ++i) {
        const std::string f = t + "frame" + std::to_string(i) + ".";
        log.image(f + "input.y", bracket.nv21[i].y, Owner::Fixture);
        log.image(f + "input.vu", bracket.nv21[i].vu, Owner::Fixture);
        cv::Mat y = bracket.nv21[i].y, vu = bracket.nv21[i].vu, coverage;
        if (static_cast<size_t>(i) != reference) {
            y = cv::Mat();
            vu = cv::Mat();
            warpNV21Cubic(bracket.nv21[i].y, bracket.nv21[i].vu, bracket.toFrame[i], y, vu, &coverage,
                          nullptr);
            log.image(f + "warp.y", y);
            log.image(f + "warp.vu", vu);
            log.image(f + "warp.coverage", coverage);
            const ExposureMatch match = fitExposure(bracket.nv21[reference].y, bracket.nv21[reference].vu,
                                                    y, vu, coverage);
            applyExposure(match, y, vu);
            log.image(f + "exposure.y", y);
            log.image(f + "exposure.vu", vu);
            covered[i] = blockCoverage(coverage, shift);
        } else {
            covered[i] = cv::Mat(focusBlockGrid(options.size, shift), CV_8UC1, cv::Scalar(1));
        }
        focusEnergy(y, shift, nullptr, energies[i], means[i]);
        log.image(f + "focus.energy", energies[i]);
        log.image(f + "focus.mean", means[i]);
    }
    const FocusSelection selection = selectFocus(energies, covered, means, reference, shift, SelectionTuning());
    for (int i = 0; i < frames; ++i) log.image(t + "selection.weights" + std::to_string(i), selection.weights[i]);
    log.image(t + "selection.confidence", selection.confidence);

    std::vector<QualityFrame> q;
    for (int i = 0; i < frames; ++i)
        q.push_back({bracket.nv21[i].y, bracket.nv21[i].vu, bracket.toFrame[i], static_cast<uint8_t>(i)});
    cv::Mat outY, outVU, depth, confidence;
    const QualityFusionResult result =
        fuseQuality(q, reference, nullptr, nullptr, outY, outVU, &depth, &confidence);
    log.value(t + "fused", result.fused ? "1" : "0");
    log.image(t + "outputY", outY);
    log.image(t + "outputVU", outVU);
    log.image(t + "depth", depth);
    log.image(t + "confidence", confidence);
}

// The quality registration of a fixed bracket with known motion (homographies exactly,
// with the verdicts), and the stack API's quality mode on it as a whole.
void digestQualityRegistration(StageLog& log) {
    BracketOptions options;
    options.size = {320, 240};
    options.frames = 3;
    options.reference = 1;
    options.seed = 23;
    const SyntheticBracket bracket = makeBracket(options);
    std::vector<cv::Mat> lumas;
    for (const Nv21Image& frame : bracket.nv21) lumas.push_back(frame.y);
    const std::vector<FrameRegistration> registrations = registerStack(lumas, 1);
    for (size_t i = 0; i < registrations.size(); ++i) {
        const std::string r = "qualityRegistration.frame" + std::to_string(i) + ".";
        log.matrix(r + "homography", cv::Mat(registrations[i].toFrame));
        log.value(r + "state", std::to_string(static_cast<int>(registrations[i].state)));
        const RegistrationVerdict& verdict = registrations[i].verdict;
        log.value(r + "verdictCells", std::to_string(verdict.texturedCells) + "/" +
                                          std::to_string(verdict.matchedCells) + "/" +
                                          std::to_string(verdict.agreeingCells));
    }
    std::vector<ClarivexFrame> frames;
    for (const Nv21Image& frame : bracket.nv21)
        frames.push_back({frame.y.data, frame.vu.data, static_cast<uint32_t>(frame.y.step),
                          static_cast<uint32_t>(frame.vu.step)});
    cv::Mat outY(options.size, CV_8UC1), outVU(options.size / 2, CV_8UC2), depth(options.size, CV_8UC1);
    ClarivexStackOutput output = {outY.data, outVU.data, static_cast<uint32_t>(outY.step),
                                  static_cast<uint32_t>(outVU.step), depth.data,
                                  static_cast<uint32_t>(depth.step), nullptr, 0};
    ClarivexStackOptions stackOptions = {};
    stackOptions.structSize = sizeof stackOptions;
    stackOptions.mode = CLARIVEX_MODE_QUALITY;
    stackOptions.referenceIndex = 1;
    const int32_t result = ClarivexFuseStack(frames.data(), 3, options.size.width, options.size.height,
                                             &stackOptions, &output, nullptr);
    log.value("qualityStack.result", std::to_string(result));
    log.image("qualityStack.outputY", outY);
    log.image("qualityStack.outputVU", outVU);
    log.image("qualityStack.depth", depth);
}

// The estimators on their own, on inputs made with integer arithmetic only: the fit on
// both of its paths, RANSAC on noisy pairs with outliers, the NCC kernel on random windows.
void digestEstimators(StageLog& log) {
    struct FitCase {
        const char* name;
        int n, range;
    };
    for (const FitCase& c : {FitCase{"fitSmallCoordinates", 37, 4}, FitCase{"fitPixelCoordinates", 501, 4000}}) {
        std::vector<cv::Point2f> a, b;
        makeEstimatorPairs(c.n, c.range, a, b);
        std::vector<uint16_t> indices(c.n);
        for (int i = 0; i < c.n; ++i) indices[i] = static_cast<uint16_t>(i);
        const HomographyFitInput in{&a[0].x, &b[0].x, 2, 2, static_cast<uint32_t>(c.n),
                                    indices.data(), static_cast<uint32_t>(c.n)};
        float h[9];
        const FitPath path = fitHomographyTraced(in, h);
        log.value(std::string("estimators.") + c.name + ".path",
                  path == FitPath::SinglePrecision ? "single" : "double");
        log.matrix(std::string("estimators.") + c.name, cv::Mat(3, 3, CV_32F, h));
        cv::Mat mask;
        log.matrix(std::string("estimators.") + c.name + ".ransac",
                   findHomographyRansac(a, b, mask, 1.0));
        log.image(std::string("estimators.") + c.name + ".ransacMask", mask);
    }
    MultiplyWithCarry random;
    std::string scores;
    uint8_t image[19 * 19], patch[64];
    for (int trial = 0; trial < 64; ++trial) {
        for (auto& p : image) p = static_cast<uint8_t>(random.next() >> 24);
        for (int i = 0; i < 64; ++i)
            patch[i] = static_cast<uint8_t>((image[(i / 8 + 3) * 19 + i % 8 + 4] + random.next() % 40) & 255);
        uint16_t x = 0, y = 0;
        int32_t score = 0;
        const int32_t status = NccPatchOnSquare8x8u8(patch, image, 19, 19, 9, 9, 11, &x, &y, &score);
        scores += (trial ? " " : "") + std::to_string(status) + ":" + std::to_string(x) + "," +
                  std::to_string(y) + "," + std::to_string(score);
    }
    log.value("estimators.NccPatchOnSquare8x8u8", scores);
}

}  // namespace

void makeEstimatorPairs(int n, int range, std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b) {
    MultiplyWithCarry random;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(random.next() % (range * 16)) / 16.0f;
        const float y = static_cast<float>(random.next() % (range * 12)) / 16.0f;
        const float d = 1.0f + 0.0001f * x;  // mild perspective
        float u = (1.01f * x + 0.02f * y + 3.5f) / d;
        float v = (-0.015f * x + 0.99f * y - 2.25f) / d;
        u += static_cast<float>(static_cast<int>(random.next() % 33) - 16) / 64.0f;
        v += static_cast<float>(static_cast<int>(random.next() % 33) - 16) / 64.0f;
        if (i % 3 == 0) {  // outlier
            u = static_cast<float>(random.next() % (range * 16)) / 16.0f;
            v = static_cast<float>(random.next() % (range * 12)) / 16.0f;
        }
        a.emplace_back(x, y);
        b.emplace_back(u, v);
    }
}

std::vector<std::string> stageDigests() {
    StageLog log;
    for (int type : {0, 1, 2}) digestCapture(type, log);
    for (int frames : {2, 3}) digestQuality(frames, log);
    digestQualityRegistration(log);
    digestEstimators(log);
    return log.lines;
}


}  // namespace clarivex::testing
