/*
 * Turns a subcommand's argument strings into positionals and a map of option values, and turns
 * single values into numbers. parseCommand learns from the caller's table which options exist and
 * stores their values as plain text; callers then hand that text to parseSize, parseInteger or
 * parseIntegerList. The two composite parsers only cut text apart and leave each number to
 * parseInteger, so the syntax and range rules sit in one place. Bad input leaves as an exception
 * built by usageError, so a result that is returned is complete.
 */
#include "command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tool_error.h"

namespace clarivex_tool {
namespace {

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged; nullptr means neither spelling matched.
const KnownOption* findKnownOption(const std::vector<KnownOption>& knownOptions, const std::string& name) {
    for (const auto& option : knownOptions)
        if (option.name == name || (!option.alias.empty() && option.alias == name)) return &option;
    return nullptr;
}

std::string helpHint(const std::string& command) {
    return "; see 'clarivex " + command + " --help'";
}

}  // namespace

ParsedCommand parseCommand(const std::string& command, const std::vector<std::string>& args,
                           const std::vector<KnownOption>& knownOptions) {
    ParsedCommand parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty string count as positionals. "-5" is looked up as an option
        // unless it follows "--" or is consumed as an option's value.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::string inlineValue;
        bool hasInlineValue = false;
        size_t equals = arg.find('=');
        // Only long spellings split, and at the first '=': "--name=a=b" gives the value "a=b",
        // while "-o=x" is looked up whole.
        if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = arg.substr(0, equals);
            inlineValue = arg.substr(equals + 1);
            hasInlineValue = true;
        }
        const KnownOption* known = findKnownOption(knownOptions, name);
        if (!known) throw usageError("unknown option '" + name + "' for 'clarivex " + command + "'" +
                                    helpHint(command));
        if (!known->takesValue) {
            if (hasInlineValue)
                throw usageError("option '" + name + "' takes no value" + helpHint(command));
            // Keyed by the table's name rather than the spelling typed, so "-o" and "--output"
            // share one entry and the last one given wins.
            parsed.values[known->name] = "";
            continue;
        }
        if (hasInlineValue) {
            parsed.values[known->name] = inlineValue;
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even with a leading '-';
            // advancing i keeps the loop from parsing it a second time.
            parsed.values[known->name] = args[++i];
        } else {
            throw usageError("option '" + name + "' needs a value" + helpHint(command));
        }
    }
    return parsed;
}

long parseInteger(const std::string& option, const std::string& text, long low, long high) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE would make a good number look out of
    // range.
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // strtol skips leading blanks and accepts '+', so the first character is tested to reject " 5"
    // and "+5". Comparing end with the full length rejects "12px" and a bare "-".
    bool digitsOnly = !text.empty() && end == begin + text.size() &&
                      (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
    if (!digitsOnly || errno == ERANGE)
        throw usageError(option + " '" + text + "': not a whole number");
    if (value < low || value > high)
        throw usageError(option + " '" + text + "': must lie between " + std::to_string(low) +
                         " and " + std::to_string(high));
    return value;
}

void parseSize(const std::string& option, const std::string& text, int& width, int& height) {
    // For "640x480" x is 3, which leaves "640" and "480". A second separator, as in "640x480x2",
    // stays in the height text and fails in parseInteger.
    size_t x = text.find_first_of("xX");
    if (x == std::string::npos || x == 0 || x + 1 == text.size())
        throw usageError(option + " '" + text + "': give it as WIDTHxHEIGHT, for example 640x480");
    // Sizes stay far below 2^31 so byte counts computed in 64 bits never overflow.
    width = static_cast<int>(parseInteger(option + " width", text.substr(0, x), 1, 1 << 16));
    height = static_cast<int>(parseInteger(option + " height", text.substr(x + 1), 1, 1 << 16));
}

std::vector<long> parseIntegerList(const std::string& option, const std::string& text,
                                   char separator, size_t minCount, size_t maxCount, long low,
                                   long high) {
    std::vector<long> values;
    size_t start = 0;
    // The pass without a further separator still stores its item, so n separators give n + 1
    // items. An empty item, from "1,,2", a trailing separator or empty text, makes parseInteger
    // throw, which happens before the count is checked.
    while (true) {
        size_t next = text.find(separator, start);
        std::string item = text.substr(start, next == std::string::npos ? std::string::npos
                                                                        : next - start);
        values.push_back(parseInteger(option, item, low, high));
        if (next == std::string::npos) break;
        start = next + 1;
    }
    if (values.size() < minCount || values.size() > maxCount) {
        std::string count = minCount == maxCount
                                ? std::to_string(minCount)
                                : std::to_string(minCount) + " or " + std::to_string(maxCount);
        throw usageError(option + " '" + text + "': expects " + count + " values separated by '" +
                         std::string(1, separator) + "'");
    }
    return values;
}

}  // namespace clarivex_tool
