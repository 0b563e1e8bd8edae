#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Bad input to `druipc replay` and to the trace converter: what is not a
regular file or is too large, truncated, corrupt and foreign files, an
unknown opcode, a size that disagrees with its payload. Each must give one error line naming the file and where it went
wrong, the right exit status, and no replay row.

    stream_input_test.py DRUIPC STORED_STREAM CONVERTER LIBDRULOGGER

An empty LIBDRULOGGER (for a build whose library python3 cannot load)
leaves the converter's cases out.
"""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

druipc, stored, converter, lib = sys.argv[1:5]
failures = 0
OPCODE = 0x100  # the first name's opcode in a version 3 file


def stream(names, records, blobs=(), frames=None, version=1):
    """A stream file as the converter writes one (of version 1: no sections)."""
    def entry(data):
        return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)
    # From version 3 on each name comes with its opcode on the wire.
    ops = [struct.pack("<I", OPCODE + i) if version >= 3 else b"" for i in range(len(names))]
    body = b"".join(o + entry(n) for o, n in zip(ops, names)) + b"".join(entry(b) for b in blobs)
    body += b"".join(records)
    if frames is None:
        frames = sum(r == struct.pack("<I", 4) for r in records)
    return b"DRUGLS1\n" + struct.pack("<6I", version, len(names), len(blobs), len(records), frames,
                                      zlib.crc32(body)) + body


def command(opcode, size, argc=0, pieces=(), reply=0):
    rec = struct.pack("<7I", 1, opcode, size, reply, 7, argc, len(pieces))
    rec += struct.pack("<%dI" % argc, *range(argc))
    return rec + b"".join(struct.pack("<6I", *p) for p in pieces)


def check(what, ok, detail=""):
    global failures
    if not ok:
        failures += 1
        print("FAIL: %s %s" % (what, detail))


def run(args):
    p = subprocess.run(args, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr.strip().splitlines()


good = open(stored, "rb").read()
flipped = bytearray(good)
flipped[len(good) // 2] ^= 0x40
frame = struct.pack("<I", 4)
section = struct.pack("<II", 5, 5) + b"scene\0\0\0"


def rendering(*records, blobs=(), frames=0):
    """A version 3 file: context 1 current on surface 1 of 320x240, then the
    records."""
    head = [struct.pack("<6I", 6, 1, 0, 2, 0, 0), struct.pack("<4I", 7, 1, 1, 1),
            struct.pack("<4I", 8, 1, 320, 240)]
    return stream([b"glGetError"], head + list(records), blobs, frames, version=3)


def v3frame(width, height):
    return struct.pack("<6I", 4, 9, 1, width, height, 0)


def answer(offset, unit, stride):
    return struct.pack("<5I", 10, offset, unit, stride, 0)

def fifo(tmp):
    path = os.path.join(tmp, "a-pipe")
    os.mkfifo(path)
    return path


def oversized(tmp):
    path = os.path.join(tmp, "oversized.dgls")
    with open(path, "wb") as f:
        f.truncate(256 * 2**20 + 1)  # sparse: nothing is written
    return path


# name, file bytes (or what makes the path), what the one error line must say
bad_streams = [
    ("a directory", lambda tmp: tmp, "a directory, not a stream file"),
    ("a device", lambda tmp: "/dev/zero", "a device, not a stream file"),
    ("a pipe", fifo, "a pipe, not a stream file"),
    ("a file beyond the largest size", oversized, "more than a stream file's 256 MiB"),
    ("truncated in the header", good[:20], "offset 0: not a stream file"),
    ("truncated in the blobs", good[:len(good) // 2], "truncated"),
    ("truncated by one byte", good[:-1], "truncated"),
    ("a changed byte", bytes(flipped), "corrupt"),
    ("a foreign file", open(druipc, "rb").read(4096), "offset 0: not a stream file"),
    ("another version", good[:8] + struct.pack("<I", 4) + good[12:], "offset 8: version 4"),
    ("a section in a version-1 file", stream([b"glClear"], [section]), "unknown record kind 5"),
    ("a section's label past the end", stream([b"glClear"], [section[:10]], version=2),
     "truncated: a section's label"),
    ("an unknown opcode", stream([b"glFlush"], [command(1, 8)]), "offset 44: unknown opcode 1"),
    ("a size beyond its payload", stream([b"glClear"], [command(0, 12)]),
     "says 12 bytes, its payload makes 8"),
    ("a size short of its payload", stream([b"glClear"], [command(0, 8, argc=1)]),
     "says 8 bytes, its payload makes 12"),
    ("a piece past its blob", stream([b"glBufferData"], [command(0, 24, pieces=[(0, 0, 0, 0, 0, 16)])],
                                     blobs=[b"x" * 8]), "piece reaches byte 16 of a blob of 8"),
    ("an unknown record kind", stream([b"glClear"], [struct.pack("<I", 9)]),
     "unknown record kind 9"),
    ("a frame count that disagrees", stream([b"glClear"], [frame], frames=2), "header says 2 frames"),
    ("bytes after the last record", stream([b"glClear"], [frame]) + b"\0" * 4,
     "bytes after the last record"),
    ("a frame not of its surface's size", rendering(v3frame(320, 200), frames=1),
     "frame of call 9 shows surface 1 at 320x200, not its size"),
    ("an answer beyond its reply", rendering(command(OPCODE, 8, reply=4), answer(2, 4, 4),
                                             blobs=[b"\0" * 4]),
     "answer of 4 bytes at 2 is not inside a reply of 4"),
    ("an answer with no command before it", rendering(answer(0, 4, 4), blobs=[b"\0" * 4]),
     "not inside a reply of 0"),
    ("a version 3 size without its piece's padding",
     rendering(command(OPCODE, 11, pieces=[(0, 0, 0, 0, 0, 3)]), blobs=[b"abc"]),
     "says 11 bytes, its payload makes 12"),
    ("an opcode the name table does not give", rendering(command(OPCODE + 1, 8)),
     "unknown opcode 257"),
    ("a context current that was never made", rendering(struct.pack("<4I", 7, 2, 1, 1)),
     "context 2 made current, not there"),
    ("a context that shares with none there", rendering(struct.pack("<6I", 6, 2, 5, 2, 0, 0)),
     "context 2 shares with context 5, which is not there"),
]

with tempfile.TemporaryDirectory() as tmp:
    for name, data, says in bad_streams:
        if callable(data):
            path = data(tmp)
        else:
            path = os.path.join(tmp, name.replace(" ", "_") + ".dgls")
            with open(path, "wb") as f:
                f.write(data)
        status, out, err = run([druipc, "replay", path, "--seconds", "0"])
        check(name + ": exit 1", status == 1, "(got %d)" % status)
        check(name + ": one error line", len(err) == 1, repr(err))
        check(name + ": names the file and what", err and path in err[0] and says in err[0],
              repr(err))
        check(name + ": nothing played", out == "", repr(out))

    # Every version plays: a version-1 file, sections of version 2, what a
    # host renders by in version 3.
    rendered = rendering(command(OPCODE, 8, reply=4), answer(0, 4, 4), v3frame(320, 240),
                         blobs=[b"\0" * 4], frames=1)
    for version, data in ((1, stream([b"glClear"], [command(0, 8), frame])),
                          (2, stream([b"glClear"], [section, command(0, 8), frame], version=2)),
                          (3, rendered)):
        path = os.path.join(tmp, "version%d.dgls" % version)
        with open(path, "wb") as f:
            f.write(data)
        status, out, err = run([druipc, "replay", path, "--seconds", "0"])
        check("version %d plays" % version, status == 0, "(got %d) %r" % (status, err))

    # Only version 3 carries what a host renders by: older files are refused
    # in one line before any host starts.
    for version in (1, 2):
        path = os.path.join(tmp, "version%d.dgls" % version)
        status, out, err = run([druipc, "replay", "--render", path])
        check("rendering version %d: exit 1, one line naming the file, nothing played" % version,
              status == 1 and len(err) == 1 and path in err[0] and out == "" and
              "version %d, without what a host renders by" % version in err[0], repr((out, err)))

    status, out, err = run([druipc, "replay", os.path.join(tmp, "missing.dgls")])
    check("a missing file: exit 1, one line", status == 1 and len(err) == 1, repr(err))

    # Every file is checked before any is played.
    bad = os.path.join(tmp, "a_changed_byte.dgls")
    status, out, err = run([druipc, "replay", stored, bad, "--seconds", "0"])
    check("a bad file after a good one: exit 1, one line, nothing played",
          status == 1 and len(err) == 1 and bad in err[0] and out == "", repr((out, err)))
    status, out, err = run([druipc, "info", bad])
    check("info of a bad file: exit 1, one line", status == 1 and len(err) == 1 and out == "",
          repr((out, err)))

    for args in (["replay", "--pipe", "tube"], ["replay", "--seconds"], ["info", stored, stored]):
        status, out, err = run([druipc] + args)
        check("%s: exit 2, one line" % args, status == 2 and len(err) == 1, repr(err))

    # The converter: a file apitrace cannot read, and usage.
    if not lib:
        sys.exit(1 if failures else 0)
    notrace = os.path.join(tmp, "not-a-trace.trace")
    with open(notrace, "wb") as f:
        f.write(b"no trace here\n")
    out_path = os.path.join(tmp, "out.dgls")
    status, out, err = run([sys.executable, converter, "--lib", lib, "-o", out_path, notrace])
    check("converter, no trace: exit 1", status == 1, "(got %d)" % status)
    check("converter, no trace: one line naming it", len(err) == 1 and notrace in err[0], repr(err))
    check("converter, no trace: nothing written", not os.path.exists(out_path))
    status, out, err = run([sys.executable, converter, "--lib", lib, notrace])
    check("converter without -o: exit 2", status == 2, "(got %d)" % status)

sys.exit(1 if failures else 0)
