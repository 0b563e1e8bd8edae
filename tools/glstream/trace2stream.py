#!/usr/bin/env python3
"""Converts apitrace recordings of GL ES applications into a stream file
(the format is described in tools/glstream/glstream.h).

Each GL ES call becomes one command as an encoder lays it out: opcode, total
size, scalar arguments, pointer data after them. Sizes that depend on GL
state or parameters come from the library's own helpers, called through
ctypes on libDruLogger.so, and each is compared with the size apitrace
recorded for the same call. The report on standard output gives the calls
checked per helper and every disagreement with its call.

    trace2stream.py --lib build/default/libDruLogger.so -o OUT TRACE...

Exit status: 0 when written, 1 when a trace cannot be read or converted,
2 for usage errors.
"""

import argparse
import ctypes
import hashlib
import os
import pickle
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, "/usr/lib/apitrace/scripts")
try:
    import unpickle  # noqa: F401  (its Pointer class is in the pickles)
except ImportError:
    unpickle = None

CALL_FLAG_FAKE = 1

GL_UNPACK_ALIGNMENT = 0x0CF5
GL_PACK_ALIGNMENT = 0x0D05
GL_SHADER_SOURCE_LENGTH = 0x8B88
INDEX_SIZES = {0x1401: 1, 0x1403: 2, 0x1405: 4}
INDEX_FORMATS = {1: "B", 2: "H", 4: "I"}

# Queries whose values the helper counts from the parameter name, and the
# bytes of one value; the parameter name is the argument called pname.
PARAM_QUERIES = {
    "glGetIntegerv": 4, "glGetFloatv": 4, "glGetBooleanv": 1,
    "glGetShaderiv": 4, "glGetProgramiv": 4,
    "glGetTexParameteriv": 4, "glGetTexParameterfv": 4,
    "glGetBufferParameteriv": 4, "glGetRenderbufferParameteriv": 4,
    "glGetFramebufferAttachmentParameteriv": 4,
    "glGetVertexAttribiv": 4, "glGetVertexAttribfv": 4,
}
PARAM_SETTERS = {"glTexParameteriv", "glTexParameterfv"}
# Queries answered with a text of at most bufSize bytes, after `extra` bytes
# of lengths, sizes and types.
TEXT_QUERIES = {"glGetShaderInfoLog": 4, "glGetProgramInfoLog": 4, "glGetShaderSource": 4,
                "glGetActiveUniform": 12, "glGetActiveAttrib": 12}
IMAGE_UPLOADS = {"glTexImage2D", "glTexSubImage2D"}
FRAME_ENDS_WITHOUT_SWAP = {"glFinish", "glReadPixels"}


class Failure(Exception):
    pass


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

    def check(self, helper, call, ours, theirs, what):
        self.checked[helper] = self.checked.get(helper, 0) + 1
        if ours != theirs:
            self.disagreements.append("call %d %s: %s gives %s, %s" %
                                      (call.no, call.name, helper, ours, what % theirs))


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


def flat(values):
    for v in values:
        if isinstance(v, (list, tuple)):
            yield from flat(v)
        else:
            yield v


def scalar(v):
    if isinstance(v, float):
        return struct.unpack("<I", struct.pack("<f", v))[0]
    if v is None:
        return 0
    if isinstance(v, int):
        return v & 0xFFFFFFFF
    raise Failure("a scalar argument of type %s" % type(v).__name__)


def list_bytes(values):
    out = bytearray()
    for v in flat(values):
        out += struct.pack("<f", v) if isinstance(v, float) else struct.pack("<I", scalar(v))
    return bytes(out)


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

    def blob(self, data):
        key = hashlib.sha1(data).digest()
        if key not in self.blob_ids:
            self.blob_ids[key] = len(self.blobs)
            self.blobs.append(bytes(data))
        return self.blob_ids[key]

    def copy(self, data):
        return (self.blob(data), 0, 0, 0, 0, len(data))

    def command(self, call, name, args, pieces, reply):
        if name not in self.opcodes:
            self.opcodes[name] = len(self.names)
            self.names.append(name)
        size = 8 + 4 * len(args) + sum(p[5] for p in pieces)
        rec = struct.pack("<7I", 1, self.opcodes[name], size, reply, call.no, len(args),
                          len(pieces))
        rec += struct.pack("<%dI" % len(args), *args)
        for p in pieces:
            rec += struct.pack("<6I", *p)
        self.records.append(rec)
        self.commands += 1
        self.command_bytes += size
        self.round_trips += reply > 0

    def mark(self, kind):
        self.records.append(struct.pack("<I", kind))
        self.frames += kind == 4

    def write(self, path):
        def entry(data):
            return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)
        body = b"".join(entry(n.encode()) for n in self.names)
        body += b"".join(entry(b) for b in self.blobs)
        body += b"".join(self.records)
        head = b"DRUGLS1\n" + struct.pack("<6I", 1, len(self.names), len(self.blobs),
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

    def trace(self, calls):
        self.unpack_align = 4
        self.pack_align = 4
        self.arrays = {}      # attribute index -> (size, type, normalized, stride, blob)
        self.enabled = set()
        self.sources = {}     # shader -> length the helper computed
        swaps = any(c.name == "eglSwapBuffers" for c in calls)
        for c in calls:
            self.current = c
            self.call(c, swaps)

    def skip(self, c):
        self.skipped[c.name] = self.skipped.get(c.name, 0) + 1

    def call(self, c, swaps):
        if c.name == "eglSwapBuffers":
            self.w.mark(4)
            return
        if c.name.startswith("glVertexAttribPointer") and isinstance(c.args.get("pointer"), bytes):
            # apitrace's stand-in for a client array, recorded at the draw.
            a = c.args
            self.arrays[a["index"]] = (a["size"], a["type"], a["normalized"], a["stride"],
                                       a["pointer"])
            return
        if not c.name.startswith("gl") or c.flags & CALL_FLAG_FAKE:
            self.skip(c)
            return
        self.state(c)
        if c.name in ("glDrawArrays", "glDrawElements"):
            self.client_arrays(c)
        args, pieces = self.inputs(c)
        self.w.command(c, c.name, args, pieces, self.reply(c))
        if c.name == "glFlush":
            self.w.mark(2)
        if c.name == "glFinish":
            self.w.mark(3)
        if not swaps and c.name in FRAME_ENDS_WITHOUT_SWAP:
            self.w.mark(4)

    def state(self, c):
        a = c.args
        if c.name == "glPixelStorei" and a["pname"] == GL_UNPACK_ALIGNMENT:
            self.unpack_align = a["param"]
        elif c.name == "glPixelStorei" and a["pname"] == GL_PACK_ALIGNMENT:
            self.pack_align = a["param"]
        elif c.name == "glEnableVertexAttribArray":
            self.enabled.add(a["index"])
        elif c.name == "glDisableVertexAttribArray":
            self.enabled.discard(a["index"])
        elif c.name == "glVertexAttribPointer":
            self.arrays.pop(a["index"], None)  # a buffer object's offset

    def image_bytes(self, c, align):
        a = c.args
        bits = self.h.pixel_bits(a["format"], a["type"])
        row = (a["width"] * bits + 7) // 8
        return (row + align - 1) // align * align * a["height"]

    # Vertex arrays in client memory go with the draw, packed tight: one
    # command per enabled array before the draw itself.
    def client_arrays(self, c):
        a = c.args
        if c.name == "glDrawArrays":
            first, count = a["first"], a["count"]
        else:
            indices = a["indices"]
            if not isinstance(indices, bytes):
                first, count = 0, None  # indices in a buffer object: range unknown
            else:
                isz = INDEX_SIZES.get(a["type"], 4)
                self.r.check("glSizeof", c, self.h.sizeof(a["type"]) * a["count"], len(indices),
                             "apitrace recorded %d index bytes")
                vals = struct.unpack("<%d%s" % (len(indices) // isz, INDEX_FORMATS[isz]),
                                     indices[:len(indices) // isz * isz])
                first, count = 0, (max(vals) + 1 if vals else 0)
        for index in sorted(self.enabled & set(self.arrays)):
            size, gltype, normalized, stride, data = self.arrays[index]
            if count is None:
                count = len(data) // max(1, stride or self.h.element_size(size, gltype))
            self.client_array(c, index, size, gltype, normalized, stride, data, first, count)

    def client_array(self, c, index, size, gltype, normalized, stride, data, first, count):
        elem = self.h.element_size(size, gltype)
        step = stride or elem
        span = (first + count - 1) * step + elem if count else 0
        self.r.check("glSizeof", c, span, len(data),
                     "apitrace recorded %d bytes of the client array")
        total = elem * count
        offset = first * step
        if offset + max(0, (count - 1) * step + elem) > len(data):
            raise Failure("call %d %s: the client array is shorter than the draw" %
                          (c.no, c.name))
        packed = self.h.pack(data[offset:], size, gltype, stride, total)
        gathered = b"".join(data[offset + i * step:offset + i * step + elem]
                            for i in range(count))
        self.r.check("glUtilsPackPointerData", c, len(packed) if packed == gathered else
                     "other bytes", len(gathered), "the elements gathered are %d bytes")
        piece = (self.w.blob(data), offset, size, gltype, stride, total)
        self.w.command(c, "glVertexAttribPointer",
                       [index, size, gltype, scalar(normalized), 0], [piece], 0)

    def inputs(self, c):
        """Scalar arguments and pointer data of a call, as the encoder sends them."""
        args, pieces = [], []
        output = c.name.startswith(("glGet", "glGen")) or c.name == "glReadPixels"
        for name in c.order:
            v = c.args[name]
            if c.name == "glShaderSource" and name == "string":
                pieces.append(self.shader_source(c))
            elif c.name == "glShaderSource" and name == "length":
                continue
            elif c.name in IMAGE_UPLOADS and name == "pixels" and isinstance(v, bytes):
                pieces.append(self.image(c, v))
            elif c.name in TEXT_QUERIES and isinstance(v, (str, list)):
                continue  # the answer's text and lengths
            elif isinstance(v, bytes):
                pieces.append(self.w.copy(v))
            elif isinstance(v, str):
                pieces.append(self.w.copy(v.encode("latin-1") + b"\0"))
            elif isinstance(v, (list, tuple)):
                if c.name in PARAM_SETTERS:
                    self.r.check("glUtilsParamSize", c, self.h.param_size(c.args["pname"]),
                                 len(v), "apitrace recorded %d values")
                if not output:
                    pieces.append(self.w.copy(list_bytes(v)))
            elif output and type(v).__name__ == "Pointer":
                continue  # where an answer goes: not sent
            else:
                args.append(scalar(v))
        return args, pieces

    def shader_source(self, c):
        strings = c.args["string"]
        strings = [strings] if isinstance(strings, str) else list(strings)
        lengths = c.args.get("length")
        lengths = list(flat(lengths)) if isinstance(lengths, (list, tuple)) else None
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
        return self.w.copy(packed + b"\0")

    def image(self, c, data):
        ours = self.image_bytes(c, self.unpack_align)
        self.r.check("glUtilsPixelBitSize", c, ours, len(data),
                     "apitrace recorded %d bytes")
        # The encoder sends whole rows; pad where the recording ends early.
        return self.w.copy(data[:ours] + b"\0" * max(0, ours - len(data)))

    def reply(self, c):
        a, n = c.args, c.name
        if n in PARAM_QUERIES:
            ours = self.h.param_size(a["pname"])
            if isinstance(a.get("params"), list):
                self.r.check("glUtilsParamSize", c, ours, len(a["params"]),
                             "apitrace recorded %d values")
            if n == "glGetShaderiv" and a["pname"] == GL_SHADER_SOURCE_LENGTH and \
                    a["shader"] in self.sources and isinstance(a.get("params"), list):
                # GL counts the terminating NUL; the helper does not.
                self.r.check("glUtilsCalcShaderSourceLen+1", c, self.sources[a["shader"]] + 1,
                             a["params"][0], "GL's GL_SHADER_SOURCE_LENGTH is %d")
            return ours * PARAM_QUERIES[n]
        if n == "glGetString":
            return len(c.ret or "") + 1
        if n in TEXT_QUERIES:
            return TEXT_QUERIES[n] + max(0, a["bufSize"])
        if n.startswith("glGen") and "n" in a:
            return 4 * max(0, a["n"])
        if n == "glReadPixels":
            return self.image_bytes(c, self.pack_align)
        outputs = [v for v in a.values() if isinstance(v, list)] if n.startswith("glGet") else []
        return 4 * sum(len(list(flat(v))) for v in outputs) + (4 if c.ret is not None else 0)


def main(argv):
    ap = argparse.ArgumentParser(description="apitrace recordings to a stream file")
    ap.add_argument("--lib", required=True, help="libDruLogger.so whose helpers size the calls")
    ap.add_argument("-o", "--output", required=True, help="the stream file to write")
    ap.add_argument("traces", nargs="+", help="apitrace files, played one after another")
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
                conv.trace(trace)
            except (KeyError, TypeError, ValueError, struct.error) as e:
                c = conv.current
                raise Failure("%s: call %d %s: cannot convert it (%s: %s)" %
                              (path, c.no, c.name, type(e).__name__, e))
            except Failure as e:
                raise Failure("%s: %s" % (path, e))
        size = writer.write(opts.output)
    except Failure as e:
        print("trace2stream: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("trace2stream: %s: %s" % (opts.output, e.strerror), file=sys.stderr)
        return 1
    print("trace2stream: %d calls in %d trace%s; %d commands (%d round trips, %.1f MiB), "
          "%d frames; %d other calls left out (EGL and apitrace's own)" %
          (calls, len(opts.traces), "" if len(opts.traces) == 1 else "s", writer.commands,
           writer.round_trips, writer.command_bytes / 2**20, writer.frames,
           sum(conv.skipped.values())))
    print("trace2stream: wrote %s, %d bytes (%d distinct blobs)" %
          (opts.output, size, len(writer.blobs)))
    for helper in sorted(report.checked):
        bad = sum(1 for d in report.disagreements if (" %s gives " % helper) in d)
        print("  %-28s %6d checked, %d disagree" % (helper, report.checked[helper], bad))
    for d in report.disagreements:
        print("  disagreement: %s" % d)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
