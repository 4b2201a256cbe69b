#include <cstdio>

#include "commands.h"
#include "focus_map.h"
#include "tool_error.h"

namespace clarivex_tool {

const char* const kAlignHelp =
    "usage: clarivex align REFERENCE FRAME -o OUT [options]\n"
    "\n"
    "Registers FRAME to REFERENCE with the library's AlignImageNV21, writes the warped\n"
    "frame and prints the homography (reference pixel -> frame pixel, row-major) and\n"
    "whether the estimate failed and the identity was used instead.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the registered frame (.png, .jpg, ..., or .nv21/.yuv raw)\n"
    "  --binarized        estimate on luma thresholded at 100 (as the purple-shading\n"
    "                     fusion does) instead of the plain luma\n"
    "  --size WxH         size of raw NV21 input frames (.nv21, .yuv)\n"
    "  --stride BYTES     bytes per row of raw input frames (default: the width)\n"
    "  -v, --verbose      show the library's log on stderr\n"
    "  -h, --help         this text\n"
    "\n"
    "Frames must have the same size, at least 640x480 (or 480x640).\n"
    "Exit status: 0 aligned; 1 an input or output problem; 2 a usage error; 3 the\n"
    "estimate failed and the frame was warped by the identity.\n";

int runAlign(const std::vector<std::string>& args) {
    const auto knownOptions = withCommonOptions({{"-o", "--output", true}, {"--binarized", "", false}});
    ParsedCommand parsed = parseCommand("align", args, knownOptions);
    if (wantsHelp(parsed)) {
        std::fputs(kAlignHelp, stdout);
        return kExitOk;
    }
    const RawLayout raw = rawLayoutFrom(parsed);
    if (parsed.positional.size() != 2)
        throw usageError("align takes 2 frames, REFERENCE FRAME, not " +
                         std::to_string(parsed.positional.size()));
    if (!parsed.has("-o")) throw usageError("align needs -o OUT, the file for the registered frame");
    const std::string output = parsed.value("-o");
    checkOutputPath(output, OutputKind::Frame, "-o");

    LoadedFrame reference = loadFrame(parsed.positional[0], raw);
    LoadedFrame frame = loadFrame(parsed.positional[1], raw);
    requireSameSize(reference, frame);
    requireFusableSize(reference);

    Alignment alignment = alignFrame(reference.frame, frame.frame,
                                     parsed.has("--binarized") ? 1 : 0, verboseFrom(parsed));
    writeFrame(output, alignment.registered);

    std::printf("homography (reference -> frame):\n%s", homographyText(alignment.homography.data()).c_str());
    std::printf("clarivex align: %s, %s, %s -> %s\n",
                sizeText(reference.frame.width, reference.frame.height).c_str(),
                alignment.identityFallBack ? "estimate failed, identity used (fall-back)"
                                           : "homography estimated",
                millisecondsText(alignment.milliseconds).c_str(), output.c_str());
    return alignment.identityFallBack ? kExitFallBack : kExitOk;
}

}  // namespace clarivex_tool
