#!/usr/bin/env python3
"""The 32-bit builds against the 64-bit one, figure by figure, in one moment.

Usage: scripts/bench_wordsize.py OUT_DIR WIDE NARROW [dru_bench options]

WIDE and NARROW are benchmark trees (build/bench/<run>). Their dru_bench
binaries run the guest-side cases below in short slices, one after the
other and back (wide, narrow, narrow, wide) for PAIRS rounds, each slice's Google Benchmark JSON kept in OUT_DIR. A cost
factor is how many times longer a narrow build takes for the same work in
the same round; the Markdown section printed gives each factor's median
over the rounds and its spread, the pair's ping-pong among the figures.
"""
import json
import os
import statistics
import subprocess
import sys

PAIRS = 5
GOAL = 1.10
# (what, case, metric): "time" per iteration, or "bytes" per second.
FIGURES = [
    ("slot round trip (64 B each way)", "BM_rt_slot", "time"),
    ("classic round trip", "BM_rt_classic", "time"),
    ("two bare device requests", "BM_rt_device", "time"),
    ("cache-line ping-pong", "BM_rt_pingpong", "time"),
    ("slot 4 KiB stream", "BM_stream_slot/4096", "bytes"),
    ("classic 64 KiB stream", "BM_stream_classic/65536", "bytes"),
    ("slot 4 KiB, host reads nothing", "BM_guest_slot/4096", "bytes"),
    ("classic 64 KiB, host reads nothing", "BM_guest_classic/65536", "bytes"),
    ("host peer's checksum alone", "BM_checksum", "bytes"),
    ("`hstAlloc` fits", "BM_hstAlloc_fits", "time"),
    ("`hppAlloc` fits", "BM_hppAlloc_fits", "time"),
]
FILTER = "^(" + "|".join(case for _, case, _ in FIGURES) + ")(/real_time)?$"


def slice_of(tree, out, options):
    """Runs one slice of tree's cases; case -> (metric value, context)."""
    subprocess.run(
        [os.path.join(tree, "bench", "dru_bench"), f"--benchmark_filter={FILTER}",
         "--benchmark_min_time=0.05", f"--benchmark_out={out}", "--benchmark_out_format=json"]
        + options,
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    with open(out, encoding="utf-8") as f:
        doc = json.load(f)
    found = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"].removesuffix("/real_time")
        found[name] = {"time": b["real_time"], "bytes": b.get("bytes_per_second", 0)}
    return found, doc["context"]


def cost(found, case, metric):
    """Seconds per unit of work: per iteration, or per byte."""
    r = found.get(case)
    if not r or r[metric] <= 0:
        return None
    return r[metric] if metric == "time" else 1 / r[metric]


def round_factor(wide, narrow, case, metric):
    """The narrow build's cost over the wide one's in one round: the sums
    of their two slices, which cancel a drift that is steady over the round."""
    w = [cost(f, case, metric) for f in wide]
    n = [cost(f, case, metric) for f in narrow]
    if None in w or None in n:
        return None
    return sum(n) / sum(w)


def shown(rounds, case, metric):
    """The median of the build's slices, as the results file shows it."""
    values = [f[case][metric] for r in rounds for f in r if case in f]
    med = statistics.median(values)
    return f"{med:.0f} ns" if metric == "time" else f"{med / 1e9:.2f} GB/s"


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
        "build's two slices over the wide one's, which cancels a drift steady over the round: "
        "the median of the rounds and the lowest and highest. Goal for the guest-side "
        f"figures: at most {GOAL:.2f}.",
        "",
        f"| Figure | {name(ctx[wide])} | {name(ctx[narrow])} | cost factor | Goal |",
        "|---|---|---|---|---|",
    ]
    for what, case, metric in FIGURES:
        factors = [round_factor(w, n, case, metric) for w, n in zip(rounds[wide], rounds[narrow])]
        factors = [f for f in factors if f is not None]
        if not factors:
            continue
        med = statistics.median(factors)
        goal = ""
        if case != "BM_rt_pingpong":  # the moment's own check, not the guest's work
            goal = f"≤ {GOAL:.2f} " + ("met" if med <= GOAL else "**missed**")
        lines.append(
            f"| {what} | {shown(rounds[wide], case, metric)} | "
            f"{shown(rounds[narrow], case, metric)} | "
            f"{med:.2f} ({min(factors):.2f}-{max(factors):.2f}) | {goal} |"
        )
    print("\n".join(lines))


if __name__ == "__main__":
    main()
