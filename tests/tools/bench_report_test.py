#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The benchmark's tables from Google Benchmark's JSON: each case the median
of its repetitions under its name without the runner's options, the wider
word size's column first, a ratio against its goal, and the replay's rows
at another request cost from a run of their own.

    bench_report_test.py BENCH_REPORT
"""
import importlib.util
import json
import os
import sys
import tempfile
import unittest

location = importlib.util.spec_from_file_location("bench_report", sys.argv.pop(1))
bench_report = importlib.util.module_from_spec(location)
location.loader.exec_module(bench_report)

METHOD = {"class_boundary_ns": "250", "slice_pairs": "9", "max_slice_pairs": "25",
          "round_trip_transfers": "3.5", "stream_slot_transfers": "70"}


def case(name, ns, rep=0, label="", **counters):
    return {"name": name, "run_name": name, "run_type": "iteration", "repetition_index": rep,
            "iterations": 10, "real_time": ns, "cpu_time": ns, "time_unit": "ns",
            "label": label, **counters}


def run_file(folder, name, bits, cost, benchmarks):
    path = os.path.join(folder, name)
    context = {"word_size": str(bits), "compiler": "gcc 12", "cpu_pair": "12,13",
               "request_cost": cost, "load_avg": [1.0, 1.0, 1.0], "date": "today", **METHOD}
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"context": context, "benchmarks": benchmarks}, f)
    return path


class Report(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        d = self.folder.name
        pair = dict(ratio_slow=1.2, ratio_low_slow=1.1, ratio_high_slow=1.3, pairs_slow=9,
                    pp_slow=500)
        self.narrow = run_file(d, "32.json", 32, "one system call", [
            case("BM_pair/rt_classic__device/iterations:1", 5, **pair)])
        self.wide = run_file(d, "64.json", 64, "one system call", [
            case("BM_stream_slot/32/real_time", 30, 0, "cpus 12,13, ping-pong 400 ns",
                 bytes_per_second=3 << 20),
            case("BM_stream_slot/32/real_time", 10, 1, "cpus 12,13, ping-pong 100 ns",
                 bytes_per_second=1 << 20),
            case("BM_stream_slot/32/real_time", 20, 2, "cpus 12,13, ping-pong 200 ns",
                 bytes_per_second=2 << 20),
            case("BM_pair/rt_classic__device/iterations:1", 5, **dict(pair, ratio_slow=1.3))])
        self.costly = run_file(d, "64-2000.json", 64, "2000 ns", [
            case("BM_pair_replay/mpv/iterations:1", 5, a_rate=100, b_rate=10, ratio=10,
                 pairs_slow=9, pairs_run=9, lowest_pair=0.5)])

    def tearDown(self):
        self.folder.cleanup()

    def test_medians_of_repetitions_by_name(self):
        run = bench_report.Run(self.wide)
        slot = run.find("BM_stream_slot/32")
        self.assertEqual(slot["ns"], 20)
        self.assertEqual(slot["bytes_per_second"], 2 << 20)
        self.assertEqual(slot["label"], "cpus 12,13, ping-pong 200 ns")
        self.assertEqual(run.ping_pong, (100, 400))
        self.assertEqual(bench_report.plot_data(self.wide).splitlines()[1].split()[4], "2.0")

    def test_tables(self):
        text = bench_report.report([self.narrow, self.costly, self.wide])
        ratio_row = next(l for l in text.splitlines() if l.startswith("| classic round trip"))
        self.assertIn("| 1.30 (1.10-1.30) [9 at 500 ns] **missed** | 1.20 (1.10-1.30) "
                      "[9 at 500 ns] met | ≤ 1.25 |", ratio_row)
        self.assertLess(text.index("64-bit gcc 12 |"), text.index("32-bit gcc 12 |"))
        self.assertIn("| 64-bit gcc 12 | 2000 ns | mpv | 100 | 10 | 10.00 (0.00-0.00) [9 of 9] "
                      "|  | 0.50 **missed** |", text)


if __name__ == "__main__":
    unittest.main()
