// Buffers that outlive one capture, so that steady captures allocate nothing large.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex {

// A pool of buffers handed out by name. A stage asks for a buffer by name; the same name
// returns the same memory on the next call when it is large enough. Names are the stage's
// own ("quality.warpedY"), so two buffers alive at once never share a name. A buffer that
// no matrix refers to any more (its last use has passed) lends its memory to another name
// asked for later; since a capture asks in the same order every time, the second capture
// finds every name's memory free when it asks, and the pool holds about the live peak of
// one capture instead of the sum of all its buffers.
class Workspace {
public:
    // A rows x cols matrix of `type` (contents undefined) that shares the pooled memory's
    // reference count: the memory counts as in use while the matrix or a copy of it lives.
    cv::Mat take(const std::string& name, int rows, int cols, int type);
    // Bytes held by every buffer together.
    size_t bytesHeld() const;
    // Buffers held.
    size_t bufferCount() const { return blocks_.size(); }

private:
    struct Block {
        cv::Mat memory;     // CV_8UC1 rows of 64 KiB
        std::string owner;  // the name that took it last
    };
    static bool inUse(const Block& block);
    std::vector<Block> blocks_;
    std::unordered_map<std::string, size_t> assigned_;  // name -> its block
};

// take() on the workspace, or a fresh matrix without one.
cv::Mat workspaceMat(Workspace* workspace, const std::string& name, int rows, int cols, int type);

// The workspace of this thread's current call: set for its length by a WorkspaceScope,
// null otherwise and inside a job on the executor (jobs take no buffers; a workspace
// serves one thread).
Workspace* currentWorkspace();

class WorkspaceScope {
public:
    explicit WorkspaceScope(Workspace* workspace);
    ~WorkspaceScope();
    WorkspaceScope(const WorkspaceScope&) = delete;
    WorkspaceScope& operator=(const WorkspaceScope&) = delete;

private:
    Workspace* previous_;
};

}  // namespace clarivex

// The public handle is the workspace itself.
struct ClarivexWorkspace {
    clarivex::Workspace impl;
};
