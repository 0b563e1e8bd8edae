#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The 32-bit builds against the 64-bit one, figure by figure, in one moment.

Usage: scripts/bench_wordsize.py OUT_DIR WIDE NARROW [dru_bench options]

WIDE and NARROW are benchmark trees (build/bench/<run>). Their dru_bench
binaries run the cases below in short slices, one after the other and
back (wide, narrow, narrow, wide) for PAIRS rounds, each slice's Google
Benchmark JSON kept in OUT_DIR. A cost factor is how many times longer a
narrow build takes for the same work in the same round; a two-thread
case's round counts in the latency class its slices' ping-pongs saw, or is
dropped when they saw it change. The Markdown section printed gives each
factor's median over the rounds at the class most of them saw and its
spread, the other class's beside it, and which side of the system each
figure's work runs on: the guest-side goal holds for the guest's alone.
"""
import json
import os
import re
import statistics
import subprocess
import sys

PAIRS = 5
GOAL = 1.10
PING_PONG = re.compile(r"ping-pong (\d+) ns")

# Where a figure's work runs, and whether the guest-side goal applies:
# the simulated device and its host run in the benchmark's process, built
# at the same word size as the library, so a figure that includes them
# sets the 32-bit host simulator against the 64-bit one too.
GUEST = "guest"
WITH_HOST = "guest + simulated host"
LIBC = "C library"
HOST = "simulated host"
PAIR = "CPU pair"


def one(case, metric):
    """A case's own cost: seconds per iteration, or per byte."""
    def cost(found):
        r = found.get(case)
        if not r or r[metric] <= 0:
            return None
        return r[metric] if metric == "time" else 1 / r[metric]
    return cost


def less(a, b):
    """a's time less b's: the library's part of a round trip beside the
    device's requests, each slice's own."""
    def cost(found):
        x, y = one(a, "time")(found), one(b, "time")(found)
        return x - y if x is not None and y is not None and x > y else None
    return cost


def over(a, b):
    """a's cost over b's in the same slice: a case against its limit."""
    def cost(found):
        x, y = a(found), b(found)
        return x / y if x is not None and y else None
    return cost


# (what, side, cost, shown: (case, metric) or None, and the case whose
# label's ping-pong classes the round: a slot pipe's case, whose host is a
# thread on the pair's other CPU; None for work on one thread, which the
# classic pipe's in-process host and the calls that fit are).
FIGURES = [
    ("slot round trip (64 B each way)", WITH_HOST, one("BM_rt_slot", "time"),
     ("BM_rt_slot", "time"), "BM_rt_slot"),
    ("classic round trip", WITH_HOST, one("BM_rt_classic", "time"), ("BM_rt_classic", "time"),
     None),
    ("two bare device requests", HOST, one("BM_rt_device", "time"), ("BM_rt_device", "time"),
     None),
    ("classic round trip less two bare device requests", GUEST,
     less("BM_rt_classic", "BM_rt_device"), None, None),
    ("cache-line ping-pong", PAIR, one("BM_rt_pingpong", "time"), ("BM_rt_pingpong", "time"),
     "BM_rt_pingpong"),
    ("slot 4 KiB stream", WITH_HOST, one("BM_stream_slot/4096", "bytes"),
     ("BM_stream_slot/4096", "bytes"), "BM_stream_slot/4096"),
    ("classic 64 KiB stream", WITH_HOST, one("BM_stream_classic/65536", "bytes"),
     ("BM_stream_classic/65536", "bytes"), None),
    ("slot 4 KiB, host reads nothing", GUEST, one("BM_guest_slot/4096", "bytes"),
     ("BM_guest_slot/4096", "bytes"), "BM_guest_slot/4096"),
    ("memcpy of 4 KiB commands (the slot pipe's limit)", LIBC,
     one("BM_stream_memcpy/4096", "bytes"), ("BM_stream_memcpy/4096", "bytes"), None),
    ("slot 4 KiB, host reads nothing, against its limit", GUEST,
     over(one("BM_guest_slot/4096", "bytes"), one("BM_stream_memcpy/4096", "bytes")), None,
     "BM_guest_slot/4096"),
    ("classic 64 KiB, host reads nothing", GUEST, one("BM_guest_classic/65536", "bytes"),
     ("BM_guest_classic/65536", "bytes"), None),
    ("memcpy into the staging window and a bare SEND (the classic pipe's limit)", LIBC,
     one("BM_guest_limit_classic/65536", "bytes"), ("BM_guest_limit_classic/65536", "bytes"),
     None),
    ("classic 64 KiB, host reads nothing, against its limit", GUEST,
     over(one("BM_guest_classic/65536", "bytes"), one("BM_guest_limit_classic/65536", "bytes")),
     None, None),
    ("host peer's checksum alone", HOST, one("BM_checksum", "bytes"), ("BM_checksum", "bytes"),
     None),
    ("`hstAlloc` fits", GUEST, one("BM_hstAlloc_fits", "time"), ("BM_hstAlloc_fits", "time"),
     None),
    ("`hppAlloc` fits", GUEST, one("BM_hppAlloc_fits", "time"), ("BM_hppAlloc_fits", "time"),
     None),
]
CASES = sorted({show[0] for _, _, _, show, _ in FIGURES if show})
FILTER = "^(" + "|".join(CASES) + ")(/real_time)?$"


def slice_of(tree, out, options):
    """Runs one slice of tree's cases; case -> figures, and the context."""
    subprocess.run(
        [os.path.join(tree, "bench", "dru_bench"), f"--benchmark_filter={FILTER}",
         "--benchmark_min_time=0.05", f"--benchmark_out={out}", "--benchmark_out_format=json"]
        + options,
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    with open(out, encoding="utf-8") as f:
        doc = json.load(f)
    # A ping-pong at or above the boundary the binary reports is the slow class.
    boundary = float(doc["context"]["class_boundary_ns"])
    found = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"].removesuffix("/real_time")
        pp = PING_PONG.search(b.get("label", ""))
        found[name] = {"time": b["real_time"], "bytes": b.get("bytes_per_second", 0),
                       "class": ("slow" if int(pp.group(1)) >= boundary else "fast")
                       if pp else None}
    return found, doc["context"]


def round_factor(wide, narrow, cost, classed):
    """The narrow build's cost over the wide one's in one round: the sums
    of their two slices, which cancel a drift that is steady over the round;
    with the latency class all four slices of `classed` saw ("dropped" when
    they saw it change, None for a case of one thread)."""
    w = [cost(f) for f in wide]
    n = [cost(f) for f in narrow]
    if None in w or None in n:
        return None
    cls = None
    if classed:
        seen = {f.get(classed, {}).get("class") for f in wide + narrow}
        cls = seen.pop() if len(seen) == 1 else "dropped"
    return sum(n) / sum(w), cls


def shown(rounds, case, metric):
    """The median of the build's slices, as the results file shows it."""
    values = [f[case][metric] for r in rounds for f in r if case in f]
    if not values:
        return ""
    med = statistics.median(values)
    return f"{med:.0f} ns" if metric == "time" else f"{med / 1e9:.2f} GB/s"


def factor_cell(factors):
    """The median and spread of the rounds at the class most of them saw,
    the other class's beside it, and the rounds dropped."""
    by_class = {}
    for f, cls in factors:
        by_class.setdefault(cls, []).append(f)
    dropped = len(by_class.pop("dropped", []))
    order = sorted(by_class, key=lambda c: -len(by_class[c]))
    if not order:
        return None, f"all {dropped} rounds dropped"
    parts = []
    for c in order:
        v = by_class[c]
        where = f" [{len(v)} {c}]" if c else ""
        parts.append(f"{statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f}){where}")
    cell = "; ".join(parts) + (f"; {dropped} dropped" if dropped else "")
    return statistics.median(by_class[order[0]]), cell


def name(ctx):
    return f"{ctx.get('word_size', '?')}-bit {ctx.get('compiler', '').strip()}"


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    out_dir, wide, narrow = sys.argv[1:4]
    options = sys.argv[4:]
    os.makedirs(out_dir, exist_ok=True)
    # rounds[tree][k]: the tree's two slices of round k.
    rounds = {wide: [], narrow: []}
    ctx = {}
    for k in range(PAIRS):
        for tree in (wide, narrow):
            rounds[tree].append([])
        for i, tree in enumerate((wide, narrow, narrow, wide)):
            out = os.path.join(out_dir, f"{os.path.basename(narrow)}-{k}-{i}.json")
            found, ctx[tree] = slice_of(tree, out, options)
            rounds[tree][k].append(found)
    lines = [
        "",
        f"## {name(ctx[narrow])} against {name(ctx[wide])}, interleaved",
        "",
        f"Cost factor: how many times longer the {name(ctx[narrow])} build takes for the same "
        f"work. {PAIRS} rounds, each running the two builds' binaries one after the other and "
        "back (wide, narrow, narrow, wide) on the same pair; a round's factor is the narrow "
        "build's two slices over the wide one's, which cancels a drift steady over the round. "
        "A two-thread case's round is classed by the ping-pong in its four slices' labels "
        f"(slow at {ctx[wide]['class_boundary_ns']} ns and above) and dropped when they differ: the median "
        "of the rounds at the class most of them saw, with the lowest and highest [rounds "
        "class], then the other class's. The simulated device and its host run in the "
        "benchmark's process, built at the library's word size, so only the figures whose "
        "side is the guest's are held to the goal of at most "
        f"{GOAL:.2f}; the others show what the word size costs the simulated host, the C "
        "library's memcpy and the pair.",
        "",
        f"| Figure | side | {name(ctx[wide])} | {name(ctx[narrow])} | cost factor | Goal |",
        "|---|---|---|---|---|---|",
    ]
    for what, side, cost, show, classed in FIGURES:
        factors = [round_factor(w, n, cost, classed)
                   for w, n in zip(rounds[wide], rounds[narrow])]
        med, cell = factor_cell([f for f in factors if f is not None])
        goal = ""
        if side == GUEST and med is not None:
            goal = f"≤ {GOAL:.2f} " + ("met" if med <= GOAL else "**missed**")
        lines.append(
            f"| {what} | {side} | {shown(rounds[wide], *show) if show else ''} | "
            f"{shown(rounds[narrow], *show) if show else ''} | {cell} | {goal} |"
        )
    print("\n".join(lines))


if __name__ == "__main__":
    main()
