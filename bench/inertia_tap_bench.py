#!/usr/bin/python3
"""Throughput of inertia_tap against the board simulator (a benchmark, not a test).

For each rate (2000, 10000, 20000 and the simulator's highest, 100000 datagrams/s, by default) the
simulator sends a fixed count of 80-byte STIM300 datagrams to a fresh inertia_tap on 127.0.0.1,
and this prints per run: datagrams sent, received by the node (its raw log), published (messages
that reached a subscriber on /imu_raw), logged (lines of its text log), and the node's CPU time per
datagram received. Everything runs in a private ROS graph on 127.0.0.1 with free ports.

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/inertia_tap_bench.py [--count N] [--rates R1,R2,...]
"""
import argparse
import glob
import os
import signal
import socket
import sys
import tempfile
import threading
import time

from bench_paths import count_arg, list_arg, program  # noqa: E402 (sets sys.path and PATH)

import rospy  # noqa: E402
from node_probe import cpu_seconds, wait_until  # noqa: E402
from ros_graph import RosGraph, free_loopback_port  # noqa: E402

INERTIA_TAP = program("sync_board", "inertia_tap")
RIGWARDEN = program("rigwarden", "rigwarden")
BOARD_SIM = program("board_sim", "board_sim")
DATAGRAM = 80


def udp_inode(port):
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if int(cols[1].split(":")[1], 16) == port:
                return int(cols[9])
    return 0


class Counter:
    """Counts the messages on /imu_raw without decoding them."""

    def __init__(self):
        self.n = 0
        self.lock = threading.Lock()
        self.sub = rospy.Subscriber("/imu_raw", rospy.AnyMsg, self.on_msg, queue_size=1000000, tcp_nodelay=True)

    def on_msg(self, _):
        with self.lock:
            self.n += 1

    def take(self):
        with self.lock:
            n, self.n = self.n, 0
        return n


def run_once(graph, counter, imu_dir, run, rate, count):
    port = free_loopback_port(socket.SOCK_DGRAM)
    tap = graph.start([INERTIA_TAP, "__name:=imu_tap_bench_%d" % run, "_imu_id:=0", "_imu_type:=0",
                       "_listen_port:=%d" % port])
    # Start the stream right after the node's first reopening after two idle seconds: the server
    # then stays open while data flows.
    if not wait_until(lambda: udp_inode(port) != 0, 60):
        raise RuntimeError("inertia_tap did not open its port:\n" + graph.output(tap))
    first = udp_inode(port)
    if not wait_until(lambda: udp_inode(port) not in (0, first), 60):
        raise RuntimeError("inertia_tap did not reopen its port:\n" + graph.output(tap))
    before = set(glob.glob(os.path.join(imu_dir, "imu_udp_*")))
    if counter:
        counter.take()
    cpu0 = cpu_seconds(tap.pid)
    t0 = time.monotonic()
    sim = graph.start([BOARD_SIM, "--imu-port", str(port), "--imu-rate", str(rate), "--imu-count", str(count),
                       "--stream-from-start", "--trigger-port", "0", "--sync-port", "0", "--command-port", "0"])
    if not graph.wait_for_output(sim, "imu stream reached its count", count / rate * 5 + 60):
        raise RuntimeError("the simulator did not finish:\n" + graph.output(sim))
    send_s = time.monotonic() - t0

    files = sorted(set(glob.glob(os.path.join(imu_dir, "imu_udp_*"))) - before)
    raw = next(f for f in files if f.endswith(".log"))
    txt = next(f for f in files if f.endswith(".txt"))

    def sizes():
        return os.path.getsize(raw), os.path.getsize(txt)

    # Settled: nothing more written for half a second.
    last = None
    while sizes() != last:
        last = sizes()
        time.sleep(0.5)
    cpu = cpu_seconds(tap.pid) - cpu0
    time.sleep(0.5)  # messages still on their way to the counter
    published = counter.take() if counter else 0

    graph.stop(sim, signal.SIGINT, 10)
    out = graph.output(sim)
    sent = int(out.rsplit("sent imu=", 1)[1].split()[0])
    graph.stop(tap, signal.SIGINT, 30)
    received = os.path.getsize(raw) // DATAGRAM
    with open(txt) as f:
        logged = sum(1 for _ in f)
    return {
        "rate": rate,
        "achieved": sent / send_s,
        "sent": sent,
        "received": received,
        "published": published,
        "logged": logged,
        "cpu_us": cpu / received * 1e6 if received else float("nan"),
    }


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--count", type=count_arg(), default=40000, help="datagrams per run (40000)")
    p.add_argument("--rates", type=list_arg(count_arg(1, 10**7)), default=[2000, 10000, 20000, 100000], help="datagrams per second (2000,10000,20000,100000)")
    p.add_argument("--no-subscriber", action="store_true", help="nobody subscribes to /imu_raw (published is 0)")
    args = p.parse_args()
    for prog in (INERTIA_TAP, RIGWARDEN, BOARD_SIM):
        if not os.access(prog, os.X_OK):
            sys.exit("%s is missing: run bash scripts/build.sh main first" % prog)

    with tempfile.TemporaryDirectory(prefix="inertia_tap_bench.") as tmp, RosGraph() as graph:
        rospy.init_node("inertia_tap_bench", disable_signals=True)
        graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + tmp, "_mcs_ip:=127.0.0.1",
                     "_boardctl_port:=%d" % free_loopback_port()])
        if not wait_until(lambda: len(os.listdir(tmp)) == 1, 60):
            sys.exit("rigwarden did not make its run directory")
        imu_dir = os.path.join(tmp, os.listdir(tmp)[0], "imu")
        counter = Counter() if not args.no_subscriber else None
        print("%10s %10s %9s %9s %9s %9s %8s %12s" % ("rate/s", "sent/s", "sent", "received", "published",
                                                      "logged", "lost", "cpu us/dgram"))
        for run, rate in enumerate(args.rates):
            r = run_once(graph, counter, imu_dir, run, rate, args.count)
            print("%10d %10.0f %9d %9d %9d %9d %8d %12.2f" % (r["rate"], r["achieved"], r["sent"], r["received"],
                                                             r["published"], r["logged"], r["sent"] - r["received"],
                                                             r["cpu_us"]), flush=True)
        rospy.signal_shutdown("done")


if __name__ == "__main__":
    main()
