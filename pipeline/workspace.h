// Buffers that outlive one capture, so that steady captures allocate nothing large.
#pragma once

#include <string>
#include <unordered_map>

#include <opencv2/core.hpp>

namespace clarivex {

// A set of named matrices. A stage asks for a buffer by name; the same name returns the
// same memory on the next call when it is large enough. Names are the stage's own
// ("quality.warpedY"), so two buffers alive at once never share a name.
class Workspace {
public:
    // A rows x cols matrix of `type` (contents undefined), reusing the named buffer's
    // memory when it holds enough bytes.
    cv::Mat take(const std::string& name, int rows, int cols, int type);
    // Bytes held by every buffer together.
    size_t bytesHeld() const;

private:
    std::unordered_map<std::string, cv::Mat> buffers_;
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
