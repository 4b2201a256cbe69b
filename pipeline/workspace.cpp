#include "pipeline/workspace.h"

#include <new>

#include "clarivex/clarivex.h"
#include "pipeline/executor.h"

namespace clarivex {

cv::Mat Workspace::take(const std::string& name, int rows, int cols, int type) {
    cv::Mat& held = buffers_[name];
    const size_t needed = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
    const size_t have = held.empty() ? 0 : held.total() * held.elemSize();
    // Rows of 64 KiB: a plane of more than 2^31 bytes (a matrix's int column count) still
    // gets all of its bytes instead of a truncated count.
    constexpr size_t kRowBytes = 65536;
    if (have < needed) held = cv::Mat(static_cast<int>((needed + kRowBytes - 1) / kRowBytes), kRowBytes, CV_8UC1);
    return cv::Mat(rows, cols, type, held.data);
}

size_t Workspace::bytesHeld() const {
    size_t total = 0;
    for (const auto& entry : buffers_) total += entry.second.total() * entry.second.elemSize();
    return total;
}

cv::Mat workspaceMat(Workspace* workspace, const std::string& name, int rows, int cols, int type) {
    if (workspace == nullptr) return cv::Mat(rows, cols, type);
    return workspace->take(name, rows, cols, type);
}

namespace {
thread_local Workspace* scopeWorkspace = nullptr;
}  // namespace

Workspace* currentWorkspace() { return insideJob() ? nullptr : scopeWorkspace; }

WorkspaceScope::WorkspaceScope(Workspace* workspace) : previous_(scopeWorkspace) {
    scopeWorkspace = workspace;
}

WorkspaceScope::~WorkspaceScope() { scopeWorkspace = previous_; }

}  // namespace clarivex

extern "C" CLARIVEX_API ClarivexWorkspace* ClarivexWorkspaceCreate(void) {
    return new (std::nothrow) ClarivexWorkspace();
}

extern "C" CLARIVEX_API void ClarivexWorkspaceDestroy(ClarivexWorkspace* workspace) {
    delete workspace;
}
