#!/bin/sh
# The smoke run in the guest, against druhost: both pipes connect and carry
# a verified stream, the stored recording replays verified on both, and a
# host killed mid-stream ends the program with the library's fatal line
# (the driver gives up on an unanswered request after its host_timeout_ms).
fail() {
  echo "vm smoke: $*"
  exit 1
}

druipc stream --pipe both --workload frame --seconds 0.3 || fail "the stream was not verified"
druipc replay --pairs 1 --seconds 0 || fail "the replay was not verified"

druipc stream --pipe slot --workload frame --seconds 60 >/tmp/killed.out 2>&1 &
pid=$!
# Mid-stream: once the library has connected (its log says so), and a
# second more.
tries=300
until grep -q "New SOCKET connection" /tmp/druipc-log-* 2>/dev/null || [ $tries -eq 0 ]; do
  sleep 0.1
  tries=$((tries - 1))
done
sleep 1
# The image script kills druhost when it reads this line.
echo "vm: kill the host"
wait $pid && fail "druipc went on without its host"
grep -h -E "Connection closed by host|_hppIoctl\([0-9]+\): ioctl\(\) failed" /tmp/druipc-log-* ||
  fail "no fatal line from the library: $(cat /tmp/killed.out /tmp/druipc-log-* 2>/dev/null)"
echo "vm smoke: the host killed mid-stream ended druipc with the library's fatal line"
