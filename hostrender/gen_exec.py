#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the renderer's executors (gles_exec.cpp): for every GL ES command
the wire carries, a function that takes its arguments from a decoded
command (hostrender::Call, which checks each against the command's bounds
and maps each name) and calls the host's GL with them; and the table from
opcode to executor. The commands whose GL semantics need more than their
arguments call the hand-written helpers of hostrender/semantics.h (BEFORE,
AFTER); the in-band commands' executors are hostrender/in_band.cpp's.

Usage: gen_exec.py [--gl-xml PATH] OUTPUT
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "glapi"))
import glapi  # noqa: E402

# Where GL's semantics need more than a command's arguments, the executor
# calls a hand-written helper of hostrender/semantics.h before or after GL:
# client arrays (kept at the pointer, handed to GL at the draw that says
# which elements it reads), the pixel-store state, maps, shader sources'
# lengths and the bindings a query answers. Only the in-band commands have
# hand-written executors (hostrender/in_band.cpp).
DRAW = re.compile(r"^glDraw(Arrays|Elements|RangeElements)(Instanced)?(BaseVertex)?$")
ATTRIB_POINTER = {"glVertexAttribPointer": "false", "glVertexAttribIPointer": "true"}
BEFORE = {"glShaderSource": "checkSourceLengths(c);"}
AFTER = {"glPixelStorei": "keepPixelStore(c);", "glUnmapBuffer": "forgetMapping(c);",
         "glUnmapBufferOES": "forgetMapping(c);", "glGetIntegerv": "guestNamesOfBindings(c);"}
# Pointers GL lets be null beside an empty one.
NULL_ALLOWED = {("glBufferData", "data"), ("glShaderSource", "length"),
                ("glVertexAttribPointer", "pointer"), ("glVertexAttribIPointer", "pointer")}
# Binding classes GL makes an object for when a name never made is bound.
BIND_CREATES = {"buffer", "texture", "renderbuffer", "framebuffer"}
# The binding whose buffer an offset pointer points into.
OFFSET_BINDING = {
    "indices": "GL_ELEMENT_ARRAY_BUFFER_BINDING", "indirect": "GL_DRAW_INDIRECT_BUFFER_BINDING",
    "in": "GL_PIXEL_UNPACK_BUFFER_BINDING", "out": "GL_PIXEL_PACK_BUFFER_BINDING",
    "pointer": "GL_ARRAY_BUFFER_BINDING",
}


def count_expr(cmd, length):
    """C++ for the number of values a `len` expression gives, or None when
    the registry gives no rule the arguments alone decide."""
    if length is None:
        return "1"
    if length.startswith("COMPSIZE("):
        args = [a for a in length[len("COMPSIZE("):-1].split(",") if a]
        names = {p.name: i for i, p in enumerate(cmd.params)}
        if not all(a in names for a in args):
            return None
        fn = "compsize" + "".join(a[:1].upper() + a[1:] for a in args) if args else None
        return fn and "%s(c, %s)" % (fn, ", ".join("c.value<%s>(%d)" % (
            cmd.params[names[a]].ctype, names[a]) for a in args))
    names = {p.name: i for i, p in enumerate(cmd.params)}
    out = []
    for tok in re.split(r"(\s+|\*|/)", length):
        if tok.strip() in ("*", "/") or tok.strip().isdigit():
            out.append(tok.strip())
        elif tok.strip() in names:
            out.append("c.count(%d)" % names[tok.strip()])
        elif tok.strip():
            return None
    return " ".join(out)


# Commands whose `index` is a vertex attribute's location.
ATTRIB_INDEX = re.compile(r"^gl(VertexAttrib|EnableVertexAttribArray|DisableVertexAttribArray|"
                          r"GetVertexAttrib)")


def arg(cmd, i, p):
    if p.kind == "value" and p.name == "index" and ATTRIB_INDEX.match(cmd.name):
        return "c.attrib(%d)" % i
    if p.kind == "value":
        return "c.value<%s>(%d)" % (p.ctype, i)
    if p.kind == "object":
        if p.cls == "sync":
            return "c.sync(%d)" % i
        bind = cmd.name.startswith("glBind") and p.cls in BIND_CREATES
        return "c.%s(%d)" % ("bound" if bind else "object", i)
    if p.kind == "location":
        return "c.location(%d)" % i
    if p.kind == "text":
        return "c.text(%d)" % i
    n = count_expr(cmd, p.length)
    if n is None:
        raise SystemExit("%s: %s: no size for len %r" % (cmd.name, p.name, p.length))
    if p.kind == "in":
        null = "OrNull" if (cmd.name, p.name) in NULL_ALLOWED else ""
        return "c.in%s<%s>(%d, %s)" % (null, p.ptype if p.ptype != "void" else "unsigned char",
                                       i, n)
    if p.kind == "objects":
        return "c.objects(%d, %s)" % (i, n)
    if p.kind == "strings":
        return "c.strings(%d, %s)" % (i, n)
    if p.kind == "made":
        return "c.made(%d, %s)" % (i, n)
    if p.kind in ("in_or_offset", "out_or_offset"):
        which = p.name if p.name in OFFSET_BINDING else ("in" if p.kind == "in_or_offset"
                                                         else "out")
        null = ", true" if (cmd.name, p.name) in NULL_ALLOWED else ""
        return "c.%s(%d, %s, %s%s)" % ("inOrOffset" if p.kind == "in_or_offset" else
                                       "outOrOffset", i, n, OFFSET_BINDING[which], null)
    if p.kind == "out":
        elem = p.ptype if p.ptype != "void" else "unsigned char"
        bounded = p.length is not None and p.length.startswith("COMPSIZE(")
        return "c.%s<%s>(%d, %s)" % ("outAtMost" if bounded else "out", elem, i, n)
    raise SystemExit("%s: %s: kind %s" % (cmd.name, p.name, p.kind))


def draw_guard(cmd):
    """The client arrays a draw reads, handed to GL for the draw."""
    at = {p.name: i for i, p in enumerate(cmd.params)}
    instances = "c.count(%d)" % at["instancecount"] if "instancecount" in at else "1"
    if "first" in at:
        return "const ClientArrays arrays(c, c.value<GLint>(%d), c.count(%d), %s);" % (
            at["first"], at["count"], instances)
    base = "c.value<GLint>(%d)" % at["basevertex"] if "basevertex" in at else "0"
    vertices = "indexedVertices(c, %d, c.count(%d), c.value<GLenum>(%d), %s)" % (
        at["indices"], at["count"], at["type"], base)
    return "const ClientArrays arrays(c, 0, %s, %s);" % (vertices, instances)


def body(cmd):
    call = "gl.%s(%s)" % (cmd.name, ", ".join(arg(cmd, i, p) for i, p in enumerate(cmd.params)))
    after = []
    for i, p in enumerate(cmd.params):
        if p.kind == "made":
            after.append("c.keepMade(%d);" % i)
        if p.kind == "objects" and cmd.name.startswith("glDelete"):
            after.append("c.forget(%d);" % i)
    if cmd.name == "glDeleteSync":
        after.append("c.forget(0);")
    before = [BEFORE[cmd.name]] if cmd.name in BEFORE else []
    if DRAW.match(cmd.name):
        before.append(draw_guard(cmd))
    if cmd.name in ATTRIB_POINTER:
        before.append("if (keepClientArray(c, %s)) return;" % ATTRIB_POINTER[cmd.name])
    if cmd.name in AFTER:
        after.append(AFTER[cmd.name])
    ret = {
        "map": "replyMap(c, %s);" % call,
        "none": "%s;" % call,
        "value": "c.reply(%s);" % call,
        "made": "c.keepMadeReturn(%s);" % call,
        "location": "c.replyLocation(%s);" % call,
        "string": "c.replyString(%s);" % call,
    }[cmd.ret_kind]
    return "\n    ".join(before + [ret] + after)


def helped(cmd):
    """Whether the executor calls a helper of hostrender/semantics.h."""
    return bool(cmd.name in BEFORE or cmd.name in AFTER or cmd.name in ATTRIB_POINTER or
                DRAW.match(cmd.name) or cmd.ret_kind == "map")


def generated(api):
    return [c for c in api.commands if c.carried and not c.in_band]


def render(api):
    gen = generated(api)
    fns = ["void exec_%s(Call& c) {\n    const GlesProcs& gl = c.gl();\n    %s\n}\n" %
           (c.name, body(c)) for c in gen]
    names = {c.name for c in gen}
    rows = []
    for c in api.commands:
        if c.name in names:
            rows.append("    {exec_%s, true, %s}," % (c.name, str(helped(c)).lower()))
        elif c.in_band:
            rows.append("    {exec_%s, false, false}," % c.name)
        else:
            rows.append("    {nullptr, false, false},  // %s: the guest answers it" % c.name)
    return """// Generated by hostrender/gen_exec.py from the Khronos registry. Do not edit.
#include "hostrender/call.h"
#include "hostrender/gles_in_band.h"
#include "hostrender/semantics.h"
#include "hostrender/sizes.h"

namespace hostrender {

namespace {

%s
}  // namespace

const Executor kExecutors[glapi::kCommandCount] = {
%s
};

}  // namespace hostrender
""" % ("\n".join(fns), "\n".join(rows))


def procs(api):
    """The GL function pointers, loaded by name (eglGetProcAddress answers
    core and extension functions alike)."""
    carried = [c for c in api.commands if c.carried and not c.in_band]
    members = []
    for c in carried:
        args = ", ".join(p.ctype for p in c.params) or "void"
        members.append("    %s (*%s)(%s);" % (c.ret_ctype, c.name, args))
    index = {c.name: i for i, c in enumerate(api.commands)}
    loads = ["    p.%s = reinterpret_cast<decltype(p.%s)>(load(\"%s\"));\n"
             "    present[%d] = p.%s != nullptr;" % (c.name, c.name, c.name, index[c.name], c.name)
             for c in carried]
    header = """// Generated by hostrender/gen_exec.py from the Khronos registry. Do not edit.
#ifndef HOSTRENDER_GLES_PROCS_H
#define HOSTRENDER_GLES_PROCS_H

#include <GLES3/gl32.h>

namespace hostrender {

// Every GL ES function the wire carries; a function the host's GL lacks is
// nullptr, and its command is refused.
struct GlesProcs {
%s
};

// Loads each function through load(name); present[i] says whether the
// host has the function of the table's command i.
void loadProcs(GlesProcs& p, bool* present, void* (*load)(const char*));

}  // namespace hostrender

#endif
""" % "\n".join(members)
    source = """// Generated by hostrender/gen_exec.py from the Khronos registry. Do not edit.
#include "hostrender/gles_procs.h"

namespace hostrender {

void loadProcs(GlesProcs& p, bool* present, void* (*load)(const char*)) {
%s
}

}  // namespace hostrender
""" % "\n".join(loads)
    return header, source


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--gl-xml", default=glapi.GL_XML)
    ap.add_argument("outdir")
    args = ap.parse_args()
    api = glapi.load(args.gl_xml)
    header, source = procs(api)
    hand = [c.name for c in api.commands if c.in_band]
    declared = """// Generated by hostrender/gen_exec.py from the Khronos registry. Do not edit.
// The in-band commands' executors, which hostrender/in_band.cpp writes by hand.
#ifndef HOSTRENDER_GLES_IN_BAND_H
#define HOSTRENDER_GLES_IN_BAND_H

#include "hostrender/call.h"

namespace hostrender {

%s

}  // namespace hostrender

#endif
""" % "\n".join("void exec_%s(Call& c);" % n for n in hand)
    os.makedirs(args.outdir, exist_ok=True)
    for name, text in (("gles_exec.cpp", render(api)), ("gles_procs.h", header),
                       ("gles_procs.cpp", source), ("gles_in_band.h", declared)):
        with open(os.path.join(args.outdir, name), "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
