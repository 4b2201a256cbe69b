/*
 * Implements the align subcommand, which warps one frame into the geometry of another and prints
 * the homography between them. runAlign checks the whole command line before it loads a frame,
 * then passes two frames of equal size to one of two paths. The exact path writes its output even
 * when the estimate failed and the identity was used, while the quality path writes only an
 * accepted registration. Both report such an outcome through the fall-back exit status, and
 * problems that stop the command are thrown as errors.
 */
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "clarivex/clarivex.h"
#include "commands.h"
#include "focus_map.h"
#include "library_run.h"
#include "tool_error.h"

namespace clarivex_tool {

// The sizes and exit statuses are written out here, while the code takes them from constants such
// as CLARIVEX_STACK_MIN_WIDTH. A change to those needs a change to this text.
const char* const kAlignHelp =
    "usage: clarivex align REFERENCE FRAME -o OUT [options]\n"
    "\n"
    "Registers FRAME to REFERENCE, writes the frame warped into the reference's geometry\n"
    "and prints the homography (reference pixel -> frame pixel, row-major).\n"
    "\n"
    "By default the quality registration of the stack API: a robust intensity-based fit\n"
    "that holds under defocus, noise and exposure differences, validated against the\n"
    "reference (another scene, a flat frame or an implausible motion is rejected, with the\n"
    "reason). --exact uses the framework path's AlignImageNV21 instead and says whether\n"
    "its estimate failed and the identity was used.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   the registered frame (.png, .jpg, ..., or .nv21/.yuv raw)\n"
    "  --exact            the framework path's registration (AlignImageNV21)\n"
    "  --binarized        with --exact: estimate on luma thresholded at 100 (as the\n"
    "                     purple-shading fusion does) instead of the plain luma\n"
    "  --size WxH         size of raw NV21 input frames (.nv21, .yuv)\n"
    "  --stride BYTES     bytes per row of raw input frames (default: the width)\n"
    "  -v, --verbose      show the library's log on stderr\n"
    "  -h, --help         this text\n"
    "\n"
    "Frames must have the same size, at least 640x480 (or 480x640) with --exact and\n"
    "64x64 otherwise.\n"
    "Exit status: 0 aligned; 1 an input or output problem; 2 a usage error; 3 the\n"
    "registration was rejected (nothing written) or, with --exact, the estimate failed\n"
    "and the frame was warped by the identity; 4 the library gave no result.\n";

namespace {

// The steady clock never jumps when the system time is set, so the duration cannot come out
// negative.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A fixed text field of the report, up to its terminator (or its end).
std::string boundedText(const char* field, size_t capacity) {
    // strnlen stops at the capacity, so a field filled to its last byte, without a terminator, is
    // not read past its end.
    return std::string(field, strnlen(field, capacity));
}

// Runs the framework registration. An estimate that failed is not an error here: the frame warped
// by the identity is written, the summary says so, and only the exit status differs.
int runExactAlign(const ParsedCommand& parsed, const LoadedFrame& reference,
                  const LoadedFrame& frame, const std::string& output) {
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

// Runs the stack API's registration on planes that stay owned by the loaded frames. It separates a
// call that failed, which throws, from a call that worked but rejected the frame, which is
// reported with its reason.
int runQualityAlign(const ParsedCommand& parsed, const LoadedFrame& reference,
                    const LoadedFrame& frame, const std::string& output) {
    const Nv21Frame& a = reference.frame;
    const Nv21Frame& b = frame.frame;
    // Only the reference is measured, because runAlign has already required both frames to have
    // the same size. One short side is enough to refuse: 640x48 fails on its height.
    if (a.width < CLARIVEX_STACK_MIN_WIDTH || a.height < CLARIVEX_STACK_MIN_HEIGHT)
        throw inputError(sizeText(a.width, a.height) + " is smaller than the " +
                         sizeText(CLARIVEX_STACK_MIN_WIDTH, CLARIVEX_STACK_MIN_HEIGHT) +
                         " the registration takes");
    const uint32_t width = static_cast<uint32_t>(a.width), height = static_cast<uint32_t>(a.height);
    // The frames are held without row padding, so the stride equals the width. It is the same for
    // both planes, as a VU row holds width / 2 pairs of two bytes.
    const ClarivexFrame referencePlanes = {a.y.data(), a.vu.data(), width, width};
    const ClarivexFrame framePlanes = {b.y.data(), b.vu.data(), width, width};
    Nv21Frame registered(a.width, a.height);
    ClarivexStackOutput warped;
    std::memset(&warped, 0, sizeof warped);
    // The library warps straight into the buffers of registered, so that frame has to outlive the
    // call and must not be resized before it.
    warped.y = registered.y.data();
    warped.vu = registered.vu.data();
    warped.strideY = warped.strideVU = width;
    ClarivexFrameReport result;
    std::memset(&result, 0, sizeof result);

    LibraryRun run(verboseFrom(parsed));
    // The clock covers only the library call: the run is set up before it starts and finished
    // after it stops.
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = ClarivexRegisterFrame(&referencePlanes, &framePlanes, width, height, &warped, &result);
    const double milliseconds = millisecondsSince(start);
    run.finish();
    // A status other than OK means that there is no report to read, so this check has to come
    // before the homography and the reason are used.
    if (status != CLARIVEX_OK)
        throw ToolError(kExitLibraryFault, std::string("the library gave no registration (") +
                                               ClarivexResultText(status) + "); nothing was written");

    // The homography is printed before the state is checked, so a rejected registration still
    // shows the estimate that was turned down.
    std::printf("homography (reference -> frame):\n%s", homographyText(result.homography).c_str());
    const std::string reason = boundedText(result.reason, sizeof result.reason);
    if (result.state != CLARIVEX_FRAME_USED) {
        std::printf("clarivex align: %s, registration rejected: %s, %s; nothing written\n",
                    sizeText(a.width, a.height).c_str(), reason.c_str(),
                    millisecondsText(milliseconds).c_str());
        return kExitFallBack;
    }
    // Reached only for an accepted frame. A rejected one returned above, so an existing file at
    // the output path was left alone.
    writeFrame(output, registered);
    std::printf("clarivex align: %s, homography estimated, %s -> %s\n", sizeText(a.width, a.height).c_str(),
                millisecondsText(milliseconds).c_str(), output.c_str());
    return kExitOk;
}

}  // namespace

int runAlign(const std::vector<std::string>& args) {
    const auto knownOptions = withCommonOptions(
        {{"-o", "--output", true}, {"--binarized", "", false}, {"--exact", "", false}});
    ParsedCommand parsed = parseCommand("align", args, knownOptions);
    // Help comes before the checks of frames and options, so that align --help works without any
    // other argument.
    if (wantsHelp(parsed)) {
        std::fputs(kAlignHelp, stdout);
        return kExitOk;
    }
    const RawLayout raw = rawLayoutFrom(parsed);
    if (parsed.positional.size() != 2)
        throw usageError("align takes 2 frames, REFERENCE FRAME, not " +
                         std::to_string(parsed.positional.size()));
    if (!parsed.has("-o")) throw usageError("align needs -o OUT, the file for the registered frame");
    // The quality path never looks at --binarized, so the option is refused here instead of being
    // silently ignored.
    if (parsed.has("--binarized") && !parsed.has("--exact"))
        throw usageError("--binarized belongs to the framework registration: add --exact");
    const std::string output = parsed.value("-o");
    // The output path is checked before the frames are read, so a bad one is reported without
    // waiting for the loading.
    checkOutputPath(output, OutputKind::Frame, "-o");

    LoadedFrame reference = loadFrame(parsed.positional[0], raw);
    LoadedFrame frame = loadFrame(parsed.positional[1], raw);
    // Both paths rely on this check. The quality path describes the second frame with the
    // reference's width and height, so a smaller frame would be read past the end of its buffers.
    requireSameSize(reference, frame);
    return parsed.has("--exact") ? runExactAlign(parsed, reference, frame, output)
                                 : runQualityAlign(parsed, reference, frame, output);
}

}  // namespace clarivex_tool
