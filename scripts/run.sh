#!/usr/bin/env bash
# Set-up, a 64-bit build, then the main job: druipc (a command stream played
# through the library against the user-space device and host peer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target druipc
exec build/default/tools/druipc "$@"
