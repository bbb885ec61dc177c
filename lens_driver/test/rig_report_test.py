#!/usr/bin/python3
"""The main job's run report on a run directory made here: bags written through the rosbag API
(camera frames whose pixels carry a trigger's sequence number in the camera SDK stand-in's block
format, clouds, IMU samples), the listeners' logs, board_sim's final line, trigger records and the
nodes' exit statuses. No ROS graph is needed."""
import json
import os
import sys
import tempfile
import unittest
import unittest.mock

import rosbag
import rospy
from sensor_msgs.msg import Image, Imu, PointCloud2

sys.path.insert(0, os.environ["RIG_SCRIPTS"])
import rig_report  # noqa: E402

for _var in os.environ.pop("INTERPRETER_ONLY_ENV", "").split():
    os.environ.pop(_var, None)

GPS = 1481146888.123456  # a GPS time in seconds with a fraction that float rounding would disturb
WIDTH, HEIGHT = 64, 40  # 8 x 5 blocks of 8 x 8 pixels: room for the 34 blocks of the number


def seq_image(seq, stamp, frame_id):
    """An rgb8 image carrying seq as the stand-in writes it: markers 240 and 16, then 32 bits, most
    significant first (200 for 1, 56 for 0), in 8 x 8 blocks left to right, top to bottom; None
    leaves the markers out."""
    pixels = bytearray([128] * (WIDTH * HEIGHT * 3))
    if seq is not None:
        levels = [240, 16] + [200 if seq >> (31 - k) & 1 else 56 for k in range(32)]
        for i, level in enumerate(levels):
            x0, y0 = (i % (WIDTH // 8)) * 8, (i // (WIDTH // 8)) * 8
            for y in range(y0, y0 + 8):
                pixels[(y * WIDTH + x0) * 3:(y * WIDTH + x0 + 8) * 3] = bytes([level] * 24)
    img = Image(height=HEIGHT, width=WIDTH, encoding="rgb8", step=WIDTH * 3, data=bytes(pixels))
    img.header.stamp, img.header.frame_id = stamp, frame_id
    return img


def gps(seq):
    return GPS + 0.1 * seq


def at(seconds, offset=0.0):
    """A ROS time of seconds + offset, exact to the nanosecond."""
    whole = int(seconds)
    return rospy.Time(whole, 0) + rospy.Duration.from_sec(seconds - whole + offset)


def write_bag(path, messages):
    with rosbag.Bag(path, "w") as bag:
        for topic, msg, stamp in messages:
            bag.write(topic, msg, stamp)


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def datagram(seq, length):
    """A board datagram of the given length that starts with its time-tag header."""
    head = b"$MCS,%9d,%4d,%6d,%6d," % (seq, 2448, 596488, 0)
    return (head + b"\x00" * length)[:length]


# camera, pixel sequence number (None: no markers), stamp's offset from the trigger's GPS time
FRAMES = [
    ("cam00", 1, 0.0),
    ("cam00", 2, 0.0),
    ("cam00", 3, 0.1),  # re-stamped a step late
    ("cam00", 4, 0.0),  # its trigger record was never seen: not judged
    ("cam00", None, 0.0),  # no number in its pixels: not judged
    ("cam01", 5, -4e-7),  # within the board's 1 us resolution
    ("cam01", 6, -0.002),
]
RECORDS = [(seq, gps(seq)) for seq in (1, 2, 3, 5, 6)]
SIM_OUTPUT = ("board_sim: ready\nboard_sim: sent imu=1 trigger=1 sync=0 serial=0 pulse=2\n"
              "board_sim: sent imu=7 trigger=6 sync=0 serial=0 pulse=12 later=4\n")
MANAGER_OUTPUT = "%s\nreport one\n%s\nall device status\n cam status\n\n stop mcs successfully\n" % (
    rig_report.SEPARATOR, rig_report.SEPARATOR)
FAILED_OUTPUT = "\n".join("line %d" % i for i in range(1, 13)) + "\n"


class RigReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.decode = staticmethod(rig_report.standin_decoder(os.environ["STANDIN_LIB"]))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.run = os.path.join(self.tmp.name, "2026-01-01-00-00-00")
        for folder in ("camera", "lidar", "imu", "log", "gps"):
            os.makedirs(os.path.join(self.run, folder))

    def tearDown(self):
        self.tmp.cleanup()

    def write_run(self):
        """A run with every source the report reads but wireport's and pulse_scribe's logs."""
        frames = [("/%s/image_raw" % cam, seq_image(seq, at(gps(seq or 9), off), cam), at(gps(seq or 9), off))
                  for cam, seq, off in FRAMES]
        write_bag(os.path.join(self.run, "camera", "2026-01-01-00-00-05_0.bag"), frames)
        cloud = PointCloud2(height=1, width=0)
        write_bag(os.path.join(self.run, "lidar", "2026-01-01-00-00-05_0.bag"),
                  [("/velodyne_points", cloud, at(GPS, 0.1 * i)) for i in range(3)])
        write_file(os.path.join(self.run, "lidar", "broken.bag"), b"not a bag")
        write_bag(os.path.join(self.run, "imu", "2026-01-01-00-00-05_0.bag"),
                  [("/imu_raw", Imu(), at(GPS, 0.005 * i)) for i in range(5)])
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.log"),
                   b"".join(datagram(i, 80) for i in range(1, 7)))
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.txt"), b" sample\n" * 6)
        write_file(os.path.join(self.run, "log", "cam_udp_2026_01_01_00_00_00.log"),
                   b"".join(datagram(i, 36) for i in range(1, 7)))

    def test_counts_lost_timing_and_failed_nodes(self):
        self.write_run()
        nodes = {"rigwarden": (0, MANAGER_OUTPUT), "boardlink": (1, FAILED_OUTPUT), "ledgerkeep": (0, ""),
                 "inertia_tap": (0, ""), "shutter_clock": (0, "")}
        report = rig_report.build_report(self.run, SIM_OUTPUT, RECORDS, nodes, ["cam00", "cam01", "cam02"],
                                         decode=self.decode)
        self.assertEqual(report["board_sim"], {"imu": 7, "trigger": 6, "sync": 0, "serial": 0, "pulse": 12, "later": 4})
        sensors = report["sensors"]
        # name: (absent, sent, received, recorded, lost)
        expected = {
            "imu": (False, 7, 6, 5, 2),
            "trigger": (False, 6, 5, None, 1),
            "sync": (True, 0, None, None, None),
            "serial": (True, 0, None, None, None),
            "lidar": (False, None, None, 3, None),
        }
        for name, row in expected.items():
            s = sensors[name]
            self.assertEqual((s["absent"], s["sent"], s["received"], s["recorded"], s["lost"]), row, name)
        self.assertEqual((sensors["imu"]["decoded"], sensors["trigger"]["logged"]), (6, 6))
        self.assertEqual(report["imu_samples"], {"decoded": 6, "recorded": 5})
        self.assertEqual(report["clouds"], 3)
        self.assertEqual(len(report["bag_errors"]), 1)
        self.assertIn("broken.bag", report["bag_errors"][0])

        self.assertEqual(report["frames"], {"cam00": 5, "cam01": 2, "cam02": 0})
        # camera: (sent, lost, judged, exact, worst error)
        cams = {"cam00": (6, 1, 3, 2, 0.1), "cam01": (6, 4, 2, 1, -0.002), "cam02": (6, 6, 0, 0, None)}
        for cam, (sent, lost, judged, exact, worst) in cams.items():
            c = report["cameras"][cam]
            self.assertEqual((c["sent"], c["lost"], c["timing"]["judged"], c["timing"]["exact"]),
                             (sent, lost, judged, exact), cam)
            if worst is None:
                self.assertIsNone(c["timing"]["worst_error"])
            else:
                self.assertAlmostEqual(c["timing"]["worst_error"], worst, delta=1e-7)
        t = report["timing"]
        self.assertEqual((t["frames"], t["judged"], t["exact"]), (7, 5, 3))
        self.assertAlmostEqual(t["share"], 0.6)
        self.assertAlmostEqual(t["worst_error"], 0.1, delta=1e-7)

        self.assertEqual(report["status_report"], "all device status\n cam status\n\n stop mcs successfully")
        self.assertEqual(report["failed_nodes"], [{"name": "boardlink", "status": 1,
                                                   "last_lines": ["line %d" % i for i in range(3, 13)]}])
        paths = {e["path"]: e["size"] for e in report["tree"]}
        self.assertIsNone(paths["gps/"])
        self.assertEqual(paths["imu/imu_udp_2026_01_01_00_00_01.log"], 480)

        text = rig_report.format_report(report)
        for line in ["   sync     absent", "node boardlink exited with status 1; its last lines:", "   | line 12",
                     "timing: 3 of 5 judged frames (60.0 %) carry their trigger's GPS time; worst error of the rest"
                     " +0.100000 s; 2 of 7 frames not judged"]:
            self.assertIn(line, text)

        path = rig_report.write_report(report, self.run)
        self.assertEqual(path, os.path.join(self.run, "rig_report.json"))
        with open(path) as f:
            self.assertEqual(json.load(f), json.loads(json.dumps(report)))
        self.assertEqual(sorted(os.listdir(self.run)), ["camera", "gps", "imu", "lidar", "log", "rig_report.json"])

        # A disk that fills while the report is written: the error reaches the caller, no half file is left.
        os.unlink(path)
        full = OSError(28, "No space left on device")
        with unittest.mock.patch.object(rig_report.json, "dump", side_effect=full):
            with self.assertRaises(OSError):
                rig_report.write_report(report, self.run)
        self.assertEqual(sorted(os.listdir(self.run)), ["camera", "gps", "imu", "lidar", "log"])

    def test_a_run_without_sources_reports_every_sensor_absent(self):
        report = rig_report.build_report(self.run, decode=self.decode)
        self.assertTrue(all(s["absent"] for s in report["sensors"].values()), report["sensors"])
        self.assertEqual((report["board_sim"], report["cameras"], report["clouds"], report["status_report"]),
                         (None, {}, None, None))
        self.assertEqual((report["imu_samples"], report["failed_nodes"], report["timing"]["frames"]),
                         ({"decoded": None, "recorded": None}, [], 0))
        text = rig_report.format_report(report)
        for line in ["   imu      absent", "   lidar    absent", "clouds: absent", "timing: no recorded frame",
                     " (none)", "every node exited 0"]:
            self.assertIn(line, text)

    def test_serial_and_sync_counts_come_from_the_listeners_logs(self):
        wire = os.path.join(self.tmp.name, "wireport_2026_01_01_00_00_00.log")
        write_file(wire, b"[1.000] $MCSST,2448,1.0,board=1\r\n[2.000] $MCSST,2448,2.0,board=1\r\n")
        write_file(os.path.join(self.run, "log", "mcs_udp_2026_01_01_00_00_00.log"), b"$MCSSYNC,1,2,3,4\r\n" * 3)
        nodes = {"wireport": (0, ""), "pulse_scribe": (0, "")}
        report = rig_report.build_report(self.run, "board_sim: sent imu=0 trigger=0 sync=4 serial=2 pulse=0\n",
                                         None, nodes, side_files=[wire])
        got = {name: (s["sent"], s["received"], s["lost"]) for name, s in report["sensors"].items()
               if name in ("sync", "serial")}
        self.assertEqual(got, {"sync": (4, 3, 1), "serial": (2, 2, 0)})
        self.assertEqual(report["side_files"], [{"path": wire, "size": os.path.getsize(wire)}])
        self.assertTrue(report["sensors"]["imu"]["absent"])

    def test_node_ends_clouds_and_the_managers_console_from_roslaunch(self):
        log = "\n".join([
            "[roslaunch][INFO] 2026-01-01 00:00:01,000: process[cam01-13]: SIGINT killed with return value 0",
            "[roslaunch][INFO] 2026-01-01 00:00:01,000: process[ledgerkeep-16]: SIGTERM killed with return value -15",
            "[roslaunch][ERROR] 2026-01-01 00:00:00,500: [fixport-10] process has died [pid 7, exit code 1, cmd x].",
            "[roslaunch][INFO] 2026-01-01 00:00:00,600: [lidar-17] process has finished cleanly",
            # respawned: the later end counts
            "[roslaunch][ERROR] 2026-01-01 00:00:00,100: [cam02-14] process has died [pid 8, exit code 2, cmd y].",
            "[roslaunch][INFO] 2026-01-01 00:00:02,000: process[cam02-14]: SIGINT killed with return value 0",
        ])
        self.assertEqual(rig_report.launch_exit_statuses(log),
                         {"cam01": 0, "ledgerkeep": -15, "fixport": 1, "lidar": 0, "cam02": 0})
        self.assertEqual(rig_report.launch_exit_statuses(""), {})

        clouds = "lidar_standin: publishing\nlidar_standin: sent 7 clouds\n"
        report = rig_report.build_report(self.run, nodes={"ledgerkeep": (0, "")}, lidar_output=clouds)
        lidar = report["sensors"]["lidar"]
        self.assertEqual((lidar["sent"], lidar["recorded"], lidar["lost"]), (7, 0, 7))

        screen = ("SUMMARY\n * /rigwarden/cam_num: 4\n\x1b[1mstarted core service [/rosout]\x1b[0m\n"
                  "\x1b[1mprocess[rigwarden-3]: started with pid [9]\x1b[0m\nwork_dir = /data\n"
                  "\x1b]2;/launch/sim.launch\x07\n%s\nall device status\n\n[cam00-12] killing on exit\n"
                  " stop mcs successfully\n[master] killing on exit\n"
                  "\x1b[1mshutting down processing monitor...\x1b[0m\n... shutting down processing monitor complete\n"
                  "\x1b[1mdone\x1b[0m\n" % rig_report.SEPARATOR)
        manager = rig_report.screen_output(screen)
        self.assertEqual(manager, "work_dir = /data\n%s\nall device status\n\n stop mcs successfully\n"
                         % rig_report.SEPARATOR)
        self.assertEqual(rig_report.last_status_report(manager), "all device status\n\n stop mcs successfully")


if __name__ == "__main__":
    unittest.main()
