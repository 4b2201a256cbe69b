#!/usr/bin/env bash
# Small captures of every fusion type under valgrind memcheck: no memory errors, no
# definite or indirect leaks, and no memory kept per capture (the heap in use at exit is
# the same after one round of captures as after three).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" fuzz
"$root/scripts/build.sh" "$root/build" >/dev/null

# Runs the repeated-capture test $1 times under memcheck; prints the bytes in use at exit.
in_use_after() {
  local log
  log=$(mktemp)
  if ! valgrind --error-exitcode=1 --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      "$root/build/tests/clarivex_tests" \
      --gtest_filter='RepeatedCaptures.SameBracketGivesSameBytesEveryRun' \
      --gtest_repeat="$1" >"$log" 2>&1; then
    grep -v '^==[0-9]*== *$' "$log" | tail -60 >&2
    rm -f "$log"
    echo "memcheck: FAILED (see above)" >&2
    return 1
  fi
  sed -n 's/.*in use at exit: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d ,
  rm -f "$log"
}

once=$(in_use_after 1)
thrice=$(in_use_after 3)
echo "memcheck: no errors, no leaks; heap in use at exit: $once bytes after 9 captures," \
     "$thrice bytes after 27"
if [ -z "$once" ] || [ "$once" != "$thrice" ]; then
  echo "memcheck: FAILED: the heap in use at exit grows with the number of captures"
  exit 1
fi
