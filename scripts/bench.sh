#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, optimised builds, then the benchmarks on one CPU pair, one binary
# after the other: 32-bit by clang (the device's compiler, the target's
# ABI), 32-bit by GCC, 64-bit by clang, then 64-bit by GCC, each writing
# its Google Benchmark JSON (bench/results-<bits>-<compiler>.json), from
# which scripts/bench_report.py prints and writes the tables, every run
# beside the others, to bench/results.md. Beside it: the chart of streaming
# throughput against command size (bench/throughput.png). The replay's
# slot/classic pairs, one per stored recording, against the host process
# (druhost, built with each tree's benchmark), also run at 2 µs and 10 µs
# per device request.
# Options go to every benchmark binary, e.g. --cpus=2,3 (the pair every
# two-thread case runs on) or --benchmark_filter=rt_.
# The device's cost per request: DRU_HOSTSIM_REQUEST_COST (docs/settings.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=build/bench
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
# Each tree is its build preset's, optimised for speed (the bench-* presets):
# the same ABI and compiler flags, warnings as errors.
runs=(32-clang 32-gcc 64-clang 64-gcc)
for run in "${runs[@]}"; do
    cmake --preset "bench-$run" >/dev/null
    cmake --build "$out/$run" -j "$jobs" --target dru_bench dru_alloc_count
done
commit=$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . ':!bench/results*' ':!bench/throughput.png' || echo -dirty)
results=bench/results.md
bench() {  # json, run, extra options...
    local json=$1 run=$2
    shift 2
    "$out/$run/bench/dru_bench" --commit="$commit" --benchmark_out="$json" \
        --benchmark_out_format=json "$@" 2>>"$out/bench-stderr-$run.log"
}
# The runs' JSON, the first at the device's own request cost; the replay's
# pairs at the added request costs in runs of their own (the device reads
# its cost once, at the start), kept in the build tree.
jsons=()
for run in "${runs[@]}"; do
    rm -f "$out/bench-stderr-$run.log"
    for ns in 2000 10000; do
        echo "=== $run, replay at $ns ns per device request"
        DRU_HOSTSIM_REQUEST_COST=$ns bench "$out/results-$run-$ns.json" "$run" \
            --benchmark_filter='^BM_pair_replay' "$@"
        jsons+=("$out/results-$run-$ns.json")
    done
    echo "=== $run"
    bench "bench/results-$run.json" "$run" "$@"
    jsons=("bench/results-$run.json" "${jsons[@]}")
    scripts/bench_report.py --plot "bench/results-$run.json" >"$out/throughput-$run.dat"
done
scripts/bench_report.py "$results" "${jsons[@]}"
# Streaming throughput against command size: both pipes at each word size
# and compiler, and the protocol ring and memcpy of the 64-bit GCC run.
gnuplot <<GP
set terminal pngcairo size 1000,650 font ",11" noenhanced
set output "bench/throughput.png"
set title "Streaming throughput against command size"
set logscale xy
set xlabel "command size (bytes)"
set ylabel "MiB/s"
set xtics ("32" 32, "256" 256, "4 KiB" 4096, "64 KiB" 65536, "1 MiB" 1048576)
set format y "%.0f"
set key outside right top
set grid
set style data linespoints
plot "$out/throughput-64-gcc.dat" using 1:5 title "slot, 64-bit gcc" lw 2 lc rgb "#1f77b4" pt 7, \
     "$out/throughput-64-gcc.dat" using 1:6 title "classic, 64-bit gcc" lw 2 lc rgb "#ff7f0e" pt 7, \
     "$out/throughput-32-clang.dat" using 1:5 title "slot, 32-bit clang" lw 2 dt 2 lc rgb "#2ca02c" pt 5, \
     "$out/throughput-32-clang.dat" using 1:6 title "classic, 32-bit clang" lw 2 dt 2 lc rgb "#d62728" pt 5, \
     "$out/throughput-32-gcc.dat" using 1:5 title "slot, 32-bit gcc" lw 1 dt 3 lc rgb "#9467bd" pt 4, \
     "$out/throughput-32-gcc.dat" using 1:6 title "classic, 32-bit gcc" lw 1 dt 3 lc rgb "#8c564b" pt 4, \
     "$out/throughput-64-gcc.dat" using 1:3 title "protocol ring, 64-bit gcc" lw 1 lc rgb "#7f7f7f" pt 1, \
     "$out/throughput-64-gcc.dat" using 1:2 title "memcpy, 64-bit gcc" lw 1 lc rgb "#bcbd22" pt 2
GP
echo "chart: bench/throughput.png"
# Each word size against the other in one moment, the same compiler's two
# builds interleaved.
for cc in gcc clang; do
    echo "=== 32-bit $cc against 64-bit $cc, interleaved"
    scripts/bench_wordsize.py "$out/wordsize" "$out/64-$cc" "$out/32-$cc" "$@" >>"$results"
done
# Instructions per allocation that fits, counted by callgrind over the
# driver's million calls, its device's host in a druhost process as on the
# device (callgrind follows the driver only: the count is the guest's call).
printf '\n## Instructions per call (callgrind)\n\n| Call |' >>"$results"
printf ' %s |' "${runs[@]}" >>"$results"
printf '\n|---|%s\n' "$(printf -- '---|%.0s' "${runs[@]}")" >>"$results"
for case in "classic:hstAlloc(Hst*, int)" "slot:hppAlloc(Hst*, int)"; do
    pipe=${case%%:*} fn=${case#*:}
    row="| \`${fn%%(*}\` (fits, $pipe) |"
    for run in "${runs[@]}"; do
        ir=$(valgrind --tool=callgrind --toggle-collect="$fn" --callgrind-out-file=/dev/null \
             "$out/$run/bench/dru_alloc_count" "$pipe" 2>&1 | sed -n 's/.*Collected : //p')
        row="$row $(( ir / 1000000 )) |"
    done
    echo "instructions per call of ${fn%%(*} (fits, $pipe): $row"
    echo "$row" >>"$results"
done
printf '\nThe chart: [throughput.png](throughput.png); the runs'"'"' own JSON: %s.\n' \
    "$(for run in "${runs[@]}"; do printf '[%s](results-%s.json) ' "$run" "$run"; done)" >>"$results"
# The three-run check writes a file of its own, which a single run leaves as it is.
printf '\nHow far each ratio moved over several runs: the last check, [stability.md](stability.md).\n' >>"$results"
echo "results: $results"
