#!/usr/bin/python3
"""The main job's run report on a run directory made here: bags written through the rosbag API
(camera frames whose pixels carry a trigger's sequence number in the camera SDK stand-in's block
format, clouds, IMU samples), the listeners' logs, board_sim's final line, trigger records, the
nodes' exit statuses and roslaunch's standard error; the counts of a clean run and the verdict on
each fault. No ROS graph is needed."""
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


def tag(t):
    """A time tag's GPS week, second of week and microseconds of the GPS time t (seconds)."""
    week, rest = divmod(round(t * 1e6), 604800 * 1000000)
    return week, rest // 1000000, rest % 1000000


def datagram(seq, t, length):
    """A board datagram of the given length that starts with its time-tag header (GPS time t)."""
    head = b"$MCS,%9d,%6d,%6d,%6d," % ((seq,) + tag(t))
    return (head + b"\x00" * length)[:length]


def imu_time(seq):
    return GPS + 0.005 * seq


# The run the fixture writes: each stream's sequence numbers as its listener logged or the
# recorder recorded them. A clean run: what is missing was sent before the first recorded
# message or after the last (the simulator's counts in SIM_OUTPUT).
STREAMS = {
    "imu_log": range(1, 7),  # inertia_tap's raw log; the board sent 1-7
    "imu": range(2, 7),  # the IMU bag, by the samples' stamps
    "trigger": range(1, 7),  # shutter_clock's raw log; sent 1-6
    "sync": range(2, 5),  # pulse_scribe's log; sent 1-4
    "serial": range(3),  # wireport's log, one line a second; 4 sent
    "lidar": range(1, 4),  # header sequence numbers; the stand-in sent 0-4
}
# camera, pixel sequence number (None: no markers), stamp's offset from the trigger's GPS time
FRAMES = [
    ("cam00", 2, 0.0),
    ("cam00", 3, 0.0),
    ("cam00", 4, 0.0),  # its trigger record was never seen: not judged
    ("cam00", 5, 0.0),
    ("cam01", 3, -4e-7),  # within the board's 1 us resolution
    ("cam01", 4, 0.0),
    ("cam01", 5, 0.0),
    ("cam01", None, 0.0),  # no number in its pixels: not judged, not numbered
    ("cam01", 6, 0.0),
]
RECORDS = [(seq, gps(seq)) for seq in (1, 2, 3, 5, 6)]
SIM_OUTPUT = ("board_sim: ready\nboard_sim: sent imu=1 trigger=1 sync=0 serial=0 pulse=2\n"
              "board_sim: sent imu=7 trigger=6 sync=4 serial=4 pulse=12 later=4\n")
LIDAR_OUTPUT = "lidar_standin: publishing\nlidar_standin: sent 5 clouds\n"
MANAGER_OUTPUT = "%s\nreport one\n%s\nall device status\n cam status\n\n stop mcs successfully\n" % (
    rig_report.SEPARATOR, rig_report.SEPARATOR)
FAILED_OUTPUT = "\n".join("line %d" % i for i in range(1, 13)) + "\n"
NODES = {name: (0, "") for name in ("boardlink", "fixport", "ledgerkeep", "inertia_tap", "shutter_clock",
                                    "pulse_scribe", "wireport", "lidar")}
NODES["rigwarden"] = (0, MANAGER_OUTPUT)
DISK_FULL = ("disk full: /data/2026-01-01-00-00-00 would keep less than 8 MB for closing the bags (free space or "
             "file-size limit); the pair is closed and stays readable, a new one opens once there are 16 MB")
# roslaunch's standard error: other nodes' lines, and the recorder's, coloured by rosconsole.
LAUNCH_ERR = "\n".join([
    "[ WARN] [1767225600.100000000]: cam01: frame 7 handled 140 ms after its trigger",
    "\x1b[31m[ERROR] [1767225601.000000000]: %s\x1b[0m" % DISK_FULL,
    "\x1b[33m[ WARN] [1767225601.200000000]: /cam00/image_raw: 3 messages dropped so far; the last because the "
    "queues held more than 256 MiB (the disk does not keep up, or no bag can be opened)\x1b[0m",
    "\x1b[33m[ WARN] [1767225609.000000000]: /cam00/image_raw: 9 messages dropped in all (queue budget)\x1b[0m",
    "\x1b[31m[ERROR] [1767225601.500000000]: %s\x1b[0m" % DISK_FULL,  # said again by a second recorder run
])


class RigReportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.decode = staticmethod(rig_report.standin_decoder(os.environ["STANDIN_LIB"]))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.run = os.path.join(self.tmp.name, "2026-01-01-00-00-00")
        self.wire = os.path.join(self.tmp.name, "wireport_2026_01_01_00_00_00.log")
        for folder in ("camera", "lidar", "imu", "log", "gps"):
            os.makedirs(os.path.join(self.run, folder))

    def tearDown(self):
        self.tmp.cleanup()

    def write_run(self, skip=(), restamp=None):
        """The run: every source the report reads. skip: (stream or camera, sequence number) pairs
        left out; restamp: {(camera, sequence number): offset of its stamp from its trigger's time}."""
        keep = lambda name: [seq for seq in STREAMS[name] if (name, seq) not in skip]  # noqa: E731
        restamp = restamp or {}
        frames = [(cam, seq, restamp.get((cam, seq), off)) for cam, seq, off in FRAMES if (cam, seq) not in skip]
        write_bag(os.path.join(self.run, "camera", "2026-01-01-00-00-05_0.bag"),
                  [("/%s/image_raw" % cam, seq_image(seq, at(gps(seq or 9), off), cam), at(gps(seq or 9), off))
                   for cam, seq, off in frames])
        clouds = []
        for seq in keep("lidar"):
            clouds.append(PointCloud2(height=1, width=0))
            clouds[-1].header.seq = seq
        write_bag(os.path.join(self.run, "lidar", "2026-01-01-00-00-05_0.bag"),
                  [("/velodyne_points", cloud, at(GPS, 0.2 * cloud.header.seq)) for cloud in clouds])
        samples = [Imu() for _ in keep("imu")]
        for sample, seq in zip(samples, keep("imu")):
            sample.header.stamp = at(imu_time(seq))  # as inertia_tap stamps it: its time tag's GPS time
        write_bag(os.path.join(self.run, "imu", "2026-01-01-00-00-05_0.bag"),
                  [("/imu_raw", sample, sample.header.stamp) for sample in samples])
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.log"),
                   b"".join(datagram(seq, imu_time(seq), 80) for seq in keep("imu_log")))
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.txt"), b" sample\n" * 6)
        write_file(os.path.join(self.run, "log", "cam_udp_2026_01_01_00_00_00.log"),
                   b"".join(datagram(seq, gps(seq), 36) for seq in keep("trigger")))
        write_file(os.path.join(self.run, "log", "mcs_udp_2026_01_01_00_00_00.log"),
                   b"".join(b"$MCSSYNC,%d,%d,%d,%06d\r\n" % ((seq,) + tag(GPS + seq)) for seq in keep("sync")))
        # wireport prefixes each chunk it reads with its time; a chunk may end inside a line
        serial = b"".join(b"$MCSST,%d,%d.%06d,board=1,imu=1,cam=1\r\n" % tag(GPS + i) for i in keep("serial"))
        write_file(self.wire, b"[1767225600.000] " + serial[:60] + b"[1767225600.001] " + serial[60:])

    def report(self, **kwargs):
        args = dict(run_dir=self.run, sim_output=SIM_OUTPUT, records=RECORDS, nodes=NODES,
                    cameras=["cam00", "cam01"], side_files=[self.wire], decode=self.decode,
                    lidar_output=LIDAR_OUTPUT)
        args.update(kwargs)
        return rig_report.build_report(**args)

    def test_a_clean_run_counts_what_was_sent_outside_the_recording_apart(self):
        self.write_run()
        report = self.report()
        self.assertEqual(report["board_sim"], {"imu": 7, "trigger": 6, "sync": 4, "serial": 4, "pulse": 12, "later": 4})
        # name: (sent, received, recorded, lost inside, outside, before, after, without a number)
        expected = {
            "imu": (7, 6, 5, 0, 2, 1, 1, 0),
            "trigger": (6, 5, 6, 0, 0, 0, 0, 0),
            "sync": (4, None, 3, 0, 1, 1, 0, 0),
            "serial": (4, None, 3, 0, 1, None, None, 0),
            "lidar": (5, None, 3, 0, 2, 1, 1, 0),
            "cam00": (6, None, 4, 0, 2, 1, 1, 0),
            "cam01": (6, None, 5, 0, 2, 2, 0, 1),
        }
        rows = dict(report["sensors"], **report["cameras"])
        keys = ("sent", "received", "recorded", "lost_inside", "outside", "before", "after", "unnumbered")
        self.assertEqual({name: tuple(rows[name][k] for k in keys) for name in rows}, expected)
        self.assertFalse(any(s["absent"] for s in rows.values()))
        self.assertEqual(report["verdict"], {"good": True, "reasons": []})
        self.assertEqual(report["recorder_said"], [])
        self.assertEqual((report["sensors"]["imu"]["decoded"], report["imu_samples"], report["clouds"]),
                         (6, {"decoded": 6, "recorded": 5}, 3))
        self.assertEqual(report["frames"], {"cam00": 4, "cam01": 5})
        t = report["timing"]
        self.assertEqual((t["frames"], t["judged"], t["exact"], t["share"], t["worst_error"]), (9, 6, 6, 1.0, None))
        self.assertEqual(report["status_report"], "all device status\n cam status\n\n stop mcs successfully")
        self.assertEqual(report["side_files"], [{"path": self.wire, "size": os.path.getsize(self.wire)}])
        paths = {e["path"]: e["size"] for e in report["tree"]}
        self.assertIsNone(paths["gps/"])
        self.assertEqual(paths["imu/imu_udp_2026_01_01_00_00_01.log"], 480)

        text = rig_report.format_report(report)
        for line in ["   imu              7         6         5            0         2         1         1",
                     "   cam01            6         -         5            0         2         2         0"
                     " (1 without a sequence number)",
                     "timing: 6 of 6 judged frames (100.0 %) carry their trigger's GPS time; worst error of the rest"
                     " -; 3 of 9 frames not judged", "every node exited 0"]:
            self.assertIn(line, text)
        self.assertEqual(text.splitlines()[-1], "verdict: good")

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

    def test_the_verdict_names_each_fault(self):
        gone = "no run directory (the device manager did not answer): nothing recorded"
        # case: (what write_run leaves out, restamped frames, build_report's arguments, the reasons)
        cases = {
            "a message missing inside every stream": (
                {("imu", 4), ("trigger", 3), ("sync", 3), ("serial", 1), ("lidar", 2), ("cam00", 3)}, None, {},
                ["imu: 1 lost inside the recording", "trigger: 1 lost inside the recording",
                 "sync: 1 lost inside the recording", "serial: 1 lost inside the recording",
                 "lidar: 1 lost inside the recording", "cam00: 1 lost inside the recording"]),
            "a camera whose stream never started": (
                (), None, {"cameras": ["cam00", "cam01", "cam02"]}, ["cam02: nothing recorded"]),
            "a LiDAR that sent nothing": (
                {("lidar", seq) for seq in STREAMS["lidar"]}, None,
                {"lidar_output": "lidar_standin: sent 0 clouds\n"}, ["lidar: nothing recorded"]),
            "a frame stamped with the next trigger's time": (
                (), {("cam01", 5): 0.1}, {},
                ["cam01: 1 of 3 judged frames not stamped with their own trigger's GPS time"
                 " (worst error +0.100000 s)"]),
            "a node exited 1, another's end is unknown": (
                (), None, {"nodes": dict(NODES, boardlink=(1, FAILED_OUTPUT), fixport=(None, ""))},
                ["node boardlink exited with status 1", "node fixport: its end is unknown"]),
            "the recorder's disk was full and it dropped frames": (
                (), None, {"launch_err": LAUNCH_ERR},
                ["recorder: " + DISK_FULL, "recorder: /cam00/image_raw: 9 messages dropped in all (queue budget)"]),
            "roslaunch left two processes running": (
                (), None, {"left_over": ["rosmaster (41)", "rigwarden (57)"]},
                ["still running after roslaunch ended (ended by the main job): rosmaster (41), rigwarden (57)"]),
            "the device manager never answered": (
                (), None, {"run_dir": None}, [gone]),
            "the stop came during start-up": (
                (), None, {"run_dir": None, "stopped_in_startup": True},
                ["stopped during start-up, before the recording"]),
        }
        for i, (name, (skip, restamp, kwargs, reasons)) in enumerate(cases.items()):
            with self.subTest(name):
                if i:
                    self.tearDown()
                    self.setUp()
                self.write_run(skip, restamp)
                report = self.report(**kwargs)
                self.assertEqual(report["verdict"], {"good": False, "reasons": reasons})
                tail = rig_report.format_report(report).splitlines()[-1 - len(reasons):]
                self.assertEqual(tail, ["verdict: BAD"] + ["   " + reason for reason in reasons])
                json.dumps(report)

    def test_a_run_without_sources_reports_every_sensor_absent(self):
        broken = os.path.join(self.run, "camera", "broken.bag")
        write_file(broken, b"not a bag")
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
        self.assertEqual([e.split(": ")[0] for e in report["bag_errors"]], [broken])
        self.assertEqual(report["verdict"]["reasons"], ["bag not readable: " + report["bag_errors"][0]])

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
        self.assertEqual((lidar["sent"], lidar["recorded"], lidar["lost_inside"], lidar["outside"]), (7, 0, None, 7))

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
