/*
 * Turns the arguments of the fuse command into settings and runs one bracket or a folder of them.
 * runFuse parses the arguments, and settingsFrom checks the options that describe how a bracket is
 * fused. Batch mode then fills a BatchSettings for runBatch, while the single path checks the
 * frame count and the output names and calls fuseBracket. On both ways the thread pool is created
 * first, then the library's executor and log sink are set, and leaving the scope undoes this in
 * reverse order. The option checks made here come before the pool, so a mistake they catch starts
 * no threads.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "commands.h"
#include "fuse_batch.h"
#include "fuse_bracket.h"
#include "output_file.h"
#include "thread_pool.h"
#include "tool_error.h"

namespace clarivex_tool {

// The frame counts, ranges and defaults in this text repeat values held in constants, in
// FuseSettings and in the parse calls below. Nothing ties them together, so a changed limit has to
// be changed here too.
const char* const kFuseHelp =
    "usage: clarivex fuse F1 F2 [F3 ...] -o OUT [options]\n"
    "       clarivex fuse --exact FIRST SECOND [THIRD] -o OUT [exact options]\n"
    "       clarivex fuse --batch DIR -o OUTDIR [options]\n"
    "\n"
    "Fuses a focus bracket into one image that is sharp everywhere.\n"
    "\n"
    "The quality mode (the default) takes 2 to 32 frames of one scene in the order given\n"
    "and registers them to the reference frame, the middle one (F2 of two or three\n"
    "frames, F3 of four or five, ...) unless --reference says otherwise. The result is the\n"
    "whole reference frame, uncropped: every pixel from the frames sharp there, blended\n"
    "without seams. A frame whose registration fails its checks is left out, with the\n"
    "reason (exit status 3); with none left the output is the reference frame.\n"
    "\n"
    "--exact runs the camera framework's path byte for byte, as a framework calls it: the\n"
    "metadata intake with an AfInfo record filled from the options, then the entry point\n"
    "TarnFusionAlgorithmEntry. Its frames go in the framework's order:\n"
    "  FIRST    the center-focus frame; when the library cannot fuse, it outputs this\n"
    "           frame unchanged (exit status 3)\n"
    "  SECOND   the reference frame the others are aligned to\n"
    "  THIRD    optional; the library takes it only for all-in-focus and only when\n"
    "           --lens gives three lens positions that pass its tilted angle check:\n"
    "           sorted a <= b <= c with a > 239, b - a < 26 and c - b < 26\n"
    "           (for example --lens 240,265,290); otherwise two frames are fused\n"
    "It fuses the frames' common crop and resizes it back to the frame.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT         the fused image: .png, .jpg, .tif, .bmp, .webp, ...,\n"
    "                           or .nv21/.yuv for raw NV21 (packed rows)\n"
    "  --depth-map FILE         also write the focus-index map (which frame is sharpest\n"
    "                           where) as a colour picture with a legend: over the whole\n"
    "                           frame in the quality mode; with --exact over the common\n"
    "                           crop, made again with AlignImageNV21 and RunClarivex\n"
    "  --reference K            the reference frame, 1 to the number of frames\n"
    "  --threads N              worker threads lent to the library (default: one per core)\n"
    "  --jpeg-quality N         1..100 for .jpg outputs (default 95)\n"
    "  --strip                  write no metadata; otherwise the EXIF, XMP and ICC profile\n"
    "                           of the reference frame go to JPEG, PNG, TIFF and WebP\n"
    "                           outputs, with the orientation normal (the pixels are\n"
    "                           stored upright), the output's size and Software clarivex\n"
    "  --size WxH               size of raw NV21 input frames (.nv21, .yuv)\n"
    "  --stride BYTES           bytes per row of raw input frames (default: the width)\n"
    "  -v, --verbose            show the library's log (and, with --exact, its standard\n"
    "                           output) on stderr\n"
    "  -h, --help               this text\n"
    "Exact options (with --exact only):\n"
    "  --type TYPE              all-in-focus (default), purple-shading or dual-face\n"
    "  --faces X,Y,W,H:X,Y,W,H  foreground and background face rectangles in frame\n"
    "                           pixels; dual-face needs them\n"
    "  --lens P0,P1[,P2]        lens positions (0..65535): foreground face, background\n"
    "                           face, third; they feed the tilted angle check and the\n"
    "                           dual-face sharpening\n"
    "\n"
    "Batch mode: every subfolder of DIR holds one bracket (2 to 32 frames, with --exact\n"
    "2 or 3), its frames taken in natural name order (IMG_9 before IMG_10); OUTDIR\n"
    "(created if missing; a folder inside DIR is skipped as a bracket) receives NAME.png\n"
    "for subfolder NAME. The options above apply to every bracket, and:\n"
    "  --format EXT             file type of the results: png (default), jpg, tif, nv21, ...\n"
    "  --depth-maps             also write depth/NAME.png in OUTDIR for every bracket\n"
    "  --jobs N                 brackets fused at once (default: one per core)\n"
    "  --skip-existing          leave out brackets whose results exist (resume a run)\n"
    "\n"
    "Colour frames are converted to NV21 and back with the library's full-range BT.601\n"
    "fixed-point formulas; 16-bit frames are reduced to 8 bits, alpha is dropped and the\n"
    "EXIF rotation applied, each with a note. An odd width or height loses its last\n"
    "column or row. The quality mode fuses frames of at least 64x64; with --exact the\n"
    "library fuses frames of at least 640x480 (or 480x640) and gives FIRST for smaller.\n"
    "Every output is written whole or not at all: an existing file is replaced only by a\n"
    "complete new one, and no output may name an input.\n"
    "\n"
    "Exit status: 0 fused; 1 an input or output problem; 2 a usage error; 3 the library\n"
    "fell back (the reference frame, with --exact FIRST, unchanged) or left out a frame\n"
    "whose registration was rejected; 4 the library gave no result. Batch: 1 when any\n"
    "bracket could not be run, else 3 when any fell back, else 0.\n";

namespace {

// The framework path runs its rows on the installed executor; it is taken back before
// the pool goes, however the run ends.
class InstalledExecutor {
public:
    // Remembers whether there was an executor to install. With null, as in quality mode, neither
    // the constructor nor the destructor touches the library's setting; fuseQuality passes the
    // executor in its options instead.
    explicit InstalledExecutor(const ClarivexExecutor* executor) : installed_(executor != nullptr) {
        if (installed_) ClarivexSetExecutor(executor);
    }
    // Sets the executor to null and does not restore an earlier one, so two objects that both
    // installed one must not overlap.
    ~InstalledExecutor() {
        if (installed_) ClarivexSetExecutor(nullptr);
    }
    // A copy would take the executor back a second time, the first time while the other object's
    // run may still need it.
    InstalledExecutor(const InstalledExecutor&) = delete;
    InstalledExecutor& operator=(const InstalledExecutor&) = delete;

private:
    bool installed_;
};

// Serves single and batch mode alike, so it checks only what can be known without the frames. The
// executor stays null here, because the pool does not exist yet; runFuse sets it later. The first
// conflict throws, so the order of the checks decides which message the user sees.
FuseSettings settingsFrom(const ParsedCommand& parsed) {
    FuseSettings settings;
    settings.raw = rawLayoutFrom(parsed);
    settings.verbose = verboseFrom(parsed);
    settings.exact = parsed.has("--exact");
    if (!settings.exact) {
        // Only fuseExact reads these values. They are refused here because the quality mode would
        // otherwise ignore them without a word.
        for (const char* option : {"--type", "--faces", "--lens"})
            if (parsed.has(option))
                throw usageError(std::string(option) + " belongs to the framework path: add --exact, "
                                 "or leave it out for the quality mode");
    }
    if (parsed.has("--reference")) {
        if (settings.exact)
            throw usageError("--reference chooses the quality mode's reference; with --exact the "
                             "reference is always SECOND");
        // The upper limit is the largest bracket the mode takes, since the real number of frames
        // is not known yet. With three frames, --reference 5 passes here and is refused later, by
        // runFuse for a single bracket or by fuseBracket in a batch.
        settings.reference = parseInteger("--reference", parsed.value("--reference"), 1,
                                          static_cast<long>(kMaxQualityFrames));
    }
    if (parsed.has("--jpeg-quality"))
        settings.jpegQuality =
            static_cast<int>(parseInteger("--jpeg-quality", parsed.value("--jpeg-quality"), 1, 100));
    settings.strip = parsed.has("--strip");
    if (parsed.has("--type")) {
        const std::string type = parsed.value("--type");
        if (type == "all-in-focus") settings.type = kAllInFocus;
        else if (type == "purple-shading") settings.type = kPurpleShading;
        else if (type == "dual-face") settings.type = kDualFace;
        else
            throw usageError("--type '" + type +
                             "': choose all-in-focus, purple-shading or dual-face");
    }
    if (parsed.has("--faces")) {
        const std::string text = parsed.value("--faces");
        // The split is at the first colon: what stands before it is the foreground, everything
        // after it the background.
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            throw usageError("--faces '" + text +
                             "': give two rectangles X,Y,W,H:X,Y,W,H (foreground:background)");
        // Each part must give exactly four numbers from 0 to 65536. A width or height of 0 passes
        // this range and is refused by requireFacesInside, which runs once the frame size is
        // known.
        auto foreground = parseIntegerList("--faces", text.substr(0, colon), ',', 4, 4, 0, 1 << 16);
        auto background = parseIntegerList("--faces", text.substr(colon + 1), ',', 4, 4, 0, 1 << 16);
        // 10,20,30,40:50,60,70,80 puts 10 to 40 into faces[0..3] and 50 to 80 into faces[4..7],
        // the layout that requireFacesInside and afInfoFrom read.
        for (int i = 0; i < 4; ++i) {
            settings.faces[i] = foreground[i];
            settings.faces[4 + i] = background[i];
        }
        settings.facesGiven = true;
    }
    // Tested after both options are read, so their order on the command line does not matter. The
    // reverse is allowed: rectangles given with another type are still passed to the library.
    if (settings.type == kDualFace && !settings.facesGiven)
        throw usageError("--type dual-face sharpens two faces: give them with "
                         "--faces X,Y,W,H:X,Y,W,H");
    // Only the count and the range are checked. Whether three positions pass the tilted angle
    // check is left to the library; if they do not, fuseExact says in a note that the third frame
    // was not used.
    if (parsed.has("--lens"))
        settings.lens = parseIntegerList("--lens", parsed.value("--lens"), ',', 2, 3, 0, 65535);
    return settings;
}

}  // namespace

// Returns the exit status of a run that came to an end; usage and file problems leave as
// exceptions. The batch branch returns from inside, so everything after it deals with a single
// bracket only.
int runFuse(const std::vector<std::string>& args) {
    // The last field of an entry has to agree with the use below: true where the option's value is
    // read, as for --format, false where only its presence counts, as for --strip.
    const auto knownOptions = withCommonOptions({{"-o", "--output", true},
                                                 {"--depth-map", "", true},
                                                 {"--exact", "", false},
                                                 {"--reference", "", true},
                                                 {"--type", "", true},
                                                 {"--faces", "", true},
                                                 {"--lens", "", true},
                                                 {"--threads", "", true},
                                                 {"--jpeg-quality", "", true},
                                                 {"--strip", "", false},
                                                 {"--batch", "", true},
                                                 {"--format", "", true},
                                                 {"--depth-maps", "", false},
                                                 {"--jobs", "", true},
                                                 {"--skip-existing", "", false}});
    ParsedCommand parsed = parseCommand("fuse", args, knownOptions);
    // Comes before settingsFrom, so a conflict between options, such as --type without --exact,
    // does not keep the user from the help text.
    if (wantsHelp(parsed)) {
        std::fputs(kFuseHelp, stdout);
        return kExitOk;
    }
    FuseSettings settings = settingsFrom(parsed);
    if (!parsed.has("-o"))
        throw usageError(parsed.has("--batch") ? "--batch needs -o OUTDIR, the folder for results"
                                               : "fuse needs -o OUT, the file for the fused image");
    // A file name for a single bracket, but the folder for the results in batch mode.
    const std::string output = parsed.value("-o");
    // The size of the one pool that all brackets share. It is separate from --jobs, which limits
    // how many brackets are fused at once.
    const unsigned threads =
        parsed.has("--threads")
            ? static_cast<unsigned>(parseInteger("--threads", parsed.value("--threads"), 1, 256))
            : availableCores();

    if (parsed.has("--batch")) {
        if (!parsed.positional.empty())
            throw usageError("--batch takes its frames from the subfolders of DIR; remove '" +
                             parsed.positional[0] + "'");
        if (parsed.has("--depth-map"))
            throw usageError("--depth-map names one file; in batch mode use --depth-maps");
        BatchSettings batch;
        batch.folder = parsed.value("--batch");
        batch.outputFolder = output;
        batch.format = parsed.has("--format") ? parsed.value("--format") : "png";
        // Accepts ".jpg" as well as "jpg" by dropping one leading dot. The test for an empty text
        // comes first, so there is a character to look at.
        if (!batch.format.empty() && batch.format[0] == '.') batch.format.erase(0, 1);
        // hasFrameWriter judges a file name, so the extension is tried on a made-up one: "jpg" is
        // tested as "result.jpg". An unknown format therefore fails before the first bracket is
        // loaded, not once for each of them.
        if (!hasFrameWriter("result." + batch.format))
            throw usageError("--format '" + batch.format +
                             "': choose png, jpg, tif, bmp, webp, or nv21 for raw NV21");
        batch.depthMaps = parsed.has("--depth-maps");
        batch.skipExisting = parsed.has("--skip-existing");
        if (parsed.has("--jobs"))
            batch.jobs = static_cast<unsigned>(parseInteger("--jobs", parsed.value("--jobs"), 1, 256));
        // The order of these locals matters. They are destroyed from last to first, so the log
        // sink and the installed executor are taken back while the pool still exists. A pool
        // declared after them would go first and leave the library with an executor that has no
        // pool.
        ThreadPool pool(threads);
        settings.executor = pool.executor();
        // Installed for the whole library only for the exact path, whose entry point has no
        // parameter for an executor.
        InstalledExecutor installed(settings.exact ? settings.executor : nullptr);
        // One log object covers the whole batch, because brackets running at the same time share
        // the sink. With --exact it stays empty, as LibraryRun captures the log there.
        std::optional<QualityLog> log;
        if (!settings.exact) log.emplace(settings.verbose);
        return runBatch(batch, settings);
    }
    // Reached only without --batch. These options would have no effect on a single bracket, so
    // they are refused.
    for (const char* option : {"--format", "--depth-maps", "--jobs", "--skip-existing"})
        if (parsed.has(option))
            throw usageError(std::string(option) + " belongs to batch mode (--batch DIR); for one "
                             "bracket the name after -o chooses the format");
    const size_t maxFrames = settings.exact ? kMaxExactFrames : kMaxQualityFrames;
    const size_t count = parsed.positional.size();
    // fuseExact and fuseQuality rely on this: both read frames[0] without a check, and fuseExact
    // reads frames[1] as well.
    if (count < kMinFrames || count > maxFrames)
        throw usageError(settings.exact
                             ? "fuse --exact takes 2 or 3 frames, FIRST SECOND [THIRD], not " +
                                   std::to_string(count)
                             : "fuse takes 2 to " + std::to_string(kMaxQualityFrames) +
                                   " frames, not " + std::to_string(count));
    // Caught before a frame is loaded. With --exact the reference is still 0, so the test passes.
    if (settings.reference > static_cast<long>(count))
        throw usageError("--reference " + std::to_string(settings.reference) + ": there are only " +
                         std::to_string(count) + " frames");
    // The option name goes along with each path, so the check has both the file and the option
    // that named it.
    std::vector<PlannedOutput> outputs = {{output, "-o"}};
    if (parsed.has("--depth-map")) outputs.push_back({parsed.value("--depth-map"), "--depth-map"});
    // Fulfils what fuseBracket expects of its caller, that no output is also an input. It has to
    // come before the fusion, which would otherwise write over a source frame.
    requireDistinctOutputs(parsed.positional, outputs);

    // Same order as in batch mode, for the same reason: the pool has to outlive the executor and
    // the log sink that are set after it.
    ThreadPool pool(threads);
    settings.executor = pool.executor();
    InstalledExecutor installed(settings.exact ? settings.executor : nullptr);
    std::optional<QualityLog> log;
    if (!settings.exact) log.emplace(settings.verbose);
    // fuseBracket takes an empty depth map name as no map wanted.
    BracketResult result =
        fuseBracket(parsed.positional, output, parsed.value("--depth-map"), settings);
    // The summary goes to stdout and the library's log to stderr, so the two can be redirected
    // separately. The line is printed for a fall-back too.
    std::printf("clarivex fuse: %s\n", result.summary.c_str());
    // Can be the fall-back status although an image was written, so a caller should not take a
    // non-zero status as a missing output.
    return result.status;
}

}  // namespace clarivex_tool
