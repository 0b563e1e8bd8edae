#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The trace converter's sizing by GL ES's rules, on hand-made calls as
apitrace's unpickler gives them: image sizes from the pixel-store state,
format/type pairs, 64-bit scalars, mapped-buffer writes, reply sizes, client
arrays of every draw, and the refusals of what it cannot size.

    trace2stream_test.py CONVERTER LIBDRULOGGER
"""

import importlib.util
import struct
import sys
import unittest
import zlib

converter_path, lib_path = sys.argv[1:3]
found = importlib.util.spec_from_file_location("trace2stream", converter_path)
t2s = importlib.util.module_from_spec(found)
found.loader.exec_module(t2s)
helpers = t2s.Helpers(lib_path)

GL_RED, GL_RG, GL_RGB, GL_RGBA, GL_RED_INTEGER, GL_RGBA_INTEGER = \
    0x1903, 0x8227, 0x1907, 0x1908, 0x8D94, 0x8D99
GL_DEPTH_COMPONENT, GL_DEPTH_STENCIL, GL_LUMINANCE = 0x1902, 0x84F9, 0x1909
UBYTE, USHORT, UINT, INT, FLOAT, HALF = 0x1401, 0x1403, 0x1405, 0x1404, 0x1406, 0x140B
GL_ARRAY_BUFFER, GL_PIXEL_UNPACK_BUFFER = 0x8892, 0x88EC


class Pointer(int):
    """An address apitrace recorded without its contents."""


def call(no, function, ret=None, fake=False, **args):
    return t2s.Call((no, function, list(args.items()), ret, int(fake)))


# A window surface and a context made current, as every recording begins.
EGL_SETUP = [call(0, "eglCreateWindowSurface", ret=0x10, config=0, attrib_list=[]),
             call(0, "eglCreateContext", ret=0x20, config=0, share_context=0, attrib_list=[]),
             call(0, "eglMakeCurrent", ret=1, draw=0x10, read=0x10, ctx=0x20)]


def convert(calls):
    """The commands written for the calls: (name, argument words, pieces'
    bytes, reply) each."""
    w, r = t2s.Writer(), t2s.Report()
    t2s.Converter(helpers, w, r).trace(EGL_SETUP + calls, "test")
    out = []
    for rec in w.records:
        kind, = struct.unpack_from("<I", rec)
        if kind != 1:
            continue
        _, op, size, reply, _, argc, npieces = struct.unpack_from("<7I", rec)
        args = list(struct.unpack_from("<%dI" % argc, rec, 28))
        pieces = []
        for i in range(npieces):
            blob, offset, comps, gltype, stride, total = \
                struct.unpack_from("<6I", rec, 28 + 4 * argc + 24 * i)
            pieces.append((w.blobs[blob][offset:offset + total] if comps == 0 else
                           (blob, offset, comps, gltype, stride, total)))
        out.append((dict(w.names)[op], args, pieces, reply))
    return out, r


def store(**fields):
    s = t2s.PixelStore()
    for k, v in fields.items():
        setattr(s, k, v)
    return s


class ImageSizes(unittest.TestCase):
    # width, height, depth, format, type, pixel-store state, 3D, bytes GL reads
    CASES = [
        ("RGBA bytes", 4, 4, 1, GL_RGBA, UBYTE, {}, False, 64),
        ("RGB rows padded to 4, the last not", 3, 2, 1, GL_RGB, UBYTE, {}, False, 12 + 9),
        ("RGB alignment 1", 3, 2, 1, GL_RGB, UBYTE, {"alignment": 1}, False, 18),
        ("RED plane", 320, 240, 1, GL_RED, UBYTE, {}, False, 320 * 240),
        ("RED odd width", 161, 2, 1, GL_RED, UBYTE, {}, False, 164 + 161),
        ("RG 16-bit", 5, 3, 1, GL_RG, USHORT, {}, False, 20 * 2 + 20),
        ("RGBA float", 2, 2, 1, GL_RGBA, FLOAT, {}, False, 64),
        ("RGBA half", 3, 1, 1, GL_RGBA, HALF, {"alignment": 8}, False, 24),
        ("RED_INTEGER int", 3, 3, 1, GL_RED_INTEGER, INT, {}, False, 36),
        ("RGBA_INTEGER 2_10_10_10", 2, 2, 1, GL_RGBA_INTEGER, 0x8368, {}, False, 16),
        ("RGB 5_6_5", 3, 2, 1, GL_RGB, 0x8363, {}, False, 8 + 6),
        ("RGB 10F_11F_11F", 2, 2, 1, GL_RGB, 0x8C3B, {}, False, 16),
        ("depth float", 4, 4, 1, GL_DEPTH_COMPONENT, FLOAT, {}, False, 64),
        ("depth-stencil 24_8", 4, 1, 1, GL_DEPTH_STENCIL, 0x84FA, {}, False, 16),
        ("depth-stencil 32F_24_8", 4, 1, 1, GL_DEPTH_STENCIL, 0x8DAD, {}, False, 32),
        ("row length", 160, 120, 1, GL_RED, UBYTE, {"row_length": 176}, False,
         119 * 176 + 160),
        ("skip pixels and rows", 4, 4, 1, GL_RGBA, UBYTE,
         {"row_length": 8, "skip_pixels": 2, "skip_rows": 3}, False, 2 * 4 + 3 * 32 + 3 * 32 + 16),
        ("3D image height and skip images", 2, 2, 3, GL_LUMINANCE, UBYTE,
         {"image_height": 4, "skip_images": 1}, True, 16 + 2 * 16 + 4 + 2),
        ("2D ignores skip images", 2, 2, 1, GL_LUMINANCE, UBYTE, {"skip_images": 5}, False,
         4 + 2),
        ("empty", 0, 4, 1, GL_RGBA, UBYTE, {}, False, 0),
    ]

    def test_gl_reads(self):
        for label, w, h, d, fmt, gltype, st, three_d, want in self.CASES:
            with self.subTest(label):
                group = t2s.group_bytes(fmt, gltype)
                self.assertEqual(t2s.image_bytes(w, h, d, group, store(**st), three_d), want)

    def test_pairs_gl_does_not_define(self):
        for fmt, gltype in [(GL_RGBA, 0x8363), (GL_RGB, 0x8033), (GL_DEPTH_STENCIL, UINT),
                            (0x1234, UBYTE), (GL_RGBA, 0x1234)]:
            with self.subTest(hex(fmt) + "/" + hex(gltype)):
                self.assertIsNone(t2s.group_bytes(fmt, gltype))


class Uploads(unittest.TestCase):
    def test_pixels_follow_the_unpack_state_and_the_helper_is_reported(self):
        pixels = bytes(range(256)) * 2
        cmds, report = convert([
            call(1, "glPixelStorei", pname=0x0CF2, param=20),  # row length
            call(2, "glPixelStorei", pname=0x0CF5, param=1),
            call(3, "glTexSubImage2D", target=0x0DE1, level=0, xoffset=0, yoffset=0, width=16,
                 height=3, format=GL_RED, type=UBYTE, pixels=pixels[:56]),
        ])
        name, args, pieces, _ = cmds[-1]
        self.assertEqual(pieces, [pixels[:2 * 20 + 16]])  # GL's 56 bytes, not the helper's
        self.assertEqual(args[-3:], [GL_RED, UBYTE, 56])  # the piece's bytes in its word
        self.assertTrue(any("call 3 glTexSubImage2D: glUtilsPixelBitSize gives 0" in d
                            for d in report.disagreements), report.disagreements)
        self.assertEqual(report.kinds["image"], [56, 56])

    def test_short_recording_is_padded_and_reported(self):
        cmds, report = convert([
            call(1, "glTexImage2D", target=0x0DE1, level=0, internalformat=GL_RGBA, width=2,
                 height=2, border=0, format=GL_RGBA, type=UBYTE, pixels=b"\1" * 12)])
        self.assertEqual(cmds[0][2], [b"\1" * 12 + b"\0" * 4])
        self.assertIn("call 1 glTexImage2D: GL reads 16 bytes of pixels, apitrace recorded 12",
                      report.disagreements)

    def test_unpack_buffer_offset_goes_as_its_piece(self):
        cmds, _ = convert([
            call(1, "glBindBuffer", target=GL_PIXEL_UNPACK_BUFFER, buffer=3),
            call(2, "glTexSubImage2D", target=0x0DE1, level=0, xoffset=0, yoffset=0, width=8,
                 height=8, format=GL_RED, type=UBYTE, pixels=Pointer(64))])
        self.assertEqual(cmds[-1][1][-1], 0xFFFFFFFE)  # an offset, not client data
        self.assertEqual(cmds[-1][2], [struct.pack("<Q", 64)])

    def test_refusals_name_the_call(self):
        cases = [
            ("no such pair", call(7, "glTexImage2D", target=0x0DE1, level=0, internalformat=0,
                                  width=1, height=1, border=0, format=GL_RGBA, type=0x8363,
                                  pixels=b"1234"), "call 7 glTexImage2D: cannot size it"),
            ("pixels not recorded", call(8, "glTexSubImage2D", target=0x0DE1, level=0,
                                         xoffset=0, yoffset=0, width=1, height=1,
                                         format=GL_RGBA, type=UBYTE, pixels=Pointer(0x1000)),
             "call 8 glTexSubImage2D: cannot size it"),
            ("memcpy nowhere", call(9, "memcpy", fake=True, dest=Pointer(0x5000), src=b"ab",
                                    n=2), "call 9 memcpy"),
        ]
        for label, c, says in cases:
            with self.subTest(label):
                with self.assertRaises(t2s.Failure) as e:
                    convert([c])
                self.assertIn(says, str(e.exception))

    def test_what_cannot_be_sized_is_refused_before_a_helper_sees_it(self):
        """Negative or overflowing strides, counts and dimensions, and sizes
        beyond what a stream carries: one refusal naming the call, where the
        packer or the allocator would have been handed them."""
        arr = bytes(64)

        def attrib(size=2, stride=0):
            return call(0, "glVertexAttribPointer", fake=True, index=0, size=size, type=FLOAT,
                        normalized=0, stride=stride, pointer=arr)

        def image(width=2, height=2, store=()):
            stores = [call(1, "glPixelStorei", pname=pname, param=v) for pname, v in store]
            return stores + [call(2, "glTexImage2D", target=0x0DE1, level=0,
                                  internalformat=GL_RGBA, width=width, height=height, border=0,
                                  format=GL_RGBA, type=UBYTE, pixels=b"1234")]

        def draw(first=0, count=2):
            return call(2, "glDrawArrays", mode=4, first=first, count=count)

        cases = [
            ("negative stride", [attrib(stride=-8), draw()], "call 2 glDrawArrays: cannot size it: a stride of -8"),
            ("stride past 2^31", [attrib(stride=1 << 31), draw()], "cannot size it: a stride of"),
            ("components", [attrib(size=7), draw()], "cannot size it: attribute 0 of 7 components"),
            ("negative count", [attrib(), draw(count=-1)], "cannot size it: count -1"),
            ("negative first", [attrib(), draw(first=-3)], "cannot size it: first -3"),
            ("an array beyond a stream", [attrib(stride=1 << 20), draw(count=1 << 12)],
             "cannot size it: a client array of bytes"),
            ("negative width", image(width=-1), "call 2 glTexImage2D: cannot size it: width -1"),
            ("wide image", image(width=(1 << 31) - 1), "cannot size it: width 2147483647"),
            ("an image beyond a stream", image(width=1 << 14, height=1 << 14),
             "cannot size it: an image of bytes"),
            ("negative row length", image(store=[(0x0CF2, -4)]), "cannot size it: row length -4"),
            ("alignment", image(store=[(0x0CF5, 3)]), "cannot size it: an alignment of 3"),
            ("lengths beyond their strings",
             [call(1, "glShaderSource", shader=7, count=1, string=["ab"], length=[1 << 30])],
             "call 1 glShaderSource: cannot size it: string 0's length"),
            ("fewer lengths than strings",
             [call(1, "glShaderSource", shader=7, count=2, string=["ab", "c"], length=[1])],
             "cannot size it: 1 lengths for 2 strings"),
            ("negative buffer size",
             [call(1, "glGetShaderInfoLog", shader=7, bufSize=-1, length=None, infoLog="")],
             "call 1 glGetShaderInfoLog: cannot size it: bufSize -1"),
        ]
        for label, calls, says in cases:
            with self.subTest(label):
                with self.assertRaises(t2s.Failure) as e:
                    convert(calls)
                self.assertIn(says, str(e.exception))
                self.assertNotIn("\n", str(e.exception))


class Scalars(unittest.TestCase):
    def test_64_bit_values_take_two_words(self):
        cmds, _ = convert([
            call(1, "glFenceSync", ret=Pointer(0x7F0012345678), condition=0x9117, flags=0),
            call(2, "glClientWaitSync", ret=0x911A, sync=Pointer(0x7F0012345678), flags=1,
                 timeout=0xFFFFFFFFFFFFFFFF),
            call(3, "glWaitSync", sync=Pointer(0x7F0012345678), flags=0,
                 timeout=0xFFFFFFFFFFFFFFFF),
        ])
        self.assertEqual(cmds[0][1:4:2], ([0x9117, 0, 0x12345678, 0x7F00], 0))  # the guest's name
        self.assertEqual(cmds[1][1], [0x12345678, 0x7F00, 1, 0xFFFFFFFF, 0xFFFFFFFF])
        self.assertEqual(cmds[1][3], 4)
        self.assertEqual(cmds[2][1], [0x12345678, 0x7F00, 0, 0xFFFFFFFF, 0xFFFFFFFF])


class Replies(unittest.TestCase):
    CASES = [
        ("query object 64-bit", call(1, "glGetQueryObjectui64vEXT", id=2, pname=0x8866,
                                     params=[123]), 8),
        ("query object 32-bit", call(1, "glGetQueryObjectuivEXT", id=2, pname=0x8866,
                                     params=[1]), 4),
        ("string", call(1, "glGetString", ret="OpenGL ES 3.2", name=0x1F02), 14),
        ("indexed string", call(1, "glGetStringi", ret="GL_EXT_foo", name=0x1F03, index=4), 11),
        ("shader precision", call(1, "glGetShaderPrecisionFormat", shadertype=0x8B30,
                                  precisiontype=0x8DF2, range=[127, 127], precision=[23]), 12),
        ("integer64", call(1, "glGetInteger64v", pname=0x9111, data=[1]), 8),
        ("booleans", call(1, "glGetBooleanv", pname=0x0C23, params=[1, 1, 1, 1]), 4),
        ("GL counts what the helper does not know", call(1, "glGetTexLevelParameteriv",
                                                         target=0x0DE1, level=0, pname=0x805C,
                                                         params=[16]), 4),
        ("boolean return", call(1, "glIsEnabled", ret=1, cap=0x0B71), 1),
        ("enum return", call(1, "glCheckFramebufferStatus", ret=0x8CD5, target=0x8D40), 4),
        ("info log", call(1, "glGetShaderInfoLog", shader=1, bufSize=100, length=[5],
                          infoLog="error"), 104),
        ("sync values", call(1, "glGetSynciv", sync=Pointer(8), pname=0x9114, bufSize=1,
                             length=[1], values=[0x9119]), 8),
        ("generated names: the recording's, no answer", call(1, "glGenTextures", n=3,
                                                              textures=[1, 2, 3]), 0),
        ("map for writing", call(1, "glMapBufferRange", ret=Pointer(0x1000), target=0x8892,
                                 offset=0, length=64, access=0x2), 0),
        ("map for reading", call(1, "glMapBufferRange", ret=Pointer(0x1000), target=0x8892,
                                 offset=0, length=64, access=0x1), 64),
        ("read-back by the pack state", call(1, "glReadPixels", x=0, y=0, width=3, height=2,
                                             format=GL_RGB, type=UBYTE, pixels=b""), 21),
    ]

    def test_reply_is_what_gl_writes(self):
        for label, c, want in self.CASES:
            with self.subTest(label):
                cmds, _ = convert([c])
                self.assertEqual(cmds[0][3], want)

    def test_query_inputs_are_sent(self):
        cmds, _ = convert([call(1, "glGetActiveUniformsiv", program=1, uniformCount=2,
                                uniformIndices=[4, 5], pname=0x8A37, params=[1, 1])])
        self.assertEqual(cmds[0][2], [struct.pack("<2I", 4, 5)])
        self.assertEqual(cmds[0][3], 8)


class Wire(unittest.TestCase):
    """Calls laid out as the wire carries them: the recording's names and
    locations in the stream, a word with each pointer's bytes."""
    NULL = 0xFFFFFFFF
    CASES = [
        ("made names go as data", call(1, "glGenTextures", n=3, textures=[1, 2, 3]),
         [3, 12], [struct.pack("<3I", 1, 2, 3)], 0),
        ("a made object in the extra word", call(1, "glCreateShader", ret=7, type=0x8B31),
         [0x8B31, 7], [], 0),
        ("a location: the recording's in the extra word, the host's answered",
         call(1, "glGetUniformLocation", ret=5, program=1, name="mvp"), [1, 4, 5],
         [b"mvp\0"], 4),
        ("strings cut to their lengths, each with its NUL",
         call(1, "glShaderSource", shader=7, count=2, string=["ab", "cdef"], length=[1, -1]),
         [7, 2, 7, NULL], [b"a\0cdef\0"], 0),
        ("outputs: a word with the bytes each takes",
         call(1, "glGetShaderInfoLog", shader=1, bufSize=100, length=[5], infoLog="error"),
         [1, 100, 4, 100], [], 104),
    ]

    def test_a_scalar_that_is_no_number_is_refused_naming_its_call(self):
        with self.assertRaises(t2s.Failure) as e:
            convert([call(4, "glUniform1f", location=0, v0=b"\0\0")])
        self.assertIn("call 4 glUniform1f: cannot carry it: v0 is bytes", str(e.exception))

    def test_layout(self):
        for label, c, args, pieces, reply in self.CASES:
            with self.subTest(label):
                cmds, _ = convert([c])
                self.assertEqual(cmds[0][1:], (args, pieces, reply))


class MappedBuffers(unittest.TestCase):
    def test_each_write_goes_as_buffer_data_at_its_offset(self):
        cmds, report = convert([
            call(1, "glBindBuffer", target=GL_ARRAY_BUFFER, buffer=2),
            call(2, "glMapBufferRange", ret=Pointer(0x10000), target=GL_ARRAY_BUFFER,
                 offset=256, length=128, access=0x2 | 0x10),
            call(3, "memcpy", fake=True, dest=Pointer(0x10010), src=b"x" * 32, n=32),
            call(4, "glFlushMappedBufferRange", target=GL_ARRAY_BUFFER, offset=16, length=32),
            call(5, "glUnmapBuffer", ret=1, target=GL_ARRAY_BUFFER),
        ])
        names = [c[0] for c in cmds]
        self.assertEqual(names, ["glBindBuffer", "glMapBufferRange", "druMappedWrite",
                                 "glFlushMappedBufferRange", "glUnmapBuffer"])
        self.assertEqual(cmds[2][1:3], ([GL_ARRAY_BUFFER, 256 + 16, 0, 32], [b"x" * 32]))
        self.assertEqual(cmds[4][3], 1)
        self.assertEqual(report.kinds["mapped buffer"], [32, 32])

    def test_maps_whose_writes_the_recording_does_not_hold_are_refused(self):
        bind = call(1, "glBindBuffer", target=GL_ARRAY_BUFFER, buffer=2)
        cases = [
            ("persistent", [call(2, "glMapBufferRange", ret=Pointer(0x1000),
                                 target=GL_ARRAY_BUFFER, offset=0, length=64, access=0x2 | 0x40)],
             "call 2 glMapBufferRange: cannot carry it: a persistent or coherent map"),
            ("coherent", [call(2, "glMapBufferRange", ret=Pointer(0x1000),
                               target=GL_ARRAY_BUFFER, offset=0, length=64, access=0x1 | 0x80)],
             "call 2 glMapBufferRange: cannot carry it: a persistent or coherent map"),
            ("mapped for writing, no write recorded",
             [call(2, "glMapBufferOES", ret=Pointer(0x1000), target=GL_ARRAY_BUFFER,
                   access=0x88B9), call(3, "glUnmapBufferOES", ret=1, target=GL_ARRAY_BUFFER)],
             "call 3 glUnmapBufferOES: cannot carry it: the buffer mapped for writing at call 2 "
             "got no write"),
        ]
        for label, calls, says in cases:
            with self.subTest(label):
                with self.assertRaises(t2s.Failure) as e:
                    convert([bind] + calls)
                self.assertIn(says, str(e.exception))
        # A map for reading needs no write.
        convert([bind, call(2, "glMapBufferRange", ret=Pointer(0x1000), target=GL_ARRAY_BUFFER,
                            offset=0, length=64, access=0x1),
                 call(3, "glUnmapBuffer", ret=1, target=GL_ARRAY_BUFFER)])

    def test_a_write_after_the_unmap_is_refused(self):
        with self.assertRaises(t2s.Failure):
            convert([
                call(1, "glMapBufferOES", ret=Pointer(0x10000), target=GL_ARRAY_BUFFER,
                     access=0x88B9),
                call(2, "glUnmapBufferOES", ret=1, target=GL_ARRAY_BUFFER),
                call(3, "memcpy", fake=True, dest=Pointer(0x10000), src=b"y", n=1)])


class ClientArrays(unittest.TestCase):
    def arrays(self, calls):
        cmds, _ = convert(calls)
        return [(c[0], c[1], c[2][0]) for c in cmds if c[0].startswith("glVertexAttrib") and c[2]]

    def fake(self, name, index, size, gltype, stride, data, **extra):
        return call(0, name, fake=True, index=index, size=size, type=gltype, stride=stride,
                    pointer=data, **extra)

    def test_every_draw_packs_its_arrays(self):
        data = bytes(range(96))
        floats = dict(normalized=0)
        indices = struct.pack("<3H", 0, 5, 2)
        cases = [
            ("arrays from first", call(1, "glDrawArrays", mode=4, first=2, count=3), 2 * 8, 24),
            ("instanced arrays", call(1, "glDrawArraysInstanced", mode=4, first=0, count=4,
                                      instancecount=9), 0, 32),
            ("range elements", call(1, "glDrawRangeElements", mode=4, start=0, end=5, count=3,
                                    type=USHORT, indices=indices), 0, 48),
            ("instanced elements", call(1, "glDrawElementsInstanced", mode=4, count=3,
                                        type=USHORT, indices=indices, instancecount=2), 0, 48),
            ("base vertex", call(1, "glDrawElementsBaseVertex", mode=4, count=3, type=USHORT,
                                 indices=indices, basevertex=1), 0, 56),
        ]
        for label, draw, offset, total in cases:
            with self.subTest(label):
                got = self.arrays([self.fake("glVertexAttribPointer", 0, 2, FLOAT, 0, data,
                                             **floats), draw])
                self.assertEqual(len(got), 1)
                name, args, piece = got[0]
                self.assertEqual((name, args),
                                 ("glVertexAttribPointer", [0, 2, FLOAT, 0, 0, total]))
                self.assertEqual(piece[1:], (offset, 2, FLOAT, 0, total))

    def test_integer_arrays_and_divisors(self):
        data = bytes(range(64))
        got = self.arrays([
            call(1, "glVertexAttribDivisor", index=1, divisor=2),
            self.fake("glVertexAttribIPointer", 1, 4, UBYTE, 8, data),
            call(2, "glDrawArraysInstanced", mode=4, first=3, count=4, instancecount=5)])
        name, args, piece = got[0]
        self.assertEqual((name, args), ("glVertexAttribIPointer", [1, 4, UBYTE, 0, 12]))
        self.assertEqual(piece[1:], (0, 4, UBYTE, 8, 3 * 4))  # ceil(5 / 2) instances' worth

    def test_arrays_go_with_their_draw_only(self):
        data = bytes(32)
        got = self.arrays([
            self.fake("glVertexAttribPointer", 0, 4, FLOAT, 0, data, normalized=0),
            call(1, "glDrawArrays", mode=4, first=0, count=2),
            call(2, "glDrawArrays", mode=4, first=0, count=2)])
        self.assertEqual(len(got), 1)


class Sections(unittest.TestCase):
    def test_each_trace_starts_a_labelled_section(self):
        w, r = t2s.Writer(), t2s.Report()
        conv = t2s.Converter(helpers, w, r)
        conv.trace([call(1, "glFlush")], "first")
        conv.trace([call(1, "glFlush")], "second")
        self.assertEqual(w.sections, ["first", "second"])
        self.assertEqual(w.records[0], struct.pack("<II", 5, 5) + b"first\0\0\0")


class Rendering(unittest.TestCase):
    """What a host renders by: contexts, surfaces sized as apitrace's replay
    sizes them, frames with the digest of its snapshot, answers."""
    EGL_NONE, FRAMEBUFFER = 0x3038, 0x8D40

    def convert(self, calls, reference):
        """The records of version 3 (kind, values), commands as their names."""
        w, r = t2s.Writer(), t2s.Report()
        t2s.Converter(helpers, w, r).trace(calls, "test", reference)
        out = []
        for rec in w.records:
            kind, = struct.unpack_from("<I", rec)
            if kind == 1:
                out.append(dict(w.names)[struct.unpack_from("<I", rec, 4)[0]])
            elif kind in (4, 6, 7, 8, 9, 10):
                out.append((kind,) + struct.unpack_from("<%dI" % (len(rec) // 4 - 1), rec, 4))
        return out, w

    def window(self, *calls, swap=9, size=(400, 300)):
        rgb = bytes(range(256)) * (size[0] * size[1] * 3 // 256 + 1)
        rgb = rgb[:size[0] * size[1] * 3]
        setup = [
            call(1, "eglChooseConfig", ret=1, configs=[0x100], attrib_list=[0x3024, 8, 0x3038]),
            call(2, "eglCreateWindowSurface", ret=0x10, config=0x100, attrib_list=[]),
            call(3, "eglCreateContext", ret=0x20, config=0x100, share_context=0,
                 attrib_list=[0x3098, 3, 0x30FB, 1, 0x3038]),
            call(4, "eglCreateContext", ret=0x21, config=0x100, share_context=0x20,
                 attrib_list=[]),
            call(5, "eglMakeCurrent", ret=1, draw=0x10, read=0x10, ctx=0x20),
            call(6, "glViewport", fake=True, x=0, y=0, width=320, height=240)]
        return setup + list(calls) + [call(swap, "eglSwapBuffers", ret=1, surface=0x10)], \
            {swap: (size[0], size[1], rgb)}

    def test_contexts_and_a_surface_sized_as_the_replay_sizes_it(self):
        calls, ref = self.window(
            call(7, "glViewport", x=0, y=0, width=100, height=100),
            call(7, "glBindFramebuffer", target=self.FRAMEBUFFER, framebuffer=3),
            call(7, "glViewport", x=0, y=0, width=640, height=480),
            call(7, "glBindFramebuffer", target=self.FRAMEBUFFER, framebuffer=0),
            call(8, "glScissor", x=100, y=0, width=300, height=300))
        got, _ = self.convert(calls, ref)
        width, height, rgb = ref[9]
        self.assertEqual(got, [
            (6, 1, 0, 3, 1, 2, 0x3024, 8), (6, 2, 1, 1, 0, 2, 0x3024, 8), (7, 1, 1, 1),
            (8, 1, 320, 240), "glViewport", "glViewport", "glBindFramebuffer", "glViewport",
            "glBindFramebuffer", (8, 1, 400, 300), "glScissor",
            (4, 9, 1, 400, 300, t2s.digest(width, rgb)), (9, 1), (9, 2)])
        rows = [rgb[i:i + width * 3] for i in range(0, len(rgb), width * 3)]
        self.assertEqual(t2s.digest(width, rgb), zlib.crc32(b"".join(reversed(rows))))

    def test_frames_the_replay_did_not_draw_as_recorded_are_refused(self):
        calls, ref = self.window()
        for reference, says in (({}, "call 9 eglSwapBuffers: apitrace's replay drew no frame"),
                                (ref, "the surface is 320x240, apitrace's replay drew 400x300")):
            with self.assertRaises(t2s.Failure) as e:
                self.convert(calls, reference)
            self.assertIn(says, str(e.exception))

    def test_answers_that_must_agree(self):
        calls = [call(7, "glGetError", ret=0x502), call(7, "glIsTexture", ret=1, texture=1),
                 call(7, "glCheckFramebufferStatus", ret=0x8CD5, target=self.FRAMEBUFFER),
                 call(7, "glGetShaderiv", shader=1, pname=0x8B81, params=[1]),
                 call(7, "glGetShaderiv", shader=1, pname=0x8B84, params=[20]),  # a length
                 call(8, "glReadPixels", x=1, y=1, width=2, height=1, format=GL_RGBA,
                      type=UBYTE, pixels=Pointer(8))]
        got, w = self.convert(self.window(*calls, swap=8, size=(320, 240))[0][:-1], {
            8: (320, 240, bytes(320 * 238 * 3) + bytes(range(12)) + bytes(320 * 3 - 12) +
                bytes(320 * 3))})
        answers = [(g[1:4], w.blobs[g[4]]) for g in got if g[0] == 10]
        self.assertEqual(answers, [
            ((0, 4, 4), struct.pack("<I", 0x502)), ((0, 1, 1), b"\1"),
            ((0, 4, 4), struct.pack("<I", 0x8CD5)), ((0, 4, 4), struct.pack("<I", 1)),
            ((0, 3, 4), bytes(range(3, 9)))])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=1)
