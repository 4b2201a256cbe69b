/*
 * Supplies what the subcommands share: the common options and the reading of their values, notes
 * on stderr, and text helpers for paths, sizes, times, matrices and name order. withCommonOptions
 * has to extend a subcommand's table before parseCommand runs, because rawLayoutFrom, verboseFrom
 * and wantsHelp look values up under the names registered there. Apart from the console lock taken
 * for notes, the functions work on their arguments alone.
 */
#include "commands.h"

#include <cstdio>

#include "stream_capture.h"
#include "tool_error.h"

namespace clarivex_tool {

// The lock keeps the note from mixing with other output printed under it; being recursive, it can
// be taken again by a thread that already holds it.
void printNote(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(consoleLock());
    std::fprintf(stderr, "clarivex: note: %s\n", text.c_str());
}

std::vector<KnownOption> withCommonOptions(std::vector<KnownOption> knownOptions) {
    knownOptions.push_back({"--size", "", true});
    knownOptions.push_back({"--stride", "", true});
    // The short spelling is the name here, so lookups must ask for "-v" and "-h"; the long forms
    // are aliases and never become keys.
    knownOptions.push_back({"-v", "--verbose", false});
    knownOptions.push_back({"-h", "--help", false});
    return knownOptions;
}

RawLayout rawLayoutFrom(const ParsedCommand& parsed) {
    RawLayout raw;
    // The size has to be read first, since the stride checks below compare with raw.width: with
    // 640x480, a stride of 704 passes and 600 throws.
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

// Trailing slashes go first, so "some/folder/" gives "folder"; "/" alone gives an empty string.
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

// Reads nine doubles in row order and ends each of the three lines with a newline.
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

bool naturalLess(const std::string& a, const std::string& b) {
    // A plain range test, because isdigit is undefined for negative char values.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            // Compare the numbers by value without converting: skip leading zeros, then
            // the longer run is larger, then digit by digit.
            size_t startA = i, startB = j;
            while (startA + 1 < endA && a[startA] == '0') ++startA;
            while (startB + 1 < endB && b[startB] == '0') ++startB;
            // The last digit of a run is never skipped, so "000" compares as "0". For "007"
            // against "10" the lengths left are 1 and 2, so "007" comes first.
            if (endA - startA != endB - startB) return endA - startA < endB - startB;
            int order = a.compare(startA, endA - startA, b, startB, endB - startB);
            if (order != 0) return order < 0;
            // Equal values: fewer leading zeros first, so the order stays total.
            if (endA - i != endB - j) return endA - i < endB - j;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name has run out: a prefix sorts before the longer name, and identical names give false,
    // as a sort's ordering must.
    return a.size() - i < b.size() - j;
}

}  // namespace clarivex_tool
