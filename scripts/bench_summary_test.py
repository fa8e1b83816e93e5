#!/usr/bin/python3
"""scripts/bench-summary.py against a planted run folder: printed lines and
Google Benchmark counters become rows with their goals, and every miss (a
measure past its goal, a bad exit, a time-out, a program that printed no
measure) is named in the JSON with the counts that add up.

Usage: scripts/bench_summary_test.py
"""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "bench-summary.py")
spec = importlib.util.spec_from_file_location("bench_summary", SUMMARY)
summary = importlib.util.module_from_spec(spec)
spec.loader.exec_module(summary)


def log_rows(lines):
    with tempfile.TemporaryDirectory() as d:
        p = Path(d) / "x.log"
        p.write_text("\n".join(lines) + "\n")
        return [(r["measure"], r["value"], r["goal"], r["met"]) for r in summary.from_log("x", p)]


class LogLines(unittest.TestCase):
    def test_each_form_of_a_printed_goal(self):
        cases = [
            (["ratio 2.10x  goal <= 3x"], [("ratio", 2.10, "<= 3", True)]),
            (["help: 1.20 (goal <= 1.50)"], [("help", 1.20, "<= 1.5", True)]),
            (["store batch 4.53 (goal >= 10)"], [("store batch", 4.53, ">= 10", False)]),
            (["share 0.40 (goal at most 0.50)"], [("share", 0.40, "at most 0.5", True)]),
            (["speed 0.70x; goal at least 0.8"], [("speed", 0.70, "at least 0.8", False)]),
            (["encryption to 1,024 devices: 2.07 (goal ≤ 2)"], [("encryption to 1,024 devices", 2.07, "≤ 2", False)]),
            # A bare "ratio" line takes its name from the measure two lines up.
            (["GET /api/corpus/file (1 MiB)     p50     1.000 ms  p95     2.000 ms",
              "nginx, the same file              p50     0.500 ms  p95     0.600 ms",
              "ratio (p50)                       2.50x  goal <= 2x  MISSED"],
             [("GET /api/corpus/file (1 MiB) ratio (p50)", 2.50, "<= 2", False)]),
            (["nothing measured here", "p50 1.2 ms"], []),
        ]
        for lines, want in cases:
            with self.subTest(lines=lines):
                self.assertEqual(log_rows(lines), want)


class Counters(unittest.TestCase):
    def test_goals_pair_with_their_counters(self):
        def rows(b):
            return [(m, v, g, op) for m, v, g, op in summary.goal_rows("p", b)]
        cases = [
            ({"name": "BM_A", "ratio": 1.2, "goal_ratio": 2.0}, [("BM_A ratio", 1.2, 2.0, "<=")]),
            ({"name": "BM_B", "peak_rss_mb": 90.0, "goal_rss_mb": 64.0}, [("BM_B peak_rss_mb", 90.0, 64.0, "<=")]),
            ({"name": "BM_C", "p99_ms": 4.0, "count_p99_ms": 9.0, "goal_ms": 5.0}, [("BM_C p99_ms", 4.0, 5.0, "<=")]),
            ({"name": "BM_D", "real_time": 3000.0, "time_unit": "us", "goal_ms": 2.0}, [("BM_D ms", 3.0, 2.0, "<=")]),
            ({"name": "BM_E", "help_ratio": 2.3}, [("BM_E help_ratio", 2.3, None, "<=")]),
            ({"name": "BM_F", "goal_met": 0.0}, [("BM_F goal_met", 0.0, 1.0, ">=")]),
        ]
        for b, want in cases:
            with self.subTest(b=b["name"]):
                self.assertEqual(rows(b), want)


class WholeRun(unittest.TestCase):
    def test_every_miss_is_named_and_counted(self):
        with tempfile.TemporaryDirectory() as d:
            folder = Path(d) / "results"
            folder.mkdir()
            programs = {"fine_bench": 0, "over_bench": 0, "crash_bench": 1, "slow_bench": 124, "quiet_bench": 0,
                        "gb_bench": 0}
            (folder / "programs.tsv").write_text("".join(f"{n}\t{rc}\t1500\n" for n, rc in programs.items()))
            (folder / "fine_bench.log").write_text("fine: 1.10 (goal <= 2)\n")
            (folder / "over_bench.log").write_text("over: 3.50 (goal <= 2)\nfine too: 1.0 (goal <= 2)\n")
            (folder / "crash_bench.log").write_text("Segmentation fault\n")
            (folder / "slow_bench.log").write_text("")
            (folder / "quiet_bench.log").write_text("done\n")
            (folder / "gb_bench.log").write_text("")
            (folder / "gb_bench.json").write_text(json.dumps({"benchmarks": [
                {"name": "BM_X_mean", "run_type": "aggregate", "aggregate_name": "mean", "ratio": 1.7,
                 "goal_ratio": 1.5},
                {"name": "BM_X_stddev", "run_type": "aggregate", "aggregate_name": "stddev", "ratio": 0.1,
                 "goal_ratio": 1.5},
                {"name": "BM_Y", "error_occurred": True, "error_message": "no fixture"},
            ]}))
            prefix = str(Path(d) / "bench-summary")
            done = subprocess.run([sys.executable, SUMMARY, str(folder), prefix], capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stderr)
            doc = json.loads(Path(prefix + ".json").read_text())
            misses = {(m["program"], m["measure"]): m["why"] for m in doc["misses"]}
            self.assertEqual(misses, {
                ("over_bench", "over"): "3.5, goal <= 2",
                ("crash_bench", "(program)"): "exit 1",
                ("slow_bench", "(program)"): "ran past its time bound",
                ("quiet_bench", "(program)"): "no measure printed",
                ("gb_bench", "BM_X_mean ratio"): "1.7, goal <= 1.5",
                ("gb_bench", "BM_Y"): "no fixture",
            })
            self.assertEqual(doc["counts"], {"programs": 6, "failed": 2, "timed_out": 1, "silent": 1, "measures": 5,
                                             "measures_missed": 3, "misses": 6})
            md = Path(prefix + ".md").read_text()
            self.assertIn("6 programs", md)
            self.assertIn("- quiet_bench: (program): no measure printed", md)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
