#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# House checks: every tracked source's SPDX line, shellcheck on every
# tracked shell script, pyflakes on every Python file, every relative link
# of every tracked Markdown page; on every tracked C and C++ file
# clang-format (the guest driver's by the kernel's rules, and checkpatch),
# then clang-tidy with the compile commands of a configured 64-bit tree
# (default: build/default), for the fuzz targets of their own clang tree,
# and for the installed library's consumer (a project of its own) with the
# public header's folder only. A line per check, and a running count while
# clang-tidy works.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
fuzzbuild=build/fuzz/64/build  # the 64-bit tree of scripts/fuzz.sh
# Every tracked source names its licence on its first line, or on the line
# after a shebang: the guest driver's is the kernel's, the headers it
# includes carry both, everything else the tree's.
mapfile -t licensed < <(git ls-files '*.c' '*.cpp' '*.h' '*.py' '*.sh' '*.cmake' '*.cmake.in' '*.pc.in' '*CMakeLists.txt' .ci/run vm/driver/Kbuild)
unlicensed=0
for f in "${licensed[@]}"; do
  want='Apache-2\.0( OR GPL-2\.0-only)?'
  [[ $f == vm/driver/* ]] && want='GPL-2\.0-only'
  awk 'NR == 1 && /^#!/ { next } { print; exit }' "$f" |
    grep -Eq "^(//|#) SPDX-License-Identifier: $want\$" && continue
  echo "lint: $f: no SPDX-License-Identifier line of its licence at its top" >&2
  unlicensed=$((unlicensed + 1))
done
[ "$unlicensed" -eq 0 ] || exit 1
echo "lint: licence: ${#licensed[@]} sources with their SPDX line"
mapfile -t shells < <(git ls-files '*.sh' .ci/run)
shellcheck -x -S warning "${shells[@]}"
echo "lint: shellcheck: ${#shells[@]} scripts"
mapfile -t pys < <(git ls-files '*.py')
pyflakes3 "${pys[@]}"
echo "lint: pyflakes: ${#pys[@]} files"
scripts/check_links.py
mapfile -t srcs < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror "${srcs[@]}"
echo "lint: clang-format: ${#srcs[@]} files formatted"
# The guest driver in the kernel's style (its clang-format rules beside it,
# above) and by the kernel's own checkpatch, taken once from the kernel's
# source that set-up installs.
checkpatch=build/checkpatch/scripts/checkpatch.pl
if [ ! -e "$checkpatch" ]; then
  kernelsrc=$(find /usr/src -maxdepth 1 -name 'linux-source-*.tar.xz' | sort -V | tail -1)
  [ -n "$kernelsrc" ] || { echo "lint: no kernel source for checkpatch: run scripts/setup.sh" >&2; exit 1; }
  mkdir -p build/checkpatch
  tar -xf "$kernelsrc" -C build/checkpatch --strip-components=1 --wildcards \
    '*/scripts/checkpatch.pl' '*/scripts/spelling.txt' '*/scripts/const_structs.checkpatch'
fi
mapfile -t drivers < <(git ls-files 'vm/driver/*.c' 'vm/driver/*.h')
perl "$checkpatch" --no-tree -q -f "${drivers[@]}"
echo "lint: checkpatch: ${#drivers[@]} driver files"
CC=clang CXX=clang++ cmake -S fuzz -B "$fuzzbuild" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The renderer's sources are generated at build time: make them for the reading.
cmake --build "$fuzzbuild" --target hostrender_generated >/dev/null
# One unit per run, several runs at once; clang-tidy's "N warnings
# generated." counts name warnings of system headers that no check shows.
# Each run ends with a marker line that the count reads and drops.
tidy() {  # what, clang-tidy's options for the units, then the units
  local what=$1 opts=$2 done=0 line
  shift 2
  printf '%s\n' "$@" |
    xargs -r -P "$(nproc)" -I{} sh -c 'clang-tidy --quiet "$2" $1 2>&1; s=$?; echo @unit-done; exit $s' sh "$opts" {} |
    while IFS= read -r line; do
      case $line in
        @unit-done)
          done=$((done + 1))
          [ $((done % 20)) -ne 0 ] && [ "$done" -ne $# ] || echo "lint: clang-tidy, $what: $done/$# units"
          ;;
        *) [[ $line =~ warnings?\ (and\ [0-9]+\ errors?\ )?generated\.$ ]] || echo "$line" ;;
      esac
    done
}
consumer='^tests/install/consumer/'
# The guest driver is the kernel's to build and check (scripts/vm.sh).
mapfile -t units < <(printf '%s\n' "${srcs[@]}" | grep -E '\.(c|cpp)$' | grep -v -e '^fuzz/' -e '^vm/driver/' -e "$consumer")
mapfile -t fuzzunits < <(printf '%s\n' "${srcs[@]}" | grep -E '^fuzz/.*\.cpp$')
mapfile -t consumerunits < <(printf '%s\n' "${srcs[@]}" | grep -E "$consumer.*\.cpp$")
tidy "the tree" "-p $build" "${units[@]}"
tidy "the fuzz targets" "-p $fuzzbuild" "${fuzzunits[@]}"
tidy "the installed library's consumer" "-- -std=c++17 -Iinclude" "${consumerunits[@]}"
