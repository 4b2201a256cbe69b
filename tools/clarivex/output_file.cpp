/*
 * Replaces files atomically and refuses outputs that collide with an input or with each other.
 * writeFileAtomically checks the target against the remembered inputs, fills a registered
 * temporary, flushes it and renames it over the target. The set of temporaries is shared with the
 * signal thread, which unlinks what is left before the process dies. installInterruptCleanup has
 * to run before other threads start, because they inherit its signal mask, and rememberInput
 * before the write it is to guard against.
 */
#include "output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tool_error.h"

namespace clarivex_tool {
namespace {

// Temporaries being written. Creating one and renaming it happen under the lock, so the
// signal thread, which takes the lock and never gives it back, sees each temporary
// either registered or gone, never half way.
std::mutex temporariesLock;
std::set<std::string> temporaries;
// Stands in for the process's umask until installInterruptCleanup reads the real one. The mode has
// to be worked out by hand because mkostemp creates its file readable by the owner only.
mode_t creationMask = 022;

const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Body of the cleanup thread. It sleeps in sigwait, which needs the signals blocked in all
// threads, and does ordinary work afterwards because it is not running inside a signal handler.
void waitForSignal(sigset_t set) {
    int received = 0;
    while (sigwait(&set, &received) != 0) {
    }
    // Not released again: a writer that wants to create or rename a temporary from here on blocks
    // until the process ends, so none can appear after the loop.
    temporariesLock.lock();
    for (const auto& path : temporaries) unlink(path.c_str());
    // End the way the signal would have: the parent sees "killed by SIGINT".
    ::signal(received, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, received);
    // This thread inherited the blocked mask, so without unblocking, the raised signal would only
    // stay pending.
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(received);
    // Reached only if the raise did not end the process. The status follows the shell convention,
    // for example 128 + 2 = 130 for SIGINT.
    _exit(128 + received);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// Purely textual: "out.tif" gives ".", "/out.tif" gives "/" and "a/b.tif" gives "a".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A symbolic link to a file is written through: the file it points to is replaced, the
// link stays.
std::string resolvedTarget(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved)) return resolved;
    }
    return path;
}

// Takes the error number as an argument because later calls such as close and unlink may change
// errno.
std::string writeProblem(int error) {
    if (error == ENOSPC || error == EDQUOT) return "the disk is full; free some space or write elsewhere";
    if (error == EACCES || error == EPERM) return std::string(std::strerror(error)) + "; check the folder's permissions";
    if (error == EROFS) return "the file system is read-only; write elsewhere";
    return std::strerror(error);
}

// A single write may take only part of the data, so it loops over the rest. On false, errno holds
// the reason.
bool writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Zero bytes accepted would repeat forever; it is reported as a full disk so that errno
        // carries a reason.
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Unlinks and unregisters under one lock, so the signal thread cannot act between the two.
void forget(const std::string& temporary, bool remove) {
    std::lock_guard<std::mutex> lock(temporariesLock);
    if (remove) unlink(temporary.c_str());
    temporaries.erase(temporary);
}

}  // namespace

void installInterruptCleanup() {
    // umask can only be read by setting it, so it is zeroed for a moment and put back. Another
    // thread creating a file in between would get the wrong mode.
    creationMask = umask(0);
    umask(creationMask);
    sigset_t set;
    sigemptyset(&set);
    for (int cleanupSignal : kCleanupSignals) sigaddset(&set, cleanupSignal);
    // Every thread started later inherits the mask; only the cleanup thread takes them.
    // A closed standard output (clarivex ... | head) must not end the process midway
    // through a write either: with SIGPIPE blocked the print fails and the work goes on.
    sigset_t blocked = set;
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Receives the set without SIGPIPE, so a broken pipe stays blocked and does not wake the
    // cleanup.
    std::thread(waitForSignal, set).detach();
}

std::mutex inputsLock;
std::vector<std::pair<std::string, PathIdentity>> inputsRead;

void rememberInput(const std::string& path) {
    // The identity is taken now, at the time of reading, and the file system is queried before the
    // lock is held.
    PathIdentity identity = identityOf(path);
    std::lock_guard<std::mutex> lock(inputsLock);
    inputsRead.emplace_back(path, identity);
}

void writeFileAtomically(const std::string& path, const std::vector<ByteSpan>& pieces) {
    const std::string target = resolvedTarget(path);
    {
        const PathIdentity identity = identityOf(target);
        std::lock_guard<std::mutex> lock(inputsLock);
        for (const auto& [input, inputIdentity] : inputsRead)
            if (identity == inputIdentity)
                throw usageError("cannot write " + quoted(path) + ": it is the input " +
                                 quoted(input) + "; choose another name (nothing was written)");
    }
    const std::string folder = parentOf(target);
    struct stat existing;
    const bool targetExists = stat(target.c_str(), &existing) == 0;
    // An existing target passes on its permission bits; a new file gets the usual ones, for
    // example 0666 with mask 022 gives 0644.
    const mode_t mode = targetExists ? (existing.st_mode & 07777) : (0666 & ~creationMask);
    const std::string untouched =
        targetExists ? "; the existing " + quoted(path) + " is untouched" : std::string();

    // Hidden, in the target's folder (so the rename stays on one file system), with a
    // name no other run picks.
    std::string temporary = folder + "/." + nameOf(target).substr(0, 80) + ".clarivex-XXXXXX";
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(temporariesLock);
        // mkostemp replaces the XXXXXX inside the string, so the name registered next is the real
        // one. The target's name was cut to 80 characters to leave room for the prefix and suffix.
        fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd >= 0) temporaries.insert(temporary);
    }
    if (fd < 0)
        throw inputError("cannot write " + quoted(path) + ": " + writeProblem(errno) + untouched);

    bool ok = true;
    // Once a step fails, the later ones are skipped, so errno still belongs to the failing step
    // when it is read below.
    for (const auto& piece : pieces) ok = ok && writeAll(fd, piece.data, piece.size);
    ok = ok && fchmod(fd, mode) == 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on incomplete contents.
    ok = ok && fsync(fd) == 0;
    int error = ok ? 0 : errno;
    // Some file systems report a write error only at close. An earlier error takes precedence over
    // this one.
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        std::lock_guard<std::mutex> lock(temporariesLock);
        if (rename(temporary.c_str(), target.c_str()) == 0) {
            temporaries.erase(temporary);
        } else {
            ok = false;
            error = errno;
        }
    }
    if (!ok) {
        forget(temporary, true);
        throw inputError("could not write " + quoted(path) + ": " + writeProblem(error) + untouched);
    }
    // The rename itself reaches the disk with the folder.
    int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are ignored, because the new file is already in place under its name.
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
}

// Existing files match by device and inode, so hard links and symbolic links to one file count as
// equal. An existing and a non-existing path never match.
bool PathIdentity::operator==(const PathIdentity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : realPath == other.realPath;
}

PathIdentity identityOf(const std::string& path) {
    PathIdentity identity;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    // Resolves links in the part of the path that exists and normalises the rest, so
    // "new/../out.tif" and "out.tif" agree even before either exists.
    fs::path real = fs::weakly_canonical(absolute, error);
    identity.realPath = (error ? absolute.lexically_normal() : real).string();
    return identity;
}

void requireDistinctOutputs(const std::vector<std::string>& inputs,
                            const std::vector<PlannedOutput>& outputs) {
    std::vector<PathIdentity> inputIds;
    for (const auto& input : inputs) inputIds.push_back(identityOf(input));
    std::vector<PathIdentity> outputIds;
    for (const auto& output : outputs) {
        PathIdentity id = identityOf(output.path);
        for (size_t i = 0; i < inputs.size(); ++i)
            if (id == inputIds[i])
                throw usageError(output.option + " " + quoted(output.path) + " is the input " +
                                 quoted(inputs[i]) +
                                 "; writing it would replace a frame: choose another name");
        // Compares only with earlier outputs, which covers each pair once; outputIds runs parallel
        // to outputs, so o also finds the other option's name.
        for (size_t o = 0; o < outputIds.size(); ++o)
            if (id == outputIds[o])
                throw usageError(output.option + " " + quoted(output.path) + " and " +
                                 outputs[o].option + " " + quoted(outputs[o].path) +
                                 " name the same file; give each output its own name");
        outputIds.push_back(id);
    }
}

}  // namespace clarivex_tool
