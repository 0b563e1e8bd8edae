# SPDX-License-Identifier: Apache-2.0
"""What a host needs to render a recording, beyond its GL calls: the EGL
side (each context's GL ES version, config and share group, which context
and surfaces are current, each surface's size) and each frame's reference,
as apitrace's own replay draws it. trace2stream.py writes them as the
stream file's version 3 records (tools/glstream/glstream.h).

Surfaces are sized the way apitrace's replay sizes its drawables, since its
frames are the reference: a window surface takes the size of the first
viewport or scissor box after it is made current (apitrace records the
window's size as such a call) and grows to any larger box drawn to the
default framebuffer later; a pbuffer keeps the size it was made with.
"""

import os
import subprocess
import tempfile
import zlib

EGL_NONE = 0x3038
EGL_WIDTH = 0x3057
EGL_HEIGHT = 0x3056
EGL_CONTEXT_MAJOR_VERSION = 0x3098
EGL_CONTEXT_MINOR_VERSION = 0x30FB
GL_FRAMEBUFFER = 0x8D40
GL_DRAW_FRAMEBUFFER = 0x8CA9
WINDOW_SURFACES = {"eglCreateWindowSurface", "eglCreatePlatformWindowSurface",
                   "eglCreatePlatformWindowSurfaceEXT"}
PBUFFER_SURFACES = {"eglCreatePbufferSurface"}
SIZING_CALLS = {"glViewport", "glScissor"}

# Record kinds of version 3 (glstream.h).
FRAME, CONTEXT, CURRENT, SURFACE, CONTEXT_END, ANSWER = 4, 6, 7, 8, 9, 10


class Failure(Exception):
    pass


def pairs(attribs):
    """An EGL attribute list up to its EGL_NONE, as (name, value) pairs."""
    out = []
    values = list(attribs or [])
    for i in range(0, len(values) - 1, 2):
        if values[i] == EGL_NONE:
            break
        out.append((values[i], values[i + 1]))
    return out


class Surface:
    def __init__(self, number, pbuffer=False, width=0, height=0):
        self.number = number
        self.pbuffer = pbuffer
        self.width, self.height = width, height
        self.shown = pbuffer


class EglState:
    """Follows a recording's EGL calls and writes what they decide through
    `emit(kind, words)`; numbers contexts and surfaces from 1 in the order
    they are made, over every trace of a stream."""

    def __init__(self, emit):
        self.emit = emit
        self.configs = {}    # config handle -> the attributes it was chosen by
        self.contexts = {}   # handle -> number
        self.surfaces = {}   # handle -> Surface
        self.framebuffer = {}  # context handle -> draw framebuffer bound
        self.current = (0, 0, 0)  # context, draw and read handles
        self.numbers = [0, 0]     # last context, last surface

    def call(self, c):
        """Takes an EGL call, or a GL call that sizes a surface; True when
        the call was EGL's."""
        handler = getattr(self, "_" + c.name, None)
        if c.name in WINDOW_SURFACES or c.name in PBUFFER_SURFACES:
            handler = self._surface
        if c.name in SIZING_CALLS:
            a = c.args
            self._grow(a["x"] + a["width"], a["y"] + a["height"])
        elif c.name in ("glBindFramebuffer", "glBindFramebufferOES") and \
                c.args["target"] in (GL_FRAMEBUFFER, GL_DRAW_FRAMEBUFFER):
            self.framebuffer[self.current[0]] = c.args["framebuffer"]
        if handler is None:
            return c.name.startswith("egl")
        handler(c)
        return True

    def end_trace(self):
        """A trace's contexts end with it."""
        for number in self.contexts.values():
            self.emit(CONTEXT_END, [number])
        self.contexts.clear()
        self.surfaces.clear()
        self.framebuffer.clear()
        self.current = (0, 0, 0)

    def draw_surface(self, handle=None):
        """The surface a frame shows: the one swapped, or the current one."""
        s = self.surfaces.get(self.current[1] if handle is None else handle)
        return s

    def _eglChooseConfig(self, c):
        configs = c.args.get("configs")
        for config in configs if isinstance(configs, list) else [configs]:
            if config:
                self.configs.setdefault(int(config), pairs(c.args.get("attrib_list")))

    def _eglCreateContext(self, c):
        if not c.ret:
            return
        a = c.args
        attribs = dict(pairs(a.get("attrib_list")))
        self.numbers[0] += 1
        self.contexts[int(c.ret)] = self.numbers[0]
        share = self.contexts.get(int(a.get("share_context") or 0), 0)
        config = [v for p in self.configs.get(int(a.get("config") or 0), []) for v in p]
        self.emit(CONTEXT, [self.numbers[0], share, attribs.get(EGL_CONTEXT_MAJOR_VERSION, 1),
                            attribs.get(EGL_CONTEXT_MINOR_VERSION, 0), len(config)] + config)

    def _eglDestroyContext(self, c):
        number = self.contexts.pop(int(c.args["ctx"]), None)
        if number:
            self.emit(CONTEXT_END, [number])

    def _surface(self, c):
        if not c.ret:
            return
        self.numbers[1] += 1
        s = Surface(self.numbers[1])
        if c.name in PBUFFER_SURFACES:
            attribs = dict(pairs(c.args.get("attrib_list")))
            s = Surface(self.numbers[1], True, attribs.get(EGL_WIDTH, 0),
                        attribs.get(EGL_HEIGHT, 0))
            self.emit(SURFACE, [s.number, s.width, s.height])
        self.surfaces[int(c.ret)] = s

    def _eglMakeCurrent(self, c):
        if not c.ret:
            return
        a = c.args
        self.current = (int(a["ctx"] or 0), int(a["draw"] or 0), int(a["read"] or 0))
        for handle in self.current[1:]:
            s = self.surfaces.get(handle)
            if s and not s.pbuffer:
                s.shown = False  # the next box sizes it afresh
        self.emit(CURRENT, [self.contexts.get(self.current[0], 0),
                            self._number(self.current[1]), self._number(self.current[2])])

    def _number(self, handle):
        s = self.surfaces.get(handle)
        return s.number if s else 0

    def _grow(self, width, height):
        s = self.surfaces.get(self.current[1])
        if not s or s.pbuffer or width <= 0 or height <= 0:
            return
        if s.shown and width <= s.width and height <= s.height:
            return
        if self.framebuffer.get(self.current[0], 0):
            return
        s.width, s.height, s.shown = width, height, True
        self.emit(SURFACE, [s.number, width, height])


def replay_frames(trace, calls):
    """apitrace's own replay of the trace on this machine's Mesa, headless,
    with a snapshot after each call of `calls` (before it for a swap):
    {call: (width, height, RGB rows from the top)}."""
    if not calls:
        return {}
    env = dict(os.environ, WAFFLE_PLATFORM="surfaceless_egl")
    with tempfile.TemporaryFile() as out:
        try:
            done = subprocess.run(["eglretrace", "--headless", "-s", "-",
                                   "--snapshot-format=PNM",
                                   "-S", ",".join(str(n) for n in calls), trace],
                                  stdout=out, stderr=subprocess.PIPE, env=env)
        except OSError as e:
            raise Failure("%s: cannot run apitrace's eglretrace (%s)" % (trace, e.strerror))
        if done.returncode != 0:
            err = done.stderr.decode(errors="replace").strip().splitlines()
            raise Failure("%s: apitrace's replay failed (%s)" %
                          (trace, err[-1] if err else "status %d" % done.returncode))
        out.seek(0)
        return read_pnm(out.read(), trace)


def read_pnm(data, trace):
    """The snapshots eglretrace writes: each "P6", a "#<call>" comment, the
    size, 255, then the RGB rows from the top."""
    frames = {}
    at = 0
    while at < len(data):
        lines = []
        for _ in range(4):
            end = data.find(b"\n", at)
            if end < 0:
                raise Failure("%s: apitrace's replay wrote a snapshot cut short" % trace)
            lines.append(data[at:end])
            at = end + 1
        if lines[0] != b"P6" or not lines[1].startswith(b"#") or lines[3] != b"255":
            raise Failure("%s: apitrace's replay wrote no PNM snapshot at byte %d" % (trace, at))
        width, height = (int(v) for v in lines[2].split())
        frames[int(lines[1][1:])] = (width, height, data[at:at + width * height * 3])
        at += width * height * 3
    return frames


def digest(width, rgb):
    """A frame's digest: the CRC-32 of its RGB bytes in GL's order, the
    bottom row first, as glReadPixels gives them."""
    row = width * 3
    crc = 0
    for start in range(len(rgb) - row, -1, -row):
        crc = zlib.crc32(rgb[start:start + row], crc)
    return crc & 0xFFFFFFFF
