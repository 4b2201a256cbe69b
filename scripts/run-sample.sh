#!/usr/bin/env bash
# The README's main job: set-up, build, and fuse the bundled sample bracket.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" >/dev/null
version=$(python3 -c "import ctypes,sys; f=ctypes.CDLL(sys.argv[1])._Z16GetVersionStringv; f.restype=ctypes.c_char_p; print(f().decode())" "$root/build/libclarivex.so")
echo "libclarivex $version"
echo "The command-line tool is not built yet; nothing to fuse."
