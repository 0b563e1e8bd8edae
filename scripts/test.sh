#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, the house checks, then every build preset (64-bit, 32-bit, clang
# at both word sizes, ASan+UBSan, TSan) built and tested, the Debian
# packages built and installed into a fresh root, the smoke run in a
# virtual machine, then the bounded fuzz pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# shellcheck source=scripts/lib/progress.sh
. scripts/lib/progress.sh
jobs=$(nproc)
for preset in ${DRU_PRESETS:-default m32 clang clang-m32 asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # clang-tidy reads the compile commands of the first, 64-bit tree.
  [ "$preset" = default ] && { echo "=== format and clang-tidy"; scripts/lint.sh build/default; }
  # A test that runs long alone at the end leaves CTest silent: say so.
  ctest --preset "$preset" -j "$jobs" &
  wait_saying $! "=== $preset: tests"
done
echo "=== packages"
scripts/packages.sh  # the Debian packages built, checked, and installed into a fresh root
scripts/vm.sh smoke  # the 32-bit guest through its driver against druhost, a few minutes under TCG
scripts/fuzz.sh 60  # the bounded fuzz pass: each target at each word size for a minute (word sizes side by side)
