#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Converts apitrace recordings of GL ES applications into a stream file
(the format is described in tools/glstream/glstream.h).

Each GL ES call becomes one command as the wire carries it to a host that
renders (tools/glapi/glapi.py; trace_wire.py places it): opcode, total size,
a word or two per parameter, the pointer data after them, the recording's
own object names and locations. Sizes follow GL ES 3.2's rules for the call: image data from the
dimensions, format, type and the pixel-store state; queries by what GL
writes; client arrays from the draw that reads them. The library's own
helpers (through ctypes on libDruLogger.so) are asked the same questions,
and where their answer differs from GL's, the stream carries GL's and the
report lists the call with both. Each size is also compared with what
apitrace recorded. A call the converter cannot size refuses the trace.

Writes into a mapped buffer, which apitrace records as memcpy calls at the
unmap or flush that publishes them, go as the data an encoder sends for
them: one druMappedWrite command (target, offset from the buffer's start,
the bytes) per write, in the place of the memcpy. A map for reading answers
the mapped range's bytes.

Each trace is also replayed by apitrace's own replay (trace_egl.py) for its
frames' reference, and its EGL calls give each context, surface and frame
what a host that renders needs.

Each trace given starts a section of the stream, labelled with the trace
file's name without its extension: a program, or one scene of one.

    trace2stream.py --lib build/default/lib/libDruLogger.so -o OUT TRACE...

The report on standard output ends with the bytes apitrace recorded against
the bytes written, per kind of data. Exit status: 0 when written, 1 when a
trace cannot be read or converted, 2 for usage errors.
"""

import argparse
import ctypes
import hashlib
import os
import pickle
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, "/usr/lib/apitrace/scripts")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from trace_egl import ANSWER, FRAME, EglState, Failure, digest, replay_frames  # noqa: E402
from trace_wire import API, Encoder, bounded, checked_lengths, flat, scalar_words  # noqa: E402
try:
    import unpickle  # noqa: F401  (its Pointer class is in the pickles)
except ImportError:
    unpickle = None

VERSION = 3

GL_UNPACK_ROW_LENGTH = 0x0CF2
GL_UNPACK_SKIP_ROWS = 0x0CF3
GL_UNPACK_SKIP_PIXELS = 0x0CF4
GL_UNPACK_ALIGNMENT = 0x0CF5
GL_PACK_ROW_LENGTH = 0x0D02
GL_PACK_SKIP_ROWS = 0x0D03
GL_PACK_SKIP_PIXELS = 0x0D04
GL_PACK_ALIGNMENT = 0x0D05
GL_UNPACK_SKIP_IMAGES = 0x806D
GL_UNPACK_IMAGE_HEIGHT = 0x806E
GL_PIXEL_PACK_BUFFER = 0x88EB
GL_PIXEL_UNPACK_BUFFER = 0x88EC
GL_MAP_READ_BIT = 0x0001
GL_MAP_WRITE_BIT = 0x0002
GL_MAP_PERSISTENT_BIT = 0x0040
GL_MAP_COHERENT_BIT = 0x0080
GL_WRITE_ONLY = 0x88B9
GL_READ_ONLY = 0x88B8
GL_READ_WRITE = 0x88BA
GL_SHADER_SOURCE_LENGTH = 0x8B88

PIXEL_STORE = {
    GL_UNPACK_ALIGNMENT: ("unpack", "alignment"), GL_UNPACK_ROW_LENGTH: ("unpack", "row_length"),
    GL_UNPACK_IMAGE_HEIGHT: ("unpack", "image_height"),
    GL_UNPACK_SKIP_PIXELS: ("unpack", "skip_pixels"), GL_UNPACK_SKIP_ROWS: ("unpack", "skip_rows"),
    GL_UNPACK_SKIP_IMAGES: ("unpack", "skip_images"),
    GL_PACK_ALIGNMENT: ("pack", "alignment"), GL_PACK_ROW_LENGTH: ("pack", "row_length"),
    GL_PACK_SKIP_PIXELS: ("pack", "skip_pixels"), GL_PACK_SKIP_ROWS: ("pack", "skip_rows"),
}

# GL ES 3.2's pixel formats with their components, the types of one
# component each, and the packed types with the formats they go with.
FORMAT_COMPONENTS = {
    0x1903: 1, 0x8D94: 1,  # GL_RED, GL_RED_INTEGER
    0x8227: 2, 0x8228: 2,  # GL_RG, GL_RG_INTEGER
    0x1907: 3, 0x8D98: 3,  # GL_RGB, GL_RGB_INTEGER
    0x1908: 4, 0x8D99: 4,  # GL_RGBA, GL_RGBA_INTEGER
    0x80E1: 4,             # GL_BGRA_EXT
    0x1909: 1, 0x1906: 1, 0x190A: 2,  # GL_LUMINANCE, GL_ALPHA, GL_LUMINANCE_ALPHA
    0x1902: 1, 0x1901: 1,  # GL_DEPTH_COMPONENT, GL_STENCIL_INDEX
}
COMPONENT_TYPES = {
    0x1400: 1, 0x1401: 1,  # GL_BYTE, GL_UNSIGNED_BYTE
    0x1402: 2, 0x1403: 2,  # GL_SHORT, GL_UNSIGNED_SHORT
    0x1404: 4, 0x1405: 4,  # GL_INT, GL_UNSIGNED_INT
    0x140B: 2, 0x8D61: 2,  # GL_HALF_FLOAT, GL_HALF_FLOAT_OES
    0x1406: 4,             # GL_FLOAT
}
RGB, RGBA, RGBA_INTEGER, DEPTH_STENCIL = 0x1907, 0x1908, 0x8D99, 0x84F9
PACKED_TYPES = {
    0x8363: (2, {RGB}),                  # GL_UNSIGNED_SHORT_5_6_5
    0x8033: (2, {RGBA}),                 # GL_UNSIGNED_SHORT_4_4_4_4
    0x8034: (2, {RGBA}),                 # GL_UNSIGNED_SHORT_5_5_5_1
    0x8368: (4, {RGBA, RGBA_INTEGER}),   # GL_UNSIGNED_INT_2_10_10_10_REV
    0x8C3B: (4, {RGB}),                  # GL_UNSIGNED_INT_10F_11F_11F_REV
    0x8C3E: (4, {RGB}),                  # GL_UNSIGNED_INT_5_9_9_9_REV
    0x84FA: (4, {DEPTH_STENCIL}),        # GL_UNSIGNED_INT_24_8
    0x8DAD: (8, {DEPTH_STENCIL}),        # GL_FLOAT_32_UNSIGNED_INT_24_8_REV
}

INDEX_FORMATS = {0x1401: "B", 0x1403: "H", 0x1405: "I"}

# Queries whose values GL counts from the parameter name (the argument
# pname); the library's glUtilsParamSize is asked too.
PARAM_QUERIES = {
    "glGetIntegerv", "glGetFloatv", "glGetBooleanv", "glGetInteger64v",
    "glGetShaderiv", "glGetProgramiv", "glGetTexParameteriv", "glGetTexParameterfv",
    "glGetBufferParameteriv", "glGetBufferParameteri64v", "glGetRenderbufferParameteriv",
    "glGetFramebufferAttachmentParameteriv", "glGetVertexAttribiv", "glGetVertexAttribfv",
    "glGetTexLevelParameteriv", "glGetTexLevelParameterfv",
}
PARAM_SETTERS = {"glTexParameteriv", "glTexParameterfv"}
MAPS = {"glMapBufferRange", "glMapBufferRangeEXT", "glMapBuffer", "glMapBufferOES"}
UNMAPS = {"glUnmapBuffer", "glUnmapBufferOES"}
SYNC_RETURNS = {"glFenceSync", "glFenceSyncAPPLE"}
FRAME_ENDS_WITHOUT_SWAP = {"glFinish", "glReadPixels"}
IMAGE_CALL = re.compile(r"^glTex(Sub)?Image[23]D(OES|EXT)?$")
COMPRESSED_CALL = re.compile(r"^glCompressedTex(Sub)?Image[23]D(OES|EXT)?$")
DRAW_CALL = re.compile(r"^glDraw(Arrays|Elements|RangeElements)(Instanced)?(BaseVertex)?"
                       r"(EXT|OES|ANGLE|NV)?$")
ATTRIB_POINTER = re.compile(r"^glVertexAttrib(I?)Pointer(EXT|OES|ARB)?$")
ATTRIB_DIVISOR = re.compile(r"^glVertexAttribDivisor(EXT|ANGLE|NV)?$")
# Answers that must agree with the recording's, whatever the GL.
STATUS_RETURNS = {"glGetError", "glCheckFramebufferStatus", "glCheckFramebufferStatusOES"}
STATUS_PARAMS = {0x8B80, 0x8B81, 0x8B82, 0x8B83}  # DELETE, COMPILE, LINK, VALIDATE_STATUS
GL_RGBA, GL_UNSIGNED_BYTE = 0x1908, 0x1401
INTEGER_TYPES = {0x1400, 0x1401, 0x1402, 0x1403, 0x1404, 0x1405}


class Mapping:
    """A buffer's range mapped: where apitrace saw it, from which offset of
    the buffer, how long (None: to the end), the call, whether it writes and
    whether apitrace recorded a write into it."""

    def __init__(self, base, offset, length, call, writes):
        self.base, self.offset, self.length = base, offset, length
        self.call, self.writes, self.written = call, writes, False


class PixelStore:
    def __init__(self):
        self.alignment = 4
        self.row_length = 0
        self.image_height = 0
        self.skip_pixels = 0
        self.skip_rows = 0
        self.skip_images = 0


def group_bytes(fmt, gltype):
    """Bytes of one pixel of the format/type pair, or None when GL ES 3.2
    defines no such pair."""
    if gltype in PACKED_TYPES:
        size, formats = PACKED_TYPES[gltype]
        return size if fmt in formats else None
    if fmt in FORMAT_COMPONENTS and gltype in COMPONENT_TYPES:
        return FORMAT_COMPONENTS[fmt] * COMPONENT_TYPES[gltype]
    return None


def image_bytes(width, height, depth, group, store, three_d):
    """Bytes GL reads (or writes) for an image: ES 3.2's section 8.4.3 with
    the row length, image height, skips and alignment of `store`; the last
    row is not padded."""
    if width <= 0 or height <= 0 or depth <= 0:
        return 0
    a = store.alignment
    row = (group * (store.row_length or width) + a - 1) // a * a
    image = row * (store.image_height or height) if three_d else 0
    skip = store.skip_pixels * group + store.skip_rows * row
    if three_d:
        skip += store.skip_images * image
    return skip + (depth - 1) * image + (height - 1) * row + width * group


def value_bytes(name):
    """Bytes of one value that a query writes or a call reads."""
    if "64" in name:
        return 8
    return 1 if "Boolean" in name else 4


class Helpers:
    """The library's GL helpers, through ctypes."""

    def __init__(self, path):
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            raise Failure("%s: cannot load the library (%s)" % (path, e))
        self.sizeof = lib.glSizeof
        self.sizeof.argtypes = [ctypes.c_uint]
        self.param_size = lib.glUtilsParamSize
        self.param_size.argtypes = [ctypes.c_uint]
        self.pixel_bits = lib.glUtilsPixelBitSize
        self.pixel_bits.argtypes = [ctypes.c_uint, ctypes.c_uint]
        self.source_len = lib.glUtilsCalcShaderSourceLen
        self.source_len.argtypes = [ctypes.POINTER(ctypes.c_char_p),
                                    ctypes.POINTER(ctypes.c_int), ctypes.c_int]
        self.pack_strings = lib.glUtilsPackStrings
        self.pack_strings.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p),
                                      ctypes.POINTER(ctypes.c_int), ctypes.c_int]
        self.pack_pointer = lib.glUtilsPackPointerData
        self.pack_pointer.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]

    def element_size(self, components, gltype):
        size = self.sizeof(gltype) * components
        return size // 4 if gltype in (0x8368, 0x8D9F) else size

    def strings(self, strings, lengths):
        n = len(strings)
        arr = (ctypes.c_char_p * n)(*[s.encode("latin-1") for s in strings])
        lens = None if lengths is None else (ctypes.c_int * n)(*lengths)
        total = self.source_len(arr, lens, n)
        dst = ctypes.create_string_buffer(total + 1)
        self.pack_strings(dst, arr, lens, n)
        return total, dst.raw[:total]

    def pack(self, src, components, gltype, stride, total):
        dst = ctypes.create_string_buffer(total)
        self.pack_pointer(dst, src, components, gltype, stride, total)
        return dst.raw


class Report:
    def __init__(self):
        self.checked = {}
        self.disagreements = []
        self.kinds = {}  # kind of data -> [bytes apitrace recorded, bytes written]

    def check(self, helper, call, ours, theirs, what):
        self.checked[helper] = self.checked.get(helper, 0) + 1
        if ours != theirs:
            self.disagreements.append("call %d %s: %s gives %s, %s" %
                                      (call.no, call.name, helper, ours, what % theirs))

    def bytes(self, kind, recorded, written):
        k = self.kinds.setdefault(kind, [0, 0])
        k[0] += recorded
        k[1] += written


class Call:
    def __init__(self, t):
        self.no, self.name, args, self.ret, self.flags = t
        self.args = dict(args)
        self.order = [name for name, _ in args]


def read_trace(path):
    if not os.path.isfile(path):
        raise Failure("%s: no such trace" % path)
    if unpickle is None:
        raise Failure("%s: cannot read it without the apitrace package's unpickler" % path)
    try:
        proc = subprocess.Popen(["apitrace", "pickle", path], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError as e:
        raise Failure("%s: cannot run apitrace (%s)" % (path, e.strerror))
    calls = []
    try:
        while True:
            try:
                calls.append(Call(pickle.load(proc.stdout)))
            except EOFError:
                break
    except (pickle.UnpicklingError, ValueError, TypeError) as e:
        proc.kill()
        raise Failure("%s: apitrace's output breaks off after call %d (%s)" %
                      (path, calls[-1].no if calls else -1, e))
    err = proc.stderr.read().decode(errors="replace").strip().splitlines()
    if proc.wait() != 0 or not calls:
        raise Failure("%s: apitrace cannot read it (%s)" %
                      (path, err[-1] if err else "no calls"))
    return calls


class Writer:
    """Builds the stream: name, blob and record tables."""

    def __init__(self):
        self.names = []
        self.opcodes = {}
        self.blobs = []
        self.blob_ids = {}
        self.records = []
        self.frames = 0
        self.commands = 0
        self.command_bytes = 0
        self.round_trips = 0
        self.sections = []

    def blob(self, data):
        key = hashlib.sha1(data).digest()
        if key not in self.blob_ids:
            self.blob_ids[key] = len(self.blobs)
            self.blobs.append(bytes(data))
        return self.blob_ids[key]

    def copy(self, data):
        return (self.blob(data), 0, 0, 0, 0, len(data))

    def command(self, call, cmd, args, pieces, reply):
        """A command of glapi's `cmd`, its words and pieces as the wire lays
        them out (each piece padded to 4 bytes there)."""
        if cmd.name not in self.opcodes:
            self.opcodes[cmd.name] = cmd.opcode
            self.names.append((cmd.opcode, cmd.name))
        if len(args) > 64 or len(pieces) > 16:
            raise Failure("call %d %s: %d argument words and %d pieces are more than a "
                          "command holds" % (call.no, call.name, len(args), len(pieces)))
        size = 8 + 4 * len(args) + sum((p[5] + 3) // 4 * 4 for p in pieces)
        rec = struct.pack("<7I", 1, cmd.opcode, size, reply, call.no, len(args), len(pieces))
        rec += struct.pack("<%dI" % len(args), *args)
        for p in pieces:
            rec += struct.pack("<6I", *p)
        self.records.append(rec)
        self.commands += 1
        self.command_bytes += size
        self.round_trips += reply > 0

    def mark(self, kind):
        self.records.append(struct.pack("<I", kind))

    def emit(self, kind, values):
        """A record of version 3's EGL side: its kind, then u32 values."""
        self.records.append(struct.pack("<%dI" % (1 + len(values)), kind, *values))
        self.frames += kind == FRAME

    def answer(self, offset, unit, stride, data):
        """Bytes of the last command's reply that the host's GL must give as
        the recording's did: `data` in units of `unit` bytes, `stride` apart
        from `offset`."""
        self.emit(ANSWER, [offset, unit, stride, self.blob(data)])

    def section(self, label):
        data = label.encode()[:255]
        self.records.append(struct.pack("<II", 5, len(data)) + data + b"\0" * (-len(data) % 4))
        self.sections.append(label)

    def write(self, path):
        def entry(data):
            return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)
        body = b"".join(struct.pack("<I", op) + entry(n.encode()) for op, n in self.names)
        body += b"".join(entry(b) for b in self.blobs)
        body += b"".join(self.records)
        head = b"DRUGLS1\n" + struct.pack("<6I", VERSION, len(self.names), len(self.blobs),
                                          len(self.records), self.frames,
                                          zlib.crc32(body) & 0xFFFFFFFF)
        with open(path, "wb") as f:
            f.write(head + body)
        return len(head) + len(body)


class Converter:
    def __init__(self, helpers, writer, report):
        self.h = helpers
        self.w = writer
        self.r = report
        self.skipped = {}
        self.current = None
        self.egl = EglState(writer.emit)
        self.wire = Encoder(self, PARAM_QUERIES)

    def trace(self, calls, label, reference=None):
        """Converts one trace as a section; `reference` holds apitrace's
        replay of it (replay_frames), or None to leave the frames' digests 0."""
        self.w.section(label)
        self.reference = reference
        self.store = {"unpack": PixelStore(), "pack": PixelStore()}
        self.bound = {}       # buffer target -> buffer bound
        self.arrays = {}      # attribute index -> (integer, size, type, normalized, stride, blob)
        self.divisors = {}
        self.maps = {}        # target -> Mapping
        self.sources = {}     # shader -> length the helper computed
        swaps = any(c.name == "eglSwapBuffers" for c in calls)
        for c in calls:
            self.current = c
            self.call(c, swaps)
        self.egl.end_trace()

    def convert(self, calls, label, reference=None):
        """trace(), with an argument that no rule of the converter sizes (one
        that Python's packing or ctypes cannot take) refused in one line
        naming the call."""
        try:
            self.trace(calls, label, reference)
        except (KeyError, TypeError, ValueError, IndexError, OverflowError, struct.error,
                ctypes.ArgumentError) as e:
            c = self.current
            raise Failure("call %d %s: cannot convert it (%s: %s)" %
                          (c.no, c.name, type(e).__name__, e))

    def skip(self, c):
        self.skipped[c.name] = self.skipped.get(c.name, 0) + 1

    def call(self, c, swaps):
        if self.egl.call(c):
            if c.name == "eglSwapBuffers":
                self.frame(c, self.egl.draw_surface(int(c.args["surface"])))
            else:
                self.skip(c)
            return
        m = ATTRIB_POINTER.match(c.name)
        if m and isinstance(c.args.get("pointer"), bytes):
            # apitrace's stand-in for a client array, recorded before the draw.
            a = c.args
            self.arrays[a["index"]] = (bool(m.group(1)), a["size"], a["type"],
                                       a.get("normalized", 0), a["stride"], a["pointer"])
            return
        if c.name == "memcpy":
            self.mapped_write(c)
            return
        # apitrace's own GL calls (the window's size as a viewport, attribute
        # locations bound before a link) are kept: its replay makes them too.
        if not c.name.startswith("gl"):
            self.skip(c)
            return
        self.state(c)
        if DRAW_CALL.match(c.name):
            self.client_arrays(c)
        cmd, args, pieces, reply = self.wire.encode(c)
        self.w.command(c, cmd, args, pieces, reply)
        if reply:
            self.answers(c, reply)
        if c.name in MAPS:
            self.mapped(c)
        if c.name == "glFlush":
            self.w.mark(2)
        if c.name == "glFinish":
            self.w.mark(3)
        if not swaps and c.name in FRAME_ENDS_WITHOUT_SWAP:
            self.frame(c, self.egl.draw_surface())

    def frame(self, c, surface):
        """A frame's end, with the size of the surface it shows and the
        digest of apitrace's replay of it."""
        if surface is None:
            raise Failure("call %d %s: a frame's end with no surface current" % (c.no, c.name))
        crc = 0
        if self.reference is not None:
            if c.no not in self.reference:
                raise Failure("call %d %s: apitrace's replay drew no frame here" %
                              (c.no, c.name))
            width, height, rgb = self.reference[c.no]
            if (width, height) != (surface.width, surface.height):
                raise Failure("call %d %s: the surface is %dx%d, apitrace's replay drew %dx%d" %
                              (c.no, c.name, surface.width, surface.height, width, height))
            crc = digest(width, rgb)
        self.w.emit(FRAME, [c.no, surface.number, surface.width, surface.height, crc])

    def answers(self, c, reply):
        """The parts of a reply that the host's GL must give as the
        recording's did: errors, statuses, and pixels read back where
        apitrace's replay has the frame they were read from."""
        a, n = c.args, c.name
        if n in STATUS_RETURNS or n.startswith("glIs"):
            size = self.ret_bytes(c)
            self.w.answer(reply - size, size, size, struct.pack("<I", int(c.ret))[:size])
        elif n in ("glGetShaderiv", "glGetProgramiv") and a["pname"] in STATUS_PARAMS and \
                isinstance(a.get("params"), list):
            self.w.answer(0, 4, 4, struct.pack("<i", a["params"][0]))
        elif n == "glReadPixels":
            self.pixels_read(c)

    def pixels_read(self, c):
        """RGBA bytes read from the window: their red, green and blue from
        apitrace's snapshot at this call, the last frame of the window."""
        a = c.args
        store = self.store["pack"]
        if self.reference is None or c.no not in self.reference or \
                (a["format"], a["type"]) != (GL_RGBA, GL_UNSIGNED_BYTE) or \
                self.egl.framebuffer.get(self.egl.current[0], 0) or \
                (store.row_length, store.skip_pixels, store.skip_rows) != (0, 0, 0):
            return
        width, height, rgb = self.reference[c.no]
        x, y, w, h = a["x"], a["y"], a["width"], a["height"]
        if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > width or y + h > height:
            return
        rows = [rgb[(height - 1 - row) * width * 3 + x * 3:][:w * 3] for row in range(y, y + h)]
        self.w.answer(0, 3, 4, b"".join(rows))

    def state(self, c):
        a, n = c.args, c.name
        if n == "glPixelStorei" and a["pname"] in PIXEL_STORE:
            which, field = PIXEL_STORE[a["pname"]]
            setattr(self.store[which], field, a["param"])
        elif n == "glBindBuffer":
            self.bound[a["target"]] = a["buffer"]
        elif ATTRIB_POINTER.match(n):
            self.arrays.pop(a["index"], None)  # a buffer object's offset
        elif n in PARAM_SETTERS and isinstance(a.get("params"), list):
            self.r.check("glUtilsParamSize", c, self.h.param_size(a["pname"]), len(a["params"]),
                         "apitrace recorded %d values")
        elif ATTRIB_DIVISOR.match(n):
            self.divisors[a["index"]] = a["divisor"]
        elif n in UNMAPS:
            self.unmapped(c)

    # Mapped buffers: each write goes as the data an encoder sends for it.
    def mapped(self, c):
        a = c.args
        access = a.get("access", 0)
        ranged = "length" in a  # glMapBufferRange's access is bits, glMapBufferOES's an enum
        if ranged and access & (GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT):
            raise Failure("call %d %s: cannot carry it: a persistent or coherent map, whose "
                          "writes apitrace records at no unmap" % (c.no, c.name))
        if c.ret:
            writes = access & GL_MAP_WRITE_BIT if ranged else access in (GL_WRITE_ONLY,
                                                                         GL_READ_WRITE)
            self.maps[a["target"]] = Mapping(int(c.ret), a.get("offset", 0), a.get("length"),
                                             c.no, bool(writes))

    def unmapped(self, c):
        """A map for writing that apitrace recorded no write into leaves the
        buffer's data out of the recording: the host would draw without it."""
        m = self.maps.pop(c.args["target"], None)
        if m and m.writes and not m.written:
            raise Failure("call %d %s: cannot carry it: the buffer mapped for writing at call "
                          "%d got no write that apitrace recorded" % (c.no, c.name, m.call))

    def mapped_write(self, c):
        dest, data = int(c.args["dest"]), c.args["src"]
        if not isinstance(data, bytes):
            raise Failure("call %d memcpy: apitrace recorded no bytes" % c.no)
        for target, m in self.maps.items():
            end = m.base + (m.length if m.length is not None else 1 << 62)
            if m.base <= dest and dest + len(data) <= end:
                m.written = True
                self.r.bytes("mapped buffer", len(data), len(data))
                self.w.command(c, API.by_name["druMappedWrite"],
                               [target & 0xFFFFFFFF] +
                               scalar_words(m.offset + dest - m.base, True) + [len(data)],
                               [self.w.copy(data)], 0)
                return
        raise Failure("call %d memcpy: %d bytes at 0x%x, in no buffer mapped for writing" %
                      (c.no, len(data), dest))

    # Vertex arrays in client memory go with the draw, packed tight: one
    # command per array apitrace recorded for the draw, before the draw.
    def client_arrays(self, c):
        a = c.args
        instances = bounded(c, "instances", a.get("instancecount", a.get("primcount", 1)))
        if "first" in a:
            first, count = bounded(c, "first", a["first"]), bounded(c, "count", a["count"])
        else:
            first, count = self.index_range(c)
        for index in sorted(self.arrays):
            integer, size, gltype, normalized, stride, data = self.arrays[index]
            n = count
            at = first
            if bounded(c, "a divisor", self.divisors.get(index, 0)) > 0:
                at, n = 0, (instances + self.divisors[index] - 1) // self.divisors[index]
            elif n is None:
                n = len(data) // max(1, stride or self.h.element_size(size, gltype))
            self.client_array(c, index, integer, size, gltype, normalized, stride, data, at, n)
        self.arrays.clear()

    def index_range(self, c):
        """First vertex and number of vertices a draw of elements reads, or
        (0, None) when its indices are in a buffer object."""
        a = c.args
        indices = a["indices"]
        if not isinstance(indices, bytes):
            return 0, None
        fmt = INDEX_FORMATS.get(a["type"])
        if fmt is None:
            raise Failure("call %d %s: index type 0x%x" % (c.no, c.name, a["type"]))
        isz = struct.calcsize(fmt)
        count = bounded(c, "count", a["count"])
        self.r.check("glSizeof", c, self.h.sizeof(a["type"]) * count, len(indices),
                     "apitrace recorded %d index bytes")
        vals = struct.unpack("<%d%s" % (len(indices) // isz, fmt),
                             indices[:len(indices) // isz * isz])
        return 0, (max(vals) + 1 + a.get("basevertex", 0) if vals else 0)

    def client_array(self, c, index, integer, size, gltype, normalized, stride, data, first,
                     count):
        if size not in (1, 2, 3, 4):
            raise Failure("call %d %s: cannot size it: attribute %d of %r components" %
                          (c.no, c.name, index, size))
        bounded(c, "a stride of", stride, 0x7FFFFFFF)
        bounded(c, "vertices", count)
        elem = self.h.element_size(size, gltype)
        step = stride or elem
        span = bounded(c, "a client array of bytes",
                       (first + count - 1) * step + elem if count else 0)
        bounded(c, "a packed client array of bytes", elem * count)
        self.r.check("glSizeof", c, span, len(data),
                     "apitrace recorded %d bytes of the client array")
        total = elem * count
        offset = first * step
        if count and offset + (count - 1) * step + elem > len(data):
            raise Failure("call %d %s: the client array is shorter than the draw" %
                          (c.no, c.name))
        packed = self.h.pack(data[offset:], size, gltype, stride, total)
        gathered = b"".join(data[offset + i * step:offset + i * step + elem]
                            for i in range(count))
        self.r.check("glUtilsPackPointerData", c, len(packed) if packed == gathered else
                     "other bytes", len(gathered), "the elements gathered are %d bytes")
        self.r.bytes("client array", len(data), total)
        piece = (self.w.blob(data), offset, size, gltype, stride, total)
        if integer:
            self.w.command(c, API.by_name["glVertexAttribIPointer"],
                           [index, size, gltype, 0, total], [piece], 0)
        else:
            self.w.command(c, API.by_name["glVertexAttribPointer"],
                           [index, size, gltype, scalar_words(normalized, False)[0], 0, total], [piece], 0)

    def data(self, c, name, v):
        kind = "buffer data" if c.name.startswith(("glBufferData", "glBufferSubData")) else \
            "index" if name == "indices" else \
            "image" if COMPRESSED_CALL.match(c.name) else "other pointer data"
        self.r.bytes(kind, len(v), len(v))
        return self.w.copy(v)

    def shader_source(self, c):
        strings = c.args["string"]
        strings = [strings] if isinstance(strings, str) else list(strings)
        lengths = c.args.get("length")
        lengths = list(flat(lengths)) if isinstance(lengths, (list, tuple)) else None
        checked_lengths(c, strings, lengths)
        total, packed = self.h.strings(strings, lengths)
        theirs = sum(len(s) if lengths is None or lengths[i] < 0 else lengths[i]
                     for i, s in enumerate(strings))
        self.r.check("glUtilsCalcShaderSourceLen", c, total, theirs,
                     "apitrace recorded %d characters")
        joined = "".join(s if lengths is None or lengths[i] < 0 else s[:lengths[i]]
                         for i, s in enumerate(strings)).encode("latin-1")
        self.r.check("glUtilsPackStrings", c, len(packed) if packed == joined else
                     "other characters", len(joined), "the strings hold %d characters")
        self.sources[c.args["shader"]] = total
        self.r.bytes("shader source", len(joined), len(packed) + 1)
        return self.w.copy(packed + b"\0")

    def group(self, c):
        a = c.args
        group = group_bytes(a["format"], a["type"])
        if group is None:
            raise Failure("call %d %s: cannot size it: format 0x%x with type 0x%x is no pair "
                          "of GL ES 3.2" % (c.no, c.name, a["format"], a["type"]))
        self.r.check("glUtilsPixelBitSize", c, self.h.pixel_bits(a["format"], a["type"]),
                     group * 8, "GL's rules give %d bits a pixel")
        return group

    def gl_image_bytes(self, c, which):
        a = c.args
        three_d = "3D" in c.name
        dims = [bounded(c, name, a[name]) for name in ("width", "height")]
        dims.append(bounded(c, "depth", a.get("depth", 1)) if three_d else 1)
        store = self.store[which]
        if store.alignment not in (1, 2, 4, 8):
            raise Failure("call %d %s: cannot size it: an alignment of %r" %
                          (c.no, c.name, store.alignment))
        for field in ("row_length", "image_height", "skip_pixels", "skip_rows", "skip_images"):
            bounded(c, field.replace("_", " "), getattr(store, field))
        return bounded(c, "an image of bytes",
                       image_bytes(*dims, self.group(c), store, three_d))

    def image(self, c, v):
        """The pixels of an upload from client memory: the bytes GL reads."""
        if not isinstance(v, bytes):
            raise Failure("call %d %s: cannot size it: apitrace recorded no pixels" %
                          (c.no, c.name))
        ours = self.gl_image_bytes(c, "unpack")
        if ours != len(v):
            self.r.disagreements.append("call %d %s: GL reads %d bytes of pixels, apitrace "
                                        "recorded %d" % (c.no, c.name, ours, len(v)))
        self.r.bytes("image", len(v), ours)
        return self.w.copy(v[:ours] + b"\0" * max(0, ours - len(v)))

    def param_reply(self, c):
        a, n = c.args, c.name
        ours = self.h.param_size(a["pname"])
        count = ours
        if isinstance(a.get("params"), list):
            count = bounded(c, "values", len(a["params"]))
            self.r.check("glUtilsParamSize", c, ours, count, "GL wrote %d values")
        if n == "glGetShaderiv" and a["pname"] == GL_SHADER_SOURCE_LENGTH and \
                a["shader"] in self.sources and isinstance(a.get("params"), list):
            # GL counts the terminating NUL; the helper does not.
            self.r.check("glUtilsCalcShaderSourceLen+1", c, self.sources[a["shader"]] + 1,
                         a["params"][0], "GL's GL_SHADER_SOURCE_LENGTH is %d")
        return count * value_bytes(n)

    def map_reply(self, c):
        """A map for reading answers the mapped bytes; a map for writing
        needs no answer: the encoder's own memory takes the writes."""
        a = c.args
        access = a.get("access", 0)
        reads = access & GL_MAP_READ_BIT if "length" in a else access in (GL_READ_ONLY,
                                                                            GL_READ_WRITE)
        if not reads:
            return 0
        if "length" not in a:
            raise Failure("call %d %s: cannot size it: a whole-buffer map for reading" %
                          (c.no, c.name))
        return bounded(c, "a mapped length of", a["length"])

    def ret_bytes(self, c):
        if c.ret is None:
            return 0
        if c.name in SYNC_RETURNS:
            return 8
        if c.name.startswith(("glIs", "glUnmapBuffer")):
            return 1  # GLboolean
        return 4


def frame_calls(calls):
    """The calls that end the recording's frames: its swaps, or the
    glFinish or glReadPixels calls of a program that does not swap."""
    swaps = [c.no for c in calls if c.name == "eglSwapBuffers"]
    return swaps or [c.no for c in calls if c.name in FRAME_ENDS_WITHOUT_SWAP]


def main(argv):
    ap = argparse.ArgumentParser(description="apitrace recordings to a stream file")
    ap.add_argument("--lib", required=True, help="libDruLogger.so whose helpers size the calls")
    ap.add_argument("-o", "--output", required=True, help="the stream file to write")
    ap.add_argument("traces", nargs="+", help="apitrace files, played one after another, "
                    "each a section named after its file")
    try:
        opts = ap.parse_args(argv)
    except SystemExit as e:
        return 2 if e.code else 0
    report = Report()
    writer = Writer()
    try:
        conv = Converter(Helpers(opts.lib), writer, report)
        calls = 0
        for path in opts.traces:
            trace = read_trace(path)
            calls += len(trace)
            try:
                conv.convert(trace, os.path.splitext(os.path.basename(path))[0],
                             replay_frames(path, frame_calls(trace)))
            except Failure as e:
                raise Failure("%s: %s" % (path, e))
        size = writer.write(opts.output)
    except Failure as e:
        print("trace2stream: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("trace2stream: %s: %s" % (opts.output, e.strerror), file=sys.stderr)
        return 1
    print_report(opts, calls, conv, writer, report, size)
    return 0


def print_report(opts, calls, conv, writer, report, size):
    print("trace2stream: %d calls in %d trace%s; %d commands (%d round trips, %.1f MiB), "
          "%d frames; %d other calls left out (EGL and apitrace's own)" %
          (calls, len(opts.traces), "" if len(opts.traces) == 1 else "s", writer.commands,
           writer.round_trips, writer.command_bytes / 2**20, writer.frames,
           sum(conv.skipped.values())))
    print("trace2stream: wrote %s, %d bytes (%d distinct blobs)" %
          (opts.output, size, len(writer.blobs)))
    print("  left out: %s" % (", ".join("%s %d" % kv for kv in sorted(conv.skipped.items()))
                              or "nothing"))
    for helper in sorted(report.checked):
        bad = sum(1 for d in report.disagreements if (" %s gives " % helper) in d)
        print("  %-28s %6d checked, %d disagree" % (helper, report.checked[helper], bad))
    for d in report.disagreements:
        print("  disagreement: %s" % d)
    print("  %-20s %14s %14s" % ("data", "recorded", "written"))
    for kind in sorted(report.kinds):
        recorded, written = report.kinds[kind]
        print("  %-20s %14d %14d" % (kind, recorded, written))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
