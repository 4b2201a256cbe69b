#!/usr/bin/env bash
# The concurrency tests (every test case named *Concurrent*) built with ThreadSanitizer:
# overlapping intakes and captures, overlapping captures. Any report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
flags="-fsanitize=thread -fno-omit-frame-pointer"
# Line tables (-g1) are enough for symbolised reports, and the test sources themselves
# need no -O2: together that halves the build, which is most of this stage.
CLARIVEX_BUILD_TYPE=RelWithDebInfo "$root/scripts/build.sh" "$root/build-tsan" \
  -DCLARIVEX_BUILD_BENCH=OFF -DCLARIVEX_BUILD_TOOL=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DCLARIVEX_TEST_COMPILE_OPTIONS=-O1 \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
"$root/build-tsan/tests/clarivex_tests" --gtest_filter='*Concurrent*'
