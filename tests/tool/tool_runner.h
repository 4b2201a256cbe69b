// Runs the built clarivex tool as a subprocess and keeps what it said, plus a scratch
// folder per test for frames and results.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex::testing {

struct ToolResult {
    int status = -1;  // exit status, or 128 + signal when the tool was killed
    std::string out;
    std::string err;
};

// args exclude the program name. The tool runs with the test's environment.
ToolResult runTool(const std::vector<std::string>& args);

// The same with its stderr on a terminal (a pseudo-terminal the test reads), as a user
// at a shell sees it.
ToolResult runToolOnTerminal(const std::vector<std::string>& args);

// The tool running in the background, for tests that signal it midway.
class RunningTool {
public:
    explicit RunningTool(const std::vector<std::string>& args, bool stderrOnTerminal = false);
    ~RunningTool();  // waits if wait() was not called
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // Sends a signal to the tool (nothing when it has already been waited for).
    void signal(int number);
    // False once the tool has ended (it is then waited for).
    bool running();
    ToolResult wait();

private:
    std::filesystem::path streams_;
    int terminal_ = -1;  // the pseudo-terminal's master side, when stderr goes there
    int pid_ = -1;
    bool waited_ = false;
    ToolResult result_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes bytes to a file (creating or replacing it).
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readBytes(const std::string& path);

// Writes an 8-bit BGR picture through the codecs; fails the test when it cannot.
void writePicture(const std::string& path, const cv::Mat& bgr);
// Reads a picture as 8-bit BGR (empty when it cannot).
cv::Mat readPicture(const std::string& path);

}  // namespace clarivex::testing
