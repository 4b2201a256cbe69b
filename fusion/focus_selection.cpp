#include "fusion/focus_selection.h"

#include <algorithm>
#include <cmath>

namespace clarivex {
namespace {

inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// Mean over a (2r + 1)^2 window, edge values replicated; fixed summation order.
cv::Mat boxMean(const cv::Mat& src, int r) {
    if (r <= 0) return src.clone();
    cv::Mat rows(src.size(), CV_32FC1), out(src.size(), CV_32FC1);
    const float scale = 1.0f / static_cast<float>((2 * r + 1) * (2 * r + 1));
    for (int y = 0; y < src.rows; ++y) {
        const float* s = src.ptr<float>(y);
        float* d = rows.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x) {
            float sum = 0.0f;
            for (int i = -r; i <= r; ++i) sum += s[clampIndex(x + i, src.cols)];
            d[x] = sum;
        }
    }
    for (int y = 0; y < src.rows; ++y) {
        float* d = out.ptr<float>(y);
        for (int x = 0; x < src.cols; ++x) {
            float sum = 0.0f;
            for (int j = -r; j <= r; ++j) sum += rows.at<float>(clampIndex(y + j, src.rows), x);
            d[x] = sum * scale;
        }
    }
    return out;
}

float percentile(const cv::Mat& m, double q) {
    std::vector<float> v(m.begin<float>(), m.end<float>());
    if (v.empty()) return 0.0f;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

}  // namespace

FocusSelection selectFocus(const std::vector<cv::Mat>& energies, const std::vector<cv::Mat>& covered,
                           const std::vector<cv::Mat>& means, size_t reference,
                           const SelectionTuning& tuning) {
    const cv::Mat& guide = means[reference];
    const size_t n = energies.size();
    const cv::Size grid = guide.size();
    std::vector<cv::Mat> smooth(n);
    for (size_t i = 0; i < n; ++i) smooth[i] = boxMean(energies[i], tuning.energyRadius);

    // Noise floor: energies of flat areas are noise, equal in every frame; adding the floor
    // makes frames that only differ by noise share the weight (which averages the noise).
    cv::Mat weakest = smooth[0].clone();
    for (size_t i = 1; i < n; ++i) weakest = cv::min(weakest, smooth[i]);
    // About noise sigma 0.25 per pixel, so noise-free flat areas still share.
    const float minimumFloor = 0.5f;
    const float floor = std::max(minimumFloor, static_cast<float>(tuning.noiseFloorScale) *
                                                   percentile(weakest, 0.10));

    // Agreement with the reference over about 20 x 20 pixels (wide enough that defocus
    // moves little brightness): full up to 6 levels apart, none beyond 24.
    std::vector<cv::Mat> agreement(n);
    const cv::Mat refMean = boxMean(guide, 2);
    for (size_t i = 0; i < n; ++i) {
        if (i == reference) continue;
        const cv::Mat m = boxMean(means[i], 2);
        agreement[i].create(grid, CV_32FC1);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                const float d = std::fabs(m.at<float>(y, x) - refMean.at<float>(y, x));
                agreement[i].at<float>(y, x) = std::min(1.0f, std::max(0.0f, (24.0f - d) / 18.0f));
            }
    }

    // Raw weights: (energy ratio to the best covered frame) ^ power.
    std::vector<cv::Mat> raw(n);
    cv::Mat best(grid, CV_32FC1, cv::Scalar(0)), second(grid, CV_32FC1, cv::Scalar(0));
    for (size_t i = 0; i < n; ++i) raw[i].create(grid, CV_32FC1);
    for (int y = 0; y < grid.height; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            float top = 0.0f, next = 0.0f;
            for (size_t i = 0; i < n; ++i) {
                if (i != reference && covered[i].at<uint8_t>(y, x) == 0) continue;
                const float e = smooth[i].at<float>(y, x) + floor;
                if (e > top) { next = top; top = e; } else if (e > next) next = e;
            }
            best.at<float>(y, x) = top;
            second.at<float>(y, x) = next;
            for (size_t i = 0; i < n; ++i) {
                float w = 0.0f;
                if (i == reference || covered[i].at<uint8_t>(y, x) != 0) {
                    w = (smooth[i].at<float>(y, x) + floor) / top;
                    for (int p = 1; p < tuning.sharpnessPower; p *= 2) w *= w;
                    if (i != reference) w *= agreement[i].at<float>(y, x);
                }
                raw[i].at<float>(y, x) = w;
            }
        }
    }

    // Guided filter with the reference as guide: weights change where the reference has
    // an edge, not across flat areas.
    cv::Mat I(grid, CV_32FC1);
    for (int y = 0; y < grid.height; ++y)
        for (int x = 0; x < grid.width; ++x) I.at<float>(y, x) = guide.at<float>(y, x) / 255.0f;
    const int r = tuning.guideRadius;
    const float eps = static_cast<float>(tuning.guideEpsilon);
    cv::Mat meanI = boxMean(I, r);
    cv::Mat II = I.mul(I);
    cv::Mat varI = boxMean(II, r) - meanI.mul(meanI);
    std::vector<cv::Mat> filtered(n);
    for (size_t i = 0; i < n; ++i) {
        const cv::Mat& p = raw[i];
        cv::Mat meanP = boxMean(p, r);
        cv::Mat Ip = I.mul(p);
        cv::Mat covIp = boxMean(Ip, r) - meanI.mul(meanP);
        cv::Mat a(grid, CV_32FC1), b(grid, CV_32FC1);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                const float av = covIp.at<float>(y, x) / (varI.at<float>(y, x) + eps);
                a.at<float>(y, x) = av;
                b.at<float>(y, x) = meanP.at<float>(y, x) - av * meanI.at<float>(y, x);
            }
        cv::Mat meanA = boxMean(a, r), meanB = boxMean(b, r);
        filtered[i].create(grid, CV_32FC1);
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                float q = meanA.at<float>(y, x) * I.at<float>(y, x) + meanB.at<float>(y, x);
                q = std::min(1.0f, std::max(0.0f, q));
                if (i != reference && covered[i].at<uint8_t>(y, x) == 0) q = 0.0f;
                filtered[i].at<float>(y, x) = q;
            }
    }

    // Normalise to kSelectionOne exactly: each frame rounds down, the largest takes the rest.
    FocusSelection selection;
    selection.weights.resize(n);
    for (size_t i = 0; i < n; ++i) selection.weights[i].create(grid, CV_16UC1);
    selection.confidence.create(grid, CV_8UC1);
    for (int y = 0; y < grid.height; ++y) {
        for (int x = 0; x < grid.width; ++x) {
            float total = 0.0f;
            size_t argmax = reference;
            float top = -1.0f;
            for (size_t i = 0; i < n; ++i) {
                const float q = filtered[i].at<float>(y, x);
                total += q;
                if (q > top) { top = q; argmax = i; }
            }
            int assigned = 0;
            for (size_t i = 0; i < n; ++i) {
                int w = 0;
                if (total > 1e-6f)
                    w = static_cast<int>(std::floor(filtered[i].at<float>(y, x) / total * kSelectionOne));
                w = std::min(w, kSelectionOne);
                selection.weights[i].at<uint16_t>(y, x) = static_cast<uint16_t>(w);
                assigned += w;
            }
            if (total <= 1e-6f) argmax = reference;
            selection.weights[argmax].at<uint16_t>(y, x) =
                static_cast<uint16_t>(selection.weights[argmax].at<uint16_t>(y, x) + kSelectionOne - assigned);
            // Confidence: how clearly the best frame beats the next, damped where the
            // energy is near the noise floor (flat areas).
            const float b = best.at<float>(y, x), s = second.at<float>(y, x);
            float c = b > 0.0f ? 1.0f - s / b : 0.0f;
            const float signal = std::min(1.0f, (b - floor) / (4.0f * floor));
            c *= std::max(0.0f, signal);
            selection.confidence.at<uint8_t>(y, x) =
                static_cast<uint8_t>(std::lround(std::min(1.0f, std::max(0.0f, c)) * 255.0f));
        }
    }
    return selection;
}

}  // namespace clarivex
