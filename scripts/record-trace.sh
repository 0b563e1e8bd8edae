#!/usr/bin/env bash
# Records GL ES applications and converts the recording into a stream file
# for `druipc replay`: glmark2-es2 on Mesa's software renderer under Xvfb,
# traced by apitrace, then tools/glstream/trace2stream.py, which sizes every
# call with the library's own helpers and compares them with apitrace's.
#
#   scripts/record-trace.sh [OUT]   (default: tools/glstream/glmark2.dgls)
#
# Three runs: frames ended by eglSwapBuffers (client-side vertex arrays,
# buffer objects, textures of several formats, state queries), by glFinish,
# and by glReadPixels. Scenes render a fixed number of frames, so that a new
# recording differs from the stored one only where the renderer does.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-tools/glstream/glmark2.dgls}

pkgs=(apitrace glmark2-es2-x11 xvfb xauth libgl1-mesa-dri libegl-mesa0)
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

record() {  # name, then glmark2 arguments
  local name=$1; shift
  LIBGL_ALWAYS_SOFTWARE=1 xvfb-run -a -s "-screen 0 640x480x24" \
    apitrace trace --api egl -o "$work/$name.trace" \
    glmark2-es2 -s 320x240 "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; echo "record-trace: glmark2 run '$name' failed" >&2; exit 1; }
}
record swap \
  -b build:use-vbo=false:nframes=12 \
  -b texture:texture-filter=mipmap:nframes=12 \
  -b ideas:nframes=12 \
  -b shadow:nframes=8 \
  -b buffer:update-method=subdata:columns=20:rows=5:nframes=8
record finish --frame-end finish -b conditionals:nframes=12
record readpixels --frame-end readpixels -b function:nframes=12

python3 tools/glstream/trace2stream.py --lib build/default/libDruLogger.so -o "$out" \
  "$work/swap.trace" "$work/finish.trace" "$work/readpixels.trace"
