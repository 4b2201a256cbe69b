/*
 * Takes one focus bracket from its input files to a written image and a one-line summary.
 * fuseBracket checks the output names, loads the frames, requires one common size and passes them
 * to fuseExact or fuseQuality. The exact path learns what happened from the log lines LibraryRun
 * captured, while the quality path reads a filled ClarivexStackReport. Both write the fused image
 * first and the depth map after it, and both turn a fall-back into a note and an exit status, not
 * an exception. A QualityLog has to exist around quality runs for their library log to pass
 * through qualityLogSink.
 */
#include "fuse_bracket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "commands.h"
#include "focus_map.h"
#include "library_run.h"
#include "stream_capture.h"

namespace clarivex_tool {
namespace {

// Takes a plain int because fuseExact passes the number read from the library's log. An unexpected
// number reads as all-in-focus.
const char* typeName(int type) {
    switch (type) {
        case kPurpleShading: return "purple-shading";
        case kDualFace: return "dual-face";
        default: return "all-in-focus";
    }
}

// fuseExact decides the outcome of a run by looking for these two texts in the captured log and
// throws when it finds neither. They have to match what the library prints, the newline included.
const char* const kNormalLine = "Normal fusion image\n";
const char* const kFallBackLine = "Abnormal fusion image (center focus is output)\n";

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// The integer the library logged after prefix, or fallback when it logged none.
int loggedNumber(const LibraryRun& run, const std::string& prefix, int fallback) {
    // The number is read directly after the prefix: with "numImages = " a line "numImages = 2"
    // gives 2. A line that has the prefix but no number after it also gives the fallback.
    const std::string* line = run.findPrefix(prefix);
    if (!line) return fallback;
    int value = fallback;
    if (std::sscanf(line->c_str() + prefix.size(), "%d", &value) != 1) return fallback;
    return value;
}

// Runs before the library is called, so a bad rectangle ends as a usage error with no output
// written. Only the size and the start count: in a 640x480 frame 600,400,100,100 passes although
// it crosses both edges, while 640,0,10,10 is refused because x = 640 is already outside.
void requireFacesInside(const FuseSettings& settings, int width, int height) {
    if (!settings.facesGiven) return;
    for (int f = 0; f < 2; ++f) {
        // The rectangles lie one after the other as x, y, width, height, so f = 0 starts at index
        // 0 and f = 1 at index 4.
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
    // Fields not set below reach the library as 0: both rectangles without --faces, and the lens
    // positions that were not given.
    std::memset(&info, 0, sizeof info);
    // The mode and scene type the library maps to the fusion type.
    info.isAFMFDOFMode = settings.type == kAllInFocus ? 0 : 1;
    // Together with the line above this gives mode 0 and scene 0 for all-in-focus, 1 and 0 for
    // purple-shading, and 1 and 6 for dual-face.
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
    // Two bounds, since lens may be empty or shorter than three. With two values given, the third
    // position stays 0.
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
    // The failure line names no slot, so the latest "Aligning" line decides whose failure it is,
    // and the log must be read in its original order. "Aligning 2 ..." followed by the failure
    // line gives slot 2; a failure before the first "Aligning" line is dropped, as current is
    // still 0.
    std::vector<int> slots;
    int current = 0;
    for (const auto& line : run.logLines()) {
        int slot = 0;
        if (std::sscanf(line.c_str(), "Aligning %d ", &slot) == 1) current = slot;
        if (line == "Compute Homography Failed!\n" && current > 0) slots.push_back(current);
    }
    return slots;
}


// The metadata pointer refers into reference, so that frame has to stay alive until the write is
// done. With --strip it is null.
WriteSettings writeSettingsFor(const LoadedFrame& reference, const FuseSettings& settings) {
    WriteSettings write;
    write.jpegQuality = settings.jpegQuality;
    write.metadata = settings.strip ? nullptr : &reference.metadata;
    return write;
}

// Uses the steady clock, so a change of the system time during a run cannot distort the figure.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The registrations the entry point's check rejected ("Registered frame i does not match
// the reference (...)"), each said with the frame's file: slot 1 is FIRST, 2 is THIRD.
std::vector<std::string> rejectedRegistrations(const LibraryRun& run,
                                               const std::vector<std::string>& paths) {
    static const char* const kPrefix = "Registered frame ";
    std::vector<std::string> reasons;
    for (const auto& line : run.logLines()) {
        int slot = 0, used = 0;
        // rfind with position 0 is a starts-with test. %n does not count in the result of sscanf,
        // which is why used is tested separately from the 1 for the slot.
        if (line.rfind(kPrefix, 0) != 0 ||
            std::sscanf(line.c_str() + std::strlen(kPrefix), "%d %n", &slot, &used) != 1 || used == 0)
            continue;
        // paths[1] is the reference itself, so slot 1 maps to paths[0] and slot 2 to paths[2]. In
        // a bracket of two files, slot 2 has no file and the line is skipped.
        const size_t file = slot == 1 ? 0 : 2;
        if (slot < 1 || slot > 2 || file >= paths.size()) continue;
        // used counts the characters up to the text after the number. For "Registered frame 1 does
        // not match" it is 2, the digit and the space, and rest begins with "does".
        std::string rest = line.substr(std::strlen(kPrefix) + static_cast<size_t>(used));
        while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
        // 13 is the length of "the reference", so the file name goes directly behind these words
        // and ahead of whatever follows them. Without the words, the reason is kept as it stands.
        const size_t reference = rest.find("the reference");
        if (reference != std::string::npos) rest.insert(reference + 13, " " + quoted(paths[1]));
        reasons.push_back(quoted(paths[file]) + " " + rest);
    }
    return reasons;
}

// Makes the framework's two calls in order, first the AfInfo intake and then the entry point, with
// a LibraryRun open around both. The outcome, the number of frames used and the fusion type are
// then taken from the log. A run without a known outcome throws before writeFrame, so the output
// is not touched.
BracketResult fuseExact(const std::vector<LoadedFrame>& frames,
                        const std::vector<std::string>& paths, const std::string& output,
                        const std::string& depthOutput, const FuseSettings& settings) {
    // Too small frames still go to the library, which checks them itself and outputs the
    // first frame: the tool shows what a capture of this size gives on the device.
    const std::string sizeProblem = fusableSizeProblem(frames[0]);
    const int width = frames[0].frame.width;
    const int height = frames[0].frame.height;
    requireFacesInside(settings, width, height);

    const Nv21Frame& first = frames[0].frame;
    const Nv21Frame& second = frames[1].frame;
    // Null for a bracket of two; the entry point then gets null for both planes of THIRD.
    const Nv21Frame* third = frames.size() > 2 ? &frames[2].frame : nullptr;
    Nv21Frame fused(width, height);
    const AfInfo info = afInfoFrom(settings);

    LibraryRun run(settings.verbose);
    TarnFusionAlgorithmDUALFACEEntry(&info);
    auto start = std::chrono::steady_clock::now();
    // The inputs go in as FIRST, THIRD, SECOND, unlike the order of paths. The planes have the
    // same pointer types, so the compiler would not notice a swap.
    TarnFusionAlgorithmEntry(first.y.data(), first.vu.data(), third ? third->y.data() : nullptr,
                             third ? third->vu.data() : nullptr, second.y.data(), second.vu.data(),
                             fused.y.data(), fused.vu.data(), static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height), static_cast<uint32_t>(width));
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.finish();

    // The fall-back line wins when both lines are in the log. After the check below, exactly one
    // of fellBack and normal is true, and the rest of the function relies on that.
    const bool fellBack = run.logged(kFallBackLine);
    const bool normal = run.logged(kNormalLine) && !fellBack;
    if (!normal && !fellBack)
        throw ToolError(kExitLibraryFault,
                        "the library reported neither a fused image nor its fall-back for "
                        "the bracket that starts with " + quoted(paths[0]) +
                            "; nothing was written");

    // Where the log has no such line, the number of frames handed in and the requested type are
    // assumed. From here on type is the one the library reported, which may differ from
    // settings.type.
    const int framesUsed = loggedNumber(run, "numImages = ", static_cast<int>(frames.size()));
    const int type = loggedNumber(run, " => flag_AFBTYPE ", settings.type);
    // The causes are tried from the general to the particular: the type, then too few lens values,
    // then the values themselves. For example 240,266,290 fails because 266 - 240 = 26 is not
    // below 26, while 240,265,290 passes with two gaps of 25.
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
    // Only a note: a normal fusion with an unregistered frame still ends with kExitOk.
    for (int slot : slotsThatFellBackToIdentity(run)) {
        const std::string& path = paths[slot == 1 ? 0 : 2];
        printNote("the alignment of " + quoted(path) +
                  " to the reference failed; the library used it unregistered (identity)");
    }
    // A size problem explains the fall-back alone, so the check messages are collected only for
    // frames that are large enough.
    if (fellBack && !sizeProblem.empty()) {
        printNote(sizeProblem + ": the library output the first frame unchanged; use larger "
                  "frames");
    } else if (fellBack) {
        // The list starts with the check messages, and the "; " separator is added only once
        // something is there, so an empty list leaves the note without a colon.
        std::string reasons = run.checkMessages();
        for (const auto& [line, meaning] :
             {std::pair<const char*, const char*>{"AlignImageNV21 failed\n",
                                                  "the alignment checks failed"},
              {"RunClarivex failed\n", "the fusion checks failed"}})
            if (run.logged(line)) reasons += (reasons.empty() ? "" : "; ") + std::string(meaning);
        for (const std::string& why : rejectedRegistrations(run, paths))
            reasons += (reasons.empty() ? "" : "; ") + why;
        printNote("the library could not fuse this bracket and output the first frame " +
                  quoted(paths[0]) + " unchanged" + (reasons.empty() ? "" : ": " + reasons));
    }

    // The photo is SECOND's fusion, or FIRST itself when the library fell back.
    writeFrame(output, fused, writeSettingsFor(frames[fellBack ? 0 : 1], settings));

    // Stays empty unless a map is written, so the summary names a depth map only when there is
    // one.
    std::string depthNote;
    // The size test has to come first, because computeFocusMap must not be reached with such
    // frames. A fall-back for another reason does not stop the map here, unlike in fuseQuality.
    if (!depthOutput.empty() && !sizeProblem.empty()) {
        printNote("no depth map written: the building blocks need frames of at least " +
                  sizeText(kMinLongSide, kMinShortSide));
    } else if (!depthOutput.empty()) {
        // The map the entry point computed inside: the frames it used, in its slot order,
        // prepared as it prepares them for this fusion type.
        std::vector<const Nv21Frame*> slots = {&second, &first};
        // labels[i] names the frame in slots[i], so the two lists have to grow together and in the
        // same order.
        std::vector<std::string> labels = {baseName(paths[1]) + " (SECOND, reference)",
                                           baseName(paths[0]) + " (FIRST)"};
        // A third frame that the library dropped stays out of the map too, or the map would show a
        // frame that had no part in the fusion.
        if (third && framesUsed >= 3) {
            slots.push_back(third);
            labels.push_back(baseName(paths[2]) + " (THIRD)");
        }
        FocusMapMode mode;
        // Dual-face gives unregistered with flag 0, purple-shading registered with flag 1, and
        // all-in-focus registered with flag 0.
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


// fuseQuality skips used and reference frames before it calls this, so the default covers only
// states this switch does not know.
const char* frameStateText(int32_t state) {
    switch (state) {
        case CLARIVEX_FRAME_NOT_SELECTED: return "not selected";
        case CLARIVEX_FRAME_REGISTRATION_FAILED: return "its registration failed";
        case CLARIVEX_FRAME_REJECTED: return "its registration was rejected";
        default: return "left out";
    }
}

std::string stageTimes(const ClarivexStackReport& report) {
    std::string text;
    // The reported count is limited to the size of the array, so the loop cannot run past
    // report.stages.
    const uint32_t count = std::min<uint32_t>(report.stageCount, CLARIVEX_STACK_MAX_STAGES);
    for (uint32_t i = 0; i < count; ++i) {
        const ClarivexStageTime& stage = report.stages[i];
        // The length is bounded by the array, so a name that fills it without a terminating zero
        // is still read correctly.
        std::string name(stage.name, strnlen(stage.name, sizeof stage.name));
        // The line names the mode already.
        if (name.rfind("quality ", 0) == 0) name.erase(0, 8);
        char milliseconds[32];
        // Rounds to whole milliseconds: a stage "quality blend" of 12.6 ms would appear as "blend
        // 13".
        std::snprintf(milliseconds, sizeof milliseconds, " %.0f", stage.milliseconds);
        text += (i ? ", " : "") + name + milliseconds;
    }
    return text;
}

// For the fixed-size text fields of the report, which need not end in a zero when they are full.
std::string boundedText(const char* text, size_t capacity) {
    return std::string(text, strnlen(text, capacity));
}

// Checks the size limits, describes the frames to ClarivexFuseStack by pointer and reads the
// outcome from the report. A result other than CLARIVEX_OK throws before writeFrame, so nothing is
// written. A fall-back or a left-out frame still gives an image.
BracketResult fuseQuality(const std::vector<LoadedFrame>& frames,
                          const std::vector<std::string>& paths, const std::string& output,
                          const std::string& depthOutput, const FuseSettings& settings) {
    const size_t count = frames.size();
    const size_t reference = qualityReference(settings, count);
    const int width = frames[0].frame.width;
    const int height = frames[0].frame.height;
    // Measuring frames[0] is enough, because fuseBracket has already required the same size of all
    // frames.
    if (width < CLARIVEX_STACK_MIN_WIDTH || height < CLARIVEX_STACK_MIN_HEIGHT)
        throw inputError(quoted(paths[0]) + " is " + sizeText(width, height) +
                         ", smaller than the quality mode's minimum frame of " +
                         sizeText(CLARIVEX_STACK_MIN_WIDTH, CLARIVEX_STACK_MIN_HEIGHT) +
                         "; use larger frames");
    if (width > CLARIVEX_STACK_MAX_SIDE || height > CLARIVEX_STACK_MAX_SIDE)
        throw inputError(quoted(paths[0]) + " is " + sizeText(width, height) +
                         ", larger than the quality mode takes (" +
                         std::to_string(CLARIVEX_STACK_MAX_SIDE) + " pixels on a side); scale "
                         "the frames down");

    // Holds pointers into frames, not pixels, so frames must stay unchanged until the library call
    // returns.
    std::vector<ClarivexFrame> inputs(count);
    for (size_t i = 0; i < count; ++i) {
        const Nv21Frame& frame = frames[i].frame;
        // Both strides are the width: a VU row of NV21 holds width / 2 pairs of two bytes each.
        inputs[i] = {frame.y.data(), frame.vu.data(), static_cast<uint32_t>(width),
                     static_cast<uint32_t>(width)};
    }
    Nv21Frame fused(width, height);
    // Empty when no map is wanted; the test of depth.empty() below then leaves the depth pointer
    // null. The cast makes the product a size_t, not an int.
    std::vector<uint8_t> depth(depthOutput.empty() ? 0 : static_cast<size_t>(width) * height);

    ClarivexStackOptions options;
    // Zeroed first so that fields not named here reach the library as 0. structSize has to be set
    // afterwards, or the memset would wipe it.
    std::memset(&options, 0, sizeof options);
    options.structSize = sizeof options;
    options.mode = CLARIVEX_MODE_QUALITY;
    options.referenceIndex = static_cast<uint32_t>(reference);
    // Passed with the call, so this mode does not need the executor installed for the whole
    // library.
    options.executor = settings.executor;
    ClarivexStackOutput target;
    std::memset(&target, 0, sizeof target);
    target.y = fused.y.data();
    target.vu = fused.vu.data();
    target.strideY = target.strideVU = static_cast<uint32_t>(width);
    if (!depth.empty()) {
        target.depth = depth.data();
        target.depthStride = static_cast<uint32_t>(width);
    }
    ClarivexStackReport report;
    std::memset(&report, 0, sizeof report);
    report.structSize = sizeof report;

    const auto start = std::chrono::steady_clock::now();
    const int32_t result = ClarivexFuseStack(inputs.data(), static_cast<uint32_t>(count),
                                             static_cast<uint32_t>(width),
                                             static_cast<uint32_t>(height), &options, &target,
                                             &report);
    const double milliseconds = millisecondsSince(start);
    if (result != CLARIVEX_OK)
        throw ToolError(kExitLibraryFault, "the library gave no result for the bracket that starts "
                        "with " + quoted(paths[0]) + " (" + ClarivexResultText(result) +
                        "); nothing was written");

    // A fall-back arrives with CLARIVEX_OK and shows only in the report's status.
    const bool fellBack = report.status == CLARIVEX_STATUS_FELL_BACK;
    bool excluded = false;
    int used = 0;
    // Bounded by the bracket and by the length of report.frames.
    for (size_t i = 0; i < count && i < CLARIVEX_STACK_MAX_FRAMES; ++i) {
        const ClarivexFrameReport& frame = report.frames[i];
        // The reference counts as used: five frames with one rejected give "4 of 5".
        if (frame.state == CLARIVEX_FRAME_USED || frame.state == CLARIVEX_FRAME_REFERENCE) {
            ++used;
            continue;
        }
        // Only failed or rejected registrations count as exclusions. A frame that was merely not
        // selected gets its note but does not change the exit status.
        excluded = excluded || frame.state == CLARIVEX_FRAME_REJECTED ||
                   frame.state == CLARIVEX_FRAME_REGISTRATION_FAILED;
        const std::string reason = boundedText(frame.reason, sizeof frame.reason);
        printNote(quoted(paths[i]) + " was left out: " + frameStateText(frame.state) +
                  (reason.empty() ? std::string() : " (" + reason + ")"));
    }
    const std::string message = boundedText(report.message, sizeof report.message);
    if (fellBack)
        printNote("the library could not fuse this bracket and output the reference frame " +
                  quoted(paths[reference]) + " unchanged" +
                  (message.empty() ? std::string() : ": " + message));

    // Fused or unchanged, the picture is the reference frame's view, so its metadata fits both
    // cases.
    writeFrame(output, fused, writeSettingsFor(frames[reference], settings));

    std::string depthNote;
    if (!depthOutput.empty() && fellBack) {
        printNote("no depth map written: nothing was fused");
    } else if (!depthOutput.empty()) {
        FocusMap map;
        map.width = static_cast<uint32_t>(width);
        map.height = static_cast<uint32_t>(height);
        map.stride = map.width;
        // depth is handed over without a copy and is empty afterwards. The map's stride matches
        // the depthStride given to the library.
        map.buffer = std::move(depth);
        std::vector<std::string> labels;
        // One label for each input frame in input order, including those left out of the fusion.
        for (size_t i = 0; i < count; ++i)
            labels.push_back(baseName(paths[i]) + (i == reference ? " (reference)" : ""));
        writePicture(depthOutput, renderFocusMapPicture(map, labels));
        depthNote = "; depth map -> " + depthOutput;
    }

    const std::string times = stageTimes(report);
    BracketResult bracket;
    // A fused image that lost a frame to registration also ends with kExitFallBack, so a script
    // can tell it from a complete one.
    bracket.status = fellBack || excluded ? kExitFallBack : kExitOk;
    bracket.summary = sizeText(width, height) + ", " + std::to_string(used) + " of " +
                      std::to_string(count) + " frames, quality, reference " +
                      std::to_string(reference + 1) + " (" + baseName(paths[reference]) + "), " +
                      (fellBack ? "fall-back (reference frame)" : "fused") + ", " +
                      millisecondsText(milliseconds) + (times.empty() ? "" : " (" + times + ")") +
                      " -> " + output + depthNote;
    return bracket;
}

// May be called for several brackets at once, so the console lock keeps each line whole. verbose
// is the address of QualityLog's verbose_. A null text prints as an empty line, and a missing
// newline is added.
void qualityLogSink(int priority, const char* tag, const char* text, void* verbose) {
    if (!*static_cast<bool*>(verbose) && priority < CLARIVEX_LOG_ERROR) return;
    std::string line = text ? text : "";
    const bool newline = !line.empty() && line.back() == '\n';
    std::lock_guard<std::recursive_mutex> lock(consoleLock());
    // Priorities 2 to 7 pick V, D, I, W, E and F from the string. Others are clamped to its ends:
    // -1 prints '?' and 9 prints 'F'.
    std::fprintf(stderr, "%c/%s: %s%s", "??VDIWEF"[std::clamp(priority, 0, 7)], tag ? tag : "",
                 line.c_str(), newline ? "" : "\n");
}

}  // namespace

// --reference counts from 1, so 3 gives index 2. With 0 the integer division picks the middle:
// index 1 of two or three frames, index 2 of four or five. The result is not checked against
// frames here; fuseBracket does that first.
size_t qualityReference(const FuseSettings& settings, size_t frames) {
    return settings.reference > 0 ? static_cast<size_t>(settings.reference - 1) : frames / 2;
}

// The sink gets the address of verbose_, so this object must stay in place and outlive the quality
// runs it serves.
QualityLog::QualityLog(bool verbose) : verbose_(verbose) {
    ClarivexSetLogSink(&qualityLogSink, &verbose_);
}

// Removes the sink before verbose_ disappears. It does not bring back an earlier sink, so two of
// these objects must not overlap.
QualityLog::~QualityLog() { ClarivexSetLogSink(nullptr, nullptr); }

BracketResult fuseBracket(const std::vector<std::string>& paths, const std::string& output,
                          const std::string& depthOutput, const FuseSettings& settings) {
    // The names are checked before a frame is loaded, so an unusable output fails at once and not
    // after the whole fusion.
    checkOutputPath(output, OutputKind::Frame, "-o");
    if (!depthOutput.empty()) checkOutputPath(depthOutput, OutputKind::Picture, "--depth-map");
    // Needed here as well as in runFuse, because the brackets of a batch can differ in length:
    // --reference 4 suits five frames but not three.
    if (!settings.exact && settings.reference > static_cast<long>(paths.size()))
        throw usageError("--reference " + std::to_string(settings.reference) + ": the bracket has " +
                         std::to_string(paths.size()) + " frames");

    std::vector<LoadedFrame> frames;
    for (const auto& path : paths) frames.push_back(loadFrame(path, settings.raw));
    // Each frame is compared with the first, which lets both modes use the size of frames[0] for
    // the whole bracket.
    for (size_t i = 1; i < frames.size(); ++i) requireSameSize(frames[0], frames[i]);
    return settings.exact ? fuseExact(frames, paths, output, depthOutput, settings)
                          : fuseQuality(frames, paths, output, depthOutput, settings);
}

}  // namespace clarivex_tool
