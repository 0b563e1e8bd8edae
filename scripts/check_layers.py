#!/usr/bin/env python3
"""Checks that the library's folders depend one way.

Reads the object files of libDruLogger with nm and fails when an object of
one folder uses a symbol defined in a folder that is not below it, or when
an object lies in a folder that the order below does not place.

    check_layers.py <DruLogger's object directory> <object file>...

The folder of an object is its path below the object directory, e.g.
build/default/CMakeFiles/DruLogger.dir/host/classic/classic_pipe.cpp.o is in
host/classic.
"""
import os
import subprocess
import sys

# Bottom first. Folders on one level sit beside each other and may not use
# each other; header-only folders (include/, wire/) have no objects.
LAYERS = [
    ["diag"],
    ["record", "policy"],
    ["host/classic", "slotpipe"],
    ["host"],
    ["glutils"],
]
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}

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


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    objects = {}
    for path in argv[2:]:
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
