#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""druhost's command line: a socket path that is empty (an abstract socket)
or relative, and an argument it does not take, are refused in one line with
exit status 2, before anything listens.

    druhost_args_test.py DRUHOST
"""

import subprocess
import sys

druhost = sys.argv[1]
failures = 0

# (arguments, the one line expected on standard error; None: the usage)
CASES = [
    (["--listen="], 'druhost: the socket path "" refused; it takes an absolute path'),
    (["--listen=dru.sock"], 'druhost: the socket path "dru.sock" refused; it takes an absolute path'),
    (["--ivshmem="], 'druhost: the socket path "" refused; it takes an absolute path'),
    (["--listen=/" + "s" * 120], "druhost: socket path too long: /" + "s" * 120),
    (["--bogus"], None),
    (["--fd=x"], None),
    (["--listen=/tmp/x", "--hostile=abc"], None),
]

for args, line in CASES:
    p = subprocess.run([druhost] + args, capture_output=True, text=True, timeout=10)
    err = p.stderr.splitlines()
    ok = p.returncode == 2 and p.stdout == "" and err and err[0].startswith(
        line if line else "usage: druhost")
    if line and err != [line]:
        ok = False
    if not ok:
        failures += 1
        print("FAIL: %s: exit %d, stderr %r" % (args, p.returncode, err))

sys.exit(1 if failures else 0)
