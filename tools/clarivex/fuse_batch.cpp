/*
 * Fuses a folder of brackets, one per subfolder, on several threads. planBrackets lists and checks
 * everything before any folder is made or frame fused, and stores a fault of a single bracket in
 * that bracket so that the others still run. The workers in runBatch then draw indices from a
 * shared counter, and runOne turns each bracket into an Outcome, reporting it through the one
 * Progress object under the console lock. After all threads have joined, the outcomes are counted
 * for the summary line and the exit status.
 */
#include "fuse_batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include "commands.h"
#include "output_file.h"
#include "stream_capture.h"
#include "thread_pool.h"

namespace clarivex_tool {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

const char* const kFrameExtensions[] = {".jpg", ".jpeg", ".png", ".tif", ".tiff", ".bmp",
                                        ".webp", ".pgm", ".ppm", ".pnm", ".jp2", ".nv21",
                                        ".yuv"};

// Goes by the name's ending in any case; the content is looked at only when the frame is loaded.
bool isFrameFile(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : kFrameExtensions)
        if (extension == known) return true;
    return false;
}

bool hidden(const fs::path& path) { return path.filename().string()[0] == '.'; }

// Resolves links and dots so that two spellings of one folder compare equal. The weak form is used
// because the output folder may not exist yet: it resolves the part that exists and normalises the
// rest.
fs::path canonicalOf(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    fs::path real = fs::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : real;
}

// inner is outer or lies somewhere below it.
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, not characters, so /data/set10 is not taken to lie within
    // /data/set1. Both paths should come from canonicalOf, as a link or a ".." would defeat the
    // comparison.
    auto a = inner.begin(), b = outer.begin();
    for (; b != outer.end(); ++a, ++b) {
        if (b->empty()) continue;  // a trailing separator
        if (a == inner.end() || *a != *b) return false;
    }
    return true;
}

void makeFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    // The second test covers a path that exists but is not a folder, for which the error code may
    // stay clear.
    if (error || !fs::is_directory(folder))
        throw inputError("cannot create the output folder " + quoted(folder) + ": " +
                         (error ? error.message() : std::string("a file of that name exists")) +
                         "; choose another -o");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        throw inputError("the output folder " + quoted(folder) + " is not writable (" +
                         std::strerror(errno) + ")");
}

// The plan for one subfolder, not changed after planBrackets returns, so the workers can read it
// without a lock. problem and done exclude each other, as done is worked out only while problem is
// empty.
struct Bracket {
    std::string name;
    fs::path folder;
    std::vector<std::string> frames;
    std::string output;
    std::string depth;   // empty without --depth-maps
    std::string problem; // why it cannot run, found while planning
    bool done = false;   // --skip-existing and its outputs are there
};

enum class Outcome { Normal, FallBack, Failed, Skipped };

// Throws for faults that concern the whole batch and records those of a single subfolder in its
// problem field. It writes nothing to disk, so a rejected plan leaves no traces.
std::vector<Bracket> planBrackets(const BatchSettings& batch, const FuseSettings& settings) {
    std::error_code error;
    if (!fs::exists(batch.folder, error))
        throw inputError("cannot read the batch folder " + quoted(batch.folder) + ": no such folder");
    if (!fs::is_directory(batch.folder, error))
        throw inputError(quoted(batch.folder) + " is not a folder; --batch takes a folder of brackets");
    const fs::path folder = canonicalOf(batch.folder);
    const fs::path outputFolder = canonicalOf(batch.outputFolder);
    // Compared in canonical form, so a path such as "set/../set" is recognised as the batch folder
    // too.
    if (outputFolder == folder)
        throw usageError("-o " + quoted(batch.outputFolder) + " is the batch folder itself; the "
                         "results need a folder of their own, for example " +
                         quoted(batch.folder + "-fused"));

    std::vector<fs::path> folders;
    // With the error code overloads, a failed listing ends the loop just as the last entry does,
    // so error has to be tested after the loop, before an empty list is blamed on the user.
    for (fs::directory_iterator it(batch.folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_directory() || hidden(it->path())) continue;
        // The results of an earlier run are no bracket.
        if (within(outputFolder, canonicalOf(it->path()))) {
            printNote("skipping " + quoted(it->path().string()) + ": it holds the output folder");
            continue;
        }
        folders.push_back(it->path());
    }
    if (error)
        throw inputError("cannot list the batch folder " + quoted(batch.folder) + ": " + error.message());
    if (folders.empty())
        throw inputError(quoted(batch.folder) + " has no subfolders; batch mode takes one bracket "
                         "of 2 to " + std::to_string(settings.exact ? kMaxExactFrames : kMaxQualityFrames) +
                         " frames per subfolder");
    // Directory iteration has no defined order; sorting fixes the order in which brackets are
    // started and listed.
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return naturalLess(a.filename().string(), b.filename().string());
    });

    const size_t maxFrames = settings.exact ? kMaxExactFrames : kMaxQualityFrames;
    const std::string order = settings.exact ? "FIRST, SECOND, THIRD" : "the reference the middle one";
    std::vector<Bracket> brackets;
    for (const auto& path : folders) {
        Bracket bracket;
        bracket.name = path.filename().string();
        bracket.folder = path;
        // The format is appended to the name, not swapped for an extension, so a folder "shot.1"
        // with format jpg gives "shot.1.jpg" and keeps its number.
        bracket.output = (fs::path(batch.outputFolder) / (bracket.name + "." + batch.format)).string();
        if (batch.depthMaps)
            bracket.depth =
                (fs::path(batch.outputFolder) / kDepthFolder / (bracket.name + ".png")).string();
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && isFrameFile(it->path()) && !hidden(it->path()))
                bracket.frames.push_back(it->path().string());
        // The order carries meaning, since fuseBracket receives the frames by position. Names are
        // compared without their folder.
        std::sort(bracket.frames.begin(), bracket.frames.end(), [](const std::string& a, const std::string& b) {
            return naturalLess(baseName(a), baseName(b));
        });
        // A failed listing is reported first, because the frame count is then incomplete and would
        // give a misleading message.
        if (error) {
            bracket.problem = "cannot list " + quoted(path.string()) + ": " + error.message();
        } else if (bracket.frames.size() < kMinFrames || bracket.frames.size() > maxFrames) {
            const size_t n = bracket.frames.size();
            bracket.problem = quoted(path.string()) + " holds " + std::to_string(n) +
                              (n == 1 ? " image file" : " image files") + "; a bracket is 2 to " +
                              std::to_string(maxFrames) + " frames, taken in name order (" +
                              order + ")";
        } else {
            for (const std::string* out : {&bracket.output, &bracket.depth})
                if (!out->empty() && fs::is_directory(*out, error))
                    bracket.problem = "a folder " + quoted(*out) + " is where its result goes; "
                                      "move it away";
        }
        // With depth maps requested, both files must exist. A bracket fused earlier without its
        // map is therefore run again. Only existence is tested, not whether the frames have
        // changed since.
        if (batch.skipExisting && bracket.problem.empty())
            bracket.done = fs::exists(bracket.output, error) &&
                           (bracket.depth.empty() || fs::exists(bracket.depth, error));
        brackets.push_back(std::move(bracket));
    }

    if (batch.depthMaps) {
        const fs::path depthFolder = fs::path(batch.outputFolder) / kDepthFolder;
        if (fs::exists(depthFolder, error) && !fs::is_directory(depthFolder, error))
            throw inputError("the depth maps go to the folder " + quoted(depthFolder.string()) +
                             ", but a file of that name is there; move it away");
    }
    // Before any work: no result may replace a frame or another result.
    std::vector<std::string> inputs;
    std::vector<PlannedOutput> outputs;
    for (const auto& bracket : brackets) {
        // A bracket with a problem writes nothing, so its paths cannot clash. Brackets already
        // done stay in the check.
        if (!bracket.problem.empty()) continue;
        inputs.insert(inputs.end(), bracket.frames.begin(), bracket.frames.end());
        outputs.push_back({bracket.output, "the result"});
        if (!bracket.depth.empty()) outputs.push_back({bracket.depth, "the depth map"});
    }
    requireDistinctOutputs(inputs, outputs);
    return brackets;
}

std::string clockText(double seconds) {
    // Adding 0.5 rounds to the nearest second before splitting, so 59.7 shows as 1:00 and not
    // 0:60. 3725.6 becomes 3726 and prints as 1:02:06.
    const long whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

// One line per bracket on standard output as it finishes; on a terminal also a bar with
// the time left, redrawn on stderr below the lines.
class Progress {
public:
    // total counts every bracket and drives the bar, while toRun leaves out those already done and
    // drives the time estimate. The clock starts here, so the object is built right before the
    // work begins.
    Progress(size_t total, size_t toRun)
        : total_(total), toRun_(toRun), bar_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()) {}

    // Called once per bracket, from whichever thread handled it; the lock guards the counters as
    // well as the output. Pass ran as false for a skipped bracket, or its near-zero time would
    // make the estimate too short.
    void finished(const std::string& name, const std::string& text, bool ran) {
        std::lock_guard<std::recursive_mutex> lock(consoleLock());
        ++done_;
        if (ran) ++ran_;
        // Returns to the start of the line and clears it, so the result line does not land behind
        // the remains of the bar.
        if (bar_) std::fputs("\r\033[K", stderr);
        std::printf("[%zu/%zu] %s: %s\n", done_, total_, name.c_str(), text.c_str());
        // Output to a pipe or file is buffered; flushing makes each line appear as its bracket
        // finishes, and before the bar is redrawn.
        std::fflush(stdout);
        if (bar_ && done_ < total_) drawBar();
    }

    void end() {
        std::lock_guard<std::recursive_mutex> lock(consoleLock());
        if (bar_) std::fputs("\r\033[K", stderr);
    }

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    void drawBar() {
        const int width = 30;
        // Integer division rounds down, so the bar is full only when all are done: 4 of 9 gives
        // 120 / 9 = 13 marks. max avoids a division by zero.
        const int filled = static_cast<int>(width * done_ / std::max<size_t>(total_, 1));
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '.');
        std::string eta = "estimating";
        // The elapsed time is wall time, so parallel jobs are already accounted for: 4 brackets in
        // 60 s with 6 to go gives 15 * 6 = 90 s, shown as 1:30. The second condition also keeps
        // the unsigned subtraction from wrapping.
        if (ran_ > 0 && toRun_ > ran_)
            eta = clockText(seconds() / static_cast<double>(ran_) * static_cast<double>(toRun_ - ran_)) +
                  " left";
        std::fprintf(stderr, "[%s] %zu/%zu brackets, %s", bar.c_str(), done_, total_, eta.c_str());
        std::fflush(stderr);
    }

    size_t total_, toRun_;
    size_t done_ = 0, ran_ = 0;
    bool bar_;
    std::chrono::steady_clock::time_point start_;
};

// Turns failures into an Outcome instead of letting them out, since an exception leaving a
// thread's function would end the whole program.
Outcome runOne(const Bracket& bracket, const FuseSettings& settings, Progress& progress) {
    if (bracket.done) {
        progress.finished(bracket.name, "skipped, " + bracket.output + " exists", false);
        return Outcome::Skipped;
    }
    std::string failure;
    std::string why = "input problem, see above";
    try {
        // Thrown only to reach the handler below, so planning faults and fusing faults are
        // reported the same way.
        if (!bracket.problem.empty()) throw inputError(bracket.problem);
        BracketResult result = fuseBracket(bracket.frames, bracket.output, bracket.depth, settings);
        progress.finished(bracket.name, result.summary, true);
        return result.status == kExitOk ? Outcome::Normal : Outcome::FallBack;
    } catch (const ToolError& e) {
        failure = e.what();
        if (e.status() == kExitLibraryFault) why = "no result from the library";
    } catch (const std::bad_alloc&) {
        failure = "out of memory fusing " + quoted(bracket.folder.string()) + "; try fewer --jobs";
    } catch (const std::exception& e) {
        failure = std::string("unexpected failure: ") + e.what();
        why = "unexpected failure, see above";
    }
    {
        std::lock_guard<std::recursive_mutex> lock(consoleLock());
        std::fprintf(stderr, "clarivex: %s\n", failure.c_str());
    }
    // ran is true for failures as well, matching toRun, which counts each bracket that is not
    // done. Otherwise the estimate would never reach its end.
    progress.finished(bracket.name, "not fused (" + why + ")", true);
    return Outcome::Failed;
}

}  // namespace

int runBatch(const BatchSettings& batch, const FuseSettings& settings) {
    std::vector<Bracket> brackets = planBrackets(batch, settings);
    // Made only after the plan has passed, and before any worker needs them.
    makeFolder(batch.outputFolder);
    if (batch.depthMaps) makeFolder((fs::path(batch.outputFolder) / kDepthFolder).string());

    size_t toRun = 0;
    for (const auto& bracket : brackets) toRun += bracket.done ? 0 : 1;
    // No more threads than brackets to run, but at least one, so that skipped brackets are still
    // reported: 8 jobs for 3 brackets gives 3, and 0 to run gives 1.
    const unsigned jobs = static_cast<unsigned>(std::max<size_t>(
        1, std::min<size_t>(batch.jobs > 0 ? batch.jobs : availableCores(), toRun)));

    Progress progress(brackets.size(), toRun);
    std::vector<Outcome> outcomes(brackets.size(), Outcome::Failed);
    std::atomic<size_t> next{0};
    auto work = [&] {
        // fetch_add hands each index to exactly one thread, so each element of outcomes has a
        // single writer and needs no lock. A thread stops at its first index past the end.
        for (size_t i = next.fetch_add(1); i < brackets.size(); i = next.fetch_add(1))
            outcomes[i] = runOne(brackets[i], settings, progress);
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread works too; with one job no thread is created.
    for (unsigned j = 1; j < jobs; ++j) workers.emplace_back(work);
    work();
    // The outcomes may be read only after every worker has joined.
    for (auto& worker : workers) worker.join();
    progress.end();

    size_t normal = 0, fellBack = 0, failed = 0, skipped = 0;
    for (Outcome outcome : outcomes) {
        switch (outcome) {
            case Outcome::Normal: ++normal; break;
            case Outcome::FallBack: ++fellBack; break;
            case Outcome::Failed: ++failed; break;
            case Outcome::Skipped: ++skipped; break;
        }
    }
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", progress.seconds());
    // The temporary string behind c_str() lives until the end of this full expression, so the
    // pointer is valid throughout the printf call.
    std::printf("batch: %zu brackets in %s: %zu normal, %zu fall-back, %zu not fused%s; results in %s\n",
                brackets.size(), elapsed, normal, fellBack, failed,
                skipped ? (", " + std::to_string(skipped) + " skipped (done before)").c_str() : "",
                batch.outputFolder.c_str());
    // A failed bracket outweighs a fall-back, and skipped brackets count as success.
    if (failed > 0) return kExitInputProblem;
    return fellBack > 0 ? kExitFallBack : kExitOk;
}

}  // namespace clarivex_tool
