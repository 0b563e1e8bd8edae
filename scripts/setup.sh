#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the build, the tests and the benchmarks need on Debian 12:
# the tools, and the platform's own headers and libraries for the 64-bit and
# the 32-bit (i386) builds. Packages come without their recommended ones, so
# every tool the scripts and the build call is named here (make for the
# presets' generator, pkgconf for the installed library's consumer test,
# the lint's shellcheck and pyflakes3; for scripts/vm.sh's guest: QEMU, the
# i386 kernel with its headers, busybox, cpio and file; the kernel's source
# for the lint's checkpatch of the guest driver; for the installed tools and
# the Debian packages: help2man for the manual pages, man-db for their test,
# dpkg-dev for CPack's dependencies and debootstrap for the fresh root they
# are installed into).
# A line per step; apt's own output goes to build/setup.log, printed when a
# step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
platform=(android-liblog-dev android-libcutils-dev android-libutils-dev)
pkgs=(cmake make g++ g++-multilib python3 pkgconf libgtest-dev libgmock-dev googletest
      libbenchmark-dev libbenchmark-dev:i386 khronos-api libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri zlib1g-dev clang libclang-rt-14-dev
      clang-format clang-tidy shellcheck pyflakes3 gnuplot-nox valgrind git libcli11-dev
      "${platform[@]}" "${platform[@]/%/:i386}"
      qemu-system-x86 linux-image-686:i386 linux-headers-686:i386 busybox-static:i386 cpio file linux-source
      help2man man-db dpkg-dev debootstrap)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
mkdir -p build
log=build/setup.log
: >"$log"

# shellcheck source=scripts/lib/progress.sh
. scripts/lib/progress.sh

update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  step "$log" "setup: adding the i386 architecture" $sudo dpkg --add-architecture i386
  update=1
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ $update -eq 1 ]; then
  step "$log" "setup: updating the package lists" $sudo apt-get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]}" >>"$log"
  step "$log" "setup: installing ${#missing[@]} packages and their dependencies" \
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: the ${#pkgs[@]} packages are installed"
fi

# The i386 libbacktrace (under libutils) needs 7z.so, which its multiarch
# dependency satisfies with the amd64 p7zip-full only: the 64-bit 7z.so
# cannot load into a 32-bit process. The i386 package's own 7z.so goes where
# the i386 libbacktrace looks next (its run path), beside it.
lib32=/usr/lib/i386-linux-gnu/android
if [ ! -e "$lib32/7z.so" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # apt downloads as user _apt when it runs as root: the folder must be its.
  [ "$(id -u)" -ne 0 ] || chown _apt "$tmp"
  step "$log" "setup: downloading p7zip-full:i386" sh -c 'cd "$1" && apt-get download -q p7zip-full:i386' sh "$tmp"
  step "$log" "setup: unpacking it" dpkg-deb -x "$tmp"/p7zip-full_*_i386.deb "$tmp/x"
  step "$log" "setup: placing its 7z.so beside the i386 Android libraries" \
    $sudo install -m 644 "$tmp/x/usr/lib/p7zip/7z.so" "$lib32/7z.so"
fi
