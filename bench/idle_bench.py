#!/usr/bin/python3
"""What the rig's waiting nodes cost while nothing happens (a benchmark, not a test).

Starts rigwarden, health_scribe and boardlink (the nodes that spin a ROS callback queue while they
wait) in a private ROS graph on 127.0.0.1, boardlink against the board simulator's command peer on
a free port, lets them settle, and then prints per node, over a quiet interval: the processor time
used (ms per second) and the wake-ups (context switches of all its threads per second).

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/idle_bench.py [--seconds 10] [--devel build/main/devel]
"""
import argparse
import glob
import os
import sys
import tempfile
import time

from bench_paths import DEVEL, seconds_arg  # noqa: E402 (sets sys.path and PATH)

from node_probe import cpu_seconds  # noqa: E402
from ros_graph import RosGraph, free_loopback_port  # noqa: E402


def switches(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=seconds_arg, default=10.0, help="length of the quiet interval")
    parser.add_argument("--devel", default=DEVEL)
    args = parser.parse_args()
    lib = os.path.join(args.devel, "lib")

    data = tempfile.mkdtemp(prefix="idle_bench.")
    with RosGraph() as graph:
        board_port = free_loopback_port()
        board = graph.start([os.path.join(lib, "board_sim", "board_sim"), "--imu-port", "0", "--trigger-port", "0",
                             "--sync-port", "0", "--command-port", str(board_port)])
        if not graph.wait_for_output(board, "board_sim: ready", 30):
            sys.exit("board_sim did not start:\n" + graph.output(board))
        nodes = {
            "rigwarden": graph.start([os.path.join(lib, "rigwarden", "rigwarden"), "__name:=rigwarden",
                                      "_work_dir:=" + data, "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % board_port]),
            "health_scribe": graph.start([os.path.join(lib, "health_scribe", "health_scribe"),
                                          "__name:=health_scribe"]),
            # Waits for listeners that never come: its spin thread and two start threads idle.
            "boardlink": graph.start([os.path.join(lib, "sync_board", "boardlink"), "__name:=boardlink",
                                      "_work_dir:=" + data, "_server_ip:=127.0.0.1",
                                      "_server_port:=%d" % board_port, "_imu_num:=1", "_cam_num:=1"]),
        }
        time.sleep(5)  # start-up and boardlink's announcements over
        before = {n: (cpu_seconds(p.pid), switches(p.pid)) for n, p in nodes.items()}
        time.sleep(args.seconds)
        after = {n: (cpu_seconds(p.pid), switches(p.pid)) for n, p in nodes.items()}
        print("%-14s %12s %14s" % ("node", "cpu ms/s", "wake-ups/s"))
        for n in nodes:
            cpu = (after[n][0] - before[n][0]) / args.seconds * 1000.0
            wakes = (after[n][1] - before[n][1]) / args.seconds
            print("%-14s %12.1f %14.1f" % (n, cpu, wakes))


if __name__ == "__main__":
    main()
