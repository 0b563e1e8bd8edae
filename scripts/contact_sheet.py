#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A contact sheet of the frames a host drew: a row per recording, a few of
its frames across (the first, the last and some between), in one PNG.

    contact_sheet.py DIR OUT.png [FRAMES]

DIR holds the frames `druipc replay --render=DIR` writes,
<recording>-<pipe>-<frame>-<call>.png; one pipe's frames make a recording's row
(the slot pipe's, where both drew). FRAMES (default 4) is how many across.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from pngfile import read_png, write_png  # noqa: E402

NAME = re.compile(r"^(?P<recording>.+)-(?P<pipe>slot|classic)-(?P<frame>\d+)-\d+\.png$")
GAP = 4
BACKGROUND = (32, 32, 32)


def pick(calls, n):
    """n of the calls, the first and the last among them, evenly between."""
    if len(calls) <= n:
        return calls
    return [calls[round(i * (len(calls) - 1) / (n - 1))] for i in range(n)] if n > 1 else calls[:1]


def frames_by_recording(folder):
    found = {}
    for name in os.listdir(folder):
        m = NAME.match(name)
        if m:
            found.setdefault(m["recording"], {}).setdefault(m["pipe"], []).append(
                (int(m["frame"]), os.path.join(folder, name)))
    return {rec: sorted(pipes.get("slot") or pipes["classic"]) for rec, pipes in found.items()}


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    folder, out = argv[:2]
    across = int(argv[2]) if len(argv) == 3 else 4
    recordings = frames_by_recording(folder)
    if not recordings:
        print("contact_sheet: %s: no frames of druipc replay --render" % folder, file=sys.stderr)
        return 1
    sheet = [[read_png(path) for _, path in pick(frames, across)]
             for _, frames in sorted(recordings.items())]
    cell_w = max(f[0] for row in sheet for f in row)
    cell_h = max(f[1] for row in sheet for f in row)
    width = GAP + across * (cell_w + GAP)
    pixels = [bytearray(bytes(BACKGROUND) * width)
              for _ in range(GAP + len(sheet) * (cell_h + GAP))]
    for r, row in enumerate(sheet):
        for c, (w, h, rows) in enumerate(row):
            x, y = GAP + c * (cell_w + GAP), GAP + r * (cell_h + GAP)
            for i, line in enumerate(rows):
                pixels[y + i][3 * x:3 * (x + w)] = line
    write_png(out, width, len(pixels), [bytes(p) for p in pixels])
    print("contact_sheet: %s: %d recordings, %d frames each at most" % (out, len(sheet), across))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
