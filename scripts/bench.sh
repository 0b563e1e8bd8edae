#!/usr/bin/env bash
# Set-up, optimised builds at both word sizes, then the benchmarks: the
# 32-bit binary (the target's word size), then the 64-bit one on the same
# CPU pair, each with the library beside its anchors, the guest's own cost
# and many connections. The second run prints and writes its tables with
# the first run's figures beside its own to bench/results.md, the file the
# README links, and draws streaming throughput against command size
# (build/bench/throughput.png).
# Options go to both benchmark binaries, e.g. --cpus=2,3 (the pair every
# two-thread case runs on) or --benchmark_filter=rt_.
# The device's cost per request: DRU_HOSTSIM_REQUEST_COST (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=build/bench
out32=build/bench-m32
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
# The 32-bit tree compiles for the target's ABI (Android x86: i686 with
# SSSE3, SSE arithmetic), as the m32 preset does.
abi32="-m32 -march=i686 -mssse3 -mfpmath=sse"
cmake -S . -B "$out32" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$abi32" -DCMAKE_CXX_FLAGS="$abi32" \
    -DCMAKE_EXE_LINKER_FLAGS=-m32 -DCMAKE_SHARED_LINKER_FLAGS=-m32 >/dev/null
for tree in "$out" "$out32"; do
    cmake --build "$tree" -j "$jobs" --target dru_bench dru_alloc_count
done
# The library's own log (connection set-up lines) goes to a file.
results=bench/results.md
echo "=== 32-bit"
"$out32/bench/dru_bench" --figures="$out/figures-32.tsv" --benchmark_color=false "$@" \
    2>"$out/bench-stderr-32.log"
echo "=== 64-bit, with the 32-bit figures beside"
"$out/bench/dru_bench" --plot-data="$out/throughput.dat" --results="$results" \
    --beside="$out/figures-32.tsv" --benchmark_color=false "$@" \
    2>"$out/bench-stderr.log"
gnuplot <<GP
set terminal pngcairo size 900,600 noenhanced
set output "$out/throughput.png"
set title "Streaming throughput against command size"
set logscale xy
set xlabel "command size (bytes)"
set ylabel "MiB/s"
set key left top
set grid
plot for [i=2:6] "$out/throughput.dat" using 1:i with linespoints title columnhead(i)
GP
echo "chart: $out/throughput.png"
# Instructions per allocation that fits at each word size, counted by
# callgrind over the driver's million calls.
printf '\n## Instructions per call (callgrind)\n\n| Call | 64-bit | 32-bit |\n|---|---|---|\n' >>"$results"
for case in "classic:hstAlloc(Hst*, int)" "slot:hppAlloc(Hst*, int)"; do
    pipe=${case%%:*} fn=${case#*:}
    row="| \`${fn%%(*}\` (fits, $pipe) |"
    for tree in "$out" "$out32"; do
        ir=$(valgrind --tool=callgrind --toggle-collect="$fn" --callgrind-out-file=/dev/null \
             "$tree/bench/dru_alloc_count" "$pipe" 2>&1 | sed -n 's/.*Collected : //p')
        row="$row $(( ir / 1000000 )) |"
    done
    echo "instructions per call of ${fn%%(*} (fits, $pipe), 64-bit and 32-bit: $row"
    echo "$row" >>"$results"
done
echo "results: $results"
