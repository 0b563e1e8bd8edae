#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# One host killed mid-stream in the guest: druipc streams on pipe $1 over
# $2 connections, each on its own thread; once all have connected, and a
# second more, the image script kills druhost at the cue line. The driver
# fails each request its host leaves unanswered after host_timeout_ms, so
# druipc must end at the library's fatal line with exit status 1. The
# outcome is the last line, which the image script reads:
#   vm kill: fatal            exit 1 at the library's fatal line
#   vm kill: crash SIGNAL     ended by a signal
#   vm kill: hang             still running 30 s after its host was killed
#   vm kill: status S         any other exit status
#   vm kill: no fatal line    exit 1 without the library's fatal line
pipe=$1
n=$2
rm -f /tmp/druipc-log-* /tmp/hung
druipc stream --pipe "$pipe" --connections "$n" --workload frame --seconds 60 >/tmp/killed.out 2>&1 &
pid=$!
tries=600
until [ "$(cat /tmp/druipc-log-* 2>/dev/null | grep -c "New SOCKET connection")" -ge "$n" ] ||
  [ $tries -eq 0 ]; do
  sleep 0.1
  tries=$((tries - 1))
done
sleep 1
echo "vm: kill the host"
(
  sleep 30
  kill -KILL $pid 2>/dev/null && : >/tmp/hung
) &
watchdog=$!
wait $pid
status=$?
kill $watchdog 2>/dev/null
if [ -e /tmp/hung ]; then
  echo "vm kill: hang"
elif [ $status -gt 128 ]; then
  echo "vm kill: crash $(kill -l $((status - 128)))"
elif [ $status -ne 1 ]; then
  echo "vm kill: status $status"
elif grep -q -h -E "Connection closed by host|_hppIoctl\([0-9]+\): ioctl\(\) failed" /tmp/druipc-log-*; then
  echo "vm kill: fatal"
else
  echo "vm kill: no fatal line"
fi
