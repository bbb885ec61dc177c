#!/usr/bin/python3
"""inertia_tap's logs and bag when the disk runs full, and two IMU nodes that start in the same second."""
import glob
import os
import re
import resource
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import rosbag
from node_probe import udp_port_bound, wait_until
from loopback_ports import free_settled_udp_port
from ros_graph import ClosedPort, RosGraphTestCase
from wire_constants import IMU_START, MCS_START

INERTIA_TAP = os.environ["INERTIA_TAP"]
RIGWARDEN = os.environ["RIGWARDEN"]
BOARD_SIM = os.environ["BOARD_SIM"]

TEXT_LINE = re.compile(r"^ \d{9} \d{4} \d{7} \d{6}( [ -]\d\.\d{10}){6} [0-9A-F]+$")


def lost(output, name):
    """The records the log name lost, as its "writing again" line says; None without that line."""
    found = re.findall(r" %s writing again, (\d+) records lost" % re.escape(name), output)
    return int(found[0]) if len(found) == 1 else None


class InertiaTapLogsTest(RosGraphTestCase):
    node_name = "inertia_tap_logs_test"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def start(self, argv):
        proc = self.graph.start(argv)
        self.addCleanup(self.graph.stop, proc)
        return proc

    def start_graph(self, work_dir):
        no_board = ClosedPort()
        self.addCleanup(no_board.close)
        return self.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + work_dir, "_mcs_ip:=127.0.0.1",
                           "_boardctl_port:=%d" % no_board.port])

    def imu_dir(self, work_dir):
        runs = [r for r in os.listdir(work_dir) if r != "filler"]
        return os.path.join(work_dir, runs[0], "imu") if len(runs) == 1 else ""

    def stream(self, imu_type, port, count, rate):
        return self.start([BOARD_SIM, "--imu-type", imu_type, "--imu-port", str(port), "--imu-rate", str(rate),
                                 "--imu-count", str(count), "--stream-from-start", "--trigger-port", "0",
                                 "--sync-port", "0", "--command-port", "0"])

    def stream_all(self, port, count):
        sim = self.stream("i300", port, count, 2000)
        self.assertTrue(self.graph.wait_for_output(sim, "imu stream reached its count", 60), self.graph.output(sim))
        self.graph.stop(sim)

    # A full disk, as a small filesystem or as a file-size limit: the logs hold whole records only,
    # each failing log is reported, the counts add up once there is room again, and every bag is
    # readable after SIGINT.
    def check_full_disk(self, work_dir, limit_file_size, make_room, first_burst):
        second_burst = 500
        total = first_burst + second_burst
        self.start_graph(work_dir)
        port = free_settled_udp_port()  # bound by number, opened again after a silence
        # A file-size limit raises SIGXFSZ, which would end the node: it is ignored, as a node that
        # wants to see the failing write must.
        tap = self.start(["/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\"", INERTIA_TAP,
                                "__name:=imu_tap_full", "_imu_id:=0", "_imu_type:=1", "_listen_port:=%d" % port])
        if limit_file_size:
            resource.prlimit(tap.pid, resource.RLIMIT_FSIZE, (limit_file_size, resource.RLIM_INFINITY))
        self.assertTrue(wait_until(lambda: udp_port_bound(port), 60.0), self.graph.output(tap))

        self.stream_all(port, first_burst)
        out = lambda: self.graph.output(tap)
        self.assertTrue(wait_until(lambda: out().count(" write failed, ") == 2, 60.0), out())
        self.assertTrue(wait_until(lambda: "closed: less than 256 KB left for it" in out(), 60.0), out())
        imu = self.imu_dir(work_dir)
        raw_log = glob.glob(os.path.join(imu, "imu_udp_*.log"))[0]
        text_log = glob.glob(os.path.join(imu, "imu_udp_*.txt"))[0]
        for name in (raw_log, text_log):
            self.assertIn(" %s write failed, " % name, out())

        make_room(tap)
        self.stream_all(port, second_burst)
        self.assertTrue(wait_until(lambda: lost(out(), raw_log) is not None and lost(out(), text_log) is not None, 60.0),
                        out())
        raw_size = lambda: os.path.getsize(raw_log)
        self.assertTrue(wait_until(lambda: raw_size() // 70 + lost(out(), raw_log) == total, 60.0), out())
        self.assertTrue(wait_until(lambda: "samples are in no bag" in out(), 60.0), out())
        self.assertEqual(self.graph.stop(tap, signal.SIGINT, 30), 0, out())
        self.assertNotIn("terminate", out())

        # Whole records only, and every sample either logged or counted lost.
        self.assertEqual(raw_size() % 70, 0)
        self.assertEqual(raw_size() // 70 + lost(out(), raw_log), total)
        with open(text_log) as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"))
        lines = text.splitlines()
        for line in lines:
            self.assertRegex(line, TEXT_LINE)
        self.assertEqual(len(lines) + lost(out(), text_log), total)

        # The bag closed for want of room and the one opened when room came back are both readable.
        bags = sorted(glob.glob(os.path.join(imu, "imu_*.bag")), key=len)
        self.assertEqual(len(bags), 2, bags)
        self.assertEqual(bags[1], bags[0][:-4] + "_2.bag")
        in_bags = 0
        for bag_path in bags:
            info = subprocess.run(["rosbag", "info", bag_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  universal_newlines=True,
                                  env=dict(os.environ, PATH="/usr/bin:" + os.environ["PATH"]))
            self.assertEqual(info.returncode, 0, info.stdout)
            with rosbag.Bag(bag_path) as bag:
                n = len(list(bag.read_messages()))
            self.assertGreater(n, 0)
            self.assertRegex(info.stdout, r"messages:\s+%d\n" % n)
            in_bags += n
        in_no_bag = int(re.search(r"opened, (\d+) samples are in no bag", out()).group(1))
        # Every sample is in a bag (the one that opens it too) or counted as in none.
        self.assertEqual(in_bags + in_no_bag, total)

    def test_a_small_filesystem_fills_up(self):
        work = self.tmp.name
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", work], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, universal_newlines=True)
        if mount.returncode != 0:
            self.skipTest("no tmpfs can be mounted here: %s" % mount.stdout.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", work])
        filler = os.path.join(work, "filler")
        with open(filler, "wb") as f:
            f.write(b"f" * (768 << 10))
        self.check_full_disk(work, 0, lambda tap: os.unlink(filler), 4000)

    def test_a_file_size_limit_is_reached(self):
        unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
        self.check_full_disk(self.tmp.name, 400 << 10,
                             lambda tap: resource.prlimit(tap.pid, resource.RLIMIT_FSIZE, unlimited), 7000)

    def test_two_imu_nodes_started_in_the_same_second_keep_two_logs(self):
        # Both streams begin early in one second of the clock, so both nodes want one name for their
        # logs. A machine that holds the test or a node up past the end of that second gives logs of
        # two seconds, which proves nothing here: the nodes are run again (each run's logs are
        # checked all the same).
        for attempt in range(5):
            stems = self.two_imu_nodes_at_once(os.path.join(self.tmp.name, "run%d" % attempt), attempt)
            if len(set(stems)) == 1:
                return
            print("attempt %d: the two streams began in two seconds (%s), run again" % (attempt + 1, stems))
        self.fail("the two streams never began in one second of the clock")

    def two_imu_nodes_at_once(self, work_dir, attempt):
        """Two IMU nodes whose streams begin together: checks that each logs every sample under a
        name of its own; the stamps of their log names."""
        count = 500
        os.mkdir(work_dir)
        rigwarden = self.start_graph(work_dir)
        ports = [free_settled_udp_port()]
        ports.append(free_settled_udp_port(ports))
        taps = [self.start([INERTIA_TAP, "__name:=imu_tap_%d_%d" % (attempt, i), "_imu_id:=%d" % i, "_imu_type:=0",
                            "_listen_port:=%d" % port]) for i, port in enumerate(ports)]
        for port, tap in zip(ports, taps):
            self.assertTrue(wait_until(lambda: udp_port_bound(port), 60.0), self.graph.output(tap))
        # Both simulators wait for their start frames, which go out together early in one second.
        sims = [self.start([BOARD_SIM, "--imu-type", "stim300", "--imu-port", str(port), "--imu-rate", "1000",
                            "--imu-count", str(count), "--trigger-port", "0", "--sync-port", "0",
                            "--command-port", "any"]) for port in ports]
        boards = []
        for sim in sims:
            self.assertTrue(self.graph.wait_for_output(sim, "board_sim: ready", 60), self.graph.output(sim))
            port = int(re.search(r"command peer on 127\.0\.0\.1:(\d+),", self.graph.output(sim)).group(1))
            boards.append(socket.create_connection(("127.0.0.1", port), timeout=60))
            self.addCleanup(boards[-1].close)
        while time.time() % 1.0 > 0.1:
            time.sleep(0.01)
        for board in boards:
            board.sendall(IMU_START + MCS_START)
        for sim in sims:
            self.assertTrue(self.graph.wait_for_output(sim, "imu stream reached its count", 60),
                            self.graph.output(sim))
        imu = self.imu_dir(work_dir)

        def text_lines(path):
            with open(path) as f:
                return f.read().splitlines()

        stems = {}
        for ext, complete in ((".log", lambda p: os.path.getsize(p) == count * 80),
                              (".txt", lambda p: len(text_lines(p)) == count)):
            names = lambda: sorted(glob.glob(os.path.join(imu, "imu_udp_*" + ext)), key=len)
            self.assertTrue(wait_until(lambda: len(names()) == 2 and all(complete(p) for p in names()), 60.0),
                            [(p, os.path.getsize(p)) for p in names()])
            stems[ext] = [re.fullmatch(r"imu_udp_(\d{4}(?:_\d\d){5})(?:_2)?" + re.escape(ext), os.path.basename(p))
                          for p in names()]
            self.assertNotIn(None, stems[ext], names())
            stems[ext] = [m.group(1) for m in stems[ext]]
            if len(set(stems[ext])) == 1:  # one second: the usual name and the second one's
                usual, other = names()
                self.assertEqual(other, usual[:-len(ext)] + "_2" + ext)
        self.assertEqual(sorted(stems[".log"]), sorted(stems[".txt"]))
        for tap in taps:
            self.assertEqual(self.graph.stop(tap, signal.SIGINT, 30), 0, self.graph.output(tap))
        for proc in sims + [rigwarden]:
            self.graph.stop(proc)
        return stems[".log"]


if __name__ == "__main__":
    unittest.main()
