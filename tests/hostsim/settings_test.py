#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The device's settings from the environment: each form a setting takes is
used, and any other ends the program as the device is loaded, with one line
naming the variable and the forms it takes and exit status 2.

    settings_test.py PROBE PRELOAD

PROBE is the preload probe (exit 0 when it reached the device and was
answered channel class 2), run with PRELOAD as its LD_PRELOAD.
"""

import os
import subprocess
import sys

probe, preload = sys.argv[1:3]
failures = 0

CLASS = ("DRU_HOSTSIM_CLASS", "a channel class from 0 to 255")
SPIN = ("DRU_HOSTSIM_IDLE_SPIN_US", "a number of microseconds from 0 to 1000000")
COST = ("DRU_HOSTSIM_REQUEST_COST", "syscall, none or a number of nanoseconds from 1 to 1000000000")
HOST = ("DRU_HOSTSIM_HOST", "inprocess, driver or the absolute path of a druhost's socket "
        "(ivshmem: before it for --ivshmem)")

# (setting, value, the probe's exit status when taken; None when refused)
CASES = [
    (CLASS, "2", 0), (CLASS, "3", 3),  # the probe wants class 2: 3 was answered
    (CLASS, "", 0), (CLASS, "x", None), (CLASS, "256", None), (CLASS, "-1", None),
    (CLASS, "3x", None), (CLASS, "99999999999999999999", None),
    (SPIN, "0", 0), (SPIN, "1000000", 0), (SPIN, "abc", None), (SPIN, "-5", None),
    (SPIN, "1000001", None), (SPIN, "10us", None),
    (COST, "syscall", 0), (COST, "none", 0), (COST, "250", 0), (COST, "bogus", None),
    (COST, "0", None), (COST, "-3", None), (COST, "12ns", None),
    (COST, "1000000001", None), (COST, "9223372036854775807", None),
    (HOST, "inprocess", 0), (HOST, "dru.sock", None), (HOST, "/" + "s" * 120, None),
    (HOST, "ivshmem:dru.sock", None),
]

base = {k: v for k, v in os.environ.items() if not k.startswith("DRU_HOSTSIM_")}
for (name, accepted), value, status in CASES:
    what = "%s=%r" % (name, value)
    env = dict(base, LD_PRELOAD=preload, **{name: value})
    p = subprocess.run([probe], env=env, capture_output=True, text=True)
    err = p.stderr.splitlines()
    if status is None:
        line = "hostsim: %s=%s refused; it takes %s" % (name, value, accepted)
        ok = p.returncode == 2 and err == [line] and p.stdout == ""
    else:
        ok = p.returncode == status and err == []
    if not ok:
        failures += 1
        print("FAIL: %s: exit %d, stdout %r, stderr %r" % (what, p.returncode, p.stdout, err))

sys.exit(1 if failures else 0)
