#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the library into a fresh prefix, checks that no installed file
# names the build tree, then builds and runs the consumer once through the
# CMake package and once through pkg-config; then the programs, where the
# tree built them, from the installed tree moved elsewhere.
#
#   install_test.sh BUILD_TREE WORK_DIR LIBDIR CXX CXXFLAGS LDFLAGS
set -euo pipefail
build=$1 work=$2 libdir=$3 cxx=$4 cxxflags=$5 ldflags=$6
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
expected="GL_TEXTURE_2D 4"
rm -rf "$work"
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for lib in "$prefix/$libdir"/libDruLogger.so "$prefix/$libdir"/DruLogger/* "$prefix"/bin/*; do
  [ -f "$lib" ] && [ ! -L "$lib" ] || continue  # druhost in bin/ is a link
  if readelf -d "$lib" | grep -F "$build"; then
    echo "FAIL: $lib names the build tree in its run path" >&2
    exit 1
  fi
done
# Only the libraries' debug information may name it (where they were compiled).
if grep -rlF "$build" "$prefix/include" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  echo "FAIL: the header, the CMake package or the pkg-config file names the build tree" >&2
  exit 1
fi

run() {  # how, then the program
  local out
  out=$("$2")
  [ "$out" = "$expected" ] || { echo "FAIL: the consumer through $1 printed '$out'" >&2; exit 1; }
  echo "consumer through $1: $out"
}

cmake -S "$here/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/cmake.log"
cmake --build "$work/cmake" >>"$work/cmake.log"
run CMake "$work/cmake/consumer"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046,SC2086  # the flags are lists of words
"$cxx" $cxxflags "$here/consumer/consumer.cpp" -o "$work/pc-consumer" $ldflags \
  $(pkg-config --cflags --libs DruLogger) -Wl,-rpath,"$(pkg-config --variable=libdir DruLogger)"
run pkg-config "$work/pc-consumer"

# The programs, where this tree built them: the installed tree moved
# elsewhere, then druipc replays its stored recording from there, its manual
# page reads, and its completion offers its commands and their options.
[ -x "$prefix/bin/druipc" ] || exit 0
moved=$work/moved
mv "$prefix" "$moved"
out=$("$moved/bin/druipc" replay --seconds 0 --pairs 1 --pipe slot)
grep -q 'glmark2.dgls:.*frames' <<<"$out" || { echo "FAIL: druipc replay from the moved tree printed: $out" >&2; exit 1; }
grep -q 'verified' <<<"$out" || { echo "FAIL: druipc replay from the moved tree was not verified: $out" >&2; exit 1; }
echo "druipc replay from the moved tree: $(grep -m1 verified <<<"$out")"
for page in druipc druhost; do
  MANPATH=$moved/share/man man "$page" 2>/dev/null | grep -q "^NAME" ||
    { echo "FAIL: man $page does not show the installed page" >&2; exit 1; }
done
"$moved/bin/druhost" --help >/dev/null 2>&1 || { echo "FAIL: the installed druhost does not run" >&2; exit 1; }
echo "man druipc, man druhost: the installed pages"
offered() {  # the words typed so far; prints what completion offers
  PATH=$moved/bin:$PATH bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _druipc; echo "${COMPREPLY[*]}"' \
    sh "$moved/share/bash-completion/completions/druipc" "$@"
}
while IFS='|' read -r typed want; do
  # shellcheck disable=SC2086  # the words typed
  got=$(offered druipc $typed)
  [ "$got" = "$want" ] || { echo "FAIL: completing 'druipc $typed' offered '$got', not '$want'" >&2; exit 1; }
done <<'CASES'
re|replay
replay --pi|--pipe
replay --pipe sl|slot
stream --workload round|roundtrip
CASES
echo "completion of druipc: commands, options and their values"
