#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that the library's folders depend one way.

Reads the object files of libDruLogger with nm and fails when an object of
one folder uses a symbol defined in a folder that is not below it, or when
an object lies in a folder that the layer order does not place. The order is
the one the library's build lists its sources by: the dru_layer lines of
lib/CMakeLists.txt (layer, folder, sources).

    check_layers.py <lib/CMakeLists.txt> <DruLogger's object directory> <object file>...

The folder of an object is its path below the object directory, e.g.
build/default/lib/CMakeFiles/DruLogger.dir/classic/classic_pipe.cpp.o is in
classic.
"""
import os
import re
import subprocess
import sys


# Strong definitions; weak ones (W, V) are the inline copies that every
# object using an inline function carries.
DEFINED = set("TDBRGSC")


def symbols(path):
    out = subprocess.run(["nm", "-P", path], check=True, capture_output=True, text=True).stdout
    defined, used = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            used.add(name)
        elif kind in DEFINED:
            defined.add(name)
    return defined, used


def demangle(names):
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    return out.stdout.splitlines() if out.returncode == 0 else names


def layer_order(cmakelists):
    """Folder -> layer, from the build's dru_layer(<layer> <folder> ...) lines."""
    with open(cmakelists, encoding="utf-8") as f:
        return {m[2]: int(m[1]) for m in re.finditer(r"^dru_layer\((\d+)\s+(\S+)", f.read(), re.M)}


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    LEVEL = layer_order(argv[1])
    root = argv[2]
    objects = {}
    for path in argv[3:]:
        folder = os.path.relpath(os.path.dirname(path), root).replace(os.sep, "/")
        objects.setdefault(folder, []).append(path)
    errors = [f"{folder}: not placed in the layer order" for folder in objects if folder not in LEVEL]
    owner, uses = {}, []
    for folder, paths in objects.items():
        for path in paths:
            defined, used = symbols(path)
            for name in defined:
                owner[name] = folder
            uses += [(folder, os.path.basename(path), name) for name in used]
    upward = sorted({(f, o, n, owner[n]) for f, o, n in uses
                     if n in owner and owner[n] != f and f in LEVEL and owner[n] in LEVEL
                     and LEVEL[owner[n]] >= LEVEL[f]})
    for (folder, obj, _, target), shown in zip(upward, demangle([u[2] for u in upward])):
        errors.append(f"{folder}/{obj} uses {shown}, defined in {target}/, which is not below it")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    print(f"{sum(map(len, objects.values()))} objects in {len(objects)} folders depend one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
