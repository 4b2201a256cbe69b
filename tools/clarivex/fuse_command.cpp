#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "clarivex/clarivex.h"
#include "commands.h"
#include "focus_map.h"
#include "library_run.h"
#include "tool_error.h"

namespace clarivex_tool {

const char* const kFuseHelp =
    "usage: clarivex fuse FIRST SECOND [THIRD] -o OUT [options]\n"
    "       clarivex fuse --batch DIR -o OUTDIR [options]\n"
    "\n"
    "Fuses an autofocus bracket into one image that is sharp everywhere. The tool calls\n"
    "the library as a camera framework does: the metadata intake with an AfInfo record\n"
    "filled from the options, then the entry point TarnFusionAlgorithmEntry.\n"
    "\n"
    "Frames, in the framework's order:\n"
    "  FIRST    the center-focus frame; when the library cannot fuse, it outputs this\n"
    "           frame unchanged (exit status 3)\n"
    "  SECOND   the reference frame the others are aligned to\n"
    "  THIRD    optional; the library takes it only for all-in-focus and only when\n"
    "           --lens gives three lens positions that pass its tilted angle check:\n"
    "           sorted a <= b <= c with a > 239, b - a < 26 and c - b < 26\n"
    "           (for example --lens 240,265,290); otherwise two frames are fused\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT         the fused image: .png, .jpg, .tif, .bmp, .webp, ...,\n"
    "                           or .nv21/.yuv for raw NV21 (packed rows)\n"
    "  --depth-map FILE         also write the focus-index map (which frame is sharpest\n"
    "                           where, over the common crop) as a colour picture with a\n"
    "                           legend; the same map the fusion used, made again\n"
    "                           with AlignImageNV21 and RunClarivex\n"
    "  --type TYPE              all-in-focus (default), purple-shading or dual-face\n"
    "  --faces X,Y,W,H:X,Y,W,H  foreground and background face rectangles in frame\n"
    "                           pixels; dual-face needs them\n"
    "  --lens P0,P1[,P2]        lens positions (0..65535): foreground face, background\n"
    "                           face, third; they feed the tilted angle check and the\n"
    "                           dual-face sharpening\n"
    "  --size WxH               size of raw NV21 input frames (.nv21, .yuv)\n"
    "  --stride BYTES           bytes per row of raw input frames (default: the width)\n"
    "  -v, --verbose            show the library's log and standard output on stderr\n"
    "  -h, --help               this text\n"
    "\n"
    "Batch mode: every subfolder of DIR holds one bracket of 2 or 3 frames, taken in\n"
    "name order as FIRST, SECOND, THIRD; OUTDIR (created if missing) receives NAME.png\n"
    "for subfolder NAME. The options above apply to every bracket, and:\n"
    "  --format EXT             file type of the results: png (default), jpg, tif, nv21, ...\n"
    "  --depth-maps             also write NAME-depth.png for every bracket\n"
    "\n"
    "Colour frames are converted to NV21 and back with the library's full-range BT.601\n"
    "fixed-point formulas. An odd width or height loses its last column or row. The\n"
    "library fuses frames of at least 640x480 (or 480x640); smaller ones give FIRST.\n"
    "\n"
    "Exit status: 0 fused; 1 an input or output problem; 2 a usage error; 3 the library\n"
    "fell back and the output is FIRST unchanged; 4 the library gave no result. Batch:\n"
    "1 when any bracket could not be run, else 3 when any fell back, else 0.\n";

namespace {

enum FusionType : int { kAllInFocus = 0, kPurpleShading = 1, kDualFace = 2 };

const char* typeName(int type) {
    switch (type) {
        case kPurpleShading: return "purple-shading";
        case kDualFace: return "dual-face";
        default: return "all-in-focus";
    }
}

struct FuseSettings {
    FusionType type = kAllInFocus;
    bool facesGiven = false;
    std::array<long, 8> faces{};
    std::vector<long> lens;  // empty when not given
    RawLayout raw;
    bool verbose = false;
};

struct BracketResult {
    ExitStatus status = kExitOk;
    std::string summary;
};

const char* const kNormalLine = "Normal fusion image\n";
const char* const kFallBackLine = "Abnormal fusion image (center focus is output)\n";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The integer the library logged after prefix, or fallback when it logged none.
int loggedNumber(const LibraryRun& run, const std::string& prefix, int fallback) {
    const std::string* line = run.findPrefix(prefix);
    if (!line) return fallback;
    int value = fallback;
    if (std::sscanf(line->c_str() + prefix.size(), "%d", &value) != 1) return fallback;
    return value;
}

void requireFacesInside(const FuseSettings& settings, int width, int height) {
    if (!settings.facesGiven) return;
    for (int f = 0; f < 2; ++f) {
        const long* r = &settings.faces[4 * f];
        // The library clamps a rectangle that runs over the right or bottom edge; one that
        // starts outside the frame it silently replaces by a fixed corner square.
        if (r[2] <= 0 || r[3] <= 0 || r[0] >= width || r[1] >= height) {
            throw usageError(std::string("--faces: the ") + (f == 0 ? "foreground" : "background") +
                             " rectangle " + std::to_string(r[0]) + "," + std::to_string(r[1]) +
                             "," + std::to_string(r[2]) + "," + std::to_string(r[3]) +
                             " must have a positive size and start inside the " +
                             sizeText(width, height) + " frame");
        }
    }
}

AfInfo afInfoFrom(const FuseSettings& settings) {
    AfInfo info;
    std::memset(&info, 0, sizeof info);
    // The mode and scene type the library maps to the fusion type.
    info.isAFMFDOFMode = settings.type == kAllInFocus ? 0 : 1;
    info.triggeredSceneType = settings.type == kDualFace ? 6 : 0;
    if (settings.facesGiven) {
        const auto& f = settings.faces;
        info.x0 = static_cast<int32_t>(f[0]);
        info.y0 = static_cast<int32_t>(f[1]);
        info.w0 = static_cast<int32_t>(f[2]);
        info.h0 = static_cast<int32_t>(f[3]);
        info.x1 = static_cast<int32_t>(f[4]);
        info.y1 = static_cast<int32_t>(f[5]);
        info.w1 = static_cast<int32_t>(f[6]);
        info.h1 = static_cast<int32_t>(f[7]);
    }
    for (size_t i = 0; i < settings.lens.size() && i < 3; ++i)
        info.faceFocusLensPos[i] = static_cast<uint32_t>(settings.lens[i]);
    return info;
}

std::string lensText(const std::vector<long>& lens) {
    std::string text;
    for (size_t i = 0; i < lens.size(); ++i) text += (i ? "," : "") + std::to_string(lens[i]);
    return text;
}

// Which frame an "Aligning i" line refers to, by slot: 1 is FIRST, 2 is THIRD.
std::vector<int> slotsThatFellBackToIdentity(const LibraryRun& run) {
    std::vector<int> slots;
    int current = 0;
    for (const auto& line : run.logLines()) {
        int slot = 0;
        if (std::sscanf(line.c_str(), "Aligning %d ", &slot) == 1) current = slot;
        if (line == "Compute Homography Failed!\n" && current > 0) slots.push_back(current);
    }
    return slots;
}

BracketResult fuseBracket(const std::vector<std::string>& paths, const std::string& output,
                          const std::string& depthOutput, const FuseSettings& settings) {
    checkOutputPath(output, OutputKind::Frame, "-o");
    if (!depthOutput.empty()) checkOutputPath(depthOutput, OutputKind::Picture, "--depth-map");

    std::vector<LoadedFrame> frames;
    for (const auto& path : paths) frames.push_back(loadFrame(path, settings.raw));
    for (size_t i = 1; i < frames.size(); ++i) requireSameSize(frames[0], frames[i]);
    // Too small frames still go to the library, which checks them itself and outputs the
    // first frame: the tool shows what a capture of this size gives on the device.
    const std::string sizeProblem = fusableSizeProblem(frames[0]);
    const int width = frames[0].frame.width;
    const int height = frames[0].frame.height;
    requireFacesInside(settings, width, height);

    const Nv21Frame& first = frames[0].frame;
    const Nv21Frame& second = frames[1].frame;
    const Nv21Frame* third = frames.size() > 2 ? &frames[2].frame : nullptr;
    Nv21Frame fused(width, height);
    const AfInfo info = afInfoFrom(settings);

    LibraryRun run(settings.verbose);
    TarnFusionAlgorithmDUALFACEEntry(&info);
    auto start = std::chrono::steady_clock::now();
    TarnFusionAlgorithmEntry(first.y.data(), first.vu.data(), third ? third->y.data() : nullptr,
                             third ? third->vu.data() : nullptr, second.y.data(), second.vu.data(),
                             fused.y.data(), fused.vu.data(), static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height), static_cast<uint32_t>(width));
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.finish();

    const bool fellBack = run.logged(kFallBackLine);
    const bool normal = run.logged(kNormalLine) && !fellBack;
    if (!normal && !fellBack)
        throw ToolError(kExitLibraryFault,
                        "the library reported neither a fused image nor its fall-back for "
                        "the bracket that starts with " + quoted(paths[0]) +
                            "; nothing was written");

    const int framesUsed = loggedNumber(run, "numImages = ", static_cast<int>(frames.size()));
    const int type = loggedNumber(run, " => flag_AFBTYPE ", settings.type);
    if (third && framesUsed < 3) {
        std::string why;
        if (type != kAllInFocus)
            why = "the library takes a third frame only for all-in-focus";
        else if (settings.lens.size() < 3)
            why = "give --lens with three lens positions that pass the tilted angle check "
                  "(for example 240,265,290)";
        else
            why = "the lens positions " + lensText(settings.lens) +
                  " fail the tilted angle check (sorted a <= b <= c needs a > 239, b - a < 26, "
                  "c - b < 26)";
        printNote("the third frame " + quoted(paths[2]) + " was not used: " + why);
    }
    for (int slot : slotsThatFellBackToIdentity(run)) {
        const std::string& path = paths[slot == 1 ? 0 : 2];
        printNote("the alignment of " + quoted(path) +
                  " to the reference failed; the library used it unregistered (identity)");
    }
    if (fellBack && !sizeProblem.empty()) {
        printNote(sizeProblem + ": the library output the first frame unchanged; use larger "
                  "frames");
    } else if (fellBack) {
        std::string reasons = run.checkMessages();
        for (const auto& [line, meaning] :
             {std::pair<const char*, const char*>{"AlignImageNV21 failed\n",
                                                  "the alignment checks failed"},
              {"RunClarivex failed\n", "the fusion checks failed"}})
            if (run.logged(line)) reasons += (reasons.empty() ? "" : "; ") + std::string(meaning);
        printNote("the library could not fuse this bracket and output the first frame " +
                  quoted(paths[0]) + " unchanged" + (reasons.empty() ? "" : ": " + reasons));
    }

    writeFrame(output, fused);

    std::string depthNote;
    if (!depthOutput.empty() && !sizeProblem.empty()) {
        printNote("no depth map written: the building blocks need frames of at least " +
                  sizeText(kMinLongSide, kMinShortSide));
    } else if (!depthOutput.empty()) {
        // The map the entry point computed inside: the frames it used, in its slot order,
        // prepared as it prepares them for this fusion type.
        std::vector<const Nv21Frame*> slots = {&second, &first};
        std::vector<std::string> labels = {baseName(paths[1]) + " (SECOND, reference)",
                                           baseName(paths[0]) + " (FIRST)"};
        if (third && framesUsed >= 3) {
            slots.push_back(third);
            labels.push_back(baseName(paths[2]) + " (THIRD)");
        }
        FocusMapMode mode;
        mode.registered = type != kDualFace;
        mode.alignFlag = type == kPurpleShading ? 1 : 0;
        FocusMap map = computeFocusMap(slots, settings.verbose, mode);
        writePicture(depthOutput, renderFocusMapPicture(map, labels));
        depthNote = "; depth map -> " + depthOutput;
    }

    BracketResult result;
    result.status = normal ? kExitOk : kExitFallBack;
    result.summary = sizeText(width, height) + ", " + std::to_string(framesUsed) + " of " +
                     std::to_string(frames.size()) + " frames, " + typeName(type) + ", " +
                     (normal ? "normal" : "fall-back (first frame)") + ", " +
                     millisecondsText(milliseconds) + " -> " + output + depthNote;
    return result;
}

const char* const kFrameExtensions[] = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".bmp",
                                        ".webp", ".pgm", ".ppm", ".pnm", ".jp2", ".nv21",
                                        ".yuv"};

bool isFrameFile(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : kFrameExtensions)
        if (extension == known) return true;
    return false;
}

void makeFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder))
        throw inputError("cannot create the output folder " + quoted(folder) + ": " +
                         (error ? error.message() : std::string("a file of that name exists")) +
                         "; choose another -o");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw inputError("the output folder " + quoted(folder) + " is not writable (" +
                         std::strerror(errno) + ")");
}

int runBatch(const std::string& folder, const std::string& outputFolder, const std::string& format,
             bool depthMaps, const FuseSettings& settings) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::exists(folder, error))
        throw inputError("cannot read the batch folder " + quoted(folder) + ": no such folder");
    if (!fs::is_directory(folder, error))
        throw inputError(quoted(folder) + " is not a folder; --batch takes a folder of brackets");
    std::vector<fs::path> brackets;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->is_directory() && it->path().filename().string()[0] != '.')
            brackets.push_back(it->path());
    if (error)
        throw inputError("cannot list the batch folder " + quoted(folder) + ": " + error.message());
    if (brackets.empty())
        throw inputError(quoted(folder) + " has no subfolders; batch mode takes one bracket of 2 "
                         "or 3 frames per subfolder");
    std::sort(brackets.begin(), brackets.end());
    makeFolder(outputFolder);

    int normal = 0, fellBack = 0, failed = 0;
    const size_t total = brackets.size();
    for (size_t b = 0; b < total; ++b) {
        const std::string name = brackets[b].filename().string();
        const std::string progress =
            "[" + std::to_string(b + 1) + "/" + std::to_string(total) + "] " + name + ": ";
        try {
            std::vector<std::string> frames;
            for (fs::directory_iterator it(brackets[b], error), end; !error && it != end;
                 it.increment(error))
                if (it->is_regular_file() && isFrameFile(it->path()) &&
                    it->path().filename().string()[0] != '.')
                    frames.push_back(it->path().string());
            if (error)
                throw inputError("cannot list " + quoted(brackets[b].string()) + ": " +
                                 error.message());
            std::sort(frames.begin(), frames.end());
            if (frames.size() < 2 || frames.size() > 3)
                throw inputError(quoted(brackets[b].string()) + " holds " +
                                 std::to_string(frames.size()) +
                                 (frames.size() == 1 ? " image file" : " image files") +
                                 "; a bracket is 2 or 3 frames, taken in name order as FIRST, "
                                 "SECOND, THIRD");
            const std::string output = (fs::path(outputFolder) / (name + "." + format)).string();
            const std::string depth =
                depthMaps ? (fs::path(outputFolder) / (name + "-depth.png")).string() : "";
            BracketResult result = fuseBracket(frames, output, depth, settings);
            (result.status == kExitOk ? normal : fellBack) += 1;
            std::printf("%s%s\n", progress.c_str(), result.summary.c_str());
        } catch (const ToolError& e) {
            ++failed;
            std::fprintf(stderr, "clarivex: %s\n", e.what());
            std::printf("%snot fused (%s)\n", progress.c_str(),
                        e.status() == kExitLibraryFault ? "no result from the library"
                                                        : "input problem, see above");
        }
        std::fflush(stdout);
    }
    std::printf("batch: %zu brackets: %d normal, %d fall-back, %d not fused; results in %s\n",
                total, normal, fellBack, failed, outputFolder.c_str());
    if (failed > 0) return kExitInputProblem;
    return fellBack > 0 ? kExitFallBack : kExitOk;
}

FuseSettings settingsFrom(const ParsedCommand& parsed) {
    FuseSettings settings;
    settings.raw = rawLayoutFrom(parsed);
    settings.verbose = verboseFrom(parsed);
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
        size_t colon = text.find(':');
        if (colon == std::string::npos)
            throw usageError("--faces '" + text +
                             "': give two rectangles X,Y,W,H:X,Y,W,H (foreground:background)");
        auto foreground = parseIntegerList("--faces", text.substr(0, colon), ',', 4, 4, 0, 1 << 16);
        auto background = parseIntegerList("--faces", text.substr(colon + 1), ',', 4, 4, 0, 1 << 16);
        for (int i = 0; i < 4; ++i) {
            settings.faces[i] = foreground[i];
            settings.faces[4 + i] = background[i];
        }
        settings.facesGiven = true;
    }
    if (settings.type == kDualFace && !settings.facesGiven)
        throw usageError("--type dual-face sharpens two faces: give them with "
                         "--faces X,Y,W,H:X,Y,W,H");
    if (parsed.has("--lens"))
        settings.lens = parseIntegerList("--lens", parsed.value("--lens"), ',', 2, 3, 0, 65535);
    return settings;
}

}  // namespace

int runFuse(const std::vector<std::string>& args) {
    const auto knownOptions = withCommonOptions({{"-o", "--output", true},
                                          {"--depth-map", "", true},
                                          {"--type", "", true},
                                          {"--faces", "", true},
                                          {"--lens", "", true},
                                          {"--batch", "", true},
                                          {"--format", "", true},
                                          {"--depth-maps", "", false}});
    ParsedCommand parsed = parseCommand("fuse", args, knownOptions);
    if (wantsHelp(parsed)) {
        std::fputs(kFuseHelp, stdout);
        return kExitOk;
    }
    FuseSettings settings = settingsFrom(parsed);
    if (!parsed.has("-o"))
        throw usageError(parsed.has("--batch") ? "--batch needs -o OUTDIR, the folder for results"
                                               : "fuse needs -o OUT, the file for the fused image");
    const std::string output = parsed.value("-o");

    if (parsed.has("--batch")) {
        if (!parsed.positional.empty())
            throw usageError("--batch takes its frames from the subfolders of DIR; remove '" +
                             parsed.positional[0] + "'");
        if (parsed.has("--depth-map"))
            throw usageError("--depth-map names one file; in batch mode use --depth-maps");
        std::string format = parsed.has("--format") ? parsed.value("--format") : "png";
        if (!format.empty() && format[0] == '.') format.erase(0, 1);
        if (!hasFrameWriter("result." + format))
            throw usageError("--format '" + format +
                             "': choose png, jpg, tif, bmp, webp, or nv21 for raw NV21");
        return runBatch(parsed.value("--batch"), output, format, parsed.has("--depth-maps"),
                        settings);
    }
    if (parsed.has("--format") || parsed.has("--depth-maps"))
        throw usageError("--format and --depth-maps belong to batch mode (--batch DIR); for one "
                         "bracket the name after -o chooses the format");
    if (parsed.positional.size() < 2 || parsed.positional.size() > 3)
        throw usageError("fuse takes 2 or 3 frames, FIRST SECOND [THIRD], not " +
                         std::to_string(parsed.positional.size()));
    BracketResult result =
        fuseBracket(parsed.positional, output, parsed.value("--depth-map"), settings);
    std::printf("clarivex fuse: %s\n", result.summary.c_str());
    return result.status;
}

}  // namespace clarivex_tool
