#!/usr/bin/env bash
# The log layer's Android branch, compiled, linked and run against Debian's host build of
# the platform's log library (android-liblog-dev): a small program logs through it, and
# the lines must arrive with their tags, priorities and text.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" android
arch=$(gcc -print-multiarch)
include=/usr/include/android
libdir=/usr/lib/$arch/android
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

werror=""
[ "${CLARIVEX_WERROR:-OFF}" = "ON" ] && werror=-Werror
g++ -std=c++17 -O2 -Wall -Wextra $werror -DCLARIVEX_ANDROID_LOG \
  -I"$include" -I"$root" -I"$root/include" \
  "$root/platform/log.cpp" "$root/tests/android_log/log_lines.cpp" \
  -L"$libdir" -Wl,-rpath,"$libdir" -llog -o "$work/log_lines"
if nm -D --undefined-only "$work/log_lines" | grep -q __android_log_vprint; then
  echo "android-log: built against $(readlink -f "$libdir/liblog.so")"
else
  echo "android-log: FAILED: the program does not call the platform's log" >&2
  exit 1
fi

"$work/log_lines" >"$work/out" 2>"$work/err"
status=0
expect() {
  if ! grep -qE "$1" "$work/$2"; then
    echo "android-log: FAILED: no line matching '$1' in the program's $2" >&2
    status=1
  fi
}
# The host library's format: "<tag> <priority letter> <date> <time> <pid> <tid> <text>".
expect '^AF_bracketing_fusion I .* info line 4 of AF_bracketing_fusion, 290$' err
expect '^cp F .* mainline: OpenCV Error: Bad argument \(message\) in function, file file\.cpp, line 7$' err
# Every call reached the platform (a non-negative result), none the host sink.
expect '^written ' out
if grep -q '^written -' "$work/out" || grep -q 'sink called' "$work/out"; then
  echo "android-log: FAILED: a call did not reach the platform's log" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  cat "$work/out" "$work/err" >&2
  exit 1
fi
echo "android-log: the Android branch logs through the platform's library:"
sed 's/^/  /' "$work/err"
