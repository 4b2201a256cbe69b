#include "commands.h"

#include <cstdio>

#include "tool_error.h"

namespace clarivex_tool {

void printNote(const std::string& text) { std::fprintf(stderr, "clarivex: note: %s\n", text.c_str()); }

std::vector<KnownOption> withCommonOptions(std::vector<KnownOption> knownOptions) {
    knownOptions.push_back({"--size", "", true});
    knownOptions.push_back({"--stride", "", true});
    knownOptions.push_back({"-v", "--verbose", false});
    knownOptions.push_back({"-h", "--help", false});
    return knownOptions;
}

RawLayout rawLayoutFrom(const ParsedCommand& parsed) {
    RawLayout raw;
    if (parsed.has("--size")) parseSize("--size", parsed.value("--size"), raw.width, raw.height);
    if (parsed.has("--stride")) {
        if (!raw.given()) throw usageError("--stride describes raw NV21 rows: give --size too");
        raw.stride = static_cast<int>(parseInteger("--stride", parsed.value("--stride"), 1, 1 << 17));
        if (raw.stride < raw.width)
            throw usageError("--stride " + std::to_string(raw.stride) +
                             " is smaller than the width " + std::to_string(raw.width) +
                             " of --size; the stride counts the bytes of one whole row");
    }
    return raw;
}

bool verboseFrom(const ParsedCommand& parsed) { return parsed.has("-v"); }
bool wantsHelp(const ParsedCommand& parsed) { return parsed.has("-h"); }

std::string baseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string millisecondsText(double milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", milliseconds);
    return text;
}

std::string homographyText(const double* h) {
    std::string text;
    char row[128];
    for (int r = 0; r < 3; ++r) {
        std::snprintf(row, sizeof row, "  %12.6g %12.6g %12.6g\n", h[3 * r], h[3 * r + 1],
                      h[3 * r + 2]);
        text += row;
    }
    return text;
}

}  // namespace clarivex_tool
