#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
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

# The cue line must reach the console: the outcome is read back from a copy.
sh /kill.sh slot 1 | tee /tmp/kill.outcome
outcome=$(tail -1 /tmp/kill.outcome)
[ "$outcome" = "vm kill: fatal" ] ||
  fail "$outcome: $(cat /tmp/killed.out /tmp/druipc-log-* 2>/dev/null)"
echo "vm smoke: the host killed mid-stream ended druipc with the library's fatal line"
