#!/usr/bin/env bash
# House checks on every tracked C and C++ file: clang-format, then clang-tidy
# with the compile commands of a configured 64-bit tree (default:
# build/default) and, for the fuzz targets, of their own clang tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
fuzzbuild=build/fuzz/64/build  # the 64-bit tree of scripts/fuzz.sh
mapfile -t srcs < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${srcs[@]}"
CC=clang CXX=clang++ cmake -S fuzz -B "$fuzzbuild" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# One unit per run, several runs at once; clang-tidy's "N warnings
# generated." counts name warnings of system headers that no check shows.
tidy() {
  local db=$1
  shift
  printf '%s\n' "$@" | xargs -r -P "$(nproc)" -n 1 clang-tidy --quiet -p "$db" 2>&1 |
    { grep -v -E 'warnings? (and [0-9]+ errors? )?generated\.$' || true; }
}
mapfile -t units < <(printf '%s\n' "${srcs[@]}" | grep -E '\.(c|cpp)$' | grep -v '^fuzz/')
mapfile -t fuzzunits < <(printf '%s\n' "${srcs[@]}" | grep -E '^fuzz/.*\.cpp$')
tidy "$build" "${units[@]}"
tidy "$fuzzbuild" "${fuzzunits[@]}"
