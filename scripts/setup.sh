#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12.
set -euo pipefail
pkgs=(cmake g++ g++-multilib python3 libgtest-dev libgmock-dev googletest
      libbenchmark-dev khronos-api libegl-dev clang libclang-rt-14-dev
      clang-format clang-tidy gnuplot-nox valgrind git)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
