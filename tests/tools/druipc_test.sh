#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs druipc briefly on both pipes and looks up enums; checks what it prints
# and its exit status.
set -u
druipc=$1
failures=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

check() {  # description, then a condition that must hold
    local what=$1; shift
    if ! "$@"; then
        echo "FAIL: $what"
        echo "--- stdout"; cat "$out"; echo "--- stderr"; cat "$err"
        failures=$((failures + 1))
    fi
}
run() { "$druipc" "$@" >"$out" 2>"$err"; status=$?; }
rows() { grep -cE "^$1 +$2 .* verified$" "$out"; }

# Every workload on both pipes, verified by the host peer.
run stream --bytes 1M
check "stream exits 0" test "$status" -eq 0
for pipe in classic slot; do
    for w in frame bulk roundtrip; do
        check "$pipe $w verified" test "$(rows $pipe $w)" -eq 1
    done
done
check "the library's log stays off the terminal" test ! -s "$err"

# The host it starts writes where druipc was started, not into the library's
# log: a sanitizer's report or a fatal line of druhost reaches the terminal.
"$druipc" stream --workload roundtrip --seconds 3 >"$out" 2>"$err" &
pid=$!
host=
for _ in $(seq 100); do
    host=$(pgrep -P "$pid" druhost) && break
    sleep 0.05
done
check "the host's standard error is druipc's own" \
    test -n "$host" -a "$(readlink "/proc/$host/fd/2")" = "$(readlink -f "$err")"
wait "$pid"

# The stored application stream, one pass on each pipe per pair, slot first,
# verified; then a row per pipe and the ratio over the pairs.
run replay --seconds 0 --pairs 2
check "replay exits 0" test "$status" -eq 0
for pipe in classic slot; do
    check "replay $pipe verified in each pair" \
        test "$(grep -cE "^[12] +$pipe +1 .* verified$" "$out")" -eq 2
    check "replay sums up $pipe" grep -qE "^$pipe +[0-9.]+ " "$out"
done
check "replay plays slot first" test "$(grep -m1 -oE '^1 +[a-z]+' "$out" | tr -s ' ')" = "1 slot"
check "replay gives the ratio's spread" \
    grep -qE "^slot/classic frames/s: [0-9.]+ \(pairs [0-9.]+ to [0-9.]+\)$" "$out"
check "replay gives the guest's limit" grep -q "^guest's limit per frame: " "$out"
check "replay keeps the library's log off the terminal" test ! -s "$err"

# Every stored program: a block per file, a row per pipe, a row per section under it.
stored=$(cd "$(dirname "$0")/../../tools/glstream" && pwd)
run replay --seconds 0 --pairs 1 "$stored"/es2gears.dgls "$stored"/glmark2.dgls "$stored"/mpv.dgls
check "replay of the stored files exits 0" test "$status" -eq 0
check "a header per file" test "$(grep -c '^druipc replay: ' "$out")" -eq 3
for pipe in classic slot; do
    check "replay $pipe verified per file" test "$(grep -cE "^1 +$pipe +1 .* verified$" "$out")" -eq 3
done
check "a section row per glmark2 scene and run" \
    test "$(grep -cE '^ +section .* [a-z]+:.*nframes=[0-9]+$' "$out")" -eq 16
run info "$stored/mpv.dgls"
check "info exits 0" test "$status" -eq 0
check "info gives the header" grep -q 'mpv.dgls: stream file version 3' "$out"
check "info counts the calls by name" grep -qE '^ +[0-9]+ +[0-9]+ +0 +0  glTexSubImage2D$' "$out"

# Tracing on through the property stand-in: the library's log is kept.
props=$(mktemp)
echo kyr.config.tracing=1 >"$props"
DRU_PROPERTY_FILE=$props "$druipc" replay --seconds 0 --pipe classic >"$out" 2>"$err"
status=$?
rm -f "$props"
log=$(sed -n "s/^druipc: the library's log is in //p" "$err")
check "traced replay exits 0" test "$status" -eq 0
check "traced replay names the kept log" test -n "$log" -a -f "$log"
rm -f "$log"

# The process's own name as the level sends the trace lines to the library's
# trace file, which the simulator's setting puts where the host can write.
props=$(mktemp) trace=$(mktemp)
echo "kyr.config.tracing=$druipc" >"$props"
DRU_PROPERTY_FILE=$props DRU_HOSTSIM_TRACE_FILE=$trace "$druipc" replay --seconds 0 \
    --pipe classic >"$out" 2>"$err"
status=$?
check "replay traced to the file exits 0" test "$status" -eq 0
check "the trace file has the library's lines" grep -qE "^pid: [0-9]+, hstInit" "$trace"
rm -f "$props" "$trace" "$(sed -n "s/^druipc: the library's log is in //p" "$err")"

# Several connections, each on its own thread, on the slot pipe.
run stream --pipe slot --workload roundtrip --connections 3 --bytes 64K
check "three slot connections exit 0" test "$status" -eq 0
check "three slot connections verified" test "$(rows slot roundtrip)" -eq 1
check "one row only" test "$(grep -c verified "$out")" -eq 1

# Enum names both ways, and unknown values as one error line.
run enum 0x8C43
check "enum by value" grep -qx "0x8C43  35907  GL_SRGB8_ALPHA8_EXT" "$out"
run enum 35907
check "enum by decimal value" grep -qx "0x8C43  35907  GL_SRGB8_ALPHA8_EXT" "$out"
run enum GL_SRGB8_ALPHA8_EXT
check "enum by name" grep -qx "0x8C43  35907  GL_SRGB8_ALPHA8_EXT" "$out"
run enum GL_POINTS
check "a name behind a value prefix" grep -qx "0x0000  0  0/GL_POINTS" "$out"
run enum 0xBE3
check "unknown value exits 1" test "$status" -eq 1
check "unknown value is one line" test "$(wc -l <"$err")" -eq 1
run enum 0xFFFF
check "the terminator is no enum" test "$status" -eq 1

# Usage errors: one line naming the command's help, status 2.
for args in "enum" "enum a b" "bogus" "-x" "stream --pipe tube" "stream --seconds" \
            "stream --seconds=0" "stream --bytes 0" "stream --seconds 1 --bytes 1M" \
            "replay --seconds=-1" "stream --connections 65" "replay --pairs 0" \
            "replay --cpus 1" "replay --cpus 1,1" "replay --cpus=-1,2"; do
    run $args
    check "'$args' exits 2" test "$status" -eq 2
    check "'$args' is one line" test "$(wc -l <"$err")" -eq 1
    check "'$args' points at help" grep -q -- "--help)$" "$err"
done
run stream -x
check "an unknown last option is named as unknown" grep -q "unknown option -x" "$err"
run bogus
check "an unknown command is named" grep -q "unknown command bogus" "$err"

# Both spellings of a value, a fractional time, and options without a command.
run --pipe=slot --workload roundtrip --seconds=0.2
check "'--opt=value' and a fractional time run" test "$status" -eq 0
check "'--opt=value' ran the slot pipe only" test "$(grep -c verified "$out")" -eq 1
check "'--opt=value' ran roundtrip" test "$(rows slot roundtrip)" -eq 1
run --pipe slot --workload roundtrip --bytes 64K --pipe classic
check "an option given again overrides" test "$(rows classic roundtrip)" -eq 1
check "an option given again leaves one row" test "$(grep -c verified "$out")" -eq 1

run --version
check "version" grep -qx "druipc [0-9.]*" "$out"
run --help
check "help names the commands" test "$(grep -cE '^  (stream|replay|enum) ' "$out")" -eq 3
check "help says how to turn tracing on" grep -q "DRU_PROPERTY_FILE=.*kyr.config.tracing\|kyr.config.tracing=1" "$out"
# Each command's own help, with its own options, exit 0.
for cmd in "stream --pipe" "replay --pipe" "enum VALUE"; do
    run ${cmd% *} --help
    check "'${cmd% *} --help' exits 0" test "$status" -eq 0
    check "'${cmd% *} --help' is its own" grep -q "^Usage: druipc ${cmd% *} " "$out"
    check "'${cmd% *} --help' names ${cmd#* }" grep -q -- "${cmd#* }" "$out"
done

exit $((failures > 0))
