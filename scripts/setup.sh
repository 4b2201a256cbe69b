#!/usr/bin/env bash
# Installs what the build needs from Debian's packages, skipping what is already there.
#   scripts/setup.sh          native build, tests, benchmarks and tool
#   scripts/setup.sh cross    also the aarch64 cross compiler, arm64 libraries and qemu
#   scripts/setup.sh fuzz     also clang and its sanitizer runtimes
#   scripts/setup.sh android  also a host build of the platform's log library
set -euo pipefail

native=(cmake ninja-build g++ pkg-config binutils
        libopencv-dev libopencv-core-dev libopencv-imgproc-dev libopencv-video-dev
        libopencv-imgcodecs-dev libexiv2-dev libgtest-dev libgmock-dev libbenchmark-dev libsimde-dev)
cross=(g++-aarch64-linux-gnu qemu-user
       libopencv-core-dev:arm64 libopencv-imgproc-dev:arm64 libopencv-video-dev:arm64
       libgtest-dev:arm64 libgmock-dev:arm64)
fuzz=(clang libclang-rt-dev valgrind)
android=(android-liblog-dev)

wanted=("${native[@]}")
for extra in "$@"; do
  case "$extra" in
    cross) wanted+=("${cross[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    android) wanted+=("${android[@]}") ;;
    *) echo "setup.sh: unknown set '$extra' (cross, fuzz, android)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
for package in "${missing[@]}"; do
  if [[ "$package" == *:arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
    break
  fi
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
