// A small option parser shared by the subcommands: "--name value", "--name=value",
// short flags, "--" to end the options, and errors that say how to get help.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace clarivex_tool {

struct KnownOption {
    std::string name;       // "--lens", "-o"
    std::string alias;      // "--output" for "-o", or empty
    bool takesValue = false;
};

struct ParsedCommand {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // by KnownOption::name; flags map to ""

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string() : it->second;
    }
};

// Throws a usage ToolError for unknown options and missing values. `command` names the
// subcommand in messages ("fuse").
ParsedCommand parseCommand(const std::string& command, const std::vector<std::string>& args,
                           const std::vector<KnownOption>& knownOptions);

// Value parsers; `option` names the option in messages. All throw usage errors.
// "WxH" with positive integers.
void parseSize(const std::string& option, const std::string& text, int& width, int& height);
// One integer in [low, high].
long parseInteger(const std::string& option, const std::string& text, long low, long high);
// Comma-separated integers in [low, high]; the count must lie in [minCount, maxCount].
std::vector<long> parseIntegerList(const std::string& option, const std::string& text,
                                   char separator, size_t minCount, size_t maxCount, long low,
                                   long high);

}  // namespace clarivex_tool
