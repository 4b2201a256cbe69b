// The tool never loses a file: an output that names an input is refused before any work,
// a write that fails (a full disk) leaves the old file and no temporary, and a batch
// stopped by Ctrl-C leaves only complete pictures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool on small synthetic brackets and checks what is left on disk when a
// run is refused, races another, meets a full disk or is stopped by a signal. A test writes its
// frames into a scratch folder, takes a byte copy of whatever must survive, runs the tool, then
// compares exit status, messages and files. Two probes carry most of the checks: a search for
// dot-files finds forgotten temporaries, and a whole-PNG check finds pictures cut short. Runs that
// need a signal or a rival start in the background and are waited on before the folder is
// inspected.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Paths come back in frame order, named stem plus index: two frames in "in/b0" give
// "in/b0/frame0.png" and "in/b0/frame1.png". Several tests spell these names out by hand, so a
// change to the pattern breaks their path aliases. Callers create the folder first.
std::vector<std::string> writeBracket(const std::string& folder, int frames, uint64_t seed,
                                      const std::string& stem = "frame") {
    BracketOptions options;
    options.frames = frames;
    options.reference = 1;
    options.seed = seed;
    SyntheticBracket bracket = makeBracket(options);
    std::vector<std::string> paths;
    for (int i = 0; i < frames; ++i) {
        paths.push_back(folder + "/" + stem + std::to_string(i) + ".png");
        writePicture(paths.back(), bracket.bgr[i]);
    }
    return paths;
}

// Names of the hidden files in a folder and below: the tool's temporaries start with a dot.
std::vector<std::string> hiddenFiles(const fs::path& folder) {
    std::vector<std::string> names;
    // The iterator throws when the folder does not exist, so tests that may stop the tool before
    // it creates its output folder ask fs::exists first.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename().string());
    return names;
}

// A PNG that ends in its IEND chunk and decodes: written whole.
bool completePng(const std::string& path) {
    std::vector<uint8_t> bytes = readBytes(path);
    static const uint8_t kEnd[] = {'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    // The length is tested first because stepping eight bytes back from the end of a shorter file
    // would leave the buffer.
    if (bytes.size() < sizeof kEnd ||
        !std::equal(std::begin(kEnd), std::end(kEnd), bytes.end() - sizeof kEnd))
        return false;
    // The right ending does not prove that the middle is intact, so the picture must decode as
    // well.
    return !readPicture(path).empty();
}

TEST(ToolFiles, AnOutputThatNamesAnInputIsRefusedBeforeAnyWork) {
    ScratchFolder scratch;
    auto frames = writeBracket(scratch.path().string(), 2, 3);
    // The folder has to exist for "sub/../frame1.png" to resolve: the system looks up "sub" before
    // it steps back out of it.
    fs::create_directory(scratch.file("sub"));
    // A hard link is a second name for the same file, so comparing path texts, even normalised
    // ones, cannot tell that hard.png is frame1.png.
    fs::create_hard_link(frames[1], scratch.file("hard.png"));
    fs::create_symlink(frames[0], scratch.file("link.png"));
    const std::vector<uint8_t> first = readBytes(frames[0]), second = readBytes(frames[1]);
    struct Case {
        const char* name;
        std::vector<std::string> outputs;  // -o OUT [--depth-map FILE]
        std::string says;
    };
    // The message must name the input as it was given, not the alias used for the output: writing
    // to hard.png has to be reported as the input frame1.png. The last two cases have a harmless
    // -o, so only the depth map can cause the refusal.
    const Case cases[] = {
        {"same path", {frames[0]}, "is the input '" + frames[0] + "'"},
        {"other spelling", {scratch.file("sub/../frame1.png")}, "is the input '" + frames[1] + "'"},
        {"hard link", {scratch.file("hard.png")}, "is the input '" + frames[1] + "'"},
        {"symbolic link", {scratch.file("link.png")}, "is the input '" + frames[0] + "'"},
        {"depth map on an input", {scratch.file("out.png"), frames[1]}, "--depth-map '" + frames[1]},
        {"depth map on the output", {scratch.file("out.png"), scratch.file("sub/../out.png")},
         "name the same file"},
    };
    for (const auto& c : cases) {
        for (bool exact : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (exact ? " --exact" : ""));
            std::vector<std::string> args = {"fuse", frames[0], frames[1], "-o", c.outputs[0]};
            // Position 1 is just after "fuse", which gives "fuse --exact F0 F1 -o OUT".
            if (exact) args.insert(args.begin() + 1, "--exact");
            if (c.outputs.size() > 1) args.insert(args.end(), {"--depth-map", c.outputs[1]});
            ToolResult result = runTool(args);
            // Status 2 marks a refused command line. A write that was tried and failed gives 1, as
            // the full-disk test expects.
            EXPECT_EQ(result.status, 2) << result.err;
            EXPECT_TRUE(contains(result.err, c.says)) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(readBytes(frames[0]), first);
            EXPECT_EQ(readBytes(frames[1]), second);
            // In the depth map cases out.png is a valid target, so its absence shows that the
            // refusal came before the fused picture was written.
            EXPECT_FALSE(fs::exists(scratch.file("out.png")));
            // An output written by renaming over the link would turn it into a plain file even
            // with the input's bytes intact.
            EXPECT_TRUE(fs::is_symlink(scratch.file("link.png")));
        }
    }
    EXPECT_TRUE(hiddenFiles(scratch.path()).empty());
}

TEST(ToolFiles, NoCommandWritesOverAFrameItRead) {
    ScratchFolder scratch;
    auto frames = writeBracket(scratch.path().string(), 2, 6);
    const std::vector<uint8_t> reference = readBytes(frames[0]), frame = readBytes(frames[1]);
    // Each command aims at a frame it reads: align at its second, depth at its first, convert at
    // its only one through another spelling.
    const std::vector<std::string> commands[] = {
        {"align", frames[0], frames[1], "-o", frames[1]},
        {"depth", frames[0], frames[1], "-o", frames[0]},
        {"convert", frames[1], "-o", scratch.file("sub/../frame1.png")},
    };
    fs::create_directory(scratch.file("sub"));
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        ToolResult result = runTool(args);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_TRUE(contains(result.err, "is the input")) << result.err;
        EXPECT_EQ(readBytes(frames[0]), reference);
        EXPECT_EQ(readBytes(frames[1]), frame);
    }
    EXPECT_TRUE(hiddenFiles(scratch.path()).empty());
}

// The two brackets differ in seed. Each is first fused alone to get its reference bytes, then both
// runs write the same name at once, and the file must equal one reference exactly. This needs the
// tool to give identical bytes for identical input.
TEST(ToolFiles, TwoRunsWritingOneFileLeaveOneWholeResult) {
    ScratchFolder scratch;
    fs::create_directory(scratch.file("a"));
    fs::create_directory(scratch.file("b"));
    auto a = writeBracket(scratch.file("a"), 2, 7), b = writeBracket(scratch.file("b"), 2, 8);
    ASSERT_EQ(runTool({"fuse", "--exact", a[0], a[1], "-o", scratch.file("a.bmp")}).status, 0);
    ASSERT_EQ(runTool({"fuse", "--exact", b[0], b[1], "-o", scratch.file("b.bmp")}).status, 0);
    const std::vector<uint8_t> resultA = readBytes(scratch.file("a.bmp")), resultB = readBytes(scratch.file("b.bmp"));
    for (int round = 0; round < 3; ++round) {
        // Both runs are started before either is waited on; waiting in between would put them one
        // after the other and remove the race.
        RunningTool first({"fuse", "--exact", a[0], a[1], "-o", scratch.file("same.bmp")});
        RunningTool second({"fuse", "--exact", b[0], b[1], "-o", scratch.file("same.bmp")});
        EXPECT_EQ(first.wait().status, 0);
        EXPECT_EQ(second.wait().status, 0);
        const std::vector<uint8_t> same = readBytes(scratch.file("same.bmp"));
        EXPECT_TRUE(same == resultA || same == resultB) << "a mixture of the two results";
    }
    EXPECT_TRUE(hiddenFiles(scratch.path()).empty());
}

TEST(ToolFiles, AnOutputThroughASymbolicLinkReplacesTheFileAndKeepsTheLink) {
    ScratchFolder scratch;
    auto frames = writeBracket(scratch.path().string(), 2, 4);
    writeBytes(scratch.file("old.png"), {'o', 'l', 'd'});
    // The link target is relative, so it is resolved from the folder that holds the link, not from
    // the working directory.
    fs::create_symlink("old.png", scratch.file("result.png"));
    ToolResult result = runTool({"fuse", "--exact", frames[0], frames[1], "-o", scratch.file("result.png")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_symlink(scratch.file("result.png")));
    // The file held the three bytes "old", which cannot pass as a PNG, so success here means that
    // the result reached the link's target.
    EXPECT_TRUE(completePng(scratch.file("old.png")));
}

// A small file system of its own, so that it can be filled up. Needs root.
class SmallDisk {
public:
    // Does not throw when the mount is impossible: it records the reason, and the test asks
    // mounted() and skips with why(). Being root is not enough everywhere, since a container may
    // still forbid mount, hence the second check.
    explicit SmallDisk(const fs::path& at) : path_(at) {
        fs::create_directories(path_);
        if (geteuid() != 0) {
            why_ = "needs root to mount a tmpfs";
            return;
        }
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=4m") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        // The lazy unmount succeeds even while a file on the disk is still open. The test declares
        // the disk after its scratch folder, so the disk is detached before the folder's
        // destructor runs.
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

    // Fills the disk to the last few bytes.
    void fill() {
        // The name starts with a dot, so hiddenFiles reports it too, and the test has to expect
        // it. The file stays after the stream closes, which keeps the disk full.
        std::ofstream filler(file(".filler-by-the-test"), std::ios::binary);
        // Flushing after each block brings the lack of space to light at once: a failed flush
        // marks the stream bad, and the next write ends the loop.
        std::vector<char> block(4096, 'f');
        while (filler.write(block.data(), block.size())) filler.flush();
    }

private:
    fs::path path_;
    bool mounted_ = false;
    std::string why_;
};

TEST(ToolFiles, AFullDiskLeavesTheExistingFileAsItWasAndNoTemporary) {
    ScratchFolder scratch;
    SmallDisk disk(scratch.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // The frames live in the scratch folder, outside the small disk, so the second input does not
    // use up its space.
    auto frames = writeBracket(scratch.path().string(), 2, 5);
    // An input on the full disk, named as the output: refused, whatever the disk.
    fs::copy_file(frames[0], disk.file("first.png"));
    const std::vector<uint8_t> input = readBytes(disk.file("first.png"));
    const std::vector<uint8_t> old = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
    // The old files must be in place before fill(), because afterwards there is no room to create
    // them.
    for (const char* name : {"out.png", "out.bmp", "out.jpg", "out.nv21", "out.tif"})
        writeBytes(disk.file(name), old);
    disk.fill();

    // Status 2 rather than 1 shows that the name clash is found before the lack of space.
    ToolResult same = runTool({"fuse", disk.file("first.png"), frames[1], "-o", disk.file("first.png")});
    EXPECT_EQ(same.status, 2) << same.err;
    EXPECT_EQ(readBytes(disk.file("first.png")), input);

    // One run per output extension, so that the promise holds for each format listed and not just
    // for PNG.
    for (const char* name : {"out.png", "out.bmp", "out.jpg", "out.nv21", "out.tif"}) {
        SCOPED_TRACE(name);
        ToolResult result = runTool({"fuse", "--exact", disk.file("first.png"), frames[1], "-o", disk.file(name)});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.err, "could not write '" + disk.file(name) + "': the disk is full"))
            << result.err;
        EXPECT_TRUE(contains(result.err, "the existing '" + disk.file(name) + "' is untouched"));
        EXPECT_EQ(readBytes(disk.file(name)), old);
        EXPECT_EQ(readBytes(disk.file("first.png")), input);
    }
    // A new file that does not fit is not left behind half-written either.
    ToolResult fresh = runTool({"fuse", "--exact", frames[0], frames[1], "-o", disk.file("new.png")});
    EXPECT_EQ(fresh.status, 1) << fresh.err;
    EXPECT_FALSE(fs::exists(disk.file("new.png")));
    // The comparison is exact: the filler is the one hidden file allowed, and a temporary left by
    // any of the runs above would add a second name.
    EXPECT_EQ(hiddenFiles(disk.path()), std::vector<std::string>{".filler-by-the-test"});
}

TEST(ToolFiles, ABatchStoppedBySignalLeavesOnlyCompletePictures) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    const int brackets = 8;
    for (int b = 0; b < brackets; ++b) {
        const fs::path folder = in / ("b" + std::to_string(b));
        fs::create_directories(folder);
        writeBracket(folder.string(), 2, 10 + b);
    }
    // Moments from the start through the decoding, fusing and writing of several brackets.
    struct Moment {
        int milliseconds;
        int signal;
    };
    // The output folder is named after the delay, so the delays must stay distinct; a repeated one
    // would find the pictures of an earlier round.
    const Moment moments[] = {{20, SIGINT}, {120, SIGINT}, {250, SIGINT}, {400, SIGTERM},
                              {600, SIGINT}, {900, SIGINT}};
    int interrupted = 0;
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.milliseconds);
        const fs::path out = scratch.path() / ("out" + std::to_string(moment.milliseconds));
        RunningTool tool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(), "--jobs", "3",
                          "--depth-maps"});
        std::this_thread::sleep_for(std::chrono::milliseconds(moment.milliseconds));
        tool.signal(moment.signal);
        ToolResult result = tool.wait();
        // A run ended by a signal reports 128 plus its number: 130 for SIGINT (2) and 143 for
        // SIGTERM (15). On a fast machine the batch may finish first, and then only 0 is accepted.
        if (result.status == 128 + moment.signal) {
            ++interrupted;
        } else {
            EXPECT_EQ(result.status, 0) << result.err;
        }
        // An early signal can arrive before the output folder is made, and then there is nothing
        // to inspect.
        if (!fs::exists(out)) continue;
        EXPECT_TRUE(hiddenFiles(out).empty());
        for (const auto& entry : fs::recursive_directory_iterator(out)) {
            if (entry.is_directory()) continue;
            EXPECT_TRUE(completePng(entry.path().string())) << entry.path();
        }
    }
    // Without this the test would pass on a machine where no signal ever hit a running batch.
    EXPECT_GT(interrupted, 0) << "every batch ended before its signal: make it longer";
}

// Stops the tool again and again until it is caught with a temporary on the disk, then
// interrupts it there: the temporary goes with it.
TEST(ToolFiles, AnInterruptCaughtMidWriteRemovesTheTemporary) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (int b = 0; b < 12; ++b) {
        const fs::path folder = in / ("b" + std::to_string(b));
        fs::create_directories(folder);
        writeBracket(folder.string(), 2, 60 + b);
    }
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        const fs::path out = scratch.path() / ("out" + std::to_string(attempt));
        // A fresh output folder for each attempt keeps results of an earlier, uncaught run out of
        // the search for temporaries.
        RunningTool tool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(), "--jobs", "3",
                          "--format", "bmp"});
        while (tool.running()) {
            // The process is frozen while the folder is searched, so a temporary that is seen
            // cannot be renamed away before the interrupt is sent.
            tool.signal(SIGSTOP);
            if (fs::exists(out) && !hiddenFiles(out).empty()) {
                caught = true;
                // A stopped process does not act on SIGINT until it continues. Sending it before
                // SIGCONT means that it is already pending when the tool wakes, with the temporary
                // still there.
                tool.signal(SIGINT);
                tool.signal(SIGCONT);
                break;
            }
            tool.signal(SIGCONT);
            // The short run between two stops lets the tool make progress; a longer one would step
            // over more writes.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        ToolResult result = tool.wait();
        // The batch ended without being caught, so its result says nothing here and the next
        // attempt starts.
        if (!caught) continue;
        EXPECT_EQ(result.status, 128 + SIGINT) << result.err;
        EXPECT_TRUE(hiddenFiles(out).empty());
        // These are BMP files, which have no end marker for completePng to look for, so each must
        // decode to the full 640x480 instead.
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_EQ(readPicture(entry.path().string()).size(), cv::Size(640, 480)) << entry.path();
    }
    // Catching a write is a matter of timing, so five misses skip the test rather than fail it.
    if (!caught) GTEST_SKIP() << "no write was ever caught in progress";
}

TEST(ToolFiles, AClosedStandardOutputDoesNotCutABatchShort) {
#ifdef CLARIVEX_TOOL
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (int b = 0; b < 4; ++b) {
        fs::create_directories(in / ("p" + std::to_string(b)));
        writeBracket((in / ("p" + std::to_string(b))).string(), 2, 90 + b);
    }
    const fs::path out = scratch.path() / "out";
    // head reads one line and leaves: every later line meets a closed pipe.
    const std::string command = std::string("'") + CLARIVEX_TOOL + "' fuse --exact --batch '" + in.string() +
                                "' -o '" + out.string() + "' --jobs 2 | head -n 1 > /dev/null";
    // The shell returns the status of the last command in the pipe, which is head. The tool's own
    // status is lost, so the pictures checked below are the real evidence.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(hiddenFiles(out).empty());
    for (int b = 0; b < 4; ++b)
        EXPECT_TRUE(completePng((out / ("p" + std::to_string(b) + ".png")).string())) << b;
#else
    GTEST_SKIP() << "the tool was not built";
#endif
}

TEST(ToolFiles, AnInterruptedBatchResumesWithSkipExisting) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (const char* name : {"a", "b", "c"}) {
        fs::create_directories(in / name);
        // The folder's letter serves as the seed, 97 for "a" up to 99 for "c", so the three
        // brackets differ.
        writeBracket((in / name).string(), 2, name[0]);
    }
    const fs::path out = scratch.path() / "out";
    ASSERT_EQ(runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string()}).status, 0);
    const std::vector<uint8_t> a = readBytes((out / "a.png").string());
    // Removing one result from a finished batch stands in for an interruption, without depending
    // on timing.
    fs::remove(out / "b.png");
    // Four bytes that are no PNG show that skipping goes by the file's presence and not by its
    // content.
    writeBytes((out / "c.png").string(), {'k', 'e', 'p', 't'});  // existing: left alone

    ToolResult resumed = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(),
                                  "--skip-existing", "--jobs", "1"});
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_TRUE(contains(resumed.out, "[1/3] a: skipped, " + (out / "a.png").string() + " exists"))
        << resumed.out;
    EXPECT_TRUE(contains(resumed.out, "[2/3] b: 640x480, 2 of 2 frames")) << resumed.out;
    // The numbers must add up to the three brackets: b is fused again, a and c are skipped.
    EXPECT_TRUE(contains(resumed.out, "1 normal, 0 fall-back, 0 not fused, 2 skipped (done before)"))
        << resumed.out;
    EXPECT_EQ(readBytes((out / "a.png").string()), a);
    EXPECT_TRUE(completePng((out / "b.png").string()));
    EXPECT_EQ(readBytes((out / "c.png").string()), (std::vector<uint8_t>{'k', 'e', 'p', 't'}));
}

}  // namespace
}  // namespace clarivex::testing
