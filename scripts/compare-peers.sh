#!/usr/bin/env bash
# The quality fusion against align_image_stack + enfuse (Debian: hugin-tools, enfuse) on
# the same frames, in one run: ground-truth brackets (luma PSNR / SSIM against the truth)
# and the real stacks of ../shared/data (speckle and Tenengrad sharpness ratios, and
# side-by-side 3x crops ours | enfuse | best single frame in OUT/NAME/crop_*.png).
#   scripts/compare-peers.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=${2:-$root/build/compare-peers}
# The shared data beside the repository (worktrees sit one level deeper).
data=${CLARIVEX_DATA:-}
for candidate in "$root/../shared/data" "$root/../../shared/data"; do
  [ -z "$data" ] && [ -d "$candidate" ] && data=$candidate
done
[ -n "$data" ] || { echo "compare-peers: no shared data (set CLARIVEX_DATA)" >&2; exit 2; }
for tool in align_image_stack enfuse; do
  command -v "$tool" >/dev/null || { echo "compare-peers: $tool missing (apt-get install hugin-tools enfuse)" >&2; exit 2; }
done
cmake --build "$build" --target quality_eval >/dev/null
eval=$build/tools/quality_eval/quality_eval
mkdir -p "$out"

echo "== ground-truth brackets (registration of ours: the stack API's quality registration; enfuse: align_image_stack, and enfuseH: our homographies)"
"$eval" synthetic "$out/synthetic" | tee "$out/synthetic.txt"

pcb=$data/pcb-focus-stack
pairs=$data/multi-focus-pairs
real() {  # real OUTDIR [options]: every real stack
  "$eval" real "$1" pcb2 "$pcb/pcb_001.jpg" "$pcb/pcb_007.jpg" "${@:2}"
  "$eval" real "$1" pcb3 "$pcb/pcb_004.jpg" "$pcb/pcb_001.jpg" "$pcb/pcb_007.jpg" "${@:2}"
  "$eval" real "$1" pcb7 "$pcb/pcb_004.jpg" "$pcb/pcb_001.jpg" "$pcb/pcb_002.jpg" \
    "$pcb/pcb_003.jpg" "$pcb/pcb_005.jpg" "$pcb/pcb_006.jpg" "$pcb/pcb_007.jpg" "${@:2}"
  for pair in mffw_03 mffw_04 mffw_07 mffw_08 mffw_10 lytro_03 lytro_10; do
    "$eval" real "$1" "$pair" "$pairs/$pair/${pair}_A.jpg" "$pairs/$pair/${pair}_B.jpg" "${@:2}"
  done
}
echo "== real stacks (the stack API's registration)"
real "$out/real" | tee "$out/real.txt"
# Frames the registration rejects leave nothing to fuse; the fusion itself is measured
# on every stack with the evaluation's ECC registration too.
echo "== real stacks (ECC registration)"
real "$out/real-ecc" --register ecc | tee "$out/real-ecc.txt"
echo "compare-peers: results in $out"
