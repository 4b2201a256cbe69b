#!/usr/bin/env bash
# Cross-builds the core library and its tests for aarch64 (native NEON, no SIMDe) and
# runs them under qemu-aarch64.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" cross
"$root/scripts/build.sh" "$root/build-aarch64" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCLARIVEX_ONLY_CORE_TESTS=ON
cd "$root/build-aarch64"
# Slow tests read this to run at smaller sizes under emulation.
export CLARIVEX_EMULATED=1
ctest --output-on-failure -j"$(nproc)"
