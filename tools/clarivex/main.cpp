// clarivex: the library from a shell. Fuses autofocus brackets, aligns frames, draws
// focus-index maps and converts raw NV21, through the public interface only.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "clarivex/clarivex.h"
#include "commands.h"
#include "library_run.h"
#include "output_file.h"
#include "tool_error.h"

namespace {

using namespace clarivex_tool;

const char* const kMainHelp =
    "usage: clarivex COMMAND [options]\n"
    "\n"
    "All-in-focus fusion of focus brackets (2 to 32 frames of one scene shot at different\n"
    "lens positions) with libclarivex.\n"
    "\n"
    "Commands:\n"
    "  fuse F1 F2 [F3 ...] -o OUT          fuse one bracket (or --batch DIR -o OUTDIR);\n"
    "                                      --exact: the camera framework's path\n"
    "  align REFERENCE FRAME -o OUT        register one frame, print its homography\n"
    "  depth FRAME0 FRAME1 [FRAME2] -o PNG the focus-index map as a colour picture\n"
    "  convert IN -o OUT                   convert between raw NV21 and picture formats\n"
    "\n"
    "  clarivex COMMAND --help   options of one command\n"
    "  clarivex --version        the library's version\n"
    "  -v                        (with any command) show the library's log on stderr\n"
    "\n"
    "Frames: anything OpenCV's codecs read (JPEG, PNG, TIFF, ...) or raw NV21 (.nv21,\n"
    ".yuv) with --size WxH [--stride BYTES].\n";

// help holds the address of each text pointer, so filling the table does not read those pointers
// and cannot depend on the order in which globals are initialised. Printing takes one more
// dereference.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* const* help;
};

const Command kCommands[] = {
    {"fuse", runFuse, &kFuseHelp},
    {"align", runAlign, &kAlignHelp},
    {"depth", runDepth, &kDepthHelp},
    {"convert", runConvert, &kConvertHelp},
};

// Matches the whole name, case included. The result points into the static table, so nobody frees
// it; on nullptr the caller words the error.
const Command* findCommand(const std::string& name) {
    for (const auto& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

// Takes args by value because it strips leading flags and the command name before passing the rest
// on. The built-in words are tested ahead of the table, so a command named "help" would not be
// reached.
int dispatch(std::vector<std::string> args) {
    // A -v before the command counts as the command's own.
    bool verbose = false;
    // Repeated flags collapse into one. A lone -v leaves the list empty and ends as a usage error,
    // like a call without arguments.
    while (!args.empty() && (args[0] == "-v" || args[0] == "--verbose")) {
        verbose = true;
        args.erase(args.begin());
    }
    if (args.empty()) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    const std::string first = args[0];
    if (first == "-h" || first == "--help") {
        std::fputs(kMainHelp, stdout);
        return kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::printf("clarivex (libclarivex %s)\n", GetVersionString());
        return kExitOk;
    }
    if (first == "help") {
        if (args.size() == 1) {
            std::fputs(kMainHelp, stdout);
            return kExitOk;
        }
        const Command* command = findCommand(args[1]);
        if (!command)
            throw usageError("no help on '" + args[1] + "'; the commands are fuse, align, depth "
                             "and convert (see 'clarivex --help')");
        std::fputs(*command->help, stdout);
        return kExitOk;
    }
    const Command* command = findCommand(first);
    if (!command)
        throw usageError("unknown command '" + first + "'; the commands are fuse, align, depth "
                         "and convert (see 'clarivex --help')");
    args.erase(args.begin());
    // With `-v fuse a.jpg b.jpg -o c.jpg` the command receives `a.jpg b.jpg -o c.jpg -v`.
    if (verbose) args.push_back("-v");
    return command->run(args);
}

}  // namespace

// The OpenCV handler is replaced before dispatch so that the tool's own failing OpenCV calls throw
// and can be caught here. The catch order matters: std::bad_alloc derives from std::exception and
// would lose its own message and status behind the general handler.
int main(int argc, char** argv) {
    installInterruptCleanup();
    takeLibraryErrorHandler();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return dispatch(args);
    } catch (const ToolError& e) {
        // Flushing first keeps results already printed ahead of the message when both streams
        // share a terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "clarivex: %s\n", e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fflush(stdout);
        std::fprintf(stderr, "clarivex: out of memory; try smaller frames\n");
        return kExitInputProblem;
    } catch (const std::exception& e) {
        // cv::Exception derives from std::exception, so an OpenCV error that no command caught
        // ends up here.
        std::fflush(stdout);
        std::fprintf(stderr, "clarivex: unexpected failure: %s\n", e.what());
        return kExitLibraryFault;
    }
}
