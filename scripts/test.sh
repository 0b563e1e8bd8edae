#!/usr/bin/env bash
# Set-up, then every build preset (64-bit, 32-bit, ASan+UBSan, TSan) built and tested.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
for preset in ${DRU_PRESETS:-default m32 asan tsan}; do
  echo "=== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
scripts/fuzz.sh 60  # the bounded fuzz pass: each target for a minute on its corpus
