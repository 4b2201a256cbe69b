/*
 * Carries out the depth subcommand: loads two or three frames, gets a focus map from
 * computeFocusMap and writes the picture that renderFocusMapPicture makes of it. Frame 0 is the
 * reference, against which sizes are compared and the other frames are aligned. Frames, pointers,
 * labels, fallback flags and shares all use the same index, so their order must stay in step. A
 * failed alignment does not stop the run; it shows in a note and in the exit status.
 */
#include <cstdio>

#include "commands.h"
#include "focus_map.h"
#include "output_file.h"
#include "tool_error.h"

namespace clarivex_tool {

const char* const kDepthHelp =
    "usage: clarivex depth FRAME0 FRAME1 [FRAME2] -o DEPTH.png [options]\n"
    "\n"
    "Aligns FRAME1 (and FRAME2) to FRAME0 with AlignImageNV21, runs RunClarivex without\n"
    "output planes and writes its focus-index map, the index of the sharpest frame per\n"
    "pixel of the frames' common crop, as a colour picture with a legend of which colour\n"
    "is which frame and how much of the picture it takes.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  the picture (.png, .jpg, .tif, ...)\n"
    "  --size WxH         size of raw NV21 input frames (.nv21, .yuv)\n"
    "  --stride BYTES     bytes per row of raw input frames (default: the width)\n"
    "  -v, --verbose      show the library's log on stderr\n"
    "  -h, --help         this text\n"
    "\n"
    "Frames must have the same size, at least 640x480 (or 480x640).\n"
    "Exit status: 0 done; 1 an input or output problem; 2 a usage error; 3 an alignment\n"
    "failed and that frame took part unregistered; 4 the library gave no map.\n";

int runDepth(const std::vector<std::string>& args) {
    const auto knownOptions = withCommonOptions({{"-o", "--output", true}});
    ParsedCommand parsed = parseCommand("depth", args, knownOptions);
    if (wantsHelp(parsed)) {
        std::fputs(kDepthHelp, stdout);
        return kExitOk;
    }
    const RawLayout raw = rawLayoutFrom(parsed);
    if (parsed.positional.size() < 2 || parsed.positional.size() > 3)
        throw usageError("depth takes 2 or 3 frames, FRAME0 FRAME1 [FRAME2], not " +
                         std::to_string(parsed.positional.size()));
    if (!parsed.has("-o")) throw usageError("depth needs -o DEPTH.png, the file for the picture");
    const std::string output = parsed.value("-o");
    checkOutputPath(output, OutputKind::Picture, "-o");
    requireDistinctOutputs(parsed.positional, {{output, "-o"}});

    std::vector<LoadedFrame> frames;
    for (const auto& path : parsed.positional) frames.push_back(loadFrame(path, raw));
    // Since the others must match frame 0 in size, the minimum size needs testing on frame 0
    // alone. computeFocusMap relies on this too, as it uses frame 0's dimensions for every plane.
    for (size_t i = 1; i < frames.size(); ++i) requireSameSize(frames[0], frames[i]);
    requireFusableSize(frames[0]);

    // These point at elements of frames, so nothing may be added to frames from here on: a
    // reallocation would leave them dangling.
    std::vector<const Nv21Frame*> pointers;
    std::vector<std::string> labels;
    for (size_t i = 0; i < frames.size(); ++i) {
        pointers.push_back(&frames[i].frame);
        labels.push_back(baseName(frames[i].path) + (i == 0 ? " (reference)" : ""));
    }
    FocusMap map = computeFocusMap(pointers, verboseFrom(parsed));
    writePicture(output, renderFocusMapPicture(map, labels));

    bool fellBack = false;
    // Starts at 1 because the reference is never aligned and its flag stays false.
    for (size_t i = 1; i < frames.size(); ++i) {
        if (!map.identityFallBack[i]) continue;
        fellBack = true;
        printNote("the alignment of '" + frames[i].path +
                  "' failed; it took part unregistered (identity)");
    }
    std::string shares;
    // Builds text such as "0: 62.5%, 1: 37.5%". Each share is rounded separately, so the printed
    // figures may not add up to exactly 100.
    const std::vector<double> percent = map.shares(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%zu: %.1f%%", i ? ", " : "", i, percent[i]);
        shares += text;
    }
    std::printf("clarivex depth: %s, %zu frames, crop %ux%u at %u,%u, map %ux%u (%s), %s -> %s\n",
                sizeText(frames[0].frame.width, frames[0].frame.height).c_str(), frames.size(),
                map.cropWidth, map.cropHeight, map.cropX, map.cropY, map.width, map.height,
                shares.c_str(), millisecondsText(map.milliseconds).c_str(), output.c_str());
    // The picture has been written in both cases; the separate status lets scripts notice an
    // unregistered frame.
    return fellBack ? kExitFallBack : kExitOk;
}

}  // namespace clarivex_tool
