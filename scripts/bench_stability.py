#!/usr/bin/env python3
"""Stability of the benchmark's ratios over several runs of scripts/bench.sh.

Usage: scripts/bench_stability.py STABILITY.md RUN_DIR RUN_DIR RUN_DIR ...

Each RUN_DIR holds the JSON files one run of scripts/bench.sh wrote
(results-<run>.json). For every interleaved ratio of every build,
STABILITY.md (written afresh; bench/stability.md, which the results file
links) gives each run's median ratio and the machine's load average when
the run began, the median of the runs, and whether every run lies within
10 % of that median. A later run of the benchmark leaves it as it is.
"""
import json
import os
import statistics
import sys
import time

TOLERANCE = 0.10


def ratios(path):
    """The interleaved ratios of one JSON file: name -> median ratio."""
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    out = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration" or "ratio" not in b:
            continue
        out[b["name"].removesuffix("/iterations:1")] = b["ratio"]
    return doc["context"], out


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
        "each ratio's median of its interleaved pairs in each run, the median of the runs, "
        f"and the largest distance of a run from it (goal: within ±{TOLERANCE:.0%}).",
        "",
    ]
    verdicts = []
    for build, runs in sorted(builds(run_dirs).items()):
        ctx = runs[0][0]
        lines += [
            f"### {build}: {ctx.get('compiler', '')}, commit {ctx.get('commit', '')}, "
            f"CPUs {ctx.get('cpu_pair', '')}",
            "",
            "| Ratio | " + " | ".join(f"run {i + 1}" for i in range(len(runs))) +
            " | median | largest distance | within ±10 % |",
            "|---|" + "---|" * (len(runs) + 3),
            "| load average at the start | " + " | ".join(load(r[0]) for r in runs) + " | | | |",
        ]
        for key in runs[0][1]:
            values = [r[1].get(key) for r in runs]
            if any(v is None or v <= 0 for v in values):
                continue
            med = statistics.median(values)
            worst = max(abs(v / med - 1) for v in values)
            ok = worst <= TOLERANCE
            verdicts.append(ok)
            lines.append(
                f"| {key} | " + " | ".join(f"{v:.2f}" for v in values) +
                f" | {med:.2f} | {worst:.0%} | {'yes' if ok else '**no**'} |"
            )
        lines.append("")
    lines.append(
        f"{sum(verdicts)} of {len(verdicts)} ratios stayed within ±{TOLERANCE:.0%} of the "
        "median of the runs."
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
