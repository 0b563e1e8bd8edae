#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Sets each frame a host drew against apitrace's replay of the same call:
a line per frame, identical or how many pixels differ and by how much at
most (the largest difference of a colour channel), then a total.

    compare_frames.py REFERENCE_DIR HOST_DIR

REFERENCE_DIR holds eglretrace's snapshots (<call>.png, any prefix before
the call's digits), HOST_DIR the frames of `druipc replay --render=DIR`
(<recording>-<pipe>-<frame>-<call>.png). Exit status 0 when every frame the host
drew is identical to the reference's, 1 otherwise, 2 for usage errors.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from pngfile import read_png  # noqa: E402

CALL = re.compile(r"(\d+)\.png$")


def by_call(folder):
    frames = {}
    for name in sorted(os.listdir(folder)):
        m = CALL.search(name)
        if m:
            frames.setdefault(int(m.group(1)), []).append(os.path.join(folder, name))
    return frames


def difference(reference, drawn):
    """(pixels that differ, the largest channel difference), or None when
    the sizes differ."""
    (rw, rh, rrows), (dw, dh, drows) = read_png(reference), read_png(drawn)
    if (rw, rh) != (dw, dh):
        return None
    pixels = largest = 0
    for a, b in zip(rrows, drows):
        if a == b:
            continue
        for x in range(0, len(a), 3):
            d = max(abs(a[x + i] - b[x + i]) for i in range(3))
            pixels += d > 0
            largest = max(largest, d)
    return pixels, largest


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    reference, drawn = by_call(argv[0]), by_call(argv[1])
    identical = total = 0
    for call, paths in sorted(drawn.items()):
        for path in paths:
            total += 1
            if call not in reference:
                print("%s: call %d: apitrace's replay has no frame here" % (path, call))
                continue
            d = difference(reference[call][0], path)
            if d is None:
                print("%s: call %d: not the size of apitrace's frame" % (path, call))
            elif d[0]:
                print("%s: call %d: %d pixels differ, by at most %d" % (path, call, d[0], d[1]))
            else:
                identical += 1
    print("compare_frames: %d of %d frames identical to apitrace's" % (identical, total))
    return 0 if total and identical == total else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
