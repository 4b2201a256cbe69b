#!/usr/bin/env bash
# Small captures of every fusion type under valgrind memcheck: no memory errors and no
# definite or indirect leaks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" fuzz
"$root/scripts/build.sh" "$root/build" >/dev/null
valgrind --quiet --error-exitcode=1 --leak-check=full \
  --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
  "$root/build/tests/clarivex_tests" \
  --gtest_filter='RepeatedCaptures.SameBracketGivesSameBytesEveryRun'
