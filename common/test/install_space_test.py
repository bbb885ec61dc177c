#!/usr/bin/python3
"""The install space holds a runnable rig.

Installs the build tree (BUILD_DIR) into a temporary prefix, checks that every program of the rig,
its libraries and the headers are there and resolve against the installed libraries only, and runs
the installed board tool and device manager (the latter in a private ROS graph, its board on a
closed port of 127.0.0.1).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from ros_graph import RosGraph, free_loopback_port

PROGRAMS = [
    "rigwarden/rigwarden",
    "sync_board/inertia_tap",
    "sync_board/shutter_clock",
    "sync_board/pulse_scribe",
    "sync_board/boardlink",
    "sync_board/wireport",
    "readiness_desk/readiness_desk",
    "health_scribe/health_scribe",
    "fixport/fixport",
    "boardctl/boardctl",
    "board_sim/board_sim",
]
HEADERS = [
    "common/node_runtime.h",
    "common/run_flag.h",
    "common/board_cmd.h",
    "common/serial_capture.h",
    "common/device_status_ros_msg.h",  # generated
    "common/data_save_path_ros_srv.h",  # generated
    "stream/udp.h",
    "stream/tcp.h",
    "stream/serial.h",
]


class InstallSpaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="install_space.")
        run = subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--prefix", cls.prefix],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + run.stdout)
        cls.env = dict(os.environ)
        # Only the installed libraries: nothing may come from the build tree.
        cls.env["LD_LIBRARY_PATH"] = os.path.join(cls.prefix, "lib")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_programs_libraries_and_headers_are_installed(self):
        for rel in PROGRAMS:
            program = self.path(os.path.join("lib", rel))
            with self.subTest(program=rel):
                self.assertTrue(os.access(program, os.X_OK), program)
                ldd = subprocess.run(["ldd", program], env=self.env, stdout=subprocess.PIPE, text=True).stdout
                self.assertNotIn("not found", ldd)
                self.assertNotIn(os.environ["BUILD_DIR"], ldd)
        for rel in HEADERS:
            with self.subTest(header=rel):
                self.assertTrue(os.path.isfile(self.path(os.path.join("include", rel))), rel)
        self.assertTrue(os.path.isfile(self.path("share/common/msg/device_status_ros_msg.msg")))

    def test_installed_board_tool_runs(self):
        out = subprocess.run([self.path("lib/boardctl/boardctl"), "0", "-ip", "127.0.0.1", "-port",
                              str(free_loopback_port())], env=self.env, stdout=subprocess.PIPE, text=True,
                             timeout=60)
        self.assertEqual(out.returncode, 0)
        self.assertIn(" Usage : ", out.stdout)

    def test_installed_device_manager_runs(self):
        data = tempfile.mkdtemp(prefix="install_space_data.")
        try:
            with RosGraph() as graph:
                node = graph.start([self.path("lib/rigwarden/rigwarden"), "__name:=rigwarden", "_work_dir:=" + data,
                                    "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % free_loopback_port()],
                                   {"LD_LIBRARY_PATH": self.env["LD_LIBRARY_PATH"]})
                self.assertTrue(graph.wait_for_output(node, "leap_sec     = 18\n", 60), graph.output(node))
                self.assertTrue(graph.wait_for_output(node, "---", 60), graph.output(node))
                self.assertEqual(graph.stop(node, signal.SIGINT), 0, graph.output(node))
            runs = os.listdir(data)
            self.assertEqual(len(runs), 1, runs)
            self.assertEqual(sorted(os.listdir(os.path.join(data, runs[0]))), ["camera", "gps", "imu", "lidar", "log"])
        finally:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
