// Every file the tool writes appears whole or not at all: the bytes go to a temporary
// file beside the target, are flushed to the disk and checked, and only then renamed
// over the target. A failure, Ctrl-C or a kill removes the temporary and leaves an
// existing target as it was. The tool never removes a path it did not create.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clarivex_tool {

// Called once at start-up, before any other thread exists: SIGINT and SIGTERM are taken
// by a thread of their own, which removes the temporaries of writes in progress and then
// ends the process with the signal's usual effect.
void installInterruptCleanup();

struct ByteSpan {
    const void* data;
    size_t size;
};

// Writes the pieces, in order, as the file at path. Throws an input-problem ToolError
// naming the file and the reason (a full disk, permissions) when anything fails; then
// the target is untouched.
void writeFileAtomically(const std::string& path, const std::vector<ByteSpan>& pieces);

// What a path names, to tell whether two command-line paths are the same file: the
// device and inode of an existing file, or the real path of one that does not exist yet.
struct PathIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string realPath;  // only when !exists
    bool operator==(const PathIdentity& other) const;
};
PathIdentity identityOf(const std::string& path);

// A file or folder a run is about to write, and its option ("-o", "--depth-map").
struct PlannedOutput {
    std::string path;
    std::string option;
};
// Remembers a file the run reads: writeFileAtomically refuses to replace it, whatever
// command writes (the last line of defence behind requireDistinctOutputs).
void rememberInput(const std::string& path);

// Refuses, before any work, an output that is one of the inputs or another output of
// the same run (usage error naming both).
void requireDistinctOutputs(const std::vector<std::string>& inputs,
                            const std::vector<PlannedOutput>& outputs);

}  // namespace clarivex_tool
