#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for the given number of seconds (default 300) on its seed corpus.
#
#   scripts/fuzz.sh [seconds]
#
# New inputs go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/artifacts/<target>; the committed seeds under fuzz/corpus are
# only read. The library's own log lines are discarded (-close_fd_mask=2);
# the fuzzer's and the sanitizers' reports still reach standard error. Any
# sanitizer report or broken stream check fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
out=build/fuzz
CC=clang CXX=clang++ cmake -S fuzz -B "$out/build" >/dev/null
cmake --build "$out/build" -j 4 >/dev/null
status=0
for target in classic slot_recv slot_send glutils; do
  mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
  log="$out/$target.log"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$out/build/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
       -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" \
       "$out/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "fuzz $target: FAILED, see $log and $out/artifacts/$target" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
