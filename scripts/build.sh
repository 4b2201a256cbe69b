#!/usr/bin/env bash
# Configures and builds into a build folder.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments...]
#   CLARIVEX_WERROR=ON scripts/build.sh ...   warnings of the project's targets are errors (CI)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CLARIVEX_BUILD_TYPE:-Release} \
  ${CLARIVEX_WERROR:+-DCLARIVEX_WERROR=$CLARIVEX_WERROR} "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
