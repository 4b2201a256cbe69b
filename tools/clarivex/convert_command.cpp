/*
 * Carries out the convert subcommand: loads one frame and writes it to the output path, with the
 * input's metadata unless told to drop it. Options and paths are checked before the frame is
 * loaded, so a usage mistake costs no reading. Problems leave as exceptions, and the only status
 * returned directly is kExitOk.
 */
#include <cstdio>

#include "commands.h"
#include "output_file.h"
#include "tool_error.h"

namespace clarivex_tool {

const char* const kConvertHelp =
    "usage: clarivex convert IN -o OUT [options]\n"
    "\n"
    "Converts one frame between raw NV21 and picture formats without touching the\n"
    "library's algorithms: the same reading, NV21 conversion (full-range BT.601 fixed\n"
    "point, as the library's output stage) and writing the other subcommands use. Handy\n"
    "to look at raw captures, or to make raw frames from pictures.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT   .png, .jpg, .tif, ..., or .nv21/.yuv for raw NV21 (packed rows)\n"
    "  --jpeg-quality N   1..100 for .jpg outputs (default 95)\n"
    "  --strip            write no metadata; otherwise the input's EXIF, XMP and ICC\n"
    "                     profile go to JPEG, PNG, TIFF and WebP outputs\n"
    "  --size WxH         size of a raw NV21 input frame (.nv21, .yuv)\n"
    "  --stride BYTES     bytes per row of a raw input frame (default: the width)\n"
    "  -h, --help         this text\n"
    "\n"
    "Exit status: 0 done; 1 an input or output problem; 2 a usage error.\n";

int runConvert(const std::vector<std::string>& args) {
    const auto knownOptions = withCommonOptions(
        {{"-o", "--output", true}, {"--jpeg-quality", "", true}, {"--strip", "", false}});
    ParsedCommand parsed = parseCommand("convert", args, knownOptions);
    // Tested before the checks for a frame and -o, so "convert -h" works alone. parseCommand has
    // already run, though, so an unknown option still throws even beside -h.
    if (wantsHelp(parsed)) {
        std::fputs(kConvertHelp, stdout);
        return kExitOk;
    }
    const RawLayout raw = rawLayoutFrom(parsed);
    if (parsed.positional.size() != 1)
        throw usageError("convert takes 1 frame, not " + std::to_string(parsed.positional.size()));
    if (!parsed.has("-o")) throw usageError("convert needs -o OUT, the file to write");
    const std::string output = parsed.value("-o");
    checkOutputPath(output, OutputKind::Frame, "-o");
    requireDistinctOutputs(parsed.positional, {{output, "-o"}});
    WriteSettings write;
    // Without the option, jpegQuality keeps the default that WriteSettings gives it.
    if (parsed.has("--jpeg-quality"))
        write.jpegQuality =
            static_cast<int>(parseInteger("--jpeg-quality", parsed.value("--jpeg-quality"), 1, 100));
    LoadedFrame frame = loadFrame(parsed.positional[0], raw);
    // write only borrows the metadata by pointer, so frame must stay alive and in place until
    // writeFrame returns.
    if (!parsed.has("--strip")) write.metadata = &frame.metadata;
    writeFrame(output, frame.frame, write);
    std::printf("clarivex convert: %s, %s -> %s\n",
                sizeText(frame.frame.width, frame.frame.height).c_str(), frame.path.c_str(),
                output.c_str());
    return kExitOk;
}

}  // namespace clarivex_tool
