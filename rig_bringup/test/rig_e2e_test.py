#!/usr/bin/python3
"""The whole simulated rig end to end, started as the main job starts it (run_rig.SimRig), with
light settings (64x48 cameras, IMU at 200 Hz, a LiDAR cloud every 2 s), recording until the
recorder's second bag pair has run a while (two pairs of 60 s of message time close: the first on
its end, the second at the stop), then stopped with SIGINT and read back.

What "sent while a listener ran" means here: the board numbers its IMU and trigger datagrams 1, 2,
... across its stops and starts (no faults are set, so the number of the last one is the count
sent). A listener logs an unbroken run of them, from the first datagram after it was bound to the
last before it stopped; everything the board sent between those two numbers must be in its log,
once, in order. Datagrams the board sent before a listener was bound are not its to log, and those
after the last logged one were sent after it stopped (the board is stopped last, by rigwarden).
"""
import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import rig_report  # noqa: E402  the main job's report readers
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from run_rig import CAMERAS, NODES, SimRig, read, remove_queues, run_directory  # noqa: E402
from rig_checks import TEXT_SAMPLE, board_story, consecutive, read_bags, stamp_us, tagged  # noqa: E402
from trigger_queues import ENV, TestQueues  # noqa: E402  (on PYTHONPATH)

# Trigger queues of this test's own: every node of the rigs it starts takes them (and the main job's
# lock and queue removal follow them), so it never meets a running rig's queues or another test's.
QUEUES = TestQueues()
os.environ[ENV] = QUEUES.setting

# Variables meant for this interpreter alone (the sanitizer build's ASan runtime, which the stand-in
# library needs, and no leak check of the interpreter): the rig started below runs without them.
for _var in os.environ.pop("INTERPRETER_ONLY_ENV", "").split():
    os.environ.pop(_var, None)

DEADLINE = 300  # seconds for each event awaited while the rig runs
CLOUD_BYTES = 500000  # about the size of one of the LiDAR stand-in's clouds in a bag


def wait_until(what, timeout):
    return node_probe.wait_until(what, timeout, 0.5)


class RigEndToEndTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig_e2e.")
        self.devel = os.environ["DEVEL"]
        self.rig = SimRig(self.devel, os.path.join(self.dir, "rig"), os.path.join(self.dir, "data"), (64, 48),
                          {"imu_rate": 200, "lidar_rate": 0.5})
        os.makedirs(self.rig.folder)

    def tearDown(self):
        self.rig.stop()
        remove_queues()
        shutil.rmtree(self.dir, ignore_errors=True)

    def console(self):
        return read(self.rig.out_path)[-3000:] + read(self.rig.err_path)[-3000:]

    def unbroken(self, seqs, what, run_dir):
        """seqs is one unbroken run n, n+1, ... m: every datagram the board sent from the first logged to the
        last, once, in order (the board numbers a stream on across its stops and starts)."""
        self.assertTrue(seqs, what + ": nothing logged\n" + board_story(self.rig, run_dir))
        self.assertTrue(consecutive(seqs), what + ": not every datagram once, in order\n" + board_story(self.rig, run_dir))

    def test_whole_rig_records_every_sensor_and_stops_in_order(self):
        self.assertTrue(self.rig.start(), self.console())
        import rospy

        rospy.init_node("rig_e2e_test", disable_signals=True)
        run_dir = run_directory()
        self.assertTrue(run_dir and os.path.isdir(run_dir), self.console())
        camera_bags = lambda: glob.glob(os.path.join(run_dir, "camera", "*.bag*"))  # noqa: E731
        # The second pair opens once 60 s of message time have passed the first; it then records a while.
        self.assertTrue(wait_until(lambda: any(re.search(r"_1\.bag", p) for p in camera_bags()), DEADLINE),
                        "no second camera bag: %s\n%s" % (camera_bags(), self.console()))
        # The second pair records 30 s of IMU samples (200 Hz) and two clouds before the stop.
        samples = lambda: len(tagged(glob.glob(os.path.join(run_dir, "imu", "imu_udp_*.txt")), TEXT_SAMPLE))  # noqa
        second_lidar = lambda: glob.glob(os.path.join(run_dir, "lidar", "*_1.bag*"))  # noqa: E731
        opened = samples()
        self.assertTrue(wait_until(lambda: samples() >= opened + 30 * 200, DEADLINE), self.console())
        self.assertTrue(wait_until(lambda: any(os.path.getsize(p) > 2 * CLOUD_BYTES for p in second_lidar()), DEADLINE),
                        "no clouds in the second LiDAR bag: %s\n%s" % (second_lidar(), self.console()))
        self.assertTrue(self.rig.running(), self.console())
        rospy.signal_shutdown("recorded")
        self.assertEqual(self.rig.stop(), 0, self.console())

        # Every node exited 0; rigwarden (it stops the board) after every other node, the simulator last.
        # roslaunch notes the ends by polling, so two ends close together may be logged either way:
        # the order of the last two is the gates' (each passes SIGINT on once the nodes before it ended).
        statuses = rig_report.launch_exit_statuses(self.rig.launch_log())
        order = [name for name in statuses if name not in ("rosout", "master")]
        self.assertEqual(sorted(order), sorted(NODES), statuses)
        self.assertEqual({n: c for n, c in statuses.items() if c != 0}, {}, "nodes that did not exit 0")
        self.assertEqual(sorted(order[-2:]), ["board_sim", "rigwarden"], order)
        warden_out, sim_out = self.rig.node_output("rigwarden"), self.rig.node_output("board_sim")
        gate = warden_out.find("node_gate: every node that stops before rigwarden has ended; SIGINT to rigwarden")
        self.assertGreaterEqual(gate, 0, warden_out[-3000:])
        self.assertGreater(warden_out.find(" stop mcs successfully", gate), gate, warden_out[-3000:])
        self.assertIn("node_gate: every node that stops before board_sim has ended", sim_out)
        frames = re.findall(r"board_sim: frame #\d+ .* (\w+), crc ok", sim_out)
        self.assertEqual(frames[-1:], ["MCS_STOP"], sim_out)
        sent = rig_report.sim_counts(sim_out)
        last = dict(re.findall(r"board_sim: (imu|trigger) last_seq=(\d+)", sim_out))
        self.assertEqual((sent["imu"], sent["trigger"]), (int(last["imu"]), int(last["trigger"])), sim_out)

        # Every IMU datagram sent while inertia_tap listened is in its raw log and, decoded, in its text log.
        in_run = lambda folder, pattern: glob.glob(os.path.join(run_dir, folder, pattern))  # noqa: E731
        raw = tagged(in_run("imu", "imu_udp_*.log"))
        self.unbroken([seq for seq, _ in raw], "IMU raw log", run_dir)
        self.assertLessEqual(len(raw), sent["imu"])
        self.assertEqual(tagged(in_run("imu", "imu_udp_*.txt"), TEXT_SAMPLE), raw, "IMU text log differs from raw")
        # ... and each one from the first the recorder took to its last is in the IMU bags, once.
        bagged = [stamp_us(m.header.stamp) for _, m, _ in read_bags(sorted(in_run("imu", "*.bag")), ["/imu_raw"])]
        self.assertTrue(bagged, "no IMU sample recorded")
        times = [t for _, t in raw]
        first, end = times.index(bagged[0]), times.index(bagged[-1]) + 1
        expected = times[first:end]
        missing = sorted(set(expected) - set(bagged))
        self.assertEqual((len(bagged), missing[:20], len(missing)), (len(expected), [], 0),
                         "IMU samples (GPS time in us) missing from the bags")
        self.assertEqual(bagged, expected, "IMU bags repeat samples or hold them out of order")

        # Every trigger sent while shutter_clock listened is in its trigger log.
        triggers = tagged(in_run("log", "cam_udp_*.log"))
        self.unbroken([seq for seq, _ in triggers], "trigger log", run_dir)
        self.assertLessEqual(len(triggers), sent["trigger"])
        trigger_time = dict(triggers)

        # Each camera's frames: one per trigger from its first recorded on, stamped with that trigger's GPS time.
        decode = rig_report.standin_decoder(os.path.join(self.devel, "lib", "libcamera_sdk_standin.so"))
        errors = []
        recorded = rig_report.camera_frames(sorted(in_run("camera", "*.bag")), decode, errors)
        self.assertEqual(errors, [])
        self.assertEqual(sorted(recorded), CAMERAS)
        for cam, frames in sorted(recorded.items()):
            seqs = sorted(seq for seq, _ in frames)
            self.assertNotIn(None, seqs, cam + ": a frame without its sequence number")
            self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))), cam + ": frames missing or repeated")
            wrong = [(seq, stamp_us(stamp), trigger_time.get(seq)) for seq, stamp in frames
                     if stamp_us(stamp) != trigger_time.get(seq)]
            self.assertEqual(wrong, [], cam + ": frames not stamped with their trigger's GPS time (seq, stamp, GPS)")

        # Two pairs closed: camera, LiDAR and IMU bags 0 and 1, each opened as written (indexed), clouds recorded.
        for folder in ("camera", "lidar", "imu"):
            names = sorted(os.path.basename(p) for p in in_run(folder, "*.bag*"))
            self.assertEqual([re.sub(r".*_", "_", n) for n in names], ["_0.bag", "_1.bag"], folder + ": " + str(names))
        clouds = [len(read_bags([p], ["/velodyne_points"])) for p in sorted(in_run("lidar", "*.bag"))]
        self.assertTrue(all(clouds), clouds)
        self.assertLessEqual(sum(clouds), rig_report.clouds_sent(self.rig.node_output("lidar")))

        # The main job's report of this run: nothing lost inside the recording, a good verdict.
        nodes = {name: (statuses.get(name), self.rig.node_output(name)) for name in NODES}
        report = rig_report.build_report(
            run_dir, sim_out, [(seq, us / 1e6) for seq, us in triggers], nodes, cameras=CAMERAS,
            side_files=self.rig.side_files(), decode=decode, lidar_output=self.rig.node_output("lidar"),
            launch_err=read(self.rig.err_path), left_over=self.rig.left_over)
        self.assertEqual(report["verdict"], {"good": True, "reasons": []}, rig_report.format_report(report))


if __name__ == "__main__":
    unittest.main()
