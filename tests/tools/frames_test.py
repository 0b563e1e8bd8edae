#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The frame tools on frames made here: the comparison with apitrace's
frames (identical, pixels that differ and by how much, a size that differs,
a frame apitrace has not), and the contact sheet's rows and picks.

    frames_test.py SCRIPTS_DIR
"""

import os
import subprocess
import sys
import tempfile
import unittest

scripts = sys.argv[1]
sys.path.insert(0, os.path.join(scripts, "lib"))
from pngfile import read_png, write_png  # noqa: E402


def frame(path, width, height, value, changed=()):
    """A frame of one grey `value`, with the (x, y, delta) pixels changed."""
    rows = [bytearray([value] * width * 3) for _ in range(height)]
    for x, y, delta in changed:
        rows[y][3 * x] = (value + delta) & 255
    write_png(path, width, height, [bytes(r) for r in rows])


def run(script, *args):
    p = subprocess.run([sys.executable, os.path.join(scripts, script)] + list(args),
                       capture_output=True, text=True)
    return p.returncode, p.stdout.splitlines()


class CompareFrames(unittest.TestCase):
    def test_each_frame_against_apitrace(self):
        with tempfile.TemporaryDirectory() as ref, tempfile.TemporaryDirectory() as host:
            for call in (10, 20, 30):
                frame(os.path.join(ref, "00000%d.png" % call), 4, 3, 100)
            frame(os.path.join(host, "gears-slot-001-10.png"), 4, 3, 100)
            frame(os.path.join(host, "gears-slot-002-20.png"), 4, 3, 100,
                  [(0, 0, 5), (3, 2, -7), (1, 1, 2)])
            status, out = run("compare_frames.py", ref, host)
            self.assertEqual(status, 1)
            self.assertTrue(out[0].endswith("call 20: 3 pixels differ, by at most 7"), out)
            self.assertEqual(out[-1], "compare_frames: 1 of 2 frames identical to apitrace's")
            frame(os.path.join(host, "gears-slot-003-30.png"), 5, 3, 100)
            frame(os.path.join(host, "gears-slot-004-40.png"), 4, 3, 100)
            status, out = run("compare_frames.py", ref, host)
            self.assertIn("call 30: not the size of apitrace's frame", "\n".join(out))
            self.assertIn("call 40: apitrace's replay has no frame here", "\n".join(out))
            for name in os.listdir(host):
                if "-001-" not in name:
                    os.remove(os.path.join(host, name))
            self.assertEqual(run("compare_frames.py", ref, host)[0], 0)


class ContactSheet(unittest.TestCase):
    def test_a_row_per_recording_its_first_and_last_frames_across(self):
        with tempfile.TemporaryDirectory() as d:
            for n, value in ((1, 10), (2, 20), (3, 30)):
                frame(os.path.join(d, "a-slot-%03d-%d.png" % (n, 100 + n)), 4, 2, value)
                frame(os.path.join(d, "a-classic-%03d-%d.png" % (n, 100 + n)), 4, 2, 99)
            frame(os.path.join(d, "b-classic-001-7.png"), 3, 3, 50)
            out = os.path.join(d, "sheet.png")
            self.assertEqual(run("contact_sheet.py", d, out, "2")[0], 0)
            width, height, rows = read_png(out)
            gap, cell_w, cell_h = 4, 4, 3
            self.assertEqual((width, height), (gap + 2 * (cell_w + gap), gap + 2 * (cell_h + gap)))
            first, last = rows[gap][3 * gap], rows[gap][3 * (2 * gap + cell_w)]
            self.assertEqual((first, last), (10, 30))  # the slot pipe's first and last
            self.assertEqual(rows[2 * gap + cell_h][3 * gap], 50)  # b's row, its only frame


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
