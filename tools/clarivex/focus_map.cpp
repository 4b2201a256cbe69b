/*
 * Runs the library's alignment and focus-index calls on NV21 frames and turns the index map into a
 * picture. alignFrame registers a single frame, while computeFocusMap prepares a whole set, passes
 * its planes to RunClarivex and checks the crop and map size that come back. renderFocusMapPicture
 * then colours the map and adds a legend with the percentages from FocusMap::shares. A failed
 * alignment is recognised by a message in the log that LibraryRun captures, so the alignment calls
 * must happen while such an object is alive.
 */
#include "focus_map.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "clarivex/clarivex.h"
#include "library_run.h"
#include "tool_error.h"

namespace clarivex_tool {
namespace {

// Row-major 3x3. Every homography in a FocusMap starts as this, and frame 0 keeps it, as do all
// frames when registration is switched off.
constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Has to equal the library's log message, newline included; the fallback flags rest on finding
// this text.
const char* const kEstimationFailed = "Compute Homography Failed!\n";

// Expands along the first row; the identity gives 1 * (1 * 1 - 0 * 0) = 1.
double determinant(const std::array<double, 9>& m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// BGR colours of frame indices: the ten of a colour-blind-safe qualitative palette, their
// light variants, then twelve hues round the wheel: 32, one per frame the stack API takes.
// Other values, which no map holds, are magenta.
const cv::Scalar kFrameColours[] = {
    {180, 119, 31}, {14, 127, 255}, {44, 160, 44},  {40, 39, 214},   {189, 103, 148},
    {75, 86, 140},  {194, 119, 227}, {127, 127, 127}, {34, 189, 188}, {207, 190, 23},
    {232, 199, 174}, {120, 187, 255}, {138, 223, 152}, {150, 152, 255}, {213, 176, 197},
    {148, 156, 196}, {210, 182, 247}, {199, 199, 199}, {141, 219, 219}, {229, 218, 158},
    {0, 0, 160},    {0, 80, 160},   {0, 160, 160},  {0, 160, 80},    {0, 160, 0},
    {80, 160, 0},   {160, 160, 0},  {160, 80, 0},   {160, 0, 0},     {160, 0, 80},
    {255, 255, 255}, {100, 100, 220}};
const cv::Scalar kOtherColour = {255, 0, 255};

cv::Scalar colourOf(int index) {
    return index >= 0 && index < static_cast<int>(std::size(kFrameColours)) ? kFrameColours[index]
                                                                             : kOtherColour;
}

}  // namespace

std::vector<double> FocusMap::shares(size_t frames) const {
    // At least one entry, even for zero frames. Map values at or above the entry count are left
    // out of the counts but stay in the total: the values 0, 0, 1, 9 with two frames give 50 and
    // 25 percent.
    std::vector<double> counts(std::max<size_t>(frames, 1), 0.0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t value = at(x, y);
            if (value < counts.size()) counts[value] += 1;
        }
    // Converting first makes the product a double, which cannot wrap as a 32-bit one could. An
    // empty map has total 0 and yields zeros instead of a division by zero.
    const double total = static_cast<double>(width) * height;
    for (double& c : counts) c = total > 0 ? 100.0 * c / total : 0.0;
    return counts;
}

// Both frames must have the same size, since the width and height of frame are used for the
// reference's planes as well.
Alignment alignFrame(const Nv21Frame& reference, const Nv21Frame& frame, int32_t flag,
                     bool verbose) {
    Alignment result;
    result.registered = Nv21Frame(frame.width, frame.height);
    const uint32_t width = static_cast<uint32_t>(frame.width);
    const uint32_t height = static_cast<uint32_t>(frame.height);
    LibraryRun run(verbose);
    // The clock covers the library call alone: it starts once the capture is set up and is read
    // before the capture is finished.
    auto start = std::chrono::steady_clock::now();
    AlignImageNV21(reference.y.data(), reference.vu.data(), width, width, frame.y.data(),
                   frame.vu.data(), width, width, width, height, kIdentity.data(),
                   result.registered.y.data(), result.registered.vu.data(), width, width,
                   result.homography.data(), flag);
    result.milliseconds = millisecondsSince(start);
    run.finish();
    result.identityFallBack = run.logged(kEstimationFailed);
    return result;
}

// Needs at least one frame, no null pointers and one common size. The frames are borrowed for the
// length of the call, and the first is the reference.
FocusMap computeFocusMap(const std::vector<const Nv21Frame*>& frames, bool verbose,
                         FocusMapMode mode) {
    const Nv21Frame& reference = *frames[0];
    const uint32_t width = static_cast<uint32_t>(reference.width);
    const uint32_t height = static_cast<uint32_t>(reference.height);
    const size_t count = frames.size();

    FocusMap map;
    uint32_t bufferWidth = 0, bufferHeight = 0;
    // The map's real size is known only after RunClarivex, so the buffer takes the size reported
    // here and its width becomes the row stride. Rows of a narrower map therefore do not lie back
    // to back.
    getDepthMapBufferSize(bufferWidth, bufferHeight);
    map.stride = bufferWidth;
    map.buffer.assign(static_cast<size_t>(bufferWidth) * bufferHeight, 0);
    map.homographies.assign(count, kIdentity);
    map.identityFallBack.assign(count, false);

    // Sized once and never grown, because the plane pointers refer to the buffers inside it. It
    // must also outlive the RunClarivex call that reads them.
    std::vector<Nv21Frame> registered(count);
    std::vector<const uint8_t*> yPlanes(count), vuPlanes(count);
    std::vector<const double*> homographies(count);
    yPlanes[0] = reference.y.data();
    vuPlanes[0] = reference.vu.data();

    auto start = std::chrono::steady_clock::now();
    {
        LibraryRun run(verbose);
        // Just one of the two loops runs. Without registration the original planes go in as they
        // are and the homographies stay identity.
        for (size_t i = 1; i < count && !mode.registered; ++i) {
            yPlanes[i] = frames[i]->y.data();
            vuPlanes[i] = frames[i]->vu.data();
        }
        for (size_t i = 1; i < count && mode.registered; ++i) {
            registered[i] = Nv21Frame(reference.width, reference.height);
            // One log serves all frames, so only a rise in the count ties a failure to this frame.
            // If frame 1 fails, the count goes from 0 to 1; a good frame 2 then sees 1 before and
            // 1 after and stays unflagged.
            const int failuresBefore = run.count(kEstimationFailed);
            AlignImageNV21(reference.y.data(), reference.vu.data(), width, width,
                           frames[i]->y.data(), frames[i]->vu.data(), width, width, width, height,
                           kIdentity.data(), registered[i].y.data(), registered[i].vu.data(),
                           width, width, map.homographies[i].data(), mode.alignFlag);
            map.identityFallBack[i] = run.count(kEstimationFailed) > failuresBefore;
            yPlanes[i] = registered[i].y.data();
            vuPlanes[i] = registered[i].vu.data();
        }
        for (size_t i = 0; i < count; ++i) {
            // RunClarivex expects what the entry point checks: no near-singular homography.
            if (std::fabs(determinant(map.homographies[i])) < 1e-4)
                throw ToolError(kExitLibraryFault,
                                "the alignment of frame " + std::to_string(i) +
                                    " gave a singular homography; no focus map can be made");
            // Reached only by matrices that pass the test above. It takes the absolute value
            // because a mirroring matrix has a negative determinant; a scaling by 0.005 on both
            // axes gives 0.000025 and is refused.
            homographies[i] = map.homographies[i].data();
        }
        uint32_t depthWidth = 0, depthHeight = 0;
        // Only the index map and the crop are wanted, so no output planes are passed.
        RunClarivex(yPlanes.data(), vuPlanes.data(), static_cast<uint32_t>(count), width, width,
                    width, height, homographies.data(), map.buffer.data(), map.stride, map.cropX,
                    map.cropY, map.cropWidth, map.cropHeight, depthWidth, depthHeight, nullptr,
                    nullptr, 0, 0, !mode.registered, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        map.width = depthWidth;
        map.height = depthHeight;
    }
    // Includes the alignments as well as RunClarivex, and the end of the capture at the close of
    // the block.
    map.milliseconds = millisecondsSince(start);

    // The sums are made in 64 bits because a 32-bit one could wrap: an offset of 4294967295 plus a
    // width of 2 would become 1 and seem to fit.
    const bool cropInside = map.cropWidth > 0 && map.cropHeight > 0 &&
                            map.cropX + static_cast<uint64_t>(map.cropWidth) <= width &&
                            map.cropY + static_cast<uint64_t>(map.cropHeight) <= height;
    // A map larger than the buffer is refused here, before anyone reads pixels beyond its end.
    if (!cropInside || map.width == 0 || map.height == 0 || map.width > bufferWidth ||
        map.height > bufferHeight) {
        throw ToolError(kExitLibraryFault,
                        "the library reported no usable common crop (" +
                            std::to_string(map.cropWidth) + "x" + std::to_string(map.cropHeight) +
                            " at " + std::to_string(map.cropX) + "," + std::to_string(map.cropY) +
                            "): the frames may not overlap after alignment");
    }
    return map;
}

cv::Mat renderFocusMapPicture(const FocusMap& map, const std::vector<std::string>& labels) {
    const int width = static_cast<int>(map.width);
    const int height = static_cast<int>(map.height);
    const std::vector<double> shares = map.shares(labels.size());

    // One legend row per frame under the map, sized to stay legible on small maps too.
    const int rowHeight = std::max(26, height / 28);
    // The extra half row leaves space around the legend. A map 560 high with three labels gets
    // rows of 26 and a legend of 78 + 13 = 91 pixels.
    const int legendHeight = rowHeight * static_cast<int>(labels.size()) + rowHeight / 2;
    cv::Mat picture(height + legendHeight, width, CV_8UC3, cv::Scalar(32, 32, 32));
    for (int y = 0; y < height; ++y) {
        auto* out = picture.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x) {
            cv::Scalar c = colourOf(map.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
            out[x] = cv::Vec3b(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]),
                               static_cast<uint8_t>(c[2]));
        }
    }
    const int font = cv::FONT_HERSHEY_SIMPLEX;
    const int thickness = std::max(1, rowHeight / 20);
    for (size_t i = 0; i < labels.size(); ++i) {
        char share[32];
        std::snprintf(share, sizeof share, "  %.1f%%", shares[i]);
        std::string text = std::to_string(i) + ": " + labels[i] + share;
        // The quarter-row offset separates the legend from the map: with height 560 and rows of
        // 26, row 1 starts at 560 + 6 + 26 = 592.
        const int top = height + rowHeight / 4 + static_cast<int>(i) * rowHeight;
        const int swatch = rowHeight * 3 / 4;
        const int margin = rowHeight / 3;
        cv::rectangle(picture, cv::Rect(margin, top + (rowHeight - swatch) / 2, swatch, swatch),
                      colourOf(static_cast<int>(i)), cv::FILLED);
        // Scale the text to the row, then shrink it until it fits the width.
        double scale = rowHeight * 0.55 / 22.0;
        const int textLeft = margin * 2 + swatch;
        int baseline = 0;
        cv::Size size = cv::getTextSize(text, font, scale, thickness, &baseline);
        // With 277 pixels free and text 400 wide, the scale drops to about 0.69 of its value. The
        // floor of 0.2 keeps the scale positive when the map is narrower than the swatch and
        // margins; such text may still run over the edge.
        if (textLeft + size.width > width - margin && size.width > 0)
            scale *= std::max(0.2, double(width - margin - textLeft) / size.width);
        // Measured again because shrinking changes the height, which is used to centre the text.
        // putText takes the bottom left corner of the text, so half the height is added to the
        // row's middle.
        size = cv::getTextSize(text, font, scale, thickness, &baseline);
        cv::putText(picture, text, cv::Point(textLeft, top + (rowHeight + size.height) / 2), font,
                    scale, cv::Scalar(235, 235, 235), thickness, cv::LINE_AA);
    }
    return picture;
}

}  // namespace clarivex_tool
