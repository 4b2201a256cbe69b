// Batch mode: one bracket per subfolder, fused in parallel, each to its own output.
#pragma once

#include <string>

#include "fuse_bracket.h"

namespace clarivex_tool {

struct BatchSettings {
    std::string folder;        // DIR
    std::string outputFolder;  // OUTDIR
    std::string format = "png";
    bool depthMaps = false;    // OUTDIR/depth/NAME.png
    bool skipExisting = false;
    unsigned jobs = 0;         // brackets at once; 0: the number of cores
};

// Returns the exit status: 1 when any bracket could not be run, else 3 when any fell
// back, else 0.
int runBatch(const BatchSettings& batch, const FuseSettings& settings);

// The folder inside OUTDIR that receives the depth maps.
inline constexpr const char* kDepthFolder = "depth";

}  // namespace clarivex_tool
