#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, a 64-bit build, then the main job: druipc, the made-up workloads
# and then the stored application stream played through the library
# against the user-space device and its host process (druhost, which the
# device starts): a frame started 60 times a second, as an application
# waiting on its display draws, then back to back. Arguments go to the
# first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target druipc
status=0
build/default/tools/druipc "$@" || status=$?
echo
build/default/tools/druipc replay --fps 60 || status=$?
echo
build/default/tools/druipc replay --fps 0 || status=$?
echo
echo "The same in a 32-bit x86 virtual machine, through its guest driver: scripts/vm.sh run"
exit "$status"
