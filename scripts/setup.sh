#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12:
# the tools, and the platform's own headers and libraries for the 64-bit and
# the 32-bit (i386) builds.
set -euo pipefail
platform=(android-liblog-dev android-libcutils-dev android-libutils-dev)
pkgs=(cmake g++ g++-multilib python3 libgtest-dev libgmock-dev googletest
      libbenchmark-dev libbenchmark-dev:i386 khronos-api libegl-dev clang libclang-rt-14-dev
      clang-format clang-tidy gnuplot-nox valgrind git
      "${platform[@]}" "${platform[@]/%/:i386}")
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  update=1
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $update -eq 1 ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The i386 libbacktrace (under libutils) needs 7z.so, which its multiarch
# dependency satisfies with the amd64 p7zip-full only: the 64-bit 7z.so
# cannot load into a 32-bit process. The i386 package's own 7z.so goes where
# the i386 libbacktrace looks next (its run path), beside it.
lib32=/usr/lib/i386-linux-gnu/android
if [ ! -e "$lib32/7z.so" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq p7zip-full:i386)
  dpkg-deb -x "$tmp"/p7zip-full_*_i386.deb "$tmp/x"
  $sudo install -m 644 "$tmp/x/usr/lib/p7zip/7z.so" "$lib32/7z.so"
fi
