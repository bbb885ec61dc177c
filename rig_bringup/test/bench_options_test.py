#!/usr/bin/python3
"""The benchmarks refuse a wrong option value before they run anything: argparse's one line naming the
option and what it takes, status 2, no traceback."""
import os
import subprocess
import sys
import unittest

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")

CASES = [  # (benchmark, arguments, words of the line)
    ("recorder_bench.py", ["--seconds", "abc"], "argument --seconds: 'abc' is not a number from 0 to 86400"),
    ("recorder_bench.py", ["--seconds", "nan"], "argument --seconds: 'nan' is not a number"),
    ("recorder_bench.py", ["--idle-seconds", "inf"], "argument --idle-seconds: 'inf' is not a number"),
    ("recorder_bench.py", ["--cases", "4x10,5x10"], "argument --cases: '5x10' is not a case CxR"),
    ("recorder_bench.py", ["--repeat", "0"], "argument --repeat: '0' is not a whole number from 1 to 100"),
    ("recorder_bench.py", ["--dir", "/nonexistent/bench"], "argument --dir: '/nonexistent/bench' is not a folder"),
    ("rig_bench.py", ["--seconds", "0"], "argument --seconds: '0' is not a time above 0 s"),
    ("rig_bench.py", ["--lidar-rate", "-1"], "argument --lidar-rate: '-1' is not a number"),
    ("camera_bench.py", ["--cameras", "5"], "argument --cameras: '5' is not a whole number from 1 to 4"),
    ("inertia_tap_bench.py", ["--rates", "2000,abc"], "argument --rates: 'abc' is not a whole number"),
    ("idle_bench.py", ["--seconds", "-3"], "argument --seconds: '-3' is not a number"),
    ("run_all.py", ["--dir", "/nonexistent/bench"], "argument --dir: '/nonexistent/bench' is not a folder"),
]


class BenchOptionsTest(unittest.TestCase):
    def test_wrong_values_are_refused_before_anything_runs(self):
        for script, args, words in CASES:
            with self.subTest(script=script, args=args):
                run = subprocess.run([sys.executable, os.path.join(BENCH, script)] + args, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
                err = run.stderr.decode()
                self.assertEqual(run.returncode, 2, err)
                self.assertIn(words, err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(run.stdout, b"")


if __name__ == "__main__":
    unittest.main()
