#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark's tables, made from Google Benchmark's JSON.

Usage: scripts/bench_report.py RESULTS.md RUN.json [RUN.json ...]
       scripts/bench_report.py --plot RUN.json   (the chart's data, printed)

Each RUN.json is one run of dru_bench (--benchmark_out, JSON). The runs at
the first file's device request cost are the table's columns, the wider
word size first; runs at other costs add rows to the replay tables.
RESULTS.md is written afresh and printed. A new table is a function of the
runs in SECTIONS; a case's counters are its figures, by the names the case
gave them.
"""
import json
import re
import statistics
import sys
import time

UNIT_NS = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
# Suffixes Google Benchmark adds to a case's name for its options.
OPTION = re.compile(r"/(real_time|manual_time|process_time|iterations:\d+|repeats:\d+|"
                    r"min_time:[^/]+|threads:\d+)$")
PING_PONG = re.compile(r"cpus (\d+),(\d+), ping-pong (\d+) ns")
CLASSES = ("slow", "fast")
FIELDS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
          "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
          "time_unit", "label", "aggregate_name", "aggregate_unit", "error_occurred",
          "error_message"}


class Run:
    """One JSON file: where it ran and each case's medians over its
    repetitions (the label of the repetition of median time)."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        c = doc["context"]
        self.context = c
        self.bits = int(c["word_size"])
        self.compiler = c["compiler"]
        self.cpus = c["cpu_pair"]
        self.request_cost = c["request_cost"]
        self.load = c["load_avg"][0]
        self.date = c["date"]
        reps, self.order = {}, []
        for b in doc["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            key = b["name"]
            while OPTION.search(key):
                key = OPTION.sub("", key)
            if key not in reps:
                self.order.append(key)
            reps.setdefault(key, []).append(figures(b))
        self.cases = {k: median_case(v) for k, v in reps.items()}
        pp = [int(m[3]) for rs in reps.values() for r in rs
              for m in [PING_PONG.search(r["label"])] if m and f"{m[1]},{m[2]}" == self.cpus]
        self.ping_pong = (min(pp), max(pp)) if pp else (0, 0)

    def name(self):
        return f"{self.bits}-bit {self.compiler}"

    def const(self, key):
        """A figure of the benchmark's method, as the binary reports it."""
        return self.context[key]

    def find(self, key):
        return self.cases.get(key)

    def cost_ns(self):
        m = re.match(r"\d+", self.request_cost)
        return int(m.group()) if m else 0


def figures(b):
    scale = UNIT_NS[b.get("time_unit", "ns")]
    r = {k: v for k, v in b.items() if k not in FIELDS and isinstance(v, (int, float))}
    r["ns"] = b["real_time"] * scale
    r["cpu_ns"] = b["cpu_time"] * scale
    r["label"] = b.get("label", "")
    return r


def median_case(reps):
    reps = sorted(reps, key=lambda r: r["ns"])
    m = {k: statistics.median(r.get(k, 0) for r in reps) for k in reps[0] if k != "label"}
    m["label"] = reps[len(reps) // 2]["label"]
    return m


def fmt(form, v):
    return form % v


def mark(met):
    return " met" if met else " **missed**"


def goal_cell(goal, at_least):
    return "" if goal == 0 else fmt("≥ %.2f" if at_least else "≤ %.2f", goal)


def header(cells):
    return "| " + " | ".join(cells) + " |\n|" + "---|" * len(cells) + "\n"


# (what, case, goal (0: none), goal is a floor): each ratio from its two
# cases interleaved in slices (bench/pairs.cpp).
RATIOS = [
    ("pack tight / memcpy, bytes/s", "BM_pair/pack_tight__memcpy", 0.9, True),
    ("slot 4 KiB stream / protocol ring, bytes/s", "BM_pair/slot_4k__protocol_ring", 0.9, True),
    ("slot 32 B stream / protocol ring, commands/s", "BM_pair/slot_32__protocol_ring", 0.5, True),
    ("slot 4 KiB stream / socketpair, bytes/s", "BM_pair/slot_4k__socketpair", 5.0, True),
    ("slot round trip / protocol floor, time", "BM_pair_floor/rt_slot", 1.25, False),
    ("protocol ring round trip / protocol floor, time", "BM_pair_floor/rt_protocol_ring", 0,
     False),
    ("slot round trip / protocol ring round trip, time", "BM_pair/rt_slot__protocol_ring", 0,
     False),
    ("socketpair round trip / slot round trip, time", "BM_pair/rt_socketpair__slot", 10.0, True),
    ("classic round trip / two bare device requests, time", "BM_pair/rt_classic__device", 1.25,
     False),
    ("host peer checksum / its byte loop, bytes/s", "BM_pair/checksum__byteloop", 0, True),
    ("slot replay / socketpair replay, frames/s", "BM_pair/replay_slot__socketpair", 0, True),
    ("classic replay / socketpair replay, frames/s", "BM_pair/replay_classic__socketpair", 0,
     True),
    ("slot replay / classic replay, frames/s", "BM_pair_replay/glmark2", 0, True),
]

# (pipe, case of the host that reads nothing, its limit, goal of their ratio)
GUEST_ROWS = [
    ("slot", "BM_guest_slot/32", "BM_stream_memcpy/32", 0),
    ("slot", "BM_guest_slot/4096", "BM_stream_memcpy/4096", 0.8),
    ("slot", "BM_guest_slot/65536", "BM_stream_memcpy/65536", 0),
    ("slot", "BM_guest_slot/1048576", "BM_stream_memcpy/1048576", 0),
    ("classic", "BM_guest_classic/32", "BM_guest_limit_classic/32", 0),
    ("classic", "BM_guest_classic/4096", "BM_guest_limit_classic/4096", 0),
    ("classic", "BM_guest_classic/65536", "BM_guest_limit_classic/65536", 0.7),
    ("classic", "BM_guest_classic/1048576", "BM_guest_limit_classic/1048576", 0),
]

# (what, case without "/N", its rate)
CREW_CASES = [
    ("slot 4 KiB stream", "BM_conns_stream_slot", "bytes_per_second"),
    ("classic 4 KiB stream", "BM_conns_stream_classic", "bytes_per_second"),
    ("slot round trips", "BM_conns_rt_slot", "items_per_second"),
    ("classic round trips", "BM_conns_rt_classic", "items_per_second"),
]
CREW_SIZES = (1, 2, 4, 8)

# The replay's goals: slot frames/s against classic at the host process's
# own hop and at 10 µs per request, no pair below classic, the slot pipe's
# frame-time spread and its guest CPU against the guest's limit.
REPLAY_OWN_HOP, REPLAY_AT_10US, REPLAY_LOWEST = 2, 4, 1
REPLAY_SPREAD, REPLAY_GUEST_LIMIT = 4, 1.5


def run_class(run):
    """The latency class the run's pair spent most of its interleaved pairs
    in: every ratio of the run is shown at it, so that runs compare like
    with like."""
    pairs = {c: sum(r.get("pairs_" + c, 0) for r in run.cases.values()) for c in CLASSES}
    return "fast" if pairs["fast"] > pairs["slow"] else "slow"


def class_figure(r, c):
    """"median (lowest-highest) [pairs at ping-pong]" of one class."""
    return (fmt("%.2f", r.get("ratio_" + c, 0)) + fmt(" (%.2f", r.get("ratio_low_" + c, 0)) +
            fmt("-%.2f)", r.get("ratio_high_" + c, 0)) + fmt(" [%.0f", r.get("pairs_" + c, 0)) +
            fmt(" at %.0f ns]", r.get("pp_" + c, 0)))


def ratio_cell(run, key, goal, at_least):
    """The ratio at the run's class (at the other when it saw none there),
    met or missed, then the other class's figure when seen, the pairs
    dropped, and the latency change within a kept pair when over a quarter."""
    r = run.find(key)
    if not r or r.get("pairs_slow", 0) + r.get("pairs_fast", 0) == 0:
        return "not measured"
    shown = run_class(run)
    if r.get("pairs_" + shown, 0) == 0:
        shown = "fast" if shown == "slow" else "slow"
    other = "fast" if shown == "slow" else "slow"
    v = r.get("ratio_" + shown, 0)
    cell = class_figure(r, shown)
    if goal:
        cell += mark(v >= goal if at_least else v <= goal)
    if r.get("pairs_" + other, 0) > 0:
        cell += "; " + class_figure(r, other)
    if r.get("dropped", 0) > 0:
        cell += fmt("; %.0f dropped", r["dropped"])
    change = r.get("latency_change_" + shown, 0)
    if change > 0.25:
        cell += fmt(", latency moved %.0f %%", change * 100)
    return cell


# The paced replay's goals: the slot pipe's frame time p50 and p99 against
# its own back to back, the host's CPU per connection as a share of one CPU,
# the slot pipe's p50 against the classic pipe's.
PACED_P50, PACED_P99, PACED_HOST_CPU, PACED_SLOT_CLASSIC = 1.25, 1.5, 0.05, 0.5


def paced_row(run, recording, r):
    """One row per pipe of a recording's paced replay."""
    fps = r.get("fps", 0)
    back = run.find("BM_pair_replay/" + recording) or {}
    rows = ""
    for pipe, side in (("slot", "a_"), ("classic", "b_")):
        def of(name, side=side):
            return r.get(side + name, 0)
        host_share = of("host_us_frame") * fps / 1e6
        cells = [run.name(), recording, pipe, fmt("%.1f", of("p50_us")), fmt("%.1f", of("p99_us")),
                 fmt("%.0f", of("late")) + fmt(" of %.0f", of("frames")),
                 fmt("%.2f", of("requests_frame")), fmt("%.2f", of("kicks_frame")),
                 fmt("%.1f", of("guest_us_frame")), fmt("%.1f", of("host_us_frame")),
                 fmt("%.2f %%", host_share * 100) + mark(host_share <= PACED_HOST_CPU)]
        if pipe == "slot":
            b50, b99 = back.get("a_p50_us", 0), back.get("a_p99_us", 0)
            c50 = r.get("b_p50_us", 0)
            cells += [fmt("%.2f", of("p50_us") / b50) + mark(of("p50_us") <= PACED_P50 * b50)
                      if b50 else "", fmt("%.2f", of("p99_us") / b99) +
                      mark(of("p99_us") <= PACED_P99 * b99) if b99 else "",
                      fmt("%.2f", of("p50_us") / c50) +
                      mark(of("p50_us") <= PACED_SLOT_CLASSIC * c50) if c50 else ""]
        else:
            cells += ["", "", ""]
        rows += "| " + " | ".join(cells) + " |\n"
    return rows


def paced_table(runs, _all):
    fps = next((r.get("fps", 0) for run in runs for k, r in run.cases.items()
                if k.startswith("BM_paced_replay/")), 0)
    out = ("## Replay at an application's pace\n\nEvery stored recording played through "
           f"both pipes against the host process, a frame started {fps:.0f} times a second as "
           "an application waiting on its display draws, a pass of each pipe in turn on a "
           "fresh connection. Frame time: from the frame's first command to the host having "
           "taken its last byte (a flush, then a sync), p50 and p99; late: frames longer than "
           "the period. Requests: the device's transfer requests (SEND, RECV, WAIT, KICK) per "
           "frame, and the KICKs among them: counts, not times, so a change between runs is "
           "a finding. Guest and host µs/frame: CPU time of the guest's thread and of the "
           "whole host process, its polling included; host CPU: the host's share of one CPU "
           f"at this pace, goal ≤ {PACED_HOST_CPU * 100:.0f} %. Slot p50 and p99 against "
           "its own back to back (the replay table below, whose frames end at their flush), "
           f"goals ≤ {PACED_P50} and ≤ {PACED_P99}; slot p50 against classic p50, goal "
           f"≤ {PACED_SLOT_CLASSIC}.\n\n")
    out += header(["Run", "Recording", "Pipe", "p50 µs", "p99 µs", "late", "requests/frame",
                   "KICKs/frame", "guest µs/frame", "host µs/frame", "host CPU",
                   "p50 / back to back", "p99 / back to back", "slot / classic p50"])
    for run in runs:
        for key in run.order:
            if key.startswith("BM_paced_replay/"):
                out += paced_row(run, key[len("BM_paced_replay/"):], run.cases[key])
    return out


def ratio_table(runs, _all):
    c = runs[0].const
    out = ("## Ratios\n\nEach ratio's two cases ran interleaved in slices, with the pair's "
           "ping-pong measured before, between and after them while no peer thread was alive. "
           "A pair of slices is in the slow latency class when those ping-pongs are at least "
           f"{c('class_boundary_ns')} ns, in the fast one when below; a pair that saw the class "
           f"change is dropped, and pairs ran until one class had {c('slice_pairs')} (at most "
           f"{c('max_slice_pairs')} pairs). Each cell: the median ratio at the class the run's "
           "pair spent most of its pairs in, (lowest-highest) [pairs at their median "
           "ping-pong], then the other class's figure when seen and the pairs dropped. A "
           f"protocol floor is {c('round_trip_transfers')} one-way cache-line transfers per "
           "round trip at half the ping-pong measured around each slice: seven moves of a line "
           "one after the other, a quarter of the ping-pong each (the guest takes the header to "
           "commit the request, the host fetches it and then the request's line, takes both "
           "back for the reply, the guest fetches the header and the reply's line, then takes "
           "the header to reset it); the rest of a round trip is the two sides' code, which "
           "does not shrink with the latency, so a ratio against the floor is higher in the "
           f"fast class. The protocol ring makes {c('stream_slot_transfers')} per streamed slot "
           "(bench/protocol_ring.h counts them).\n\n")
    out += header(["Ratio"] + [r.name() for r in runs] + ["Goal"])
    for what, key, goal, at_least in RATIOS:
        cells = [ratio_cell(r, key, goal, at_least) for r in runs]
        out += "| " + " | ".join([what] + cells + [goal_cell(goal, at_least)]) + " |\n"
    return out


def replay_cases(all_runs):
    """Every run's replay cases, by word size, compiler, request cost, then
    recording."""
    runs = sorted(all_runs, key=lambda r: (-r.bits, invert(r.compiler), r.cost_ns()))
    prefix = "BM_pair_replay/"
    return [(run, key[len(prefix):], run.cases[key])
            for run in runs for key in run.order if key.startswith(prefix)]


def invert(text):
    """A key that sorts text in descending order."""
    return [-ord(ch) for ch in text]


def replay_row(run, recording):
    return f"| {run.name()} | {run.request_cost} | {recording} |"


def replay_ratio(r):
    """"median (lowest-highest) [pairs in its class of all run]" of the
    pairs' slot / classic ratios."""
    kept = max(r.get("pairs_slow", 0), r.get("pairs_fast", 0))
    return (fmt("%.2f", r.get("ratio", 0)) + fmt(" (%.2f", r.get("ratio_low", 0)) +
            fmt("-%.2f)", r.get("ratio_high", 0)) + fmt(" [%.0f", kept) +
            fmt(" of %.0f]", r.get("pairs_run", 0)))


def replay_rate_table(runs, all_runs):
    out = ("\n## Replay of the recorded applications, slot against classic\n\nEvery stored "
           "recording played through both pipes against the host process (each device request "
           "a hop to it, and the request cost on top), interleaved in slices of whole passes "
           f"until {runs[0].const('slice_pairs')} pairs lie in one latency class, as for the "
           "ratios above, at each device request cost. Frames/s: the medians of each pipe's "
           "slices; slot / classic: the median of the pairs' ratios at the class with more "
           "pairs (lowest-highest) [its pairs of all run], goal "
           f"≥ {REPLAY_OWN_HOP} at the host process's own hop and ≥ {REPLAY_AT_10US} at 10000 "
           "ns; lowest pair: the lowest ratio of every pair run, the dropped ones too, goal "
           "≥ 1: no pair's slot frames/s below classic's.\n\n")
    out += header(["Run", "Request cost", "Recording", "slot frames/s", "classic frames/s",
                   "slot / classic", "Goal", "lowest pair"])
    for run, recording, r in replay_cases(all_runs):
        ns = run.cost_ns()
        goal = REPLAY_OWN_HOP if ns == 0 else REPLAY_AT_10US if ns == 10000 else 0
        out += replay_row(run, recording) + fmt(" %.0f |", r.get("a_rate", 0))
        out += fmt(" %.0f |", r.get("b_rate", 0))
        if r.get("ratio", 0) == 0:
            out += " not measured | | |\n"
            continue
        lowest = r.get("lowest_pair", 0)
        out += (" " + replay_ratio(r) + (mark(r["ratio"] >= goal) if goal else "") + " | " +
                goal_cell(goal, True) + " |" + fmt(" %.2f", lowest) +
                mark(lowest >= REPLAY_LOWEST) + " |\n")
    return out


def replay_limit_table(_runs, all_runs):
    out = ("\nEach pipe's frame times over every frame of its slices, and the guest's own "
           "limit per frame measured in the same run: the memcpy of the frame's bytes into a "
           "ring of slots on the guest's CPU (after each slice) plus its round trips at the "
           "pair's ping-pong (between the slices). p99 / p50: of the frame times, goal "
           f"≤ {REPLAY_SPREAD} on the slot pipe; limit p99 / p50: of the frames' own limits, "
           "the spread the recording sets; frame / limit p99 / p50: of each frame's time over "
           "its own limit, the spread the transport adds. Guest and host µs/frame: the guest "
           "thread's and the whole host process's CPU time; guest / limit: goal "
           f"≤ {REPLAY_GUEST_LIMIT} on the slot pipe.\n\n")
    out += header(["Run", "Request cost", "Recording", "Pipe", "p50 µs", "p99 µs", "p99 / p50",
                   "limit p99 / p50", "frame / limit p99 / p50", "guest µs/frame",
                   "limit µs/frame", "guest / limit", "host µs/frame"])
    for run, recording, r in replay_cases(all_runs):
        limit = r.get("limit_us_frame", 0)
        for pipe, side in (("slot", "a_"), ("classic", "b_")):
            def of(name, side=side):
                return r.get(side + name, 0)
            slot = pipe == "slot"
            spread = of("p99_us") / of("p50_us") if of("p50_us") > 0 else 0
            over = of("guest_us_frame") / limit if limit > 0 else 0
            out += (replay_row(run, recording) + f" {pipe} |" + fmt(" %.1f |", of("p50_us")) +
                    fmt(" %.1f |", of("p99_us")) + fmt(" %.2f", spread) +
                    (mark(spread <= REPLAY_SPREAD) if slot else "") + " |" +
                    fmt(" %.1f |", r.get("limit_spread", 0)) +
                    fmt(" %.2f |", of("over_limit_spread")) +
                    fmt(" %.2f |", of("guest_us_frame")) + fmt(" %.2f |", limit) +
                    fmt(" %.2f", over) + (mark(over <= REPLAY_GUEST_LIMIT) if slot else "") +
                    " |" + fmt(" %.2f |", of("host_us_frame")) + "\n")
    return out


def guest_table(runs, _all):
    out = ("\n## The guest's own cost (the host reads nothing)\n\nThroughput, the guest "
           "thread's CPU time per MiB, and the ratio against the guest's limit: for the slot "
           "pipe memcpy of the same commands into a buffer the size of the ring on the guest's "
           "CPU, for the classic pipe the same memcpy into the staging window plus one bare "
           "SEND per full window.\n\n")
    cells = ["Pipe", "Command"]
    for run in runs:
        cells += [run.name() + " MiB/s", "CPU ns/MiB", "limit MiB/s", "/ limit"]
    out += header(cells + ["Goal"])
    for pipe, key, limit_key, goal in GUEST_ROWS:
        out += f"| {pipe} | {key.split('/')[1]} B |"
        for run in runs:
            r, limit = run.find(key), run.find(limit_key)
            rate = r.get("bytes_per_second", 0) if r else 0
            limit_rate = limit.get("bytes_per_second", 0) if limit else 0
            if not rate or not limit_rate:
                out += " | | | |"
                continue
            mib_per_iter = rate * r["ns"] * 1e-9 / (1 << 20)
            ratio = rate / limit_rate
            out += (fmt(" %.0f |", rate / (1 << 20)) + fmt(" %.0f |", r["cpu_ns"] / mib_per_iter) +
                    fmt(" %.0f |", limit_rate / (1 << 20)) + fmt(" %.2f", ratio) +
                    (mark(ratio >= goal) if goal else "") + " |")
        out += f" {goal_cell(goal, True)} |\n"
    return out


def show(value, rate):
    return fmt("%.2f GB/s", value / 1e9) if rate == "bytes_per_second" else fmt("%.3g/s", value)


def crew_table(runs, _all):
    out = ("\n## Many connections\n\nAggregate throughput (4 KiB commands) and round trips "
           "(64 B each way) of N connections at once, each with its own guest thread and host "
           "thread on a CPU pair of its own while there are enough. Scaling: the aggregate "
           "against one connection, goal 0.8 x N up to the pairs available. Efficiency: each "
           "member's rate in a round of the crew against its own connection working alone in "
           "the round just after it, while the others wait (each member in turn, so both lie "
           "in one moment): each member's median, then the lowest member and the median, goal "
           "0.9 up to the pairs available.\n\n")
    cells = ["Case", "N"]
    for run in runs:
        cells += [run.name() + " aggregate", "scaling", "efficiency lowest / median", "pairs"]
    out += header(cells + ["Goal"])
    for what, key, rate in CREW_CASES:
        for n in CREW_SIZES:
            goal_n = n
            out += f"| {what} | {n} |"
            for run in runs:
                r, one = run.find(f"{key}/{n}"), run.find(f"{key}/1")
                if not r or not one or not one.get(rate):
                    out += " | | | |"
                    continue
                pairs = r.get("pairs", 0)
                goal_n = min(goal_n, pairs)
                scale = r.get(rate, 0) / one[rate]
                low = r.get("efficiency_min", 0)
                out += (" " + show(r.get(rate, 0), rate) + " |" + fmt(" %.2f", scale) +
                        ("" if scale >= 0.8 * min(n, pairs) else " **short**") + " |" +
                        fmt(" %.2f", low) + fmt(" / %.2f", r.get("efficiency_median", 0)) +
                        ("" if n > pairs or low >= 0.9 else " **short**") + " |" +
                        fmt(" %.0f |", pairs))
            out += fmt(" ≥ %.1f", 0.8 * goal_n) + (", ≥ 0.90" if n <= goal_n else "") + " |\n"
    return out


def cases_table(runs, _all):
    cells = ["Case"]
    for run in runs:
        cells += [run.name() + " ns per iteration", "MiB/s", "items/s", "label"]
    out = "\n## Cases\n\n" + header(cells)
    for key in runs[0].order:
        out += f"| {key} |"
        for run in runs:
            r = run.find(key)
            if not r:
                out += " | | | |"
                continue
            out += (fmt(" %.1f |", r["ns"]) +
                    fmt(" %.1f |", r.get("bytes_per_second", 0) / (1 << 20)) +
                    fmt(" %.3g |", r.get("items_per_second", 0)) + f" {r['label']} |")
        out += "\n"
    return out


def run_notes(runs, _all):
    own = runs[0]
    out = (f"Two-thread cases on CPUs {own.cpus} (guest, host); device request cost: "
           f"{own.request_cost}. Each two-thread case's label gives the pair's ping-pong "
           "measured just after it, once its peer threads have ended; figures are the medians "
           "of the repetitions.\n\n")
    for run in runs:
        low, high = run.ping_pong
        out += (f"- {run.name()} run ({run.date}), CPUs {run.cpus}: ping-pong {low} to {high} "
                f"ns; load average {run.load:.1f} as it began")
        out += ("; the pair's latency moved during the run, so compare a two-thread result "
                "with the ping-pong in its own label, and take ratios from the interleaved "
                "table.\n" if high > 1.25 * low else ", steady.\n")
    return out


# The results file's sections in order, each a function of the columns'
# runs and of every run.
SECTIONS = [run_notes, paced_table, ratio_table, replay_rate_table, replay_limit_table, guest_table,
            crew_table, cases_table]


def report(paths):
    all_runs = [Run(p) for p in paths]
    runs = sorted((r for r in all_runs if r.request_cost == all_runs[0].request_cost),
                  key=lambda r: (-r.bits, invert(r.compiler)))
    written = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    return (f"# Benchmark results\n\nWritten by `scripts/bench.sh` on {written} from the runs' "
            "JSON.\n\n" + "\n".join(s(runs, all_runs).strip("\n") + "\n" for s in SECTIONS))


# The chart's series: streaming throughput per command size.
PLOT_SERIES = ("BM_stream_memcpy", "BM_stream_ring", "BM_stream_socketpair", "BM_stream_slot",
               "BM_stream_classic")


def plot_data(path):
    """Column heads, then MiB/s of each series per command size (NaN: not
    run)."""
    run = Run(path)
    sizes = sorted({int(k.split("/")[1]) for k in run.order if k.startswith(PLOT_SERIES)})
    out = "size " + " ".join(s[len("BM_stream_"):] for s in PLOT_SERIES) + "\n"
    for size in sizes:
        cells = [run.find(f"{s}/{size}") for s in PLOT_SERIES]
        out += f"{size} " + " ".join(fmt("%.1f", c.get("bytes_per_second", 0) / (1 << 20))
                                     if c else "NaN" for c in cells) + "\n"
    return out


def main(argv):
    if len(argv) == 3 and argv[1] == "--plot":
        print(plot_data(argv[2]), end="")
        return
    if len(argv) < 3:
        sys.exit(__doc__)
    text = report(argv[2:])
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write(text)
    print(text, end="")


if __name__ == "__main__":
    main(sys.argv)
