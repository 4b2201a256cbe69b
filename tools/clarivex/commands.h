// The subcommands and what they share: raw-frame options, verbosity, help texts.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "frame_io.h"

namespace clarivex_tool {

// Each returns the process exit status; user problems are thrown as ToolError.
int runFuse(const std::vector<std::string>& args);
int runAlign(const std::vector<std::string>& args);
int runDepth(const std::vector<std::string>& args);
int runConvert(const std::vector<std::string>& args);

// Help texts, printed by --help and after usage errors.
extern const char* const kFuseHelp;
extern const char* const kAlignHelp;
extern const char* const kDepthHelp;
extern const char* const kConvertHelp;

// Options every subcommand takes.
std::vector<KnownOption> withCommonOptions(std::vector<KnownOption> knownOptions);
RawLayout rawLayoutFrom(const ParsedCommand& parsed);
bool verboseFrom(const ParsedCommand& parsed);
bool wantsHelp(const ParsedCommand& parsed);

// "a.png" from "some/folder/a.png".
std::string baseName(const std::string& path);
std::string sizeText(int width, int height);
std::string millisecondsText(double milliseconds);
std::string homographyText(const double* h);
// Natural order of names: digit runs compare as numbers, so IMG_9 comes before IMG_10.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace clarivex_tool
