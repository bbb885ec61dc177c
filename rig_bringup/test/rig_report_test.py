#!/usr/bin/python3
"""The main job's run report on a run directory made here: bags written through the rosbag API
(camera frames whose pixels carry a trigger's sequence number in the camera SDK stand-in's block
format, clouds, IMU samples), the listeners' logs, board_sim's final lines, trigger records, the
nodes' exit statuses and roslaunch's standard error; the counts of a clean run and the verdict on
each fault, the miscounts that were mended, and the command on a run directory. No ROS graph is
needed."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

import rosbag
import rospy
from sensor_msgs.msg import Image, Imu, PointCloud2
from std_msgs.msg import Header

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


def sim_output(imu=7, trigger=6, sync=4, serial=4, imu_last=None, trigger_last=None):
    """board_sim's output as it ends: its counts, then each stream's last sequence number (by default
    its count: the board numbers 1, 2, ...)."""
    tail = "send_errors=0 bad_crc=0 wrong_length=0 no_digits=0 dup_seq=0 skip_seq=0 pauses=0\n"
    return ("board_sim: ready\nboard_sim: sent imu=1 trigger=1 sync=0 serial=0 pulse=2\n"
            "board_sim: sent imu=%d trigger=%d sync=%d serial=%d pulse=%d later=4\n" % (imu, trigger, sync, serial,
                                                                                     2 * trigger)
            + "board_sim: imu last_seq=%d " % (imu if imu_last is None else imu_last) + tail
            + "board_sim: trigger last_seq=%d " % (trigger if trigger_last is None else trigger_last) + tail
            + "board_sim: commands connections=1 frames=4 bad=0\n")


SIM_OUTPUT = sim_output()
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

    def write_run(self, skip=(), restamp=None, changes=None):
        """The run: every source the report reads. skip: (stream or camera, sequence number) pairs
        left out; restamp: {(camera, sequence number): offset of its stamp from its trigger's time};
        changes: "imu_log" [(sequence number, GPS time)] of inertia_tap's raw log and "imu_bag" [GPS
        time] of the IMU bag's samples in place of STREAMS', "serial" the seconds of the serial lines,
        "trigger_log" and "sync_log" bytes appended to those logs (datagrams of another sender),
        "imu_tap_bag" True for inertia_tap's own bag of every logged sample beside the recorder's (i300)."""
        changes = changes or {}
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
        samples = [Imu() for _ in changes.get("imu_bag", keep("imu"))]
        for sample, t in zip(samples, changes.get("imu_bag", [imu_time(seq) for seq in keep("imu")])):
            sample.header.stamp = at(t)  # as inertia_tap stamps it: its time tag's GPS time
        write_bag(os.path.join(self.run, "imu", "2026-01-01-00-00-05_0.bag"),
                  [("/imu_raw", sample, sample.header.stamp) for sample in samples])
        imu_log = changes.get("imu_log", [(seq, imu_time(seq)) for seq in keep("imu_log")])
        if changes.get("imu_tap_bag"):
            write_bag(os.path.join(self.run, "imu", "imu_2026_01_01_00_00_01.bag"),
                      [("/imu_raw", Imu(header=Header(stamp=at(t))), at(t)) for _, t in imu_log])
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.log"),
                   b"".join(datagram(seq, t, 80) for seq, t in imu_log))
        write_file(os.path.join(self.run, "imu", "imu_udp_2026_01_01_00_00_01.txt"), b" sample\n" * 6)
        write_file(os.path.join(self.run, "log", "cam_udp_2026_01_01_00_00_00.log"),
                   b"".join(datagram(seq, gps(seq), 36) for seq in keep("trigger")) + changes.get("trigger_log", b""))
        write_file(os.path.join(self.run, "log", "mcs_udp_2026_01_01_00_00_00.log"),
                   b"".join(b"$MCSSYNC,%d,%d,%d,%06d\r\n" % ((seq,) + tag(GPS + seq)) for seq in keep("sync"))
                   + changes.get("sync_log", b""))
        # wireport prefixes each chunk it reads with its time; a chunk may end inside a line
        serial = b"".join(b"$MCSST,%d,%d.%06d,board=1,imu=1,cam=1\r\n" % tag(GPS + i)
                          for i in changes.get("serial", keep("serial")))
        write_file(self.wire, b"[1767225600.000] " + serial[:60] + b"[1767225600.001] " + serial[60:])

    def report(self, **kwargs):
        args = dict(run_dir=self.run, sim_output=SIM_OUTPUT, records=RECORDS, nodes=NODES,
                    cameras=["cam00", "cam01"], side_files=[self.wire], decode=self.decode,
                    lidar_output=LIDAR_OUTPUT, launch_err="")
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
        self.assertEqual((report["not_known"], report["unwritten_at_stop"]), ([], 0))
        # Nothing foreign, twice or repeated; the recorder lost nothing of the streams it records.
        for name, row in rows.items():
            self.assertEqual((row["foreign"], row["duplicated"], row["repeated"], row["missing_inside"]),
                             (0, 0, 0, 0), name)
            recorder = name in ("imu", "lidar", "cam00", "cam01")
            self.assertEqual((row["dropped"], row["lost_at_stop"]), (0, 0) if recorder else (None, None), name)
        self.assertEqual(report["board_sim_last_seq"], {"imu": 7, "trigger": 6})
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
        self.assertNotIn("not known here", text)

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

    def test_what_was_miscounted_is_counted_as_sent_and_recorded(self):
        """Each row an input the report once miscounted: the figures it gives now, the verdict's reasons
        and lines of its text."""
        t = imu_time
        stray_trigger = datagram(999999999, gps(3), 36)  # another sender's, or a garbled number
        stray_sync = b"$MCSSYNC,99999999999999999999999,%d,%d,%06d\r\n" % tag(GPS + 3)
        unwritten = ("\x1b[31m[ERROR] [1767225609.000000000]: 2 received messages could not be written at the stop"
                     "\x1b[0m")
        # row: (left out, changes to the run, build_report's arguments, {sensor: {figure: value}}, the
        # verdict's reasons, lines of the text)
        cases = {
            "a stray trigger datagram with a 9-digit number is foreign, not 999999769 lost": (
                (), {"trigger_log": stray_trigger}, {},
                {"trigger": dict(recorded=7, foreign=1, lost_inside=0, outside=0, before=0, after=0)},
                ["trigger: 1 foreign recorded (sequence numbers outside the stream)"],
                ["   trigger          6         5         7            0         0         0         0 (1 foreign)"]),
            "a stray sync datagram with a 23-digit number is foreign": (
                (), {"sync_log": stray_sync}, {},
                {"sync": dict(recorded=4, foreign=1, lost_inside=0, outside=1, before=1, after=0)},
                ["sync: 1 foreign recorded (sequence numbers outside the stream)"], []),
            "without the simulator's counts a stray number is foreign by its distance": (
                (), {"trigger_log": stray_trigger, "sync_log": stray_sync}, {"sim_output": None},
                {"trigger": dict(sent=None, foreign=1, lost_inside=0, outside=None),
                 "sync": dict(sent=None, foreign=1, lost_inside=0, outside=None, before=1),
                 "serial": dict(lost_inside=None, missing_inside=0)},
                ["trigger: 1 foreign recorded (sequence numbers outside the stream)",
                 "sync: 1 foreign recorded (sequence numbers outside the stream)"],
                ["not known here (not part of this report):"]),
            "a board stopped 20 s sent no serial line meanwhile: none lost": (
                (), {"serial": [0, 1, 2, 23, 24]}, {"sim_output": sim_output(serial=5)},
                {"serial": dict(sent=5, recorded=5, missing_inside=20, lost_inside=0, outside=0)}, [],
                ["   serial           5         -         5            0         0         -         -"
                 " (no line sent in 20 s inside)"]),
            "a board stopped 20 s and a serial line lost: one lost": (
                (), {"serial": [0, 1, 3, 24, 25]}, {"sim_output": sim_output(serial=6)},
                {"serial": dict(sent=6, recorded=5, missing_inside=21, lost_inside=1, outside=0)},
                ["serial: 1 lost inside the recording"], []),
            "an IMU stretch repeated in time (the board's clock stepped back): every sample recorded": (
                (), {"imu_log": [(1, t(1)), (2, t(2)), (3, t(3)), (4, t(4)), (5, t(3)), (6, t(4)), (7, t(5)),
                                 (8, t(6))], "imu_bag": [t(2), t(3), t(4), t(3), t(4), t(5), t(6)]},
                {"sim_output": sim_output(imu=8)},
                {"imu": dict(sent=8, received=8, recorded=7, lost_inside=0, repeated=2, duplicated=0, outside=1,
                             before=1, after=0)}, [],
                ["   imu              8         8         7            0         1         1         0 (2 repeated)"]),
            "an IMU datagram duplicated by the network is recorded twice: a duplicate": (
                (), {"imu_log": [(seq, t(seq)) for seq in (1, 2, 3, 4, 4, 5, 6)],
                     "imu_bag": [t(seq) for seq in (2, 3, 4, 4, 5, 6)]}, {},
                {"imu": dict(sent=7, received=7, recorded=6, duplicated=1, repeated=0, lost_inside=0, outside=2)},
                ["imu: 1 duplicated (recorded more than once)"], []),
            "a sequence number the board sent twice (its dup_seq fault) is two samples": (
                (), {"imu_log": [(seq, t(i)) for i, seq in enumerate((1, 2, 3, 3, 4, 5, 6), 1)],
                     "imu_bag": [t(i) for i in range(2, 8)]}, {"sim_output": sim_output(imu=7, imu_last=6)},
                {"imu": dict(sent=7, recorded=6, repeated=1, duplicated=0, lost_inside=0, outside=1, before=1,
                             after=0)}, [], []),
            "frames the recorder could not write at the stop are lost, not sent after": (
                {("cam00", 4), ("cam00", 5)}, {},
                {"sim_output": sim_output(imu=6), "lidar_output": "lidar_standin: sent 4 clouds\n",
                 "launch_err": unwritten},
                {"cam00": dict(sent=6, recorded=2, lost_inside=0, lost_at_stop=2, outside=2, before=1, after=1),
                 "cam01": dict(lost_at_stop=0, after=0), "imu": dict(lost_at_stop=0, after=0)},
                ["recorder: 2 received messages could not be written at the stop"],
                ["   cam00            6         -         2            0         2         1         1"
                 " (2 lost at the stop)",
                 "the recorder could not write 2 received messages at the stop: lost; lost at the stop: cam00 2"]),
            "messages not written at the stop that several sensors may hold are not given to one": (
                (), {}, {"launch_err": unwritten},
                {"cam00": dict(lost_at_stop=None, after=1), "imu": dict(lost_at_stop=None, after=1),
                 "lidar": dict(lost_at_stop=None, after=1), "cam01": dict(lost_at_stop=0, after=0)},
                ["recorder: 2 received messages could not be written at the stop"],
                ["the recorder could not write 2 received messages at the stop: lost, among those counted after the "
                 "recording of imu, lidar, cam00 (the recorder does not say whose)"]),
            "inertia_tap's own IMU bag (an i300's) is not the recorder's: no sample twice": (
                (), {"imu_tap_bag": True}, {},
                {"imu": dict(recorded=5, duplicated=0, lost_inside=0, outside=2)}, [], []),
            "the recorder's drops are its camera's": (
                (), {}, {"launch_err": LAUNCH_ERR},
                {"cam00": dict(dropped=9), "cam01": dict(dropped=0), "imu": dict(dropped=0)},
                ["recorder: " + DISK_FULL, "recorder: /cam00/image_raw: 9 messages dropped in all (queue budget)"],
                ["   cam00            6         -         4            0         2         1         1"
                 " (9 dropped by the recorder)"]),
        }
        for i, (name, (skip, changes, kwargs, figures, reasons, lines)) in enumerate(cases.items()):
            with self.subTest(name):
                if i:
                    self.tearDown()
                    self.setUp()
                self.write_run(skip, changes=changes)
                report = self.report(**kwargs)
                rows = dict(report["sensors"], **report["cameras"])
                got = {sensor: {key: rows[sensor][key] for key in want} for sensor, want in figures.items()}
                self.assertEqual(got, figures)
                for sensor, row in rows.items():  # no figure below zero, none beyond what was sent
                    counts = [v for k, v in row.items() if isinstance(v, int) and not isinstance(v, bool)]
                    self.assertTrue(all(v >= 0 for v in counts), (sensor, row))
                    if row["sent"] is not None and row["lost_inside"] is not None:
                        self.assertLessEqual(row["lost_inside"] + row["outside"], row["sent"], (sensor, row))
                self.assertEqual(report["verdict"], {"good": not reasons, "reasons": reasons})
                text = rig_report.format_report(report)
                for line in lines:
                    self.assertIn(line, text.splitlines())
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
                     " (none)", "the nodes' ends: not known"]:
            self.assertIn(line, text)
        self.assertEqual([e.split(": ")[0] for e in report["bag_errors"]], [broken])
        # Nothing at all to judge is no recording: the verdict says so.
        self.assertEqual(report["verdict"]["reasons"], ["nothing recorded: no sensor's bag or listener log in the run "
                                                        "directory", "bag not readable: " + report["bag_errors"][0]])
        self.assertIn("what the board simulator sent (its output)", " ".join(report["not_known"]))

    def test_the_command_reports_a_run_directory(self):
        """rig_report.py RUN_DIR: the report of what the run directory holds, what is not known, exit
        status 0 for a good verdict, 1 for a bad one, 2 on bad usage (one line, no traceback)."""
        script = os.path.join(os.environ["RIG_SCRIPTS"], "rig_report.py")
        # The stand-in library as a sourced setup.bash gives it: in LD_LIBRARY_PATH.
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(os.environ["STANDIN_LIB"]))

        def command(*args):
            return subprocess.run([sys.executable, script] + list(args), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=120)

        # A run directory as the rig leaves it: bags and the listeners' logs; nothing of the simulators,
        # the nodes or roslaunch.
        self.write_run()
        out = command(self.run)
        self.assertEqual((out.returncode, out.stderr), (0, ""), out.stdout)
        lines = out.stdout.splitlines()
        self.assertEqual((lines[0], lines[-1]), ("rig: run report of " + self.run, "verdict: good"))
        for line in ["   imu              -         6         5            0         -         1         -",
                     "   trigger          -         -         6            0         -         0         -",
                     "   serial   absent",
                     "   cam00            -         -         4            0         -         1         -",
                     "timing: not judged (no trigger records collected)",
                     "not known here (not part of this report):",
                     "   which cameras the run started: a camera without a frame is not listed",
                     "   the board's serial lines (wireport's log, kept beside the run directory)"]:
            self.assertIn(line, lines)

        # A frame lost inside the recording, and the main job's report beside it: 1, the report named.
        self.tearDown()
        self.setUp()
        self.write_run({("cam00", 3)})
        saved = rig_report.write_report(self.report(), self.run)
        out = command(self.run + "/")
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertEqual(out.stdout.splitlines()[-2:], ["verdict: BAD", "   cam00: 1 lost inside the recording"])
        self.assertIn("   (the main job's report of this run, written as the run ended, knows them: %s)" % saved,
                      out.stdout.splitlines())

        # A directory without a recording: 1.
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        out = command(empty)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertEqual(out.stdout.splitlines()[-2:], ["verdict: BAD", "   nothing recorded: no sensor's bag or "
                                                        "listener log in the run directory"])

        # Bad usage: 2 and one line on standard error that names the path.
        missing = os.path.join(self.tmp.name, "no-such-run")
        usage = "rig_report: usage: rig_report RUN_DIR (the run report of a finished run directory)\n"
        for args, said in [([missing], "rig_report: no such run directory: %s\n" % missing),
                           ([self.wire], "rig_report: not a directory: %s (give the run directory, "
                                         "<data root>/<date-time>)\n" % self.wire),
                           ([], usage), ([self.run, empty], usage), (["--json", self.run], usage)]:
            with self.subTest(args=args):
                out = command(*args)
                self.assertEqual((out.returncode, out.stdout, out.stderr), (2, "", said))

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
