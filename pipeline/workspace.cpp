#include "pipeline/workspace.h"

#include <algorithm>
#include <new>

#include "clarivex/clarivex.h"
#include "pipeline/executor.h"

namespace clarivex {

namespace {

size_t capacityOf(const cv::Mat& memory) { return memory.empty() ? 0 : memory.total() * memory.elemSize(); }

}  // namespace

bool Workspace::inUse(const Block& block) {
    // The pool's own matrix holds one reference.
    return block.memory.u != nullptr && CV_XADD(&block.memory.u->refcount, 0) > 1;
}

cv::Mat Workspace::take(const std::string& name, int rows, int cols, int type) {
    const size_t needed = static_cast<size_t>(rows) * static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
    size_t chosen = blocks_.size();
    // The name's own memory: free, or in use under this same name (a name is one buffer).
    const auto own = assigned_.find(name);
    if (own != assigned_.end()) {
        const Block& block = blocks_[own->second];
        if (capacityOf(block.memory) >= needed && (!inUse(block) || block.owner == name)) chosen = own->second;
    }
    // Otherwise the smallest free buffer that is large enough, or a new one.
    if (chosen == blocks_.size())
        for (size_t k = 0; k < blocks_.size(); ++k) {
            const size_t capacity = capacityOf(blocks_[k].memory);
            if (!inUse(blocks_[k]) && capacity >= needed &&
                (chosen == blocks_.size() || capacity < capacityOf(blocks_[chosen].memory)))
                chosen = k;
        }
    if (chosen == blocks_.size()) {
        // Rows of 64 KiB: a plane of more than 2^31 bytes (a matrix's int column count)
        // still gets all of its bytes instead of a truncated count.
        constexpr size_t kRowBytes = 65536;
        blocks_.push_back({cv::Mat(static_cast<int>(std::max<size_t>(1, (needed + kRowBytes - 1) / kRowBytes)),
                                   kRowBytes, CV_8UC1),
                           std::string()});
    }
    Block& block = blocks_[chosen];
    block.owner = name;
    assigned_[name] = chosen;
    // A header over the pooled memory that shares its reference count, as a region of a
    // matrix does.
    cv::Mat view(rows, cols, type, block.memory.data);
    view.u = block.memory.u;
    CV_XADD(&view.u->refcount, 1);
    return view;
}

size_t Workspace::bytesHeld() const {
    size_t total = 0;
    for (const Block& block : blocks_) total += capacityOf(block.memory);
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
