#!/usr/bin/python3
"""A SIGINT or SIGTERM at any moment of a node's start-up ends it promptly with status 0.

Every node program that has a stop handler of its own (rigwarden, inertia_tap, shutter_clock,
pulse_scribe, boardlink, wireport, fixport, health_scribe, readiness_desk, camera_node on the camera
SDK stand-in, ledgerkeep) is started and signalled a few milliseconds to a tenth of a second after
it began to take signals (its first handler is in place), so the signal lands in ros::init, in the
first calls to the master, in the reading of the parameters or later. Each must end by itself with
status 0; the device manager still sends the board stop, and no listener reports its save-path call
as failed for a stop.

The test process plays the device manager's save-path service, so the listeners, fixport, the camera
and the recorder go on past their wait; the device manager under test serves its own under another
name. A stop while a node waits for the answer of that service (taken, never given) ends it
promptly with status 0 too.
"""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import rospy
from board_peer import MCS_STOP, BoardPeer
from common.srv import data_save_path_ros_srv
from node_probe import PtyPort, catches_signal, wait_until
from loopback_ports import free_settled_udp_port
from ros_graph import RosGraphTestCase
from trigger_queues import TestQueues

SAVE_PATH = "/rigwarden/data_save_path_srv"
# Seconds from the node's first handler to the signal.
DELAYS = [0.0, 0.003, 0.01, 0.02, 0.035, 0.05, 0.075, 0.1]
EXIT_DEADLINE = 60  # seconds; an early stop takes far less, a node that hangs takes for ever


class StartupSignalTest(RosGraphTestCase):
    node_name = "startup_signal_test"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.udp_ports = set()  # handed out to listeners: each gets one of its own
        for folder in ["imu", "log", "gps"]:
            os.mkdir(os.path.join(self.tmp.name, folder))
        self.held = None  # when set: the requesters whose call is held, the answer never given
        self.release = threading.Event()
        self.service = rospy.Service(SAVE_PATH, data_save_path_ros_srv, self.answer)
        self.addCleanup(self.service.shutdown)
        self.addCleanup(self.release.set)  # before the service's shutdown
        self.rigwarden_board = BoardPeer()
        self.addCleanup(self.rigwarden_board.close)
        self.boardlink_board = BoardPeer()
        self.addCleanup(self.boardlink_board.close)
        self.serial = PtyPort()
        self.addCleanup(self.serial.close)
        self.queues = TestQueues()  # shutter_clock's and the camera's trigger queues
        self.addCleanup(self.queues.remove)
        # The camera SDK stand-in's one camera; the recorder's board command does nothing.
        config = os.path.join(self.tmp.name, "standin.cfg")
        with open(config, "w") as f:
            f.write("camera SN1\n")
        self.env = dict(self.queues.env, CAMERA_SDK_STANDIN_CONFIG=config)

    def answer(self, req):
        if self.held is not None:
            self.held.append(req.name)
            self.release.wait()
        return self.tmp.name

    def argv(self, program, name):
        """The command line of program under the node name name, on 127.0.0.1 and free ports only, and
        the lines of the given parameters that it prints once it has read them."""
        udp = free_settled_udp_port(self.udp_ports)  # a listener binds it by number
        self.udp_ports.add(udp)
        params = {
            "rigwarden": {"work_dir": self.tmp.name, "mcs_ip": "127.0.0.1", "boardctl_port": self.rigwarden_board.port},
            "inertia_tap": {"listen_port": udp, "imu_id": 0, "imu_type": 0},
            "shutter_clock": {"listen_port": udp},
            "pulse_scribe": {"listen_port": udp},
            "boardlink": {"work_dir": self.tmp.name, "server_ip": "127.0.0.1", "server_port": self.boardlink_board.port},
            "wireport": {"work_dir": self.tmp.name, "serial_path": self.serial.path},
            "fixport": {"work_dir": self.tmp.name, "serial_path": self.serial.path, "gps_id": 0},
            "health_scribe": {},
            "readiness_desk": {"cam_num": 2, "imu_num": 1},
            "camera_node": {"work_dir": self.tmp.name, "serial_number": "SN1", "camera_id": 0, "width": 64,
                            "height": 48},
            "ledgerkeep": {"boardctl": "/bin/true", "align_time": 0},
        }[program]
        command = [os.environ[program.upper()], "__name:=" + name] + ["_%s:=%s" % kv for kv in params.items()]
        if program == "rigwarden":
            # its own service under another name: the test's stays the one the others call
            command.append("%s:=/%s/data_save_path_srv" % (SAVE_PATH, name))
        return command, {k: str(v) for k, v in params.items() if k != "work_dir"}

    @staticmethod
    def signal_early(node, delay, sig):
        """Sends sig delay seconds after node has put its first signal handler in place."""
        # Before that a process dies of any signal, whatever its code does.
        if wait_until(lambda: node.poll() is not None or catches_signal(node.pid, signal.SIGINT), 60, step=0.0005):
            time.sleep(delay)
            if node.poll() is None:
                node.send_signal(sig)

    def test_a_signal_at_any_moment_of_start_up_ends_every_node_with_status_0(self):
        programs = ["rigwarden", "inertia_tap", "shutter_clock", "pulse_scribe", "boardlink", "wireport", "fixport",
                    "health_scribe", "readiness_desk", "camera_node", "ledgerkeep"]
        for round_no, delay in enumerate(DELAYS):
            sig = signal.SIGINT if round_no % 2 == 0 else signal.SIGTERM
            stops_before = len(self.rigwarden_board.connections())
            # Started from this thread: a node dies with the thread that started it.
            started, given = {}, {}
            for p in programs:
                command, given[p] = self.argv(p, "%s_%d" % (p, round_no))
                started[p] = self.graph.start(command, self.env)
            threads = [threading.Thread(target=self.signal_early, args=(node, delay, sig)) for node in started.values()]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for program in programs:
                node = started[program]
                with self.subTest(program=program, delay=delay, signal=sig):
                    try:
                        node.wait(EXIT_DEADLINE)
                    except subprocess.TimeoutExpired:
                        pass  # still running: the status check below fails
                    out = self.graph.output(node)
                    self.assertEqual(node.returncode, 0, out)
                    self.assertNotIn("get save path failed", out)
                    # A parameter read as its default while the signal came would be a value nobody
                    # gave (boardlink's and rigwarden's board address above all).
                    for key, value in given[program].items():
                        printed = re.search(r"^%s +=(.*)$" % key, out, re.MULTILINE)
                        if printed:
                            self.assertEqual(printed.group(1).strip(), value, out)
            with self.subTest(board_stop=delay):
                # The device manager stopped the board once, with its board address read.
                out = self.graph.output(started["rigwarden"])
                self.assertTrue(wait_until(lambda: len(self.rigwarden_board.connections()) > stops_before, 30), out)
                self.assertEqual(self.rigwarden_board.connections()[stops_before:], [MCS_STOP])
                self.assertIn(" stop mcs successfully\n", out)
        # boardlink sends its start-up board stop, or nothing when the stop came first; never more.
        for data in self.boardlink_board.connections():
            self.assertEqual(data, MCS_STOP)

    def test_a_stop_while_the_save_path_answer_is_held_ends_every_asking_node_with_status_0(self):
        self.held = []
        programs = ["inertia_tap", "shutter_clock", "pulse_scribe", "fixport"]
        started = {p: self.graph.start(self.argv(p, "%s_held" % p)[0], self.env) for p in programs}
        # Every one has sent its request (the requester names are the programs' own).
        self.assertTrue(wait_until(lambda: len(self.held) == len(programs), 60),
                        (self.held, {p: self.graph.output(n) for p, n in started.items()}))
        for program, node in started.items():
            with self.subTest(program=program):
                node.send_signal(signal.SIGINT)
                try:
                    node.wait(EXIT_DEADLINE)  # a call that waits for the answer would never end
                except subprocess.TimeoutExpired:
                    pass
                out = self.graph.output(node)
                self.assertEqual(node.returncode, 0, out)
                self.assertNotIn("get save path failed", out)


if __name__ == "__main__":
    unittest.main()
