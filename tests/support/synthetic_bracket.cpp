/*
 * Builds deterministic test images and the measures used to judge results on them. A scene drawn
 * from a seeded generator is blurred once; each frame then gets one sharp vertical band pasted
 * back, is warped by a known homography and is converted to NV21. The colour conversions use plain
 * floating-point arithmetic, so they can act as a reference. The remaining functions score an
 * estimated homography, the sharpness of a luma plane, or the difference between two images.
 */
#include "support/synthetic_bracket.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace clarivex::testing {

// Seed 0 is replaced by 1, so seeds 0 and 1 give the same scene.
cv::Mat makeTexturedScene(cv::Size size, uint64_t seed) {
    cv::RNG rng(seed ? seed : 1);
    cv::Mat scene(size, CV_8UC3);
    // Gentle background gradient, different per channel.
    for (int y = 0; y < size.height; ++y) {
        auto* row = scene.ptr<cv::Vec3b>(y);
        for (int x = 0; x < size.width; ++x) {
            row[x] = cv::Vec3b(static_cast<uint8_t>(60 + 80 * x / std::max(1, size.width)),
                               static_cast<uint8_t>(70 + 60 * y / std::max(1, size.height)),
                               static_cast<uint8_t>(90 + 40 * (x + y) / std::max(1, size.width + size.height)));
        }
    }
    const double area = static_cast<double>(size.area());
    // Shape size follows the shorter side and shape count follows the area: 640x480 gives scale 40
    // and 307200 / 1600 * 3 = 576 shapes. The floor of 4 keeps the division below valid for tiny
    // images.
    const int scale = std::max(4, std::min(size.width, size.height) / 12);
    const int shapes = static_cast<int>(area / (scale * scale) * 3);
    // Every draw is its own statement: the order in which function arguments are
    // evaluated differs between compilers and targets, and the scene must not.
    auto draw = [&rng](int low, int high) { return rng.uniform(low, high); };
    for (int i = 0; i < shapes; ++i) {
        const int cx = draw(0, size.width);
        const int cy = draw(0, size.height);
        const cv::Point centre(cx, cy);
        // The upper bound is exclusive: scale 40 gives extents 11 to 41.
        const int extent = draw(scale / 4 + 1, scale + 2);
        const int blue = draw(0, 256);
        const int green = draw(0, 256);
        const int red = draw(0, 256);
        const cv::Scalar colour(blue, green, red);
        const int kind = draw(0, 4);
        // Drawn for every kind, even those that ignore them, so each shape consumes the same
        // number of draws and the kind chosen never shifts the random sequence of later shapes.
        const int a = draw(-extent, extent);
        const int b = draw(-extent, extent);
        const int thickness = 1 + draw(0, 3);
        switch (kind) {
            case 0:
                cv::rectangle(scene, centre, centre + cv::Point(extent, extent * 2 / 3), colour,
                              cv::FILLED);
                break;
            case 1: cv::circle(scene, centre, extent / 2, colour, cv::FILLED, cv::LINE_AA); break;
            case 2:
                cv::line(scene, centre, centre + cv::Point(a, b), colour, thickness, cv::LINE_AA);
                break;
            default: {
                std::vector<cv::Point> triangle = {centre, centre + cv::Point(extent, a),
                                                   centre + cv::Point(b, extent)};
                cv::fillConvexPoly(scene, triangle, colour, cv::LINE_AA);
                break;
            }
        }
    }
    // Fine grain: texture at the pixel scale that focus blur removes.
    cv::Mat grain(size, CV_8UC3);
    // Grain is 0 to 23, and the subtraction below recentres it to -12 to +11. Both steps saturate,
    // so no channel ends above 255 - 12 = 243.
    rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(24));
    cv::add(scene, grain, scene);
    cv::subtract(scene, cv::Scalar::all(12), scene);
    return scene;
}

// Goes through the NV21 conversion, so width and height must be even.
cv::Mat makeTexturedLuma(cv::Size size, uint64_t seed) {
    return bgrToNv21Reference(makeTexturedScene(size, seed)).y;
}

namespace {
// Rounds to nearest and clamps before the cast, because converting an out-of-range double to
// uint8_t is undefined.
uint8_t clampByte(double v) {
    return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v))));
}
}  // namespace

Nv21Image bgrToNv21Reference(const cv::Mat& bgr) {
    // Each VU sample covers a 2x2 block, so odd sizes are rejected.
    CV_Assert(bgr.type() == CV_8UC3 && bgr.rows % 2 == 0 && bgr.cols % 2 == 0);
    Nv21Image out{cv::Mat(bgr.size(), CV_8UC1), cv::Mat(bgr.rows / 2, bgr.cols / 2, CV_8UC2)};
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* src = bgr.ptr<cv::Vec3b>(y);
        auto* dst = out.y.ptr<uint8_t>(y);
        for (int x = 0; x < bgr.cols; ++x)
            dst[x] = clampByte(0.114 * src[x][0] + 0.587 * src[x][1] + 0.299 * src[x][2]);
    }
    for (int y = 0; y < out.vu.rows; ++y) {
        auto* dst = out.vu.ptr<cv::Vec2b>(y);
        for (int x = 0; x < out.vu.cols; ++x) {
            // Average of the 2x2 block: the chroma a camera would deliver.
            double b = 0, g = 0, r = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const cv::Vec3b& p = bgr.at<cv::Vec3b>(2 * y + dy, 2 * x + dx);
                    b += p[0] / 4.0;
                    g += p[1] / 4.0;
                    r += p[2] / 4.0;
                }
            // The weights of each chroma row sum to zero, so grey gives exactly 128. Pure red
            // gives V = 128 + 127.5 = 255.5, which rounds to 256 and needs the clamp.
            dst[x][0] = clampByte(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);  // V
            dst[x][1] = clampByte(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);  // U
        }
    }
    return out;
}

cv::Mat nv21ToBgrReference(const Nv21Image& image) {
    cv::Mat bgr(image.y.size(), CV_8UC3);
    for (int y = 0; y < image.y.rows; ++y) {
        for (int x = 0; x < image.y.cols; ++x) {
            const double luma = image.y.at<uint8_t>(y, x);
            // Chroma is repeated, not interpolated: rows 4 and 5, columns 6 and 7 all read sample
            // (2, 3). Colour detail finer than a 2x2 block is therefore lost in a round trip.
            const cv::Vec2b vu = image.vu.at<cv::Vec2b>(y / 2, x / 2);
            const double v = vu[0] - 128.0, u = vu[1] - 128.0;
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(clampByte(luma + 1.772 * u),
                                                clampByte(luma - 0.344136 * u - 0.714136 * v),
                                                clampByte(luma + 1.402 * v));
        }
    }
    return bgr;
}

cv::Mat warpToFrame(const cv::Mat& reference, const cv::Matx33d& H) {
    cv::Mat frame;
    // warpPerspective without WARP_INVERSE_MAP takes the forward map: dst(H p) = src(p).
    cv::warpPerspective(reference, frame, cv::Mat(H), reference.size(), cv::INTER_LINEAR,
                        cv::BORDER_REPLICATE);
    return frame;
}

cv::Matx33d similarityAboutCentre(cv::Size size, double dx, double dy, double scale,
                                  double degrees) {
    // Pixel centres lie on integer coordinates, so a width of 640 has its centre at 319.5, not
    // 320.
    const double cx = (size.width - 1) / 2.0, cy = (size.height - 1) / 2.0;
    const double a = degrees * CV_PI / 180.0;
    const double c = scale * std::cos(a), s = scale * std::sin(a);
    // p' = R*S*(p - centre) + centre + (dx, dy)
    return cv::Matx33d(c, -s, cx - c * cx + s * cy + dx,  //
                       s, c, cy - s * cx - c * cy + dy,   //
                       0, 0, 1);
}

double cornerError(const cv::Matx33d& estimated, const cv::Matx33d& truth, cv::Size size) {
    const double w = size.width - 1, h = size.height - 1;
    const cv::Vec3d corners[4] = {{0, 0, 1}, {w, 0, 1}, {0, h, 1}, {w, h, 1}};
    double worst = 0;
    for (const auto& corner : corners) {
        const cv::Vec3d e = estimated * corner, t = truth * corner;
        // A corner sent to infinity has no pixel position; the infinite error fails any finite
        // upper bound.
        if (e[2] == 0 || t[2] == 0) return std::numeric_limits<double>::infinity();
        const double ex = e[0] / e[2] - t[0] / t[2], ey = e[1] / e[2] - t[1] / t[2];
        worst = std::max(worst, std::hypot(ex, ey));
    }
    return worst;
}

SyntheticBracket makeBracket(const BracketOptions& options) {
    CV_Assert(options.frames >= 1 && options.reference >= 0 && options.reference < options.frames);
    SyntheticBracket bracket;
    bracket.truthBgr = makeTexturedScene(options.size, options.seed);
    bracket.truthLuma = bgrToNv21Reference(bracket.truthBgr).y;
    cv::Mat blurred;
    cv::GaussianBlur(bracket.truthBgr, blurred, cv::Size(), options.blurSigma);
    // Counts moved frames only, so the reference does not disturb the alternation: with three
    // frames and reference 1, frames 0 and 2 move in opposite directions.
    int motion = 0;
    for (int i = 0; i < options.frames; ++i) {
        // Frame i is sharp in vertical band i of the reference view.
        cv::Mat mask(options.size, CV_8UC1, cv::Scalar(0));
        // Multiplying before dividing makes adjacent bands share their boundary and the last end
        // at the full width: 640 over 3 frames gives edges 0, 213, 426, 640.
        const int x0 = options.size.width * i / options.frames;
        const int x1 = options.size.width * (i + 1) / options.frames;
        mask.colRange(x0, x1).setTo(255);
        // The clone keeps the shared blurred image intact for later frames.
        cv::Mat view = blurred.clone();
        bracket.truthBgr.copyTo(view, mask);

        cv::Matx33d toFrame = cv::Matx33d::eye();
        if (i != options.reference) {
            // Alternate the direction of the motion between frames.
            const double sign = (motion++ % 2 == 0) ? 1.0 : -1.0;
            // With the default options the first moved frame gets shift (6, -3.6), scale 1.01 and
            // 0.2 degrees; the next gets (-6, 3.6), 0.99 and -0.2.
            toFrame = similarityAboutCentre(options.size, sign * options.shiftPixels,
                                            -sign * options.shiftPixels * 0.6,
                                            1.0 + sign * options.scalePercent / 100.0,
                                            sign * options.rotationDegrees);
        }
        // The reference skips the warp, so interpolation does not soften it.
        cv::Mat frame = (i == options.reference) ? view : warpToFrame(view, toFrame);
        bracket.bgr.push_back(frame);
        bracket.nv21.push_back(bgrToNv21Reference(frame));
        bracket.toFrame.push_back(toFrame);
        bracket.sharpMask.push_back(mask);
    }
    return bracket;
}

double laplacianEnergy(const cv::Mat& luma, const cv::Mat& mask) {
    cv::Mat laplacian;
    // Float output keeps negative responses, which an 8-bit result would clip to zero.
    cv::Laplacian(luma, laplacian, CV_32F);
    cv::Mat squared = laplacian.mul(laplacian);
    return cv::mean(squared, mask)[0];
}

double psnr(const cv::Mat& a, const cv::Mat& b) {
    CV_Assert(a.size() == b.size() && a.type() == b.type());
    const double norm = cv::norm(a, b, cv::NORM_L2SQR);
    if (norm == 0) return std::numeric_limits<double>::infinity();
    // The mean runs over every channel sample, not every pixel. If all samples differ by 1, the
    // error is 1 and the result about 48.13 dB; the peak of 255 assumes 8-bit data.
    const double mse = norm / (static_cast<double>(a.total()) * a.channels());
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace clarivex::testing
