#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Stability of the benchmark's ratios over several runs of scripts/bench.sh.

Usage: scripts/bench_stability.py STABILITY.md RUN_DIR RUN_DIR RUN_DIR ...

Each RUN_DIR holds the JSON files one run of scripts/bench.sh wrote
(results-<run>.json). For every interleaved ratio of every build,
STABILITY.md (written afresh; bench/stability.md, which the results file
links) gives each run's median ratio and the machine's load average when
the run began, the median of the runs, and whether every run lies within
10 % of that median. A ratio is compared at one latency class of the pair
in every run: the class its kept pairs were in most over the runs (a run
that saw no pair of it there gives its other class's figure, marked as
such). A later run of the benchmark leaves
it as it is.
"""
import json
import os
import statistics
import sys
import time

TOLERANCE = 0.10


CLASSES = ("slow", "fast")


def ratios(path):
    """The interleaved ratios of one JSON file: name -> class -> (median
    ratio, kept pairs, median ping-pong in ns), and name -> pairs dropped."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    out = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or "ratio" not in b:
            continue
        out[b["name"].removesuffix("/iterations:1")] = {
            "dropped": b.get("dropped", 0),
            **{c: (b.get(f"ratio_{c}", 0), b.get(f"pairs_{c}", 0), b.get(f"pp_{c}", 0))
               for c in CLASSES},
        }
    return doc["context"], out


def compared_class(figures):
    """The class a ratio's kept pairs were in most over the runs."""
    pairs = {c: sum(f[c][1] for f in figures) for c in CLASSES}
    return max(CLASSES, key=lambda c: pairs[c])


def builds(run_dirs):
    """build name -> list (one per run) of (context, ratios)."""
    found = {}
    for d in run_dirs:
        for name in sorted(os.listdir(d)):
            if name.startswith("results-") and name.endswith(".json"):
                found.setdefault(name[len("results-") : -len(".json")], []).append(
                    ratios(os.path.join(d, name))
                )
    return found


def load(ctx):
    """The one-minute load average when the run began."""
    avg = ctx.get("load_avg") or [0]
    return f"{avg[0]:.1f}"


def section(run_dirs):
    lines = [
        "# Stability of the benchmark's ratios",
        "",
        f"Written by `scripts/bench_stability.py` on "
        f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}.",
        "",
        f"## Stability over {len(run_dirs)} runs",
        "",
        f"{len(run_dirs)} runs of `scripts/bench.sh`, one after the other on the same CPU pair; "
        "each ratio's median of its interleaved pairs in each run at the latency class its "
        "kept pairs were in most over the runs [kept pairs of that class], the median of the "
        f"runs, and the largest distance of a run from it (goal: within ±{TOLERANCE:.0%}); a run "
        "with no pair in that class gives its other class's figure, marked [pairs class].",
        "",
    ]
    verdicts = []
    kept = dropped = 0
    for build, runs in sorted(builds(run_dirs).items()):
        ctx = runs[0][0]
        lines += [
            f"### {build}: {ctx.get('compiler', '')}, commit {ctx.get('commit', '')}, "
            f"CPUs {ctx.get('cpu_pair', '')}",
            "",
            "| Ratio | class | " + " | ".join(f"run {i + 1}" for i in range(len(runs))) +
            " | median | largest distance | within ±10 % |",
            "|---|---|" + "---|" * (len(runs) + 3),
            "| load average at the start | | " + " | ".join(load(r[0]) for r in runs) +
            " | | | |",
        ]
        for key in runs[0][1]:
            figures = [r[1].get(key) for r in runs]
            if any(f is None for f in figures):
                continue
            cls = compared_class(figures)
            other = CLASSES[1 - CLASSES.index(cls)]
            values = [f[cls][0] if f[cls][1] > 0 else f[other][0] for f in figures]
            dropped += sum(f["dropped"] for f in figures)
            kept += sum(f[c][1] for f in figures for c in CLASSES)
            med = statistics.median(values)
            worst = max(abs(v / med - 1) for v in values)
            ok = worst <= TOLERANCE
            verdicts.append(ok)
            cells = [f"{v:.2f} [{f[cls][1]:.0f}]" if f[cls][1] > 0 else
                     f"{v:.2f} [{f[other][1]:.0f} {other}]" for v, f in zip(values, figures)]
            lines.append(
                f"| {key} | {cls} | " + " | ".join(cells) +
                f" | {med:.2f} | {worst:.0%} | {'yes' if ok else '**no**'} |"
            )
        lines.append("")
    lines.append(
        f"{sum(verdicts)} of {len(verdicts)} ratios stayed within ±{TOLERANCE:.0%} of the "
        f"median of the runs; {dropped:.0f} pairs of slices of {kept + dropped:.0f} were dropped "
        "because the pair changed latency class within them."
    )
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    text = section(sys.argv[2:])
    with open(sys.argv[1], "w", encoding="utf-8") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
