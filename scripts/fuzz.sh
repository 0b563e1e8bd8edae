#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) at both word
# sizes, 64-bit and 32-bit (the target's; clang's i386 runtimes), and runs
# each target for the given number of seconds (default 300) on its seed
# corpus: the 64-bit targets one after the other, beside the 32-bit ones.
#
#   scripts/fuzz.sh [seconds]
#
# New inputs go to build/fuzz/<bits>/corpus/<target>, crashes to
# build/fuzz/<bits>/artifacts/<target>; the committed seeds under
# fuzz/corpus are only read. The library's own log lines are discarded
# (-close_fd_mask=2); the fuzzer's and the sanitizers' reports still reach
# standard error. Any sanitizer report or broken stream check fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
targets=(classic slot_recv slot_send glutils stream)
# The renderer is a 64-bit host's only.
targets64=("${targets[@]}" render)

# shellcheck source=scripts/lib/progress.sh
. scripts/lib/progress.sh

build() {  # bits, then the options that select them; the log in build/fuzz/<bits>/build.log
  local out=build/fuzz/$1
  mkdir -p "$out"
  : >"$out/build.log"
  step "$out/build.log" "fuzz: configuring the $1-bit targets" env CC=clang CXX=clang++ \
    cmake -S fuzz -B "$out/build" "${@:2}"
  step "$out/build.log" "fuzz: building the $1-bit targets" cmake --build "$out/build" -j 4
}

executions() {  # libFuzzer's latest count in the log $1
  local n
  n=$(grep -o '^#[0-9]*' "$1" | tail -n 1 || true)
  echo ", ${n#\#} executions"
}

run() {  # bits, then its targets in turn; a line per target as it ends, status 1 on a finding
  local out=build/fuzz/$1 status=0 target log runs
  for target in "${@:2}"; do
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
    log="$out/$target.log"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$out/build/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" \
      "$out/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 &
    if wait_saying $! "fuzz $target ($1-bit)" executions "$log"; then
      runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
      echo "fuzz $target ($1-bit): ${runs:-?} executions in ${seconds}s, no finding"
    else
      echo "fuzz $target ($1-bit): FAILED, see $log and $out/artifacts/$target" >&2
      tail -n 40 "$log" >&2
      status=1
    fi
  done
  return $status
}

build 64
# The 32-bit targets compile for the target's ABI, as the m32 preset does.
build 32 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686.cmake"
# Both word sizes at once, each saying how its targets end as they do.
run 32 "${targets[@]}" &
pid32=$!
status=0
run 64 "${targets64[@]}" || status=1
wait "$pid32" || status=1
exit $status
