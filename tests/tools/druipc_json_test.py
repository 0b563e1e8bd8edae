#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""druipc's --json: one document on standard output in docs/druipc.md's schema,
every run verified, each rate and percentile consistent with the counts it
comes from, and nothing on standard output when the run cannot start.

    druipc_json_test.py DRUIPC
"""

import json
import math
import subprocess
import sys

druipc = sys.argv[1]
failures = 0

STREAM_RUN = {"pipe": str, "workload": str, "seconds": float, "bytes": int, "commands": int,
              "round_trips": int, "requests": int, "mib_per_s": float, "commands_per_s": float,
              "round_trips_per_s": float, "rt_p50_us": float, "rt_p99_us": float,
              "requests_per_mib": float, "guest_cpu_ns": int, "host_cpu_ns": int,
              "guest_cpu_us_per_mib": float, "host_cpu_us_per_mib": float, "verified": bool,
              "problem": str}
REPLAY_RUN = {"pair": int, "pipe": str, "passes": int, "seconds": float, "frames": int,
              "bytes": int, "commands": int, "round_trips": int, "guest_cpu_ns": int,
              "host_cpu_ns": int, "frames_per_s": float, "frame_p50_us": float,
              "frame_p99_us": float, "mib_per_s": float, "commands_per_s": float,
              "round_trips_per_s": float, "guest_cpu_us_per_frame": float,
              "host_cpu_us_per_frame": float, "verified": bool, "problem": str,
              "sections": list}
REPLAY_SECTION = {"label": str, "seconds": float, "frames": int, "bytes": int, "commands": int,
                  "round_trips": int, "frames_per_s": float, "frame_p50_us": float,
                  "frame_p99_us": float, "mib_per_s": float}
REPLAY_PIPE = {"pipe": str, "frames_per_s": float, "frame_p50_us": float, "frame_p99_us": float,
               "guest_cpu_us_per_frame": float, "host_cpu_us_per_frame": float,
               "requests_per_frame": float, "kicks_per_frame": float}


def check(what, ok, detail=""):
    global failures
    if not ok:
        failures += 1
        print("FAIL: %s %s" % (what, detail))


def document(args):
    p = subprocess.run([druipc] + args, capture_output=True, text=True)
    check("%s exits 0" % args, p.returncode == 0, p.stderr)
    check("%s leaves standard error empty" % args, p.stderr == "", repr(p.stderr))
    try:
        return json.loads(p.stdout)
    except json.JSONDecodeError as e:
        check("%s prints one JSON document" % args, False, "%s: %r" % (e, p.stdout[:200]))
        return None


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def check_fields(what, obj, schema):
    for key, kind in schema.items():
        ok = key in obj and (isinstance(obj[key], (int, float)) if kind is float
                             else isinstance(obj[key], kind) and not
                             (kind is int and isinstance(obj[key], bool)))
        check("%s has %s (%s)" % (what, key, kind.__name__), ok, repr(obj.get(key)))
    check("%s has no other member" % what, set(obj) == set(schema), sorted(set(obj) - set(schema)))


def check_run(what, run, per_s, latency, unit, timed):
    """A run's rates against its counts; its median time in `unit` seconds
    against the mean of the `timed` count over the run (Markov: a median is
    at most twice the mean), and above 10 ns."""
    secs = run["seconds"]
    check(what + " verified", run["verified"] and run["problem"] == "", run["problem"])
    check(what + " took time", secs > 0, secs)
    check(what + " MiB/s", close(run["mib_per_s"], run["bytes"] / 2**20 / secs))
    for count, rate in per_s:
        check("%s %s" % (what, rate), close(run[rate], run[count] / secs))
    p50, p99 = latency
    check(what + " percentiles ordered", 0 < run[p50] <= run[p99], (run[p50], run[p99]))
    if timed:
        most = 2 * secs / run[timed] / unit
        check(what + " median within twice the mean", 10e-9 / unit <= run[p50] <= most,
              (run[p50], most))


stream = document(["stream", "--json", "--bytes", "256K"])
if stream:
    check_fields("stream", stream, {"command": str, "connections": int, "budget_bytes": int,
                                    "request_cost": str, "runs": list, "verified": bool})
    check("stream budget", stream["budget_bytes"] == 256 << 10, stream["budget_bytes"])
    check("stream verified", stream["verified"] is True)
    pairs = [(r["pipe"], r["workload"]) for r in stream["runs"]]
    check("stream runs every pipe and workload",
          pairs == [(p, w) for p in ("classic", "slot") for w in ("frame", "bulk", "roundtrip")],
          pairs)
    for r in stream["runs"]:
        what = "stream %s %s" % (r.get("pipe"), r.get("workload"))
        check_fields(what, r, STREAM_RUN)
        check_run(what, r, [("commands", "commands_per_s"), ("round_trips", "round_trips_per_s")],
                  ("rt_p50_us", "rt_p99_us"), 1e-6,
                  "round_trips" if r["workload"] == "roundtrip" else None)
        check(what + " requests/MiB",
              close(r["requests_per_mib"], r["requests"] / (r["bytes"] / 2**20)))
        for side in ("guest", "host"):
            per_mib = r[side + "_cpu_ns"] / 1e3 / (r["bytes"] / 2**20)
            check("%s %s CPU/MiB" % (what, side), close(r[side + "_cpu_us_per_mib"], per_mib))
        check(what + " guest CPU spent", r["guest_cpu_ns"] > 0, r["guest_cpu_ns"])

timed = document(["--json", "--seconds=0.1", "--pipe=slot", "--workload=roundtrip"])
if timed:
    check("a timed run names its budget", timed.get("budget_seconds") == 0.1, timed)
    check("a timed run has one row", len(timed.get("runs", [])) == 1)

replay = document(["replay", "--json", "--seconds", "0", "--pairs", "3"])
if replay:
    check_fields("replay", replay, {
        "command": str, "file": str, "stream_frames": int, "stream_commands": int,
        "stream_round_trips": int, "stream_command_bytes": int, "request_cost": str, "cpus": str,
        "pairs": int, "fps": int, "runs": list, "pipes": list, "slot_classic_ratio": dict,
        "ping_pong_ns": float, "memcpy_us_per_frame": float, "guest_limit_us_per_frame": float,
        "frame_limit_p50_us": float, "frame_limit_p99_us": float, "verified": bool})
    check("replay frames' own limits are ordered",
          0 < replay["frame_limit_p50_us"] <= replay["frame_limit_p99_us"],
          (replay["frame_limit_p50_us"], replay["frame_limit_p99_us"]))
    check("replay interleaves the pipes, slot first",
          [(r.get("pair"), r.get("pipe")) for r in replay["runs"]] ==
          [(n, p) for n in (1, 2, 3) for p in ("slot", "classic")])
    for r in replay["runs"]:
        what = "replay %s %s" % (r.get("pair"), r.get("pipe"))
        check_fields(what, r, REPLAY_RUN)
        for sec in r["sections"]:
            check_fields(what + " section", sec, REPLAY_SECTION)
        for key in ("frames", "commands", "round_trips"):
            check("%s sections' %s add up" % (what, key),
                  sum(sec[key] for sec in r["sections"]) == r[key])
        check_run(what, r, [("frames", "frames_per_s"), ("commands", "commands_per_s"),
                            ("round_trips", "round_trips_per_s")], ("frame_p50_us", "frame_p99_us"),
                  1e-6, "frames")
        for key in ("frames", "commands", "round_trips"):
            check("%s %s is the stream's per pass" % (what, key),
                  r[key] == r["passes"] * replay["stream_" + key], (r[key], r["passes"]))
        for side in ("guest", "host"):
            check("%s %s CPU/frame" % (what, side), close(r[side + "_cpu_us_per_frame"],
                                                          r[side + "_cpu_ns"] / 1e3 / r["frames"]))
    rate = {}
    for p in replay["pipes"]:
        check_fields("replay pipe %s" % p.get("pipe"), p, REPLAY_PIPE)
        runs = sorted(r["frames_per_s"] for r in replay["runs"] if r["pipe"] == p["pipe"])
        check("replay %s frames/s is the median run's" % p["pipe"],
              close(p["frames_per_s"], runs[1]), (p["frames_per_s"], runs))
        rate[p["pipe"]] = [r["frames_per_s"] for r in replay["runs"] if r["pipe"] == p["pipe"]]
    ratios = sorted(s / c for s, c in zip(rate["slot"], rate["classic"]))
    got = replay["slot_classic_ratio"]
    check("replay ratio is the pairs' median, lowest and highest",
          close(got["median"], ratios[1]) and close(got["low"], ratios[0]) and
          close(got["high"], ratios[2]), (got, ratios))

p = subprocess.run([druipc, "replay", "--json", "/nonexistent.dgls"], capture_output=True,
                   text=True)
check("a missing file: exit 1 and no document", p.returncode == 1 and p.stdout == "",
      (p.returncode, p.stdout))

sys.exit(1 if failures else 0)
