// Where the real frames shared beside the checkout live (not part of the repository).
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace clarivex::testing {

// CLARIVEX_DATA, else ../shared/data beside the checkout, else /work/shared/data (a
// worktree sits one level deeper). Tests skip what they cannot find there.
inline std::string sharedDataFolder() {
    if (const char* folder = std::getenv("CLARIVEX_DATA")) return folder;
    const std::string beside = std::string(CLARIVEX_SOURCE_DIR) + "/../shared/data";
    struct stat info;
    if (stat(beside.c_str(), &info) == 0) return beside;
    return "/work/shared/data";
}

}  // namespace clarivex::testing
