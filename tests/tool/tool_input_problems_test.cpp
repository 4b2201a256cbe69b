// Every input problem the tool can meet ends in a message that names the file and the
// fix, a non-zero exit status and no output file; none of them crashes the tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/synthetic_bracket.h"
#include "tool/tool_runner.h"

namespace clarivex::testing {
namespace {

namespace fs = std::filesystem;

// '@' in arguments and expected texts stands for the scratch folder.
std::string expand(const std::string& text, const std::string& folder) {
    std::string out;
    // Each '@' is replaced, wherever it stands, so a table entry cannot contain a literal one.
    // With the folder "/tmp/x", "'@/a.png' is 640x480" becomes "'/tmp/x/a.png' is 640x480".
    for (char c : text) out += c == '@' ? folder : std::string(1, c);
    return out;
}

// One row of the table: what to put in the scratch folder, what to run, and what the tool must
// answer.
struct Problem {
    const char* name;
    // Null when a.png and b.png are enough; the test checks for that before calling, as an empty
    // std::function throws.
    std::function<void(const ScratchFolder&)> prepare;  // beyond the two good frames
    std::vector<std::string> args;
    int status;
    // Each fragment must appear, in any order, so the wording between them is free to change.
    std::vector<std::string> says;  // fragments of stderr
};

void writeScene(const std::string& path, cv::Size size, uint64_t seed = 3) {
    writePicture(path, makeTexturedScene(size, seed));
}

// Gives the file contents of a raw frame without row padding: the full Y plane, then the
// interleaved VU plane at half height. For 640x480 that is 307200 + 153600 = 460800 bytes, the
// figure the raw cases expect in their messages.
std::vector<uint8_t> packedNv21(cv::Size size) {
    Nv21Image image = bgrToNv21Reference(makeTexturedScene(size, 5));
    std::vector<uint8_t> bytes(image.y.datastart, image.y.dataend);
    // The VU bytes must follow the Y bytes, as this order is the NV21 layout.
    bytes.insert(bytes.end(), image.vu.datastart, image.vu.dataend);
    return bytes;
}

// A row's name becomes part of the test name. Where a row names a file that neither it nor the
// test creates, as in RawSizeOdd with a.nv21, the expected complaint must come before the tool
// tries to open that file. The byte counts follow from stride x height x 3/2: 640x400 needs
// 384000, and 480 rows of 704 bytes need 506880, while the file holds 460800.
const Problem kProblems[] = {
    {"MissingFrame", nullptr,
     {"fuse", "@/missing.png", "@/b.png", "-o", "@/out.png"}, 1,
     {"'@/missing.png'", "no such file", "check the path"}},
    {"FolderGivenAsFrame", [](const ScratchFolder& s) { fs::create_directory(s.file("sub")); },
     {"fuse", "@/a.png", "@/sub", "-o", "@/out.png"}, 1,
     {"'@/sub' is a folder", "give an image file"}},
    {"FileThatIsNoImage",
     [](const ScratchFolder& s) { writeBytes(s.file("notes.png"), {'h', 'e', 'l', 'l', 'o'}); },
     {"fuse", "@/a.png", "@/notes.png", "-o", "@/out.png"}, 1,
     {"cannot decode '@/notes.png'", "check that the file is complete", ".nv21"}},
    {"EmptyFile", [](const ScratchFolder& s) { writeBytes(s.file("empty.jpg"), {}); },
     {"fuse", "@/empty.jpg", "@/b.png", "-o", "@/out.png"}, 1, {"cannot decode '@/empty.jpg'"}},
    // OpenCV raises an error inside the decoder here; the library's process-wide handler
    // would end the process on it, so the tool must have set it aside for its own calls.
    {"PictureHeaderClaimingBillionsOfPixels",
     [](const ScratchFolder& s) {
         // The header claims ten billion pixels and no pixel data follows, so the refusal has to
         // rest on the claimed size alone.
         const std::string header = "P6\n100000 100000\n255\n";
         writeBytes(s.file("huge.ppm"), std::vector<uint8_t>(header.begin(), header.end()));
     },
     {"fuse", "@/huge.ppm", "@/b.png", "-o", "@/out.png"}, 1,
     {"cannot decode '@/huge.ppm'", "more pixels than OpenCV's limit"}},
    {"TruncatedJpeg",
     [](const ScratchFolder& s) {
         // A failed ASSERT returns from this lambda only. The test would go on and then fail on
         // the tool's answer.
         ASSERT_TRUE(cv::imwrite(s.file("whole.jpg"), makeTexturedScene({640, 480}, 3)));
         std::vector<uint8_t> bytes = readBytes(s.file("whole.jpg"));
         // Cutting off the second half keeps the header at the front, so the file is still
         // recognised as a JPEG and fails for its missing end instead.
         bytes.resize(bytes.size() / 2);
         writeBytes(s.file("cut.jpg"), bytes);
     },
     {"fuse", "@/a.png", "@/cut.jpg", "-o", "@/out.png"}, 1,
     {"'@/cut.jpg' is truncated or damaged", "use a complete copy"}},
    {"FramesOfDifferentSizes", [](const ScratchFolder& s) { writeScene(s.file("c.png"), {800, 600}); },
     {"fuse", "@/a.png", "@/b.png", "@/c.png", "-o", "@/out.png"}, 1,
     {"frames differ in size", "'@/a.png' is 640x480", "'@/c.png' is 800x600", "same size"}},
    {"RawFrameWithoutSize",
     [](const ScratchFolder& s) { writeBytes(s.file("a.nv21"), packedNv21({640, 480})); },
     {"fuse", "@/a.nv21", "@/b.png", "-o", "@/out.png"}, 2,
     {"'@/a.nv21' is raw NV21", "--size WIDTHxHEIGHT", "--stride"}},
    {"RawFrameOfAnotherSize",
     [](const ScratchFolder& s) { writeBytes(s.file("a.nv21"), packedNv21({640, 480})); },
     {"fuse", "@/a.nv21", "@/a.nv21", "--size", "640x400", "-o", "@/out.png"}, 1,
     {"'@/a.nv21' holds 460800 bytes", "--size 640x400", "needs 384000", "check --size and --stride"}},
    {"RawFrameWithPaddingNotGiven",
     [](const ScratchFolder& s) { writeBytes(s.file("a.nv21"), packedNv21({640, 480})); },
     {"fuse", "@/a.nv21", "@/a.nv21", "--size", "640x480", "--stride", "704", "-o", "@/out.png"}, 1,
     {"'@/a.nv21' holds 460800 bytes", "rows of 704 bytes needs 506880"}},
    {"RawSizeOdd", nullptr,
     {"fuse", "@/a.nv21", "@/b.nv21", "--size", "641x480", "-o", "@/out.png"}, 2,
     {"--size 641x480", "even width and height"}},
    {"StrideBelowWidth", nullptr,
     {"fuse", "@/a.nv21", "@/b.nv21", "--size", "640x480", "--stride", "600", "-o", "@/out.png"}, 2,
     {"--stride 600 is smaller than the width 640"}},
    {"OutputFolderMissing", nullptr,
     {"fuse", "@/a.png", "@/b.png", "-o", "@/nowhere/out.png"}, 1,
     {"cannot write '@/nowhere/out.png'", "the folder '@/nowhere' does not exist", "mkdir -p"}},
    {"OutputIsAFolder", [](const ScratchFolder& s) { fs::create_directory(s.file("taken.png")); },
     {"fuse", "@/a.png", "@/b.png", "-o", "@/taken.png"}, 1,
     {"cannot write '@/taken.png'", "it is a folder"}},
    {"OutputInsideAFile", nullptr,
     {"fuse", "@/a.png", "@/b.png", "-o", "@/a.png/out.png"}, 1,
     {"cannot write '@/a.png/out.png'", "'@/a.png' is not a folder"}},
    {"OutputFormatUnknown", nullptr,
     {"fuse", "@/a.png", "@/b.png", "-o", "@/out.xyz"}, 1,
     {"cannot write '@/out.xyz'", "no colour writer for '.xyz'", ".png"}},
    {"DepthMapAsRaw", nullptr,
     {"fuse", "@/a.png", "@/b.png", "-o", "@/out.png", "--depth-map", "@/depth.nv21"}, 1,
     {"cannot write '@/depth.nv21'", "not raw NV21"}},
    {"OneFrameOnly", nullptr, {"fuse", "@/a.png", "-o", "@/out.png"}, 2, {"2 to 32 frames"}},
    {"OneFrameOnlyExact", nullptr, {"fuse", "--exact", "@/a.png", "-o", "@/out.png"}, 2,
     {"2 or 3 frames"}},
    {"NoOutputGiven", nullptr, {"fuse", "@/a.png", "@/b.png"}, 2, {"-o OUT"}},
    {"DualFaceWithoutFaces", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--type", "dual-face"}, 2, {"--faces"}},
    {"FaceOutsideTheFrame", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--type", "dual-face", "--faces",
      "640,10,100,100:0,0,10,10"}, 2,
     {"foreground rectangle 640,10,100,100", "start inside the 640x480 frame"}},
    {"FaceWithoutArea", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--type", "dual-face", "--faces",
      "10,10,100,100:0,0,0,10"}, 2,
     {"background rectangle 0,0,0,10", "positive size"}},
    {"UnknownType", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--type", "sharpest"}, 2,
     {"--type 'sharpest'", "all-in-focus, purple-shading or dual-face"}},
    {"LensListTooLong", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--lens", "240,265,290,300"}, 2,
     {"--lens '240,265,290,300'", "2 or 3 values"}},
    {"LensNotANumber", nullptr,
     {"fuse", "--exact", "@/a.png", "@/b.png", "-o", "@/out.png", "--lens", "240,far"}, 2,
     {"--lens 'far': not a whole number"}},
    {"UnknownOption", nullptr,
     {"fuse", "@/a.png", "@/b.png", "-o", "@/out.png", "--sharpen"}, 2,
     {"unknown option '--sharpen'", "clarivex fuse --help"}},
    {"AlignFramesTooSmall",
     [](const ScratchFolder& s) { writeScene(s.file("small.png"), {600, 400}); },
     {"align", "--exact", "@/small.png", "@/small.png", "-o", "@/out.png"}, 1,
     {"'@/small.png' is 600x400", "minimum frame of 640x480 (or 480x640 upright)", "larger frames"}},
    {"DepthFramesTooSmallAfterOddCrop",
     [](const ScratchFolder& s) { writeScene(s.file("odd.png"), {641, 479}); },
     {"depth", "@/odd.png", "@/odd.png", "-o", "@/out.png"}, 1,
     {"'@/odd.png' is 641x479 (640x478 after dropping the odd column or row)", "640x480"}},
    {"BatchFolderMissing", nullptr, {"fuse", "--batch", "@/none", "-o", "@/out"}, 1,
     {"'@/none'", "no such folder"}},
    {"BatchFolderWithoutBrackets", nullptr, {"fuse", "--batch", "@", "-o", "@/out"}, 1,
     {"'@' has no subfolders", "one bracket of 2 to 32 frames per subfolder"}},
    {"OutputFolderWithSlash", nullptr, {"fuse", "@/a.png", "@/b.png", "-o", "@/out/"}, 1,
     {"cannot write '@/out/': it is a folder", "for example '@/out/fused.png'", "--batch"}},
    {"SizeWithPictureFrames", nullptr,
     {"fuse", "@/a.png", "@/b.png", "--size", "640x480", "-o", "@/out.png"}, 2,
     {"--size and --stride describe raw NV21 frames", "'@/a.png' is a picture", "remove them"}},
    {"ReferenceBeyondTheFrames", nullptr,
     {"fuse", "@/a.png", "@/b.png", "--reference", "3", "-o", "@/out.png"}, 2,
     {"--reference 3", "only 2 frames"}},
};

// Named, not dumped as bytes: the struct's padding is uninitialised (valgrind says so).
void PrintTo(const Problem& problem, std::ostream* out) { *out << problem.name; }

// Needs no state of its own: each row gets a fresh scratch folder inside the test body.
class ToolInputProblem : public ::testing::TestWithParam<Problem> {};

// Builds the two good frames, lets the row add or spoil something, runs the tool with '@' filled
// in, then checks status, message and the absence of output.
TEST_P(ToolInputProblem, SaysWhatAndWhereAndExitsNonZero) {
    const Problem& problem = GetParam();
    ScratchFolder scratch;
    const std::string folder = scratch.path().string();
    // The seeds differ so that the two frames are not the same picture. Both are 640x480, the size
    // that several rows quote in their expected messages.
    writeScene(scratch.file("a.png"), {640, 480}, 1);
    writeScene(scratch.file("b.png"), {640, 480}, 2);
    // Runs after the good frames are written, so a row can build on them, and before the tool
    // starts.
    if (problem.prepare) problem.prepare(scratch);

    std::vector<std::string> args;
    // The same expansion is applied to the expected fragments below, so both sides name the same
    // scratch folder.
    for (const auto& arg : problem.args) args.push_back(expand(arg, folder));
    ToolResult result = runTool(args);

    EXPECT_EQ(result.status, problem.status) << result.err;
    for (const auto& fragment : problem.says)
        EXPECT_NE(result.err.find(expand(fragment, folder)), std::string::npos)
            << "missing \"" << expand(fragment, folder) << "\" in:\n" << result.err;
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the message begins with the tool's name and is not preceded by output from a library.
    EXPECT_EQ(result.err.rfind("clarivex: ", 0), 0u) << result.err;
    // Most rows write to out.png and the batch rows to the folder "out". Neither may appear, not
    // even empty or half-written.
    EXPECT_FALSE(fs::exists(scratch.file("out.png")));
    EXPECT_FALSE(fs::exists(scratch.file("out")));
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolInputProblem, ::testing::ValuesIn(kProblems),
                         [](const ::testing::TestParamInfo<Problem>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so a new row's name must follow both
                             // rules.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace clarivex::testing
