#!/usr/bin/python3
"""Every benchmark of bench/ in turn, each one's figures under a heading (benchmarks, not tests).

idle_bench, inertia_tap_bench, camera_bench, recorder_bench and rig_bench run one after the other,
as separate programs, with settings that keep the whole under about 10 minutes (--quick: the
shortest settings, about 2 minutes). A benchmark that fails is reported with its exit status and the
others still run; the exit status is 0 only when every one exited 0. At the end one line per
benchmark gives its exit status and how long it took.

camera_bench runs on trigger queues of its own. rig_bench starts the whole rig on the cameras'
trigger queues (System V message queues) with their fixed keys, as the main job does, and takes the
main job's lock on them: it refuses to run beside the main job or another rig_bench. With
--own-queues it runs on queues of this run's own instead (RIG_TEST_QUEUE_KEY_BASE, from this
script's PID, removed at the end), and its lock is theirs: it then runs beside a main job (sharing
the processor with it), as the test suite does. recorder_bench and rig_bench write up to a few GB
of bags below --dir (the system's temporary folder) and remove them right after counting.

The benchmarks take their programs from the devel space build/main/devel, or from --devel (they
read it from RIG_BENCH_DEVEL, see bench_paths.py).

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/run_all.py [--quick] [--dir FOLDER] [--devel DEVEL] [--own-queues]
"""
import argparse
import os
import subprocess
import sys
import time

import bench_paths  # sets sys.path and PATH
from trigger_queues import ENV, TestQueues  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# (script, its arguments, its arguments with --quick, whether it takes --dir)
BENCHMARKS = [
    ("idle_bench.py", [], ["--seconds", "3"], False),
    ("inertia_tap_bench.py", [], ["--count", "10000", "--rates", "2000,20000,100000"], False),
    ("camera_bench.py", [], ["--seconds", "3", "--triggers", "50"], False),
    ("recorder_bench.py", ["--idle-seconds", "5"],
     ["--cases", "4x10", "--seconds", "3", "--idle-seconds", "2", "--repeat", "1"], True),
    ("rig_bench.py", [], ["--size", "320x240", "--seconds", "8"], True),
]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--quick", action="store_true", help="the shortest settings (about 2 minutes in all)")
    p.add_argument("--dir", type=bench_paths.folder_arg, default=None, help="where recorder_bench and rig_bench write their bags (the system's)")
    p.add_argument("--devel", default=bench_paths.DEVEL, help="the devel space of the programs (%(default)s)")
    p.add_argument("--own-queues", action="store_true",
                   help="rig_bench on trigger queues of this run's own, not the rig's fixed keys")
    args = p.parse_args()
    os.environ[bench_paths.DEVEL_ENV] = os.path.abspath(args.devel)
    queues = None
    if args.own_queues:
        queues = TestQueues()
        os.environ[ENV] = queues.setting
    try:
        results = run(args)
    finally:
        if queues:
            queues.remove()
    print("\n=== summary ===")
    for name, code, seconds in results:
        print("%-20s %-16s %6.0f s" % (name, "ok" if code == 0 else "exit status %d" % code, seconds))
    return 0 if all(code == 0 for _, code, _ in results) else 1


def run(args):
    """Runs every benchmark; [(name, exit status, seconds)]."""
    results = []
    for script, full, quick, takes_dir in BENCHMARKS:
        argv = ["/usr/bin/python3", os.path.join(HERE, script)] + (quick if args.quick else full)
        if takes_dir and args.dir:
            argv += ["--dir", args.dir]
        print("\n=== %s ===\n$ %s" % (script[:-3], " ".join(argv[1:])), flush=True)
        start = time.monotonic()
        code = subprocess.run(argv, stdin=subprocess.DEVNULL).returncode
        results.append((script[:-3], code, time.monotonic() - start))
        if code != 0:
            print("%s failed: exit status %d" % (script[:-3], code), flush=True)
    return results


if __name__ == "__main__":
    sys.exit(main())
