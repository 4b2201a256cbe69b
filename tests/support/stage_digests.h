// The stage digests of one fixed capture of every fusion type (see stage_digests.cpp);
// scripts/determinism.sh compares them between processes and architectures through the
// clarivex_stage_digests tool, the determinism tests within a process and against the tool.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace clarivex::testing {

// Lines "<stage> <owner> <value>", owner "ours", "opencv" or "fixture" (who computes it).
std::vector<std::string> stageDigests();

// Correspondences from integer arithmetic only (no libm), the same on every target: a mild
// perspective mapping of n points in a range x 0.75 range area, noise of up to a quarter
// pixel, and every third pair an outlier.
void makeEstimatorPairs(int n, int range, std::vector<cv::Point2f>& a, std::vector<cv::Point2f>& b);

}  // namespace clarivex::testing
