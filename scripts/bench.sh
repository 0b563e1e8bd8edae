#!/usr/bin/env bash
# Set-up, an optimised 64-bit build, then the benchmarks: the library beside
# its anchors in one run, the ratios between them, and a chart of streaming
# throughput against command size (build/bench/throughput.png). The run's
# figures go to bench/results.md, the file the README links.
# Options go to the benchmark binary, e.g. --cpus=2,3 (the pair every
# two-thread case runs on) or --benchmark_filter=rt_.
# The device's cost per request: DRU_HOSTSIM_REQUEST_COST (see README).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
out=build/bench
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" --target dru_bench dru_alloc_count
# The library's own log (connection set-up lines) goes to a file.
results=bench/results.md
"$out/bench/dru_bench" --plot-data="$out/throughput.dat" --results="$results" \
    --benchmark_color=false "$@" \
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
# Instructions per allocation that fits, counted by callgrind over the
# driver's million calls.
printf '\n## Instructions per call (callgrind)\n\n| Call | Instructions |\n|---|---|\n' >>"$results"
for case in "classic:hstAlloc(Hst*, int)" "slot:hppAlloc(Hst*, int)"; do
    pipe=${case%%:*} fn=${case#*:}
    ir=$(valgrind --tool=callgrind --toggle-collect="$fn" --callgrind-out-file=/dev/null \
         "$out/bench/dru_alloc_count" "$pipe" 2>&1 | sed -n 's/.*Collected : //p')
    echo "instructions per call of ${fn%%(*} (fits, $pipe): $(( ir / 1000000 ))"
    echo "| \`${fn%%(*}\` (fits, $pipe) | $(( ir / 1000000 )) |" >>"$results"
done
echo "results: $results"
