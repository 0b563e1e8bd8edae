#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages: built by CPack from two trees configured for the
# prefix /usr, 64-bit and 32-bit (only what the packages hold), their
# contents and dependencies checked, then installed into a fresh Debian root
# (debootstrap's minbase of this host's release, made once into
# build/packages/root-base, a few minutes, and copied afresh each run),
# where a consumer of the library runs at both word sizes and `druipc
# replay` plays the stored recording. The root needs root (sudo otherwise).
#
#   scripts/packages.sh        # the packages land in build/packages/debs
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/progress.sh
. scripts/lib/progress.sh
out=$PWD/build/packages
debs=$out/debs
log=$out/packages.log
version=$(sed -n 's/^project(DruLogger VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p "$out"
: >"$log"
rm -rf "$debs"

build() {  # bits, architecture, then the targets
  local bits=$1 arch=$2 tree=$out/tree-$1 ma
  shift 2
  ma=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
              -DCMAKE_INSTALL_LIBDIR="lib/$ma" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
  [ "$bits" = 32 ] && args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/i686.cmake -DDRU_BUILD_TESTS=OFF)
  step "$log" "packages: configuring the $bits-bit tree" cmake -S . -B "$tree" "${args[@]}"
  step "$log" "packages: building the $bits-bit tree" cmake --build "$tree" -j "$(nproc)" --target "$@"
  step "$log" "packages: cpack -G DEB ($arch)" sh -c 'cd "$1" && cpack -G DEB -B "$2"' sh "$tree" "$debs"
}
build 64 amd64 DruLogger druipc druhost manpages
build 32 i386 DruLogger
rm -rf "$debs/_CPack_Packages"

# Both word sizes of the library and its development files install side by
# side (CPack writes no Multi-Arch field).
for deb in "$debs"/libdrulogger*.deb; do
  rm -rf "$out/x"
  dpkg-deb -R "$deb" "$out/x"
  sed -i '/^Package:/a Multi-Arch: same' "$out/x/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$out/x" "$deb" >>"$log"
done
rm -rf "$out/x"

# Each package holds exactly its files, and names the packages it needs.
expect() {  # package file, then the files it must hold (nothing else)
  local deb=$debs/$1 want got
  shift
  [ -f "$deb" ] || { echo "packages: FAIL: no $(basename "$deb")" >&2; exit 1; }
  want=$(printf '%s\n' "$@" | sort)
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/ -> .*/, ""); print $NF }' | sed 's|^\./||' | sort)
  [ "$got" = "$want" ] || {
    echo "packages: FAIL: $(basename "$deb") holds other files than it should:" >&2
    diff <(echo "$want") <(echo "$got") >&2
    exit 1
  }
  echo "packages: $(basename "$deb"): $# files; depends on $(dpkg-deb -f "$deb" Depends)"
}
needs() {  # package file, then a package it must depend on
  dpkg-deb -f "$debs/$1" Depends | grep -q "$2" ||
    { echo "packages: FAIL: $1 does not depend on $2" >&2; exit 1; }
}
for arch in amd64 i386; do
  ma=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  expect "libdrulogger_${version}_$arch.deb" "usr/lib/$ma/libDruLogger.so" \
    "usr/lib/$ma/DruLogger/libcutils.so" "usr/lib/$ma/DruLogger/libkyrfilterapps.so" \
    usr/share/doc/libdrulogger/copyright
  needs "libdrulogger_${version}_$arch.deb" android-liblog
  needs "libdrulogger_${version}_$arch.deb" android-libutils
  expect "libdrulogger-dev_${version}_$arch.deb" usr/include/DruLogger.h \
    "usr/lib/$ma/pkgconfig/DruLogger.pc" "usr/lib/$ma/cmake/DruLogger/DruLoggerConfig.cmake" \
    "usr/lib/$ma/cmake/DruLogger/DruLoggerConfigVersion.cmake" \
    "usr/lib/$ma/cmake/DruLogger/DruLoggerTargets.cmake" \
    "usr/lib/$ma/cmake/DruLogger/DruLoggerTargets-relwithdebinfo.cmake" \
    usr/share/doc/libdrulogger-dev/copyright
  needs "libdrulogger-dev_${version}_$arch.deb" "libdrulogger (= $version)"
done
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
mapfile -t recordings < <(cd tools/glstream && ls ./*.dgls | sed "s|^\./|usr/share/DruLogger/recordings/|")
expect "drulogger-tools_${version}_amd64.deb" usr/bin/druipc usr/bin/druhost \
  "usr/lib/$ma/DruLogger/druhost" "usr/lib/$ma/DruLogger/libhostsim.so" \
  "usr/lib/$ma/DruLogger/libbrieflog.so" "${recordings[@]}" \
  usr/share/man/man1/druipc.1 usr/share/man/man1/druhost.1 \
  usr/share/bash-completion/completions/druipc usr/share/doc/drulogger-tools/copyright
needs "drulogger-tools_${version}_amd64.deb" "libdrulogger (= $version)"

# The consumer, built against the development package's files alone.
x=$out/consumer
rm -rf "$x"
mkdir -p "$x"
for arch in amd64 i386; do
  for deb in "$debs"/libdrulogger_*_"$arch".deb "$debs"/libdrulogger-dev_*_"$arch".deb; do
    dpkg-deb -x "$deb" "$x/$arch"
  done
  ma=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  flags=()
  [ "$arch" = i386 ] && flags=(-m32)
  # shellcheck disable=SC2046  # pkg-config's flags are lists of words
  g++ "${flags[@]}" tests/install/consumer/consumer.cpp -o "$x/consumer-$arch" \
    $(PKG_CONFIG_LIBDIR="$x/$arch/usr/lib/$ma/pkgconfig" pkg-config --cflags --libs DruLogger) \
    -Wl,-rpath-link,"$x/$arch/usr/lib/$ma/DruLogger"
done
echo "packages: the consumer built at both word sizes against libdrulogger-dev's files"

# The fresh root: the packages installed by apt with what they depend on
# from the host's mirror, then the programs run there.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
base=$out/root-base
root=$out/root
if [ ! -x "$base/bin/bash" ]; then
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
  $sudo rm -rf "$base.tmp"
  step "$log" "packages: a fresh $codename root (debootstrap, once)" \
    $sudo debootstrap --variant=minbase "$codename" "$base.tmp" "${mirror:-http://deb.debian.org/debian}"
  $sudo cp /etc/resolv.conf "$base.tmp/etc/resolv.conf"
  $sudo mv "$base.tmp" "$base"
fi
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do $sudo umount -l "${mounted[i]}" 2>/dev/null || true; done
  $sudo rm -rf "$root"
}
trap cleanup EXIT
$sudo rm -rf "$root"
$sudo cp -a "$base" "$root"
for m in proc dev dev/pts dev/shm; do
  if [ "$m" = proc ]; then $sudo mount -t proc proc "$root/proc"; else $sudo mount --bind "/$m" "$root/$m"; fi
  mounted+=("$root/$m")
done
$sudo mkdir -p "$root/tmp/debs"
$sudo cp "$debs"/*.deb "$x"/consumer-* "$root/tmp/debs/"
inside() {
  $sudo chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
step "$log" "packages: apt installs them in the fresh root" inside \
  'dpkg --add-architecture i386 && apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/*.deb'
# Debian's i386 libbacktrace, under libutils, loads the amd64 7z.so that its
# dependency brings (scripts/setup.sh says more): the i386 one goes where it
# looks next, as on the host.
step "$log" "packages: the i386 7z.so in the fresh root" inside \
  'cd /tmp && apt-get download -q p7zip-full:i386 && dpkg-deb -x p7zip-full_*_i386.deb p7zip &&
   install -m 644 p7zip/usr/lib/p7zip/7z.so /usr/lib/i386-linux-gnu/android/7z.so'
inside 'dpkg-query -W -f "packages: installed \${Package}:\${Architecture} \${Version}\n" libdrulogger libdrulogger-dev drulogger-tools'
for arch in amd64 i386; do
  got=$(inside "/tmp/debs/consumer-$arch")
  [ "$got" = "GL_TEXTURE_2D 4" ] || { echo "packages: FAIL: the $arch consumer printed '$got'" >&2; exit 1; }
  echo "packages: the $arch consumer in the fresh root: $got"
done
got=$(inside 'cd /tmp && druipc replay --seconds 0 --pairs 1 --pipe slot')
grep -q verified <<<"$got" || { echo "packages: FAIL: druipc replay in the fresh root printed: $got" >&2; exit 1; }
echo "packages: druipc replay in the fresh root: $(grep -m1 verified <<<"$got")"
