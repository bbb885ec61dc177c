#!/usr/bin/python3
"""rigwarden as a node: run directory, save-path service, status report, board stop on signals."""
import os
import signal
import tempfile
import unittest

import rospy
from board_peer import MCS_STOP, BoardPeer
from common.msg import device_status_ros_msg
from common.srv import data_save_path_ros_srv
from node_probe import catches_signal, wait_until
from ros_graph import ClosedPort, RosGraphTestCase

RIGWARDEN = os.environ["RIGWARDEN"]


class RigwardenNodeTest(RosGraphTestCase):
    node_name = "rigwarden_node_test"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)
        self.board = BoardPeer()
        self.addCleanup(self.board.close)
        self.addCleanup(self.tmp.cleanup)

    def start(self, *params, board_port=None, env_prefix=(), mcs_ip="127.0.0.1", home=None):
        port = self.board.port if board_port is None else board_port
        argv = list(env_prefix) + [RIGWARDEN, "__name:=rigwarden", "_mcs_ip:=" + mcs_ip, "_boardctl_port:=%s" % port]
        return self.graph.start(argv + list(params), {"HOME": self.home if home is None else home})

    def call_save_path(self, name):
        rospy.wait_for_service("/rigwarden/data_save_path_srv", timeout=60)
        return rospy.ServiceProxy("/rigwarden/data_save_path_srv", data_save_path_ros_srv)(name).path

    def wait_exit(self, node):
        node.wait(60)
        return node.returncode

    def stops_since(self, before, n):
        """The board's connections after the first before, once n of them are recorded: the board
        records a connection when the node closes it, which may be a moment after the node ended."""
        wait_until(lambda: len(self.board.connections()) >= before + n, 60)
        return self.board.connections()[before:]

    def test_run_directory_and_service_and_report(self):
        # A report already waiting when the node starts is processed once it spins.
        pub = rospy.Publisher("/device_status_ros_msg", device_status_ros_msg, queue_size=1, latch=True)
        pub.publish(device_status_ros_msg(type=5, id=0, status=2))
        data = os.path.join(self.tmp.name, "data")
        node = self.start("_work_dir:=" + data, "_cam_num:=1", "_gps_num:=1", "_lid_num:=1")
        path = self.call_save_path("record")
        self.assertEqual(os.path.dirname(path), data)
        self.assertRegex(os.path.basename(path), r"^\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d$")
        for name in ["", "imu", "camera"]:
            self.assertEqual(self.call_save_path(name), path)
        for folder in ["camera", "lidar", "imu", "log", "gps"]:
            self.assertTrue(os.path.isdir(os.path.join(path, folder)), folder)
        self.assertTrue(self.graph.wait_for_output(node, " cam status : nCam = 1\n      0  2 ", 60),
                        self.graph.output(node))
        out = self.graph.output(node)
        self.assertIn("work_dir     = %s\nmcs_ip       = 127.0.0.1\nboardctl_port = %d\nmcs_udp_port = 4001\n"
                      "cam_num      = 1\nimu_num      = 0\ngps_num      = 1\nlid_num      = 1\nleap_sec     = 18\n"
                      % (data, self.board.port), out)
        self.assertEqual(self.graph.stop(node, signal.SIGTERM, 60), 0)
        pub.unregister()

    def test_each_signal_sends_one_stop_frame(self):
        for sig, work_dir in [(signal.SIGINT, "~"), (signal.SIGTERM, ""), (signal.SIGINT, None)]:
            with self.subTest(signal=sig, work_dir=work_dir):
                before = len(self.board.connections())
                params = [] if work_dir is None else ["_work_dir:=" + work_dir]
                node = self.start(*params)
                path = self.call_save_path("imu")
                self.assertEqual(os.path.dirname(path), self.home)  # "", "~" and the default mean HOME
                self.assertTrue(self.graph.wait_for_output(node, "all device status at", 60))
                node.send_signal(sig)
                self.assertEqual(self.wait_exit(node), 0, self.graph.output(node))
                self.assertIn(" stop mcs successfully\n", self.graph.output(node))
                self.assertEqual(self.stops_since(before, 1), [MCS_STOP])

    def test_stop_without_a_board_still_ends(self):
        closed = ClosedPort()  # nobody listens there
        self.addCleanup(closed.close)
        node = self.start("_work_dir:=" + self.tmp.name, board_port=closed.port)
        self.call_save_path("")
        node.send_signal(signal.SIGTERM)
        self.assertEqual(self.wait_exit(node), 0)
        self.assertIn(" stop_all writetcpcli failed, msg = connect error (111)\n", self.graph.output(node))

    def test_a_second_signal_after_the_first_exchange_gets_its_own(self):
        # The window between the end of the first exchange and the node's leaving is short, so the
        # node is frozen while the test looks whether it still takes SIGINT; a node found already
        # leaving (signals ignored) or gone before it could be frozen proves nothing and is run again.
        for attempt in range(10):
            before = len(self.board.connections())
            node = self.start("_work_dir:=" + self.tmp.name)
            self.call_save_path("")
            self.assertTrue(wait_until(lambda: catches_signal(node.pid, signal.SIGINT), 60))
            node.send_signal(signal.SIGINT)
            self.assertTrue(wait_until(lambda: " stop mcs successfully\n" in self.graph.output(node), 60, step=0.002),
                            self.graph.output(node))
            node.send_signal(signal.SIGSTOP)
            self.assertTrue(wait_until(lambda: stopped(node.pid) or ended(node.pid), 60))
            taken = not ended(node.pid) and catches_signal(node.pid, signal.SIGINT)
            if taken:
                node.send_signal(signal.SIGINT)  # carried out once the node goes on
            node.send_signal(signal.SIGCONT)
            self.assertEqual(self.wait_exit(node), 0, self.graph.output(node))
            if not taken:
                self.assertEqual(self.stops_since(before, 1), [MCS_STOP])
                continue
            self.assertEqual(self.graph.output(node).count(" stop mcs successfully\n"), 2, self.graph.output(node))
            self.assertEqual(self.stops_since(before, 2), [MCS_STOP, MCS_STOP])
            print("second signal taken at attempt %d" % (attempt + 1))
            return
        self.fail("the node never took a second signal after its first stop exchange")

    def test_an_unusable_run_directory_is_said_at_start_and_still_answered(self):
        blocker = os.path.join(self.tmp.name, "file.txt")
        with open(blocker, "w") as f:
            f.write("x")
        locked = os.path.join(self.tmp.name, "locked")
        os.mkdir(locked, 0o555)
        cases = [
            (os.path.join(blocker, "data"), "Not a directory"),  # below a regular file
            (os.path.join(self.tmp.name, "n" * 300), "File name too long"),
        ]
        if os.geteuid() != 0:  # root may write into any folder
            cases.append((os.path.join(locked, "data"), "Permission denied"))
        for data, reason in cases:
            with self.subTest(reason=reason):
                node = self.start("_work_dir:=" + data)
                path = self.call_save_path("imu")
                self.assertEqual(os.path.dirname(path), data)  # answered as ever
                out = self.graph.output(node)
                self.assertIn(" error, run directory %s is unusable: %s; it is still answered, but no node can write "
                              "there\n" % (path, reason), out)
                self.assertEqual(self.graph.stop(node, signal.SIGTERM, 60), 0, out)

    def test_home_unset_or_empty_is_an_error_and_creates_nothing(self):
        for env_prefix, home in [(["env", "-u", "HOME"], None), ((), "")]:
            with self.subTest(home=home):
                node = self.start("_work_dir:=~", env_prefix=env_prefix, home=home)
                self.assertEqual(self.wait_exit(node), 1)
                out = self.graph.output(node)
                self.assertIn('work_dir "~" means the home directory, but HOME is not set', out)
                self.assertNotIn("work_dir     =", out)  # ended before printing its parameters
                self.assertEqual(os.listdir(self.home), [])
                self.assertEqual(self.board.connections(), [])

    def test_a_parameter_of_the_wrong_type_or_range_is_refused(self):
        data = os.path.join(self.tmp.name, "data")
        port = "must be a port number from 1 to 65535, but it is"
        cases = [
            (dict(mcs_ip="127"), [],
             "/rigwarden error, parameter /rigwarden/mcs_ip must be a string, but it is an integer (127)\n"),
            (dict(board_port="abc"), [],
             '/rigwarden error, parameter /rigwarden/boardctl_port must be an integer, but it is a string ("abc")\n'),
            (dict(board_port=69536), [], "/rigwarden error, parameter /rigwarden/boardctl_port %s 69536\n" % port),
            (dict(board_port=0), [], "/rigwarden error, parameter /rigwarden/boardctl_port %s 0\n" % port),
            ({}, ["_mcs_udp_port:=-1"], "/rigwarden error, parameter /rigwarden/mcs_udp_port %s -1\n" % port),
            ({}, ["_cam_num:=9"],
             "/rigwarden error, parameter /rigwarden/cam_num must be an integer from 0 to 8, but it is 9\n"),
            ({}, ["_imu_num:=-1"],
             "/rigwarden error, parameter /rigwarden/imu_num must be an integer from 0 to 3, but it is -1\n"),
        ]
        for kwargs, params, line in cases:
            with self.subTest(line=line):
                for p in params:  # private parameters stay on the master: not for the next start
                    self.addCleanup(rospy.delete_param, "/rigwarden/" + p[1:p.index(":=")])
                node = self.start("_work_dir:=" + data, *params, **kwargs)
                self.assertEqual(self.wait_exit(node), 1)
                out = self.graph.output(node)
                self.assertIn(line, out)
                self.assertNotIn("work_dir     =", out)
                self.assertFalse(os.path.exists(data))
                self.assertEqual(os.listdir(self.home), [])
                self.assertEqual(self.board.connections(), [])

    def test_a_relative_work_dir_is_answered_absolute(self):
        # Every node resolves the answer against its own current folder: the answer must not depend on it.
        cwd = os.path.join(self.tmp.name, "cwd")
        os.mkdir(cwd)
        self.addCleanup(rospy.delete_param, "/rigwarden/work_dir")  # not for the next start
        node = self.start("_work_dir:=./data", env_prefix=["env", "-C", cwd])
        path = self.call_save_path("record")
        self.assertEqual(os.path.dirname(path), os.path.join(cwd, "data"))
        self.assertTrue(os.path.isdir(os.path.join(path, "gps")))
        self.assertIn('work_dir     = %s (given as "./data", relative to the current folder)\n'
                      % os.path.join(cwd, "data"), self.graph.output(node))
        self.assertEqual(self.graph.stop(node, signal.SIGTERM, 60), 0)

def state(pid):
    """The state letter of process pid ("R", "S", "T", "Z", ...); "X" once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "X"


def stopped(pid):
    """True when process pid is stopped by a signal."""
    return state(pid) == "T"


def ended(pid):
    """True when process pid has ended (a zombie not yet waited for, or gone)."""
    return state(pid) in ("Z", "X")


if __name__ == "__main__":
    unittest.main()
