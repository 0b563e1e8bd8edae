# SPDX-License-Identifier: Apache-2.0
"""A recorded GL call laid out as the wire carries it to a host that renders
(tools/glapi/glapi.py: the opcodes, each parameter's kind, the extra words
of a return value): one or two words per parameter in gl.xml's order, the
return value's extra words, then each pointer parameter's piece. The
converter (trace2stream.py) sizes the pieces and the outputs by GL's rules;
this module only places them.

Names are the recording's: a call that makes objects carries the names the
program was given, a location query the location the program was given, so
that a host renders by its own names behind a map and nothing waits for
them.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "glapi"))
import glapi  # noqa: E402

from trace_egl import Failure  # noqa: E402

API = glapi.load()
# Pointer parameters that are an offset into a buffer whatever their value,
# when apitrace recorded a number rather than data.
ALWAYS_OFFSETS = {"indices", "pointer", "indirect"}
UNPACK_TARGET = 0x88EC  # GL_PIXEL_UNPACK_BUFFER
PACK_TARGET = 0x88EB    # GL_PIXEL_PACK_BUFFER


# The most bytes a piece, a client array or a reply may take: the stream
# file's reader takes at most 256 MiB, so nothing larger is ever played.
MAX_BYTES = 256 << 20


def bounded(c, what, value, limit=MAX_BYTES):
    """value, a whole number from 0 to limit; else the call is refused in
    one line, before anything sizes or packs by it."""
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= limit:
        raise Failure("call %d %s: cannot size it: %s %r" % (c.no, c.name, what, value))
    return value


def flat(values):
    for v in values:
        if isinstance(v, (list, tuple)):
            yield from flat(v)
        else:
            yield v


def scalar_words(v, wide):
    """A scalar as one u32, or two (low first); floats as their IEEE bits."""
    if isinstance(v, float):
        return [struct.unpack("<I", struct.pack("<f", v))[0]]
    if v is None:
        v = 0
    if not isinstance(v, int):
        raise Failure("a scalar argument of type %s" % type(v).__name__)
    v &= 0xFFFFFFFFFFFFFFFF
    return [v & 0xFFFFFFFF, v >> 32] if wide else [v & 0xFFFFFFFF]


def values_bytes(values, p):
    """An array parameter's values at its type's size."""
    floats = p.ptype in glapi.FLOAT_TYPES
    code = "f" if floats else {1: "B", 2: "H", 8: "Q"}.get(p.elem_bytes, "I")
    mask = (1 << (8 * p.elem_bytes)) - 1
    return b"".join(struct.pack("<" + code, float(v) if floats else int(v or 0) & mask)
                    for v in flat(values))


def checked_lengths(c, strings, lengths):
    """Each string's length, when the call gives them, names no character
    beyond its string, and there is one per string: the library's helpers
    read the strings by them."""
    if lengths is None:
        return
    if len(lengths) != len(strings):
        raise Failure("call %d %s: cannot size it: %d lengths for %d strings" %
                      (c.no, c.name, len(lengths), len(strings)))
    for i, (s, n) in enumerate(zip(strings, lengths)):
        if not isinstance(n, int) or n > len(s):
            raise Failure("call %d %s: cannot size it: string %d's length %r is beyond its "
                          "%d characters" % (c.no, c.name, i, n, len(s)))


def is_null(v):
    """A pointer apitrace recorded as NULL (data comes as bytes, text or a list)."""
    return v is None or (isinstance(v, int) and not v)


class Encoder:
    """Lays out calls for the converter `conv`, which sizes them; the calls
    of `param_queries` are sized by the parameter they query."""

    def __init__(self, conv, param_queries):
        self.conv = conv
        self.param_queries = param_queries

    def command(self, c, name=None):
        """The call's glapi command, or a refusal naming the call."""
        cmd = API.by_name.get(name or c.name)
        if cmd is None or not cmd.carried:
            raise Failure("call %d %s: no GL ES command of the wire" % (c.no, c.name))
        return cmd

    def encode(self, c):
        """(command, argument words, pieces, reply bytes) of a recorded call;
        its values are taken in order, as apitrace names parameters its own way."""
        cmd = self.command(c)
        if len(c.order) != len(cmd.params):
            raise Failure("call %d %s: %d arguments recorded, GL has %d" %
                          (c.no, c.name, len(c.order), len(cmd.params)))
        args, pieces, reply = [], [], 0
        self.values = {p.name: c.args[key] for p, key in zip(cmd.params, c.order)}
        for p in cmd.params:
            word, piece, out = self.param(c, p, self.values[p.name])
            args += word
            pieces += [piece] if piece else []
            reply += out
        extra, ret = self.ret(c, cmd)
        return cmd, args + extra, pieces, reply + ret

    def param(self, c, p, v):
        """A parameter's words, its piece (or None) and its reply bytes."""
        if p.kind in ("value", "object", "location"):
            if isinstance(v, (bytes, str, list, tuple)):
                raise Failure("call %d %s: cannot carry it: %s is %s, not a number" %
                              (c.no, c.name, p.name, type(v).__name__))
            return scalar_words(v, p.words == 2), None, 0
        if p.kind in ("out", "out_or_offset"):
            return self.output(c, p, v)
        return self.data(c, p, v)

    def offset(self, v):
        return [glapi.BUFFER_OFFSET], self.conv.w.copy(struct.pack("<Q", int(v or 0))), 0

    def bound(self, target):
        return bool(self.conv.bound.get(target))

    def data(self, c, p, v):
        """Data the call reads: its bytes as a piece, a word with their count."""
        if p.kind == "in_or_offset" and isinstance(v, int) and \
                (p.name in ALWAYS_OFFSETS or self.bound(UNPACK_TARGET)):
            return self.offset(v)
        piece = self.piece(c, p, v)
        if piece is None:
            return [glapi.NULL_POINTER], None, 0
        return [piece[5]], piece, 0

    def piece(self, c, p, v):
        conv = self.conv
        if p.kind == "strings":
            return self.strings(c, v)
        if c.name == "glShaderSource" and p.name == "length":
            return None  # each string goes cut to its length, with its NUL
        if isinstance(v, str):
            data = v.encode("latin-1") + b"\0"
            conv.r.bytes("text", len(data), len(data))
            return conv.w.copy(data)
        if is_null(v):
            return None
        if p.name == "pixels":
            return conv.image(c, v)
        if isinstance(v, bytes):
            return conv.data(c, p.name, v)
        if isinstance(v, (list, tuple)):
            data = values_bytes(v, p)
            conv.r.bytes("parameter array", len(data), len(data))
            return conv.w.copy(data)
        raise Failure("call %d %s: apitrace recorded no data for %s" % (c.no, c.name, p.name))

    def strings(self, c, v):
        """Each string, cut to its length when the call gives one, with its NUL."""
        strings = [v] if isinstance(v, str) else list(v or [])
        lengths = self.values.get("length")
        lengths = list(flat(lengths)) if isinstance(lengths, (list, tuple)) else None
        checked_lengths(c, strings, lengths)
        data = b"".join((s if lengths is None or lengths[i] < 0 else s[:lengths[i]])
                        .encode("latin-1") + b"\0" for i, s in enumerate(strings))
        if c.name == "glShaderSource":
            self.conv.shader_source(c)  # the library's helpers, checked against GL's count
        self.conv.r.bytes("shader source" if c.name == "glShaderSource" else "text",
                          len(data), len(data))
        return self.conv.w.copy(data)

    def output(self, c, p, v):
        """Data GL writes: a word with the bytes the reply carries for it."""
        if p.kind == "out_or_offset" and self.bound(PACK_TARGET):
            return self.offset(v)
        if is_null(v):
            return [glapi.NULL_POINTER], None, 0
        n = self.output_bytes(c, p, v)
        return [n], None, n

    def output_bytes(self, c, p, v):
        conv = self.conv
        if p.name == "pixels":
            return conv.gl_image_bytes(c, "pack")
        length = p.length
        if length is None or length.isdigit():
            return int(length or 1) * p.elem_bytes
        if length in self.values:
            return bounded(c, length, self.values[length], MAX_BYTES // p.elem_bytes) * p.elem_bytes
        if c.name in self.param_queries:
            return conv.param_reply(c)
        if isinstance(v, list):
            return len(list(flat(v))) * p.elem_bytes
        raise Failure("call %d %s: cannot size what GL writes to %s" % (c.no, c.name, p.name))

    def ret(self, c, cmd):
        """The return value's extra words and its bytes in the reply."""
        kind = cmd.ret_kind
        if kind == "made":
            return scalar_words(int(c.ret or 0), cmd.extra_words == 2), 0
        if kind == "location":
            return scalar_words(int(c.ret if c.ret is not None else -1), False), 4
        if kind == "string":
            n = len(c.ret or "") + 1
            return [n], n
        if kind == "map":
            return [], self.conv.map_reply(c)
        return [], cmd.ret_bytes
