// Exit statuses of the tool and the error that carries a message to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace clarivex_tool {

// Scripts rely on these values; the help text lists them.
enum ExitStatus : int {
    kExitOk = 0,
    kExitInputProblem = 1,  // a file could not be read, decoded, matched or written
    kExitUsage = 2,         // the command line itself is wrong
    kExitFallBack = 3,      // the library fell back (first frame output, or identity alignment)
    kExitLibraryFault = 4,  // the library gave no usable result
};

// A problem the user can fix; the message names the file and the fix.
class ToolError : public std::runtime_error {
public:
    ToolError(ExitStatus status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    ExitStatus status() const { return status_; }

private:
    ExitStatus status_;
};

inline ToolError usageError(const std::string& message) { return ToolError(kExitUsage, message); }
inline ToolError inputError(const std::string& message) {
    return ToolError(kExitInputProblem, message);
}

}  // namespace clarivex_tool

namespace clarivex_tool {

// A remark the user should see whatever the verbosity (stderr, one line).
void printNote(const std::string& text);

}  // namespace clarivex_tool
