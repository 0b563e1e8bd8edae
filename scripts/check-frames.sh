#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Remakes both sides of the frame check from apitrace recordings: converts
# the traces into a stream file (whose frame digests come from apitrace's
# own replay), replays the traces with apitrace's replay for its frames as
# PNGs, plays the stream with rendering on both pipes (druipc replay
# --render=DIR), and sets each frame the host drew against apitrace's,
# pixel by pixel.
#
#   scripts/check-frames.sh TRACE...
#
# Exit status 0 when every frame is identical to apitrace's.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: scripts/check-frames.sh TRACE..." >&2; exit 2; }
traces=()
for t in "$@"; do traces+=("$(realpath "$t")"); done
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target DruLogger druipc druhost >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each trace on its own: a recording's call numbers start afresh.
frame_calls='import sys; sys.path.insert(0, "tools/glstream"); import trace2stream as t
print(",".join(str(n) for n in t.frame_calls(t.read_trace(sys.argv[1]))))'
status=0
for i in "${!traces[@]}"; do
  t=${traces[$i]} dir=$work/$i
  mkdir -p "$dir/reference" "$dir/host"
  python3 tools/glstream/trace2stream.py --lib build/default/lib/libDruLogger.so \
    -o "$dir/check.dgls" "$t" >"$dir/convert.log" || { cat "$dir/convert.log" >&2; exit 1; }
  WAFFLE_PLATFORM=surfaceless_egl eglretrace --headless -s "$dir/reference/" \
    -S "$(python3 -c "$frame_calls" "$t")" "$t" >/dev/null
  echo "check-frames: $t"
  build/default/tools/druipc replay --render="$dir/host" --pairs 1 "$dir/check.dgls" || status=$?
  python3 scripts/compare_frames.py "$dir/reference" "$dir/host" || status=$?
done
exit "$status"
