/*
 * Holds the built shared library to its public symbols, first by listing them and then by loading
 * it. One test runs nm on the library and compares the names with a fixed set, so an added export
 * fails as much as a lost one. The other opens the library at run time and calls it through the
 * pointers that dlsym returns. Both take its path from CLARIVEX_SHARED_LIBRARY.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Demangled names (without parameter lists) of the defined dynamic symbols.
std::set<std::string> exportedNames(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only -C '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    // An empty set makes the comparison with the expected names fail, so a missing pipe does not
    // pass unnoticed.
    if (!pipe) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // "<address> <type> <name>"
        size_t first = text.find(' ');
        size_t second = text.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string name = text.substr(second + 1);
        // Cuts at the parameter list or, for a plain C name, at the newline that fgets keeps.
        name = name.substr(0, name.find_first_of("(\n"));
        names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(SharedLibrary, ExportsExactlyTheExternalInterface) {
    const std::set<std::string> expected = {
        "TarnFusionAlgorithmDUALFACEEntry", "TarnFusionAlgorithmEntry", "AlignImageNV21",
        "RunClarivex", "GetDepthAtCoord", "getDepthMapBufferSize", "GetVersionString",
        "ClarivexSetLogSink", "ClarivexSetExecutor", "ClarivexWorkspaceCreate",
        "ClarivexWorkspaceDestroy", "ClarivexFuseStack", "ClarivexResultText", "ClarivexRegisterFrame"};
    std::set<std::string> names = exportedNames(CLARIVEX_SHARED_LIBRARY);
    // The version-script node name is not a symbol of ours.
    EXPECT_EQ(names, expected);
}

TEST(SharedLibrary, LoadsAndAnswersThroughItsPlainSymbols) {
    void* handle = dlopen(CLARIVEX_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_NE(dlsym(handle, "TarnFusionAlgorithmEntry"), nullptr);
    using Intake = int (*)(const void*);
    auto intake = reinterpret_cast<Intake>(dlsym(handle, "TarnFusionAlgorithmDUALFACEEntry"));
    ASSERT_NE(intake, nullptr);
    using SetSink = void (*)(void (*)(int, const char*, const char*, void*), void*);
    auto setSink = reinterpret_cast<SetSink>(dlsym(handle, "ClarivexSetLogSink"));
    ASSERT_NE(setSink, nullptr);
    setSink([](int, const char*, const char*, void*) {}, nullptr);
    EXPECT_EQ(intake(nullptr), 5);
    // The sink is taken out while the library is still loaded.
    setSink(nullptr, nullptr);
    dlclose(handle);
}

}  // namespace
