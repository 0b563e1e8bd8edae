#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Records GL ES applications on Mesa's software renderer under Xvfb, traced
# by apitrace, and converts each program's recording into a stream file of
# its own for `druipc replay`, through tools/glstream/trace2stream.py, which
# sizes every call by GL's rules and compares the library's helpers with
# them. Each run becomes a section of its program's file. The converter
# also replays each recording with apitrace's own replay, headless on this
# machine's Mesa, and keeps the digest of every frame it draws in the
# stream file: the reference that `druipc replay --render` checks the host's
# frames against. One recording makes both; the traces are not kept.
#
#   scripts/record-trace.sh [DIR]   (default: tools/glstream)
#
# Writes DIR/glmark2.dgls (glmark2-es2's scenes, one run each: client-side
# vertex arrays, buffer objects, textures of several formats, state
# queries, buffer updates by glBufferSubData and by mapping; frames ended by
# eglSwapBuffers, by glFinish and by glReadPixels), DIR/es2gears.dgls (the
# gears demo's first 30 frames) and DIR/mpv.dgls (the mpv video player
# showing 12 frames of a YUV 4:2:0 test picture: one GL_RED texture a plane,
# row lengths, sync objects, timer queries). Scenes and videos render a
# fixed number of frames, so that a new recording differs from the stored
# one only where the renderer does.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-tools/glstream}

pkgs=(apitrace glmark2-es2-x11 mesa-utils mpv xvfb xauth libgl1-mesa-dri libegl-mesa0)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 6 --target DruLogger >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/glmark2" "$work/es2gears" "$work/mpv"

trace() {  # trace file, then the program and its arguments
  local file=$1 log=$1.log
  shift
  LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 640x480x24" \
    apitrace trace --api egl -o "$file" "$@" >"$log" 2>&1 ||
    { cat "$log" >&2; echo "record-trace: '$*' failed" >&2; exit 1; }
}

glmark2() {  # scene, then further glmark2 arguments
  local scene=$1
  shift
  trace "$work/glmark2/$scene.trace" glmark2-es2 -s 320x240 -b "$scene" "$@"
}
glmark2 build:use-vbo=false:nframes=12
glmark2 texture:texture-filter=mipmap:nframes=12
glmark2 ideas:nframes=12
glmark2 shadow:nframes=8
glmark2 buffer:update-method=subdata:columns=20:rows=5:nframes=8
glmark2 buffer:update-method=map:columns=20:rows=5:nframes=8
glmark2 conditionals:nframes=12 --frame-end finish
glmark2 function:nframes=12 --frame-end readpixels

# The gears turn until stopped: a few seconds, trimmed to the first frames.
LIBGL_ALWAYS_SOFTWARE=1 timeout -s INT 4 xvfb-run -a -s "-screen 0 640x480x24" \
  apitrace trace --api egl -o "$work/es2gears/full.trace" es2gears_x11 \
  >"$work/es2gears/full.log" 2>&1 || true
apitrace trim --frames=0-29 -o "$work/es2gears/es2gears.trace" "$work/es2gears/full.trace"
rm "$work/es2gears/full.trace"

trace "$work/mpv/mpv.trace" mpv --no-config --vo=gpu --gpu-context=x11egl --opengl-es=yes \
  --hwdec=no --ao=null --no-audio --frames=12 \
  'av://lavfi:testsrc=size=160x120:rate=30,format=yuv420p'

for program in glmark2 es2gears mpv; do
  echo "record-trace: $program"
  python3 tools/glstream/trace2stream.py --lib build/default/lib/libDruLogger.so \
    -o "$out/$program.dgls" "$work/$program"/*.trace
done
