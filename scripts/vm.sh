#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library in a 32-bit x86 virtual machine: builds the guest driver of
# "/dev/kyrdruipc" for Debian's i386 kernel, an initramfs with busybox, the
# driver, the 32-bit druipc and every library it loads, and boots it in QEMU
# with the inter-VM shared memory device whose other side is druhost.
#
#   scripts/vm.sh run [druipc ARGS...]   # the main job in the guest (default: one
#                                        # request's cost on host and guest, druipc's
#                                        # workloads and the replay, to vm/results.md)
#   scripts/vm.sh smoke                  # the test command's bounded run (vm/smoke.sh,
#                                        # then vm/hostile.sh against hostile answers)
#   scripts/vm.sh kills [TRIALS]         # host kills mid-stream under 2, 8 and 32
#                                        # connections on each pipe, TRIALS boots
#                                        # each (default 5), to vm/kills.md
#   scripts/vm.sh guest 'COMMANDS'       # a shell line in the guest against druhost
#   scripts/vm.sh build                  # the image only
#
# The guest's console is the terminal; the exit status is the guest
# program's. KVM where it runs a vCPU, QEMU's TCG otherwise (the first line
# says which). DRU_VM_ACCEL=kvm|tcg chooses; DRU_VM_SMP (2) and DRU_VM_MEM
# (512, MiB) size the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=build/vm
# The smoke run's host whose answers are hostile (a test's fault script).
hostileTarget=dru_hostile_doorbell
hostileHost=$top/build/default/hostsim/$hostileTarget
mkdir -p "$out"

die() {
  echo "vm: $*" >&2
  exit 1
}

kernelVersion() {
  local v
  v=$(find /usr/lib/modules -maxdepth 1 -name '*-686' -printf '%f\n' | sort -V | tail -1)
  if [ -z "$v" ] || [ ! -e "/boot/vmlinuz-$v" ] || [ ! -d "/usr/lib/modules/$v/build" ]; then
    die "no i386 686 kernel with its headers: run scripts/setup.sh"
  fi
  echo "$v"
}

# The driver, built in a copy of its folder: the kernel's build writes
# beside the sources.
buildDriver() {
  local kver=$1
  mkdir -p "$out/driver"
  cp vm/driver/kyrdruipc.c vm/driver/Kbuild "$out/driver/"
  make -s -C "/usr/lib/modules/$kver/build" M="$top/$out/driver" ARCH=x86 DRU_TREE="$top" modules \
    >"$out/driver.log" 2>&1 || {
    cat "$out/driver.log" >&2
    die "the driver did not build"
  }
}

# druipc at 32 bits (the guest's programs) and druhost at 64 (the host's).
buildPrograms() {
  cmake --preset m32 >"$out/cmake-m32.log" 2>&1 || {
    cat "$out/cmake-m32.log" >&2
    die "the m32 tree did not configure"
  }
  cmake --build --preset m32 -j 4 --target druipc dru_request_cost
  cmake --preset default >"$out/cmake-default.log" 2>&1 || {
    cat "$out/cmake-default.log" >&2
    die "the default tree did not configure"
  }
  cmake --build --preset default -j 4 --target druhost hostsim dru_request_cost "$hostileTarget"
}

# Copies a file to the same path under the guest's root, so that the build
# tree's run paths and the stream files' built-in paths hold in the guest.
place() {
  local root=$1 f=$2
  mkdir -p "$root$(dirname "$f")"
  cp -L "$f" "$root$f"
}

# The guest's root: busybox, the driver, druipc with every library that ldd
# finds for it (the i386 loader and C library, the platform's i386
# libraries, the tree's own) and the stored recordings.
buildRoot() {
  local root=$out/root druipc=$top/build/m32/tools/druipc cost=$top/build/m32/vm/dru_request_cost
  rm -rf "$root"
  mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
  cp /bin/busybox "$root/bin/busybox"
  file -L "$root/bin/busybox" | grep -q 'Intel 80386' || die "/bin/busybox is not busybox-static:i386"
  cp "$out/driver/kyrdruipc.ko" "$root/lib/modules/"
  place "$root" "$druipc"
  place "$root" "$cost"
  local lib
  for lib in $(ldd "$druipc" "$cost" "$top"/build/m32/hostsim/libhostsim.so | awk '/=> \//{print $3} /^\t\//{print $1}' | sort -u); do
    place "$root" "$lib"
  done
  # The stored recordings where druipc looks for them (beside its build
  # tree's bin, as installed) and at their sources' paths.
  for lib in "$top"/build/m32/share/DruLogger/recordings/*.dgls "$top"/tools/glstream/*.dgls; do
    place "$root" "$lib"
  done
  cp vm/init.sh "$root/init"
  cp vm/smoke.sh "$root/smoke.sh"
  cp vm/hostile.sh "$root/hostile.sh"
  cp vm/kill.sh "$root/kill.sh"
  chmod +x "$root/init" "$root/smoke.sh" "$root/hostile.sh" "$root/kill.sh"
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$out/base.cpio"
}

build() {
  local kver
  kver=$(kernelVersion)
  buildDriver "$kver"
  buildPrograms
  buildRoot
  echo "$kver" >"$out/kernel"
}

# KVM where a vCPU really runs here, else TCG; found once by booting the
# image with KVM and a command that only prints.
accel() {
  if [ -n "${DRU_VM_ACCEL:-}" ]; then
    echo "$DRU_VM_ACCEL"
    return
  fi
  if [ ! -e "$out/accel" ]; then
    local a=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] &&
      DRU_VM_ACCEL=kvm DRU_VM_NOHOST=1 timeout 20 "$0" boot 'true' >/dev/null 2>&1; then
      a=kvm
    fi
    echo "$a" >"$out/accel"
  fi
  cat "$out/accel"
}

# Boots the image with the shell line $1 as the guest's program, druhost
# serving the device; the exit status is the program's.
boot() {
  local line=$1 kver a cpu status
  kver=$(cat "$out/kernel")
  run=$(mktemp -d "$top/$out/run.XXXXXX")
  trap 'stopHost; rm -rf "$run"' EXIT
  mkdir -p "$run/root"
  {
    echo "export PATH=/bin:$top/build/m32/tools:$top/build/m32/vm DRU_HOSTSIM_HOST=driver"
    echo "insmod /lib/modules/kyrdruipc.ko host_timeout_ms=${DRU_VM_HOST_TIMEOUT_MS:-10000} || exit 1"
    printf '%s\n' "$line"
  } >"$run/root/run.sh"
  (cd "$run/root" && echo run.sh | cpio -o -H newc --quiet) | cat "$out/base.cpio" - >"$run/initrd"
  a=${DRU_VM_ACCEL:-tcg}
  cpu=max
  [ "$a" = kvm ] && cpu=host
  [ -n "${DRU_VM_NOHOST:-}" ] || startHost "$run/ivshmem.sock"
  local dev=()
  [ -n "${DRU_VM_NOHOST:-}" ] ||
    dev=(-chardev "socket,path=$run/ivshmem.sock,id=ivs" -device "ivshmem-doorbell,chardev=ivs,vectors=1")
  : >"$out/console"
  status=$(qemu-system-i386 -accel "$a" -cpu "$cpu" -smp "${DRU_VM_SMP:-2}" -m "${DRU_VM_MEM:-512}" \
    -nodefaults -no-user-config -display none -serial stdio -no-reboot \
    -kernel "/boot/vmlinuz-$kver" -initrd "$run/initrd" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1" \
    "${dev[@]}" </dev/null | guestOutput)
  [ -n "$status" ] || die "the guest ended without its program's status"
  return "$status"
}

# Passes the guest's console through and keeps its program's status line.
guestOutput() {
  local l status=""
  while IFS= read -r l; do
    l=${l%$'\r'}
    case $l in
      "vm: guest program exit status "*) status=${l##* } ;;
      # The guest's cue to kill the host mid-stream, for the smoke run.
      "vm: kill the host") killHost ;;
      *) printf '%s\n' "$l" | tee -a "$out/console" >&2 ;;
    esac
  done
  echo "$status"
}

hostPid=""
run=""
# The device's host: druhost, or the program DRU_VM_HOST names (the smoke
# run's hostile host).
startHost() {
  local sock=$1
  "${DRU_VM_HOST:-$top/build/default/hostsim/druhost}" --ivshmem="$sock" >"$out/druhost.log" 2>&1 &
  hostPid=$!
  # Not a job of this shell's: the smoke run's kill is no news.
  disown "$hostPid"
  local tries=100
  while [ $tries -gt 0 ] && ! [ -S "$sock" ] && kill -0 "$hostPid" 2>/dev/null; do
    sleep 0.1
    tries=$((tries - 1))
  done
  [ -S "$sock" ] && return
  cat "$out/druhost.log" >&2
  die "druhost did not listen at $sock"
}

killHost() {
  echo "vm: killing druhost" >&2
  kill -KILL "$hostPid"
}

stopHost() {
  [ -n "$hostPid" ] || return 0
  kill "$hostPid" 2>/dev/null || true
  local tries=50
  while [ $tries -gt 0 ] && kill -0 "$hostPid" 2>/dev/null; do
    sleep 0.1
    tries=$((tries - 1))
  done
  hostPid=""
}

# The main job: one device request's cost on the host (the user-space
# device with its host process, and with its host in the caller's process)
# and in the guest, then druipc's workloads and the replay in the guest;
# every figure goes to vm/results.md as printed.
mainJob() {
  local a=$1 status=0 results=vm/results.md
  local preload=$top/build/default/hostsim/libhostsim.so cost=$top/build/default/vm/dru_request_cost
  {
    echo "# The main job in a 32-bit x86 guest"
    echo
    echo "Written by \`scripts/vm.sh run\` on $(date -u '+%Y-%m-%d %H:%M UTC'): accelerator $a,"
    echo "$(qemu-system-i386 -version | head -1), guest kernel $(cat "$out/kernel"),"
    echo "${DRU_VM_SMP:-2} vCPUs, ${DRU_VM_MEM:-512} MiB; host: $(nproc) CPUs shared, load $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo "## One device request from its caller (dru_request_cost)"
    echo
    echo "On the host, the user-space device with its host process (druhost):"
    echo
    echo '```'
    LD_PRELOAD=$preload "$cost" 1
    echo '```'
    echo
    echo "On the host, the user-space device with its host in the caller's process:"
    echo
    echo '```'
    DRU_HOSTSIM_HOST=inprocess LD_PRELOAD=$preload "$cost" 1
    echo '```'
  } >"$results.tmp"
  DRU_VM_ACCEL=$a boot "dru_request_cost 1 && druipc stream --seconds 2 && druipc replay --pairs 5 --seconds 2" ||
    status=$?
  {
    echo
    echo "In the guest ($a), through its driver's doorbell page, then druipc's workloads and the replay:"
    echo
    echo '```'
    # The console less the kernel's lines and druipc's progress lines.
    sed -e 's/.*\r//' -e 's/\x1b\[K//g' -e '/^\[ *[0-9.]*\]/d' "$out/console"
    echo '```'
  } >>"$results.tmp"
  mv "$results.tmp" "$results"
  echo "vm: the figures are in $results"
  return "$status"
}

# Host kills mid-stream, one boot each (the device's server cannot come
# back within a boot): every pipe and connection count, $2 trials each; the
# outcomes (vm/kill.sh's last line) counted to vm/kills.md.
killTable() {
  local a=$1 trials=$2 results=vm/kills.md pipe n t outcome
  {
    echo "# Host kills mid-stream in a 32-bit x86 guest"
    echo
    echo "Written by \`scripts/vm.sh kills $trials\` on $(date -u '+%Y-%m-%d %H:%M UTC'): accelerator $a,"
    echo "$(qemu-system-i386 -version | head -1), guest kernel $(cat "$out/kernel"),"
    echo "${DRU_VM_SMP:-2} vCPUs, ${DRU_VM_MEM:-512} MiB; host: $(nproc) CPUs shared, load $(cut -d' ' -f1-3 /proc/loadavg);"
    echo "the tree at $(git log -1 --format='%h (%s)' | cut -c1-90)."
    echo "Each trial boots the guest, streams \`druipc stream --pipe PIPE --connections N\`, kills"
    echo "druhost once all N have connected and a second more (\`vm/kill.sh\`; the driver's"
    echo "host_timeout_ms is 2000), and counts how druipc ended."
    echo
    echo "| pipe | connections | trials | exit 1 at the fatal line | crashes | hangs | other |"
    echo "|---|---|---|---|---|---|---|"
  } >"$results.tmp"
  for pipe in classic slot; do
    for n in 2 8 32; do
      local fatal=0 crash=0 hang=0 other=0
      for t in $(seq "$trials"); do
        DRU_VM_ACCEL=$a DRU_VM_HOST_TIMEOUT_MS=2000 timeout 300 "$0" boot "sh /kill.sh $pipe $n" >/dev/null 2>&1 || true
        outcome=$(grep -a '^vm kill: ' "$out/console" | tail -1)
        outcome=${outcome#vm kill: }
        echo "vm: $pipe, $n connections, trial $t: ${outcome:-no outcome (the boot did not end)}"
        case $outcome in
          fatal) fatal=$((fatal + 1)) ;;
          crash*) crash=$((crash + 1)) ;;
          hang | "") hang=$((hang + 1)) ;;
          *) other=$((other + 1)) ;;
        esac
      done
      echo "| $pipe | $n | $trials | $fatal | $crash | $hang | $other |" >>"$results.tmp"
    done
  done
  mv "$results.tmp" "$results"
  echo "vm: the table is in $results"
}

cmd=${1:-run}
[ $# -eq 0 ] || shift
case $cmd in
  build) build ;;
  boot) boot "$1" ;;
  guest)
    build
    a=$(accel)
    echo "vm: accelerator $a"
    DRU_VM_ACCEL=$a boot "$1"
    ;;
  run)
    build
    a=$(accel)
    echo "vm: accelerator $a"
    if [ $# -gt 0 ]; then
      DRU_VM_ACCEL=$a boot "druipc $*"
    else
      mainJob "$a"
    fi
    ;;
  kills)
    build
    a=$(accel)
    echo "vm: accelerator $a"
    killTable "$a" "${1:-5}"
    ;;
  smoke)
    # Bounded for the test command: a host that stops answering fails a
    # request in 2 s, and the whole boot in 5 minutes.
    if ! qemu-system-i386 -version >/dev/null 2>&1; then
      echo "vm: smoke run skipped: qemu-system-i386 cannot run here"
      exit 0
    fi
    build
    a=$(accel)
    echo "vm: smoke run in the guest ($a)"
    DRU_VM_ACCEL=$a DRU_VM_HOST_TIMEOUT_MS=2000 timeout 300 "$0" boot 'sh /smoke.sh'
    # A second short boot: the driver against a host whose answers are
    # hostile, one case per connection.
    echo "vm: the guest driver against hostile answers ($a)"
    cases=$("$hostileHost" --cases)
    DRU_VM_ACCEL=$a DRU_VM_HOST_TIMEOUT_MS=2000 DRU_VM_HOST=$hostileHost timeout 300 "$0" boot "sh /hostile.sh $cases"
    ;;
  *) die "unknown command $cmd (build, run, guest, kills, smoke)" ;;
esac
