# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Progress for the scripts' long steps, sourced by them: a wait is never
# silent for more than half a minute, and a step's own output goes to a log
# that is shown only when the step fails.

# Waits for the child process $1 and returns its status, saying
# "$2: N s so far" every 30 s, followed by what the command "$3"... prints
# when one is given.
wait_saying() {
  local pid=$1 what=$2 waited=0
  shift 2
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    [ $((waited % 30)) -eq 0 ] || continue
    echo "$what: ${waited} s so far$([ $# -eq 0 ] || "$@")"
  done
  wait "$pid"
}

# Runs a command with its output appended to the log $1, then says "$2: done",
# or "$2: FAILED" with the whole log on standard error and status 1.
step() {
  local log=$1 what=$2
  shift 2
  "$@" >>"$log" 2>&1 &
  if wait_saying $! "$what"; then
    echo "$what: done"
    return 0
  fi
  echo "$what: FAILED; its log ($log):" >&2
  cat "$log" >&2
  return 1
}
