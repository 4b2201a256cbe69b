#!/usr/bin/env bash
# The README's main job: set-up, build, and fuse the bundled sample bracket.
#   scripts/run-sample.sh               fuse samples/pcb; results in out/
#   scripts/run-sample.sh ARGS...       run the freshly built tool with these arguments
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
echo "Building libclarivex and its tool into build/ (about a minute the first time)..." >&2
"$root/scripts/build.sh" "$root/build" >/dev/null
tool="$root/build/tools/clarivex/clarivex"
if [ $# -gt 0 ]; then
  exec "$tool" "$@"
fi

# The quality mode (the default): the three frames in focus order, the middle one the
# reference, the whole frame fused.
sample="$root/samples/pcb"
out="$root/out"
mkdir -p "$out"
status=0
"$tool" fuse "$sample/pcb_001.jpg" "$sample/pcb_004.jpg" "$sample/pcb_007.jpg" \
  -o "$out/pcb-fused.png" --depth-map "$out/pcb-depth.png" || status=$?
case $status in
  0) echo "Fused image: $out/pcb-fused.png"
     echo "Depth map:   $out/pcb-depth.png (which frame is sharpest where)" ;;
  3) echo "The library left out a frame or fell back; see the notes above ($out/pcb-fused.png)." ;;
  *) echo "Fusing the sample failed (exit status $status)."; exit $status ;;
esac

# For comparison, the camera framework's path (--exact), frames in the framework's order:
# near focus first (the centre-focus frame and the fall-back), middle focus second (the
# reference), far focus third. The lens positions pass the library's tilted angle check,
# so all three take part.
exact=0
"$tool" fuse --exact "$sample/pcb_001.jpg" "$sample/pcb_004.jpg" "$sample/pcb_007.jpg" \
  --lens 240,265,290 -o "$out/pcb-exact.png" || exact=$?
[ $exact -eq 0 ] && echo "Framework path: $out/pcb-exact.png (--exact)"
exit $status
