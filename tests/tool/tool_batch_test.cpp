// Batch mode as a photographer uses it: brackets and frames in natural order, results
// that never collide, the output folder kept out of the brackets, and parallel jobs that
// write exactly what a serial run writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built tool's batch mode over folders of synthetic brackets and checks its exit status,
// printed lines and output bytes. A test fills subfolders of `in` through writeBracket, runs the
// tool, then reads the outcome back with lines, filesBelow or readBytes. The tests share no state,
// as each makes its own ScratchFolder and brackets. The statuses seen here are 0 for success, 1
// when a bracket or result fails, and 2 when the output folder is the batch folder.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// `names` is either empty, which gives frame0.png, frame1.png and so on, or holds at least
// `frames` entries, because names[i] is read without a check. Frame i of the bracket goes to
// names[i], so the list can put the frames on disk in an order that differs from their sorted
// names.
void writeBracket(const fs::path& folder, int frames, uint64_t seed,
                  const std::vector<std::string>& names = {}) {
    fs::create_directories(folder);
    BracketOptions options;
    options.frames = frames;
    options.reference = 1;
    options.seed = seed;
    SyntheticBracket bracket = makeBracket(options);
    for (int i = 0; i < frames; ++i)
        writePicture((folder / (names.empty() ? "frame" + std::to_string(i) + ".png" : names[i])).string(),
                     bracket.bgr[i]);
}

// Only text closed by a newline counts as a line: "a\nb" gives {"a"}, and an empty line gives an
// empty string. The size checks below therefore also prove that the last line was ended.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// Every file below folder, by its path relative to it, with its bytes.
std::map<std::string, std::vector<uint8_t>> filesBelow(const fs::path& folder) {
    // The map sorts by path, so two folders can be compared with == whatever order the directory
    // iterator visits them in. Folders themselves get no entry.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = readBytes(entry.path().string());
    return files;
}

TEST(ToolBatch, BracketsAndFramesGoInNaturalOrder) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    // In byte order IMG_10 comes first, and f10.png before f9.png, which would swap
    // FIRST and SECOND.
    writeBracket(in / "IMG_10", 2, 21, {"f10.png", "f9.png"});
    writeBracket(in / "IMG_9", 2, 22);
    const fs::path out = scratch.path() / "out";
    // One job keeps the printed lines in bracket order, which the checks by index below rely on.
    ToolResult batch = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(),
                                "--format", "nv21", "--jobs", "1"});
    ASSERT_EQ(batch.status, 0) << batch.err;
    std::vector<std::string> printed = lines(batch.out);
    // One line for each of the two brackets and one for the batch summary.
    ASSERT_EQ(printed.size(), 3u) << batch.out;
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test.
    EXPECT_EQ(printed[0].rfind("[1/2] IMG_9: ", 0), 0u) << printed[0];
    EXPECT_EQ(printed[1].rfind("[2/2] IMG_10: ", 0), 0u) << printed[1];

    const std::string f9 = (in / "IMG_10" / "f9.png").string(), f10 = (in / "IMG_10" / "f10.png").string();
    // The same two frames are fused singly in both orders. The swapped result has to differ from
    // the batch's, otherwise the equality with the natural order would prove nothing about
    // ordering.
    ASSERT_EQ(runTool({"fuse", "--exact", f9, f10, "-o", scratch.file("natural.nv21")}).status, 0);
    ASSERT_EQ(runTool({"fuse", "--exact", f10, f9, "-o", scratch.file("swapped.nv21")}).status, 0);
    const std::vector<uint8_t> result = readBytes((out / "IMG_10.nv21").string());
    EXPECT_EQ(result, readBytes(scratch.file("natural.nv21")));
    EXPECT_NE(result, readBytes(scratch.file("swapped.nv21")));
}

TEST(ToolBatch, ResultsAndDepthMapsNeverCollide) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    // The names are picked to clash: a depth map of "a" written beside the results as a-depth.png
    // would hit the result of "a-depth", and the bracket "depth" shares its name with the depth
    // map folder. The seed comes from the first letter, so "a" and "a-depth" hold the same scene.
    for (const char* name : {"a", "a-depth", "depth"}) writeBracket(in / name, 2, name[0] + 1);
    const fs::path out = scratch.path() / "out";
    ToolResult result = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(), "--depth-maps"});
    ASSERT_EQ(result.status, 0) << result.err;
    std::map<std::string, std::vector<uint8_t>> files = filesBelow(out);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.push_back(name);
        EXPECT_FALSE(readPicture((out / name).string()).empty()) << name;
    }
    // This is the map's byte order: '-' sorts before '.', and '.' before '/', so a-depth.png
    // precedes a.png and depth.png precedes the files in depth/.
    EXPECT_EQ(names, (std::vector<std::string>{"a-depth.png", "a.png", "depth.png", "depth/a-depth.png",
                                               "depth/a.png", "depth/depth.png"}));

    // Something in the way of a result is said, and nothing of it is removed.
    fs::remove(out / "a.png");
    fs::create_directory(out / "a.png");
    ToolResult blocked = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(), "--jobs", "1"});
    EXPECT_EQ(blocked.status, 1) << blocked.err;
    EXPECT_TRUE(contains(blocked.err, "a folder '" + (out / "a.png").string() + "' is where its result goes"))
        << blocked.err;
    EXPECT_TRUE(fs::is_directory(out / "a.png"));

    const fs::path other = scratch.path() / "other";
    fs::create_directories(other);
    // A plain file now holds the name that the depth map folder needs.
    writeBytes((other / "depth").string(), {'x'});
    ToolResult fileInTheWay = runTool({"fuse", "--exact", "--batch", in.string(), "-o", other.string(), "--depth-maps"});
    EXPECT_EQ(fileInTheWay.status, 1) << fileInTheWay.err;
    EXPECT_TRUE(contains(fileInTheWay.err, "a file of that name is there")) << fileInTheWay.err;
    EXPECT_EQ(filesBelow(other).size(), 1u);  // refused before any work
}

TEST(ToolBatch, AnOutputFolderInsideTheBatchFolderIsNoBracket) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    writeBracket(in / "one", 2, 31);
    writeBracket(in / "two", 2, 32);
    const fs::path out = in / "results";
    // The first run creates the output folder, and the second finds it among the subfolders of the
    // batch folder. Both have to count two brackets.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ToolResult result = runTool({"fuse", "--exact", "--batch", in.string(), "-o", out.string(), "--depth-maps"});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "batch: 2 brackets in ")) << result.out;
        if (run == 1) {
            EXPECT_TRUE(contains(result.err, "skipping '" + out.string() + "': it holds the output folder"))
                << result.err;
        }
    }
    // The trailing slash makes the two paths differ as text, so a plain string comparison would
    // miss that they are one folder.
    ToolResult itself = runTool({"fuse", "--exact", "--batch", in.string(), "-o", in.string() + "/"});
    EXPECT_EQ(itself.status, 2);
    EXPECT_TRUE(contains(itself.err, "is the batch folder itself")) << itself.err;
}

TEST(ToolBatch, ATerminalGetsAProgressBarWithTheTimeLeftAndFilesGetPlainLines) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (const char* name : {"x1", "x2", "x3"}) writeBracket(in / name, 2, name[1]);
    ToolResult terminal = runToolOnTerminal({"fuse", "--exact", "--batch", in.string(), "-o",
                                             (scratch.path() / "a").string(), "--jobs", "1"});
    ASSERT_EQ(terminal.status, 0) << terminal.err;
    // One bracket of three fills 10 of the 30 cells. The text stops inside the time left, since
    // its last digit depends on the machine's speed.
    EXPECT_TRUE(contains(terminal.err, "[##########....................] 1/3 brackets, 0:0")) << terminal.err;
    EXPECT_TRUE(contains(terminal.err, "2/3 brackets, ")) << terminal.err;
    EXPECT_TRUE(contains(terminal.err, " left")) << terminal.err;
    EXPECT_TRUE(contains(terminal.err, "\r\033[K")) << terminal.err;  // the bar is cleared at the end
    // The bar goes to the error stream, so standard output keeps its three bracket lines and the
    // summary.
    EXPECT_EQ(lines(terminal.out).size(), 4u) << terminal.out;

    ToolResult file = runTool({"fuse", "--exact", "--batch", in.string(), "-o", (scratch.path() / "b").string(),
                               "--jobs", "1"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.err, "");
    std::vector<std::string> printed = lines(file.out);
    ASSERT_EQ(printed.size(), 4u) << file.out;
    EXPECT_EQ(printed[0].rfind("[1/3] x1: 640x480, 2 of 2 frames", 0), 0u) << printed[0];
    EXPECT_EQ(printed[3].rfind("batch: 3 brackets in ", 0), 0u) << printed[3];
}

// An OpenCV error in the tool's own reading (a picture header beyond OpenCV's limit) while
// other jobs run: a message for that bracket, and the rest of the batch goes on.
TEST(ToolBatch, ABadFrameDecodedBesideALibraryRunFailsOnlyItsBracket) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    // The header announces 10,000,000,000 pixels, above OpenCV's default limit of 2^30, and no
    // pixel data follows.
    const std::string header = "P6\n100000 100000\n255\n";
    for (int b = 0; b < 9; ++b) {
        const fs::path folder = in / ("b" + std::to_string(b));
        writeBracket(folder, 2, 80 + b);
        // Brackets b2, b5 and b8 get the bad file beside their two good frames. That makes three
        // images, still a valid count, so the failure comes from decoding; the other six stay
        // normal.
        if (b % 3 == 2)
            writeBytes((folder / "frame1.ppm").string(), std::vector<uint8_t>(header.begin(), header.end()));
    }
    for (const char* mode : {"--exact", "--threads=4"}) {
        SCOPED_TRACE(mode);
        const fs::path out = scratch.path() / (std::string("out") + mode);
        ToolResult result = runTool({"fuse", mode, "--batch", in.string(), "-o", out.string(), "--jobs", "4"});
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_TRUE(contains(result.out, ": 6 normal, 0 fall-back, 3 not fused")) << result.out;
        EXPECT_TRUE(contains(result.err, "more pixels than OpenCV's limit")) << result.err;
    }
}

TEST(ToolBatch, ParallelJobsWriteWhatASerialRunWrites) {
    ScratchFolder scratch;
    const fs::path in = scratch.path() / "in";
    for (int b = 0; b < 6; ++b) writeBracket(in / ("s" + std::to_string(b)), b % 2 ? 3 : 2, 40 + b);
    struct Mode {
        const char* name;
        std::vector<std::string> options;
    };
    // The lens positions let the third frame of s1, s3 and s5 take part in the exact mode; the
    // quality mode runs on the tool's defaults.
    const Mode modes[] = {
        {"exact", {"--exact", "--lens", "240,265,290"}},
        {"quality", {}},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        std::map<std::string, std::vector<uint8_t>> outputs[2];
        const char* jobs[] = {"1", "4"};
        // Jobs and threads rise together, so the second run differs from the serial one in both
        // kinds of parallelism.
        for (int j = 0; j < 2; ++j) {
            const fs::path out = scratch.path() / (std::string(mode.name) + jobs[j]);
            std::vector<std::string> args = {"fuse", "--batch", in.string(), "-o", out.string(),
                                             "--depth-maps", "--jobs", jobs[j], "--threads", jobs[j]};
            args.insert(args.end(), mode.options.begin(), mode.options.end());
            ToolResult result = runTool(args);
            ASSERT_EQ(result.status, 0) << result.err;
            outputs[j] = filesBelow(out);
        }
        // Six brackets give a result and a depth map each. The count also keeps two empty folders
        // from passing as equal.
        EXPECT_EQ(outputs[0].size(), 12u);
        // Comparing to a bool keeps picture bytes out of the failure message.
        EXPECT_TRUE(outputs[0] == outputs[1]);
    }
}

}  // namespace
}  // namespace clarivex::testing
