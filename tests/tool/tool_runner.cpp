/*
 * Starts the command-line tool as a child process and collects its exit status and output for the
 * tests. A RunningTool spawns it with stdout and stderr redirected into a private folder, or with
 * stderr on a pseudo-terminal. Its wait() reaps the child once, keeps the result and hands it out
 * again on later calls, and its destructor waits before it removes the folder. The plain run
 * functions are a RunningTool waited for at once. The rest gives tests a temporary folder and
 * reads and writes files in it.
 */
#include "tool/tool_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

// POSIX leaves it to the program to declare this variable; passing it on gives the tool the test's
// environment.
extern char** environ;

namespace clarivex::testing {
namespace {

// A file that cannot be opened reads as an empty string. Binary mode keeps picture bytes
// unchanged, which readBytes() relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

// Starts the tool with stdout and stderr going to files in folder (stderr to errPath
// when given); -1 when it cannot.
int spawnTool(const std::vector<std::string>& args, const std::filesystem::path& folder,
              std::string errPath = "") {
#ifdef CLARIVEX_TOOL
    const std::string outPath = (folder / "stdout").string();
    if (errPath.empty()) errPath = (folder / "stderr").string();
    std::vector<std::string> argvStrings = {CLARIVEX_TOOL};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so argvStrings must be complete before this
    // loop and stay untouched until the spawn. Growing the vector later could move short strings
    // and leave the pointers dangling.
    for (auto& s : argvStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child opens this path itself. With a terminal, the test process therefore holds only the
    // master side, and reading there ends when the tool's side closes.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The signals the tests send act even when this process was started with them ignored
    // (a background job of a script).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores both signal sets, and an ignored or blocked SIGINT
    // would be inherited by the tool.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, CLARIVEX_TOOL, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << CLARIVEX_TOOL;
    return spawned == 0 ? pid : -1;
#else
    (void)args;
    (void)folder;
    (void)errPath;
    ADD_FAILURE() << "the tool was not built (CLARIVEX_TOOL is not defined)";
    return -1;
#endif
}

ToolResult reap(int pid, const std::filesystem::path& folder) {
    ToolResult result;
    // A pid of -1 would make waitpid wait for any child of the test process. The result keeps its
    // status of -1 instead.
    if (pid < 0) return result;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
    }
    // This follows the shell's convention: a tool ended by SIGINT, number 2, gives 130, and one
    // ended by SIGTERM, number 15, gives 143.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = slurp((folder / "stdout").string());
    result.err = slurp((folder / "stderr").string());
    return result;
}

std::filesystem::path makeStreamsFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/clarivex-streams-XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "cannot create " << pattern;
    return pattern;
}

}  // namespace

// The result is copied out before the tool object is destroyed, and with it the folder of captured
// output.
ToolResult runTool(const std::vector<std::string>& args) {
    RunningTool tool(args);
    return tool.wait();
}

ToolResult runToolOnTerminal(const std::vector<std::string>& args) {
    RunningTool tool(args, true);
    return tool.wait();
}

RunningTool::RunningTool(const std::vector<std::string>& args, bool stderrOnTerminal)
    : streams_(makeStreamsFolder()) {
    if (!stderrOnTerminal) {
        pid_ = spawnTool(args, streams_);
        return;
    }
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    terminal_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    pid_ = spawnTool(args, streams_, ptsname(terminal_));
}

RunningTool::~RunningTool() {
    // The tool must have ended before its folder is removed, as it may still be writing there.
    // After an earlier wait() this returns at once.
    wait();
    if (terminal_ >= 0) close(terminal_);
    std::error_code ignored;
    std::filesystem::remove_all(streams_, ignored);
}

void RunningTool::signal(int number) {
    // Once the child is reaped its pid may belong to another process, and kill with -1 would
    // signal every process it may reach. Both checks prevent that.
    if (pid_ > 0 && !waited_) kill(pid_, number);
}

bool RunningTool::running() {
    if (pid_ <= 0 || waited_) return false;
    if (terminal_ >= 0) return true;  // its terminal is read to the end by wait()
    siginfo_t info;
    // With WNOHANG, waitid also succeeds when the child is still running. A si_pid still at zero
    // then tells that case from an ended child.
    info.si_pid = 0;
    // WNOWAIT: the tool stays a zombie for wait() to collect.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

ToolResult RunningTool::wait() {
    if (!waited_) {
        waited_ = true;
        if (terminal_ >= 0) {
            // Read the terminal while the tool runs, so that it never blocks on a full one.
            std::string text;
            char buffer[4096];
            while (true) {
                ssize_t got = read(terminal_, buffer, sizeof buffer);
                if (got > 0) {
                    text.append(buffer, static_cast<size_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                break;  // EIO: the tool's side is closed
            }
            result_ = reap(pid_, streams_);
            // In this mode stderr went to the terminal and not to a file in the folder, so the
            // text read above takes its place.
            result_.err = text;
        } else {
            result_ = reap(pid_, streams_);
        }
    }
    return result_;
}

ScratchFolder::ScratchFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/clarivex-tool-XXXXXX";
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "cannot create " << pattern;
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::vector<uint8_t> readBytes(const std::string& path) {
    std::string text = slurp(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writePicture(const std::string& path, const cv::Mat& bgr) {
    ASSERT_TRUE(cv::imwrite(path, bgr)) << path;
}

// The result has three 8-bit channels whatever the file holds, so a comparison made through it
// cannot show a file's alpha channel or bit depth.
cv::Mat readPicture(const std::string& path) { return cv::imread(path, cv::IMREAD_COLOR); }

}  // namespace clarivex::testing
