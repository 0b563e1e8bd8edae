#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, a 64-bit build, then the main job: druipc, the made-up workloads
# and then the stored application stream played through the library
# against the user-space device and its host process (druhost, which the
# device starts). Arguments go to the first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target druipc
status=0
build/default/tools/druipc "$@" || status=$?
echo
build/default/tools/druipc replay || status=$?
echo
echo "The same in a 32-bit x86 virtual machine, through its guest driver: scripts/vm.sh run"
exit "$status"
