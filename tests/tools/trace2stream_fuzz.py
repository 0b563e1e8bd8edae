#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A fuzz pass of the trace converter over real recordings: one whole-number
argument of one call (a stride, a count, a size, a dimension, a length, a
pixel-store value, ...) at a time is set to a hostile value, and the trace up
to a few calls past it is converted in a child process. Each mutant must
give a conversion or a refusal of one line; a crash, a hang or any other
error is a finding. Prints the tally and exits 1 on a finding.

    trace2stream_fuzz.py CONVERTER LIBDRULOGGER MUTANTS TRACE...

The traces are apitrace recordings (scripts/record-trace.sh makes them).
"""

import importlib.util
import io
import os
import random
import signal
import sys

converter_path, lib_path, mutants = sys.argv[1], sys.argv[2], int(sys.argv[3])
found = importlib.util.spec_from_file_location("trace2stream", converter_path)
t2s = importlib.util.module_from_spec(found)
found.loader.exec_module(t2s)
helpers = t2s.Helpers(lib_path)

HOSTILE = [-1, -2, -4096, -(1 << 31), (1 << 31) - 1, 1 << 31, (1 << 32) - 1, 1 << 32,
           1 << 40, (1 << 63) - 1, 0, 3, 1 << 20, 1 << 28]
# Calls converted past the mutated one.
AFTER = 40


def targets(calls):
    """(call index, argument name) of every whole-number argument of a GL call."""
    return [(i, k) for i, c in enumerate(calls) if c.name.startswith("gl")
            for k, v in c.args.items() if isinstance(v, int) and not isinstance(v, bool)]


def convert(calls):
    """The calls converted as the converter converts a trace."""
    t2s.Converter(helpers, t2s.Writer(), t2s.Report()).convert(calls, "fuzz")


def run_mutant(calls, at, name, value):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        sys.stdout = sys.stderr = io.StringIO()
        quiet = os.open(os.devnull, os.O_WRONLY)  # the helpers' own log lines
        os.dup2(quiet, 2)
        calls[at].args[name] = value
        status = 0
        try:
            convert(calls[:at + AFTER])
            message = ""
        except t2s.Failure as e:
            message, status = str(e), 3
            if "\n" in message:
                status = 4
        except Exception as e:  # noqa: BLE001 - any other error is the finding
            message, status = "%s: %s" % (type(e).__name__, e), 4
        os.write(w, message.encode()[:4000])
        os._exit(status)
    os.close(w)
    signal.alarm(60)
    _, status = os.waitpid(pid, 0)
    signal.alarm(0)
    message = os.read(r, 4000).decode(errors="replace")
    os.close(r)
    return status, message


def main():
    rng = random.Random(28)
    traces = [(p, t2s.read_trace(p)) for p in sys.argv[4:]]
    tally = {"converted": 0, "refused": 0}
    findings = []
    for n in range(mutants):
        path, calls = traces[n % len(traces)]
        at, name = rng.choice(targets(calls))
        value = rng.choice(HOSTILE + [rng.randrange(-(1 << 33), 1 << 33)])
        status, message = run_mutant(calls, at, name, value)
        what = "%s: call %d %s %s=%d" % (os.path.basename(path), calls[at].no, calls[at].name,
                                         name, value)
        if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
            tally["converted"] += 1
        elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3:
            tally["refused"] += 1
        else:
            findings.append("%s: %s" % (what, message or "ended by signal %d" %
                                        os.WTERMSIG(status)))
    print("trace2stream_fuzz: %d mutants of %d traces: %d converted, %d refused in one line, "
          "%d findings" % (mutants, len(traces), tally["converted"], tally["refused"],
                           len(findings)))
    for f in findings:
        print("  finding: %s" % f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
