#!/usr/bin/env bash
# One fixed capture of every fusion type, stage by stage, in two native processes and
# under qemu-aarch64: the digests must agree. Where x86_64 and aarch64 differ, the first
# differing stage of a capture decides: one of ours fails the run; one of OpenCV's (or of
# the test's scene generator) is reported with its size, and the stages after it in that
# capture cannot be compared.
#   scripts/determinism.sh            builds ./build and ./build-aarch64 first
#   CLARIVEX_NO_BUILD=1 scripts/determinism.sh   uses the builds as they are
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${CLARIVEX_NO_BUILD:-}" ]; then
  "$root/scripts/setup.sh" cross
  "$root/scripts/build.sh" "$root/build" >/dev/null
  "$root/scripts/build.sh" "$root/build-aarch64" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DCLARIVEX_ONLY_CORE_TESTS=ON >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the digest tool; $1 names the run, the rest is the command.
digests() {
  local name=$1
  shift
  mkdir -p "$work/$name"
  if ! CLARIVEX_STAGE_DUMP="$work/$name" "$@" >"$work/$name.txt" 2>"$work/$name.err"; then
    echo "determinism: the digest run '$name' failed:" >&2
    tail -20 "$work/$name.txt" "$work/$name.err" >&2
    exit 1
  fi
  if [ ! -s "$work/$name.txt" ]; then
    echo "determinism: the run '$name' printed no digests" >&2
    exit 1
  fi
}

tool=tests/support/clarivex_stage_digests
digests native1 "$root/build/$tool"
digests native2 "$root/build/$tool"
CLARIVEX_EMULATED=1 digests aarch64 qemu-aarch64 -L /usr/aarch64-linux-gnu "$root/build-aarch64/$tool"

stages=$(wc -l <"$work/native1.txt")
if ! diff -u "$work/native1.txt" "$work/native2.txt"; then
  echo "determinism: FAILED: two native processes disagree (see above)"
  exit 1
fi
echo "determinism: two native processes agree on all $stages stage lines"

# Bytes that differ between the two dumps of a stage, and the largest difference.
difference() {
  local a="$work/native1/$1.raw" b="$work/aarch64/$1.raw"
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then
    echo "sizes not comparable"
    return
  fi
  { cmp -l "$a" "$b" 2>/dev/null || true; } | awk -v total="$(stat -c %s "$a")" '
    function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
    { n++; d = oct($2) - oct($3); if (d < 0) d = -d; if (d > m) m = d }
    END { printf "%d of %d bytes differ, by at most %d\n", n, total, m }'
}

if [ "$(wc -l <"$work/aarch64.txt")" -ne "$stages" ]; then
  echo "determinism: FAILED: aarch64 printed a different list of stages"
  diff -u "$work/native1.txt" "$work/aarch64.txt" || true
  exit 1
fi

# What is known about the dependency stages that differ between the two builds.
declare -A notes=(
  [output.resizeCubic]="cv::resize(INTER_CUBIC) of the fused crop to the frame: OpenCV's vertical cubic pass (8-bit data) sums the four taps in float with v_muladd, a fused vfmaq_f32 in Debian's arm64 build and a separate multiply and add in its SSE build, so a sum near a half rounds to neighbouring bytes"
)

status=0
declare -A blocked=()
while IFS=$'\t' read -r ours theirs; do
  stage=${ours%% *}
  capture=${stage%%.*}
  [ "$ours" = "$theirs" ] && continue
  if [ -n "${blocked[$capture]:-}" ]; then
    echo "  after ${blocked[$capture]}: $stage differs as a consequence ($(difference "$stage"))"
    continue
  fi
  owner=$(echo "$ours" | awk '{print $2}')
  case "$owner" in
    ours)
      echo "determinism: FAILED: x86_64 and aarch64 differ first in our stage $stage"
      echo "  x86_64:  $ours"
      echo "  aarch64: $theirs"
      echo "  $(difference "$stage")"
      status=1
      blocked[$capture]=$stage
      ;;
    *)
      echo "determinism: x86_64 and aarch64 differ in $stage, computed by $owner alone" \
           "from inputs that agree: $(difference "$stage")"
      note=${notes[${stage#*.}]:-}
      [ -n "$note" ] && echo "  why: $note"
      blocked[$capture]=$stage
      ;;
  esac
done < <(paste "$work/native1.txt" "$work/aarch64.txt")

if [ "$status" -ne 0 ]; then
  echo "determinism: FAILED"
  exit 1
fi
if [ ${#blocked[@]} -eq 0 ]; then
  echo "determinism: x86_64 and aarch64 agree on all $stages stage lines"
else
  echo "determinism: passed: every stage of ours agrees on x86_64 and aarch64 up to the" \
       "first dependency stage that differs"
fi
