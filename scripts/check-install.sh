#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a user's project against it
# with find_package(clarivex), and again with the flags pkg-config gives, then runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$root/tests/install" -B "$scratch/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$scratch/prefix/lib:${LD_LIBRARY_PATH:-}" "$scratch/consumer/consumer"
LD_LIBRARY_PATH="$scratch/prefix/lib:${LD_LIBRARY_PATH:-}" "$scratch/consumer/consumer_cpp"

# Without CMake: the flags pkg-config gives, and nothing else.
pcfile=$(find "$scratch/prefix" -name clarivex.pc | head -n 1)
[ -n "$pcfile" ] || { echo "check-install: no clarivex.pc installed" >&2; exit 1; }
flags=$(PKG_CONFIG_PATH="$(dirname "$pcfile")" pkg-config --cflags --libs clarivex)
echo "pkg-config --cflags --libs clarivex: $flags"
cc -std=c11 "$root/tests/install/consumer.c" $flags -o "$scratch/pc_consumer"
c++ -std=c++17 "$root/tests/install/consumer.cpp" $flags -o "$scratch/pc_consumer_cpp"
LD_LIBRARY_PATH="$scratch/prefix/lib:${LD_LIBRARY_PATH:-}" "$scratch/pc_consumer"
LD_LIBRARY_PATH="$scratch/prefix/lib:${LD_LIBRARY_PATH:-}" "$scratch/pc_consumer_cpp"
