# SPDX-License-Identifier: Apache-2.0
"""The GL ES commands as they travel from a guest's encoder to the host's
renderer: read from the Khronos registry (gl.xml), numbered, and each
parameter classed by how the wire carries it. The renderer's decoder, the
guest's encoder and the stream converter all take their tables from here.

Numbering: GL ES 2.0's commands in name order get opcodes from
FIRST_GL_OPCODE on, then the commands that 3.0, 3.1 and 3.2 add, each
version in name order, then each extension of EXTENSIONS in its turn (the
commands it adds, in name order). A later version or an extension appended
to the list never moves an opcode. The in-band commands (IN_BAND: what
rendering needs and GL does not say, in EGL's names where EGL has the call)
keep the opcodes below FIRST_GL_OPCODE, in the list's order.

A command on the wire (all little-endian u32 words):
    opcode, size (bytes of the whole command, this header included),
    one or two words per parameter in the parameter order (see Param.words),
    the extra words of the return value (Command.extra_words),
    then each pointer parameter's piece, in parameter order, each padded
    with zero bytes to a multiple of 4.
The reply, when there is one: each output parameter's bytes in parameter
order, then the return value's bytes, packed.

    import glapi; api = glapi.load(); api.by_name["glDrawArrays"].opcode
"""

import xml.etree.ElementTree as ET

GL_XML = "/usr/share/khronos-api/gl.xml"
FIRST_GL_OPCODE = 0x100
VERSIONS = ("GL_ES_VERSION_2_0", "GL_ES_VERSION_3_0", "GL_ES_VERSION_3_1", "GL_ES_VERSION_3_2")
# Append only: the extensions whose commands the stored recordings call.
EXTENSIONS = ("GL_OES_mapbuffer", "GL_EXT_disjoint_timer_query")

# A pointer word's two values that carry no client data.
NULL_POINTER = 0xFFFFFFFF
BUFFER_OFFSET = 0xFFFFFFFE  # the piece is a u64 offset into the buffer bound for the call
# eglSwapBuffers' reply: nothing, the frame's digest, or the frame's RGB bytes
# (width * height * 3). The digest is zlib's CRC-32 of those bytes: rows
# bottom to top as glReadPixels gives them, three bytes a pixel, alpha dropped,
# so that it can be compared with a PNG of the frame.
SWAP_DIGEST_BYTES = 4

WIDE_TYPES = {"GLint64", "GLuint64", "GLintptr", "GLsizeiptr", "GLsync", "GLint64EXT",
              "GLuint64EXT"}
FLOAT_TYPES = {"GLfloat", "GLclampf"}
TYPE_BYTES = {"GLboolean": 1, "GLbyte": 1, "GLubyte": 1, "GLchar": 1, "GLshort": 2,
              "GLushort": 2, "GLhalf": 2, "GLint64": 8, "GLuint64": 8, "GLint64EXT": 8,
              "GLuint64EXT": 8, "GLintptr": 8, "GLsizeiptr": 8, "GLsync": 8, "void": 1}
# Types the wire cannot carry: the command stays in the guest's encoder.
LOCAL_TYPES = {"GLDEBUGPROC", "GLDEBUGPROCKHR", "void **"}
# Pointers that name an offset into a bound buffer when one is bound.
OFFSET_PARAMS = {"indices", "pixels", "pointer", "indirect"}
# Queries answering a location or index that later calls name: the guest
# gives the value it will use in an extra word, the host answers its own.
LOCATION_RETURNS = {"glGetUniformLocation", "glGetAttribLocation", "glGetFragDataLocation",
                    "glGetProgramResourceLocation", "glGetUniformBlockIndex",
                    "glGetProgramResourceIndex"}


class Param:
    """One parameter. kind is how the wire carries it:
    value     a scalar: one word (two for WIDE_TYPES, low first; floats as their bits)
    object    a scalar naming an object of class `cls`, as the guest named it
    location  a uniform location, as the guest knows it
    in        const data: a word with its bytes (or NULL_POINTER), the bytes as a piece
    objects   an array of names of class `cls`: as `in`, the guest's names
    text      a NUL-terminated string: as `in`, the piece ends with its NUL
    strings   an array of `len` strings: as `in`, the piece holds each with its NUL
    in_or_offset  as `in`, or BUFFER_OFFSET and a u64 piece: the offset
    out       data GL writes: a word with the bytes the reply carries (or NULL_POINTER)
    out_or_offset as `out`, or BUFFER_OFFSET and a u64 piece: the offset
    made      names of class `cls` that the call makes: as `in`, the guest's names
    """

    def __init__(self, name, ctype, ptype, length=None, cls=None, group=None):
        self.name, self.ctype, self.ptype = name, ctype, ptype
        self.length, self.cls, self.group = length, cls, group
        self.pointer = ctype.count("*")
        self.const = ctype.startswith("const")
        self.kind = None

    @property
    def words(self):
        return 2 if self.kind == "value" and self.ptype in WIDE_TYPES else \
            2 if self.kind == "object" and self.ptype == "GLsync" else 1

    @property
    def elem_bytes(self):
        return TYPE_BYTES.get(self.ptype, 4)

    def __repr__(self):
        return "%s %s:%s" % (self.ctype, self.name, self.kind)


class Command:
    """ret_kind: none; value (the reply ends with it: 1 byte for GLboolean,
    else 4); made (an object of class ret_cls that the guest names in the
    extra words: two for a GLsync, else one); location (the guest's value in
    an extra word, the host's in the reply's 4 bytes); string (an extra word:
    the reply's bytes, the host's string cut or padded with NULs to them);
    map (the reply is the mapped bytes when the access reads)."""

    def __init__(self, name, params, ret_ctype, ret_cls=None, version=None):
        self.name, self.params, self.ret_ctype, self.ret_cls = name, params, ret_ctype, ret_cls
        self.version = version
        self.opcode = None
        self.carried = not any(p.ctype in LOCAL_TYPES or p.ptype in LOCAL_TYPES for p in params)
        self.in_band = False
        self.ret_kind = ret_kind(name, ret_ctype, ret_cls)

    @property
    def extra_words(self):
        if self.ret_kind == "made":
            return 2 if self.ret_ctype == "GLsync" else 1
        return 1 if self.ret_kind in ("location", "string") else 0

    @property
    def arg_words(self):
        return sum(p.words for p in self.params) + self.extra_words

    @property
    def ret_bytes(self):
        """Bytes of the return value in the reply; None for a string's,
        which its extra word gives, and a map's."""
        if self.ret_kind in ("none", "made"):
            return 0
        if self.ret_kind in ("string", "map"):
            return None
        return 1 if self.ret_ctype == "GLboolean" else 4

    def __repr__(self):
        return "%#x %s(%s)" % (self.opcode or 0, self.name, ", ".join(map(repr, self.params)))


def ret_kind(name, ctype, cls):
    if ctype == "void":
        return "none"
    if cls:
        return "made"
    if name in LOCATION_RETURNS:
        return "location"
    if ctype == "const GLubyte *":
        return "string"
    if ctype == "void *":
        return "map"
    return "value"


def classify(cmd):
    for p in cmd.params:
        p.kind = param_kind(cmd.name, p)


def param_kind(command, p):
    if p.pointer == 0:
        if p.cls:
            return "object"
        return "location" if p.name == "location" and p.ptype == "GLint" else "value"
    if p.pointer == 2:
        return "strings"
    if not p.const:
        if p.cls and command.startswith("glGen"):
            return "made"
        return "out_or_offset" if p.ptype == "void" and (p.name in OFFSET_PARAMS or
                                                        command.startswith("glReadn")) else "out"
    if p.ptype == "GLchar":
        return "text"
    if p.cls:
        return "objects"
    if p.ptype == "void" and (p.name in OFFSET_PARAMS or
                              (p.name == "data" and "Compressed" in command)):
        return "in_or_offset"
    return "in"


def read_param(e):
    name = e.find("name").text
    text = "".join(e.itertext())
    ctype = text[:text.rfind(name)].strip()
    ptype = e.find("ptype").text if e.find("ptype") is not None else "void"
    return Param(name, ctype, ptype, e.get("len"), e.get("class"), e.get("group"))


def read_command(e, version):
    proto = e.find("proto")
    name = proto.find("name").text
    text = "".join(proto.itertext())
    params = [read_param(p) for p in e.findall("param")]
    cmd = Command(name, params, text[:text.rfind(name)].strip(), proto.get("class"), version)
    classify(cmd)
    return cmd


def required(elem, api="gles2"):
    """Command names an <feature> or <extension> requires for GL ES."""
    names = []
    for req in elem.iter("require"):
        if req.get("api") not in (None, api):
            continue
        names += [c.get("name") for c in req.iter("command")]
    return names


class Api:
    def __init__(self, commands):
        self.commands = commands
        self.by_name = {c.name: c for c in commands}
        self.by_opcode = {c.opcode: c for c in commands}


def in_band_commands():
    """The in-band commands, hand-declared: EGL's calls the renderer needs
    (contexts with their GL ES version and config, surfaces with their size,
    the current context, the frame's end) and the writes of a mapped range."""
    u = lambda n: Param(n, "GLuint", "GLuint")  # noqa: E731
    obj = lambda n, c: Param(n, "GLuint", "GLuint", cls=c)  # noqa: E731
    config = [u(n) for n in ("major", "minor", "red", "green", "blue", "alpha", "depth",
                             "stencil", "samples")]
    decls = [
        ("eglCreateContext", [obj("context", "egl context"), obj("share", "egl context")] +
         config),
        ("eglDestroyContext", [obj("context", "egl context")]),
        # A window's surface too: the host draws every surface off screen.
        ("eglCreatePbufferSurface", [obj("surface", "egl surface"), u("width"), u("height")]),
        ("eglDestroySurface", [obj("surface", "egl surface")]),
        ("eglMakeCurrent", [obj("draw", "egl surface"), obj("read", "egl surface"),
                            obj("context", "egl context")]),
        # The frame's end at the surface's size then; the reply: nothing (0),
        # the frame's digest (32) or its RGB rows (width * height * 3).
        ("eglSwapBuffers", [obj("surface", "egl surface"), u("width"), u("height"),
                            u("reply")]),
        # The guest's writes into a range it mapped, at an offset from the
        # buffer's start, before the unmap or flush that publishes them.
        ("druMappedWrite", [Param("target", "GLenum", "GLenum"),
                            Param("offset", "GLintptr", "GLintptr"),
                            Param("data", "const void *", "void", length="size")]),
    ]
    out = []
    for i, (name, params) in enumerate(decls):
        cmd = Command(name, params, "void")
        for p in params:
            p.kind = "object" if p.cls else "in" if p.pointer else "value"
        cmd.in_band, cmd.opcode = True, 1 + i
        out.append(cmd)
    return out


def load(path=GL_XML):
    root = ET.parse(path).getroot()
    elems = {c.find("proto").find("name").text: c for c in root.find("commands").iter("command")}
    features = {f.get("name"): f for f in root.iter("feature") if f.get("api") == "gles2"}
    extensions = {x.get("name"): x for x in root.find("extensions").iter("extension")}
    commands, seen = [], set()
    groups = [(v, required(features[v])) for v in VERSIONS]
    groups += [(x, required(extensions[x])) for x in EXTENSIONS]
    for version, names in groups:
        for name in sorted(set(names) - seen):
            cmd = read_command(elems[name], version)
            cmd.opcode = FIRST_GL_OPCODE + len(commands)
            commands.append(cmd)
            seen.add(name)
    return Api(in_band_commands() + commands)


if __name__ == "__main__":
    for c in load().commands:
        print(repr(c), c.ret_kind)
