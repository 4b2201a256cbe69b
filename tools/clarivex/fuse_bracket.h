// One bracket from files to files, in either mode: the quality mode of the stack API
// (the default) or the framework path exactly as a camera framework calls it (--exact).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "clarivex/clarivex.h"
#include "frame_io.h"
#include "tool_error.h"

namespace clarivex_tool {

enum FusionType : int { kAllInFocus = 0, kPurpleShading = 1, kDualFace = 2 };

struct FuseSettings {
    bool exact = false;
    // Quality mode: the reference frame, 1-based; 0 takes the middle one (index n/2).
    long reference = 0;
    // Exact mode: the framework's metadata.
    FusionType type = kAllInFocus;
    bool facesGiven = false;
    std::array<long, 8> faces{};
    std::vector<long> lens;  // empty when not given
    RawLayout raw;
    bool verbose = false;
    int jpegQuality = 95;
    bool strip = false;  // no metadata in the outputs
    const ClarivexExecutor* executor = nullptr;
};

// The frame counts each mode takes.
inline constexpr size_t kMinFrames = 2;
inline constexpr size_t kMaxExactFrames = 3;
inline constexpr size_t kMaxQualityFrames = CLARIVEX_STACK_MAX_FRAMES;

struct BracketResult {
    ExitStatus status = kExitOk;
    std::string summary;  // one line, without the command's prefix
};

// Loads the frames, fuses them and writes output (and depthOutput unless empty). The
// caller has checked that no output is an input. User problems are thrown as ToolError.
BracketResult fuseBracket(const std::vector<std::string>& paths, const std::string& output,
                          const std::string& depthOutput, const FuseSettings& settings);

// The 0-based reference index the quality mode uses for n frames.
size_t qualityReference(const FuseSettings& settings, size_t frames);

// Routes the library's log while quality-mode brackets run (possibly several at once):
// shown on stderr with -v, errors always. The framework path routes its own.
class QualityLog {
public:
    explicit QualityLog(bool verbose);
    ~QualityLog();
    QualityLog(const QualityLog&) = delete;
    QualityLog& operator=(const QualityLog&) = delete;

private:
    bool verbose_;
};

}  // namespace clarivex_tool
