#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The guest driver against a host whose answers are hostile: the host's
# fault script answers the first SEND or RECV of each connection, in the
# order they open, with its next case (a count beyond the region, a
# negative one, the kernel's restart codes, unknown statuses and errnos).
# Each of the $1 cases must end druipc at the library's fatal line with
# EPROTO (errno 71), and the guest's kernel must log no oops or warning
# meanwhile (the boot's own lines, under an emulated CPU, may hold some).
fail() {
  echo "vm hostile: $*"
  exit 1
}

cases=$1
booted=$(dmesg | wc -l)
i=1
while [ "$i" -le "$cases" ]; do
  rm -f /tmp/druipc-log-*
  druipc stream --pipe classic --workload frame --seconds 0.3 >/tmp/hostile.out 2>&1
  status=$?
  [ $status -eq 1 ] || fail "case $i: druipc ended with status $status: $(cat /tmp/hostile.out)"
  grep -q "ioctl() failed: ret -1, errno 71" /tmp/druipc-log-* &&
    grep -q "Connection closed by host" /tmp/druipc-log-* ||
    fail "case $i: no fatal line with EPROTO: $(cat /tmp/druipc-log-* 2>/dev/null)"
  i=$((i + 1))
done
if dmesg | tail -n +$((booted + 1)) | grep -E "Oops|BUG:|WARNING:|Call Trace|general protection"; then
  fail "the guest's kernel logged the lines above"
fi
echo "vm hostile: $cases hostile answers each ended druipc at the library's fatal line with EPROTO; no oops"
