#!/usr/bin/python3
"""The simulated rig started with roslaunch (sim.launch) on 127.0.0.1 and stopped with SIGINT.

Images flow on /cam00/image_raw, the recorder writes a bag, the serial loggers read the board
simulator's pseudo-terminals through their links; at the stop every node exits 0, rigwarden
only after every other node has ended (it stops the board: the simulator's last command frame is
the board stop) and the simulator after rigwarden.
"""
import glob
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from run_rig import SimRig, read, remove_queues  # noqa: E402  the main job's own rig
from trigger_queues import ENV, TestQueues  # noqa: E402  (on PYTHONPATH)

# Trigger queues of this test's own: every node of the rigs it starts takes them (and the main job's
# lock and queue removal follow them), so it never meets a running rig's queues or another test's.
QUEUES = TestQueues()
os.environ[ENV] = QUEUES.setting

RIG = ["inertia_tap", "shutter_clock", "pulse_scribe", "boardlink", "readiness_desk", "health_scribe", "fixport",
       "wireport", "cam00", "cam01", "cam02", "cam03", "ledgerkeep", "lidar"]


def wait_until(what, timeout):
    return node_probe.wait_until(what, timeout, 0.2)


class SimLaunchTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="sim_launch.")
        self.data_dir = os.path.join(self.dir, "data")
        self.rig = SimRig(os.environ["DEVEL"], os.path.join(self.dir, "rig"), self.data_dir, (160, 120),
                          {"boardctl": os.environ["BOARDCTL"], "lidar_rate": 1, "imu_rate": 100})
        os.makedirs(self.rig.folder)

    def tearDown(self):
        self.rig.stop()  # roslaunch stops its nodes; what it left is ended after it
        remove_queues()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        self.out = self.rig.out_path
        self.assertTrue(self.rig.start(), read(self.out) + read(self.rig.err_path))

    def test_rig_records_and_stops_rigwarden_last(self):
        self.start()
        import rospy
        from sensor_msgs.msg import Image

        images = []
        rospy.init_node("sim_launch_test", disable_signals=True)
        sub = rospy.Subscriber("/cam00/image_raw", Image, images.append, queue_size=10)
        self.assertTrue(wait_until(lambda: images, 120), "no image on /cam00/image_raw:\n" + read(self.out))
        self.assertEqual((images[0].header.frame_id, images[0].width, images[0].height), ("cam00", 160, 120))
        sub.unregister()
        bags = wait_until(lambda: glob.glob(os.path.join(self.data_dir, "*", "camera", "*.bag")), 120)
        self.assertTrue(bags, "the recorder wrote no camera bag:\n" + read(self.out))
        rospy.signal_shutdown("rig seen")

        self.assertEqual(self.rig.stop(), 0, read(self.out))
        self.assertEqual(self.rig.left_over, [], "processes of the rig still running after roslaunch ended")
        out = read(self.out)

        # roslaunch's own log: how each node ended, in the order it saw them end.
        log = self.rig.launch_log()
        ended = re.findall(r"process\[([a-z_0-9]+)-\d+\]: SIGINT killed with return value (-?\d+)", log)
        order = [name for name, _ in ended if name not in ("rosout", "master")]
        self.assertEqual(sorted(order), sorted(RIG + ["rigwarden", "board_sim"]), log)
        self.assertEqual([(n, c) for n, c in ended if c != "0"], [], "nodes that did not exit 0")
        # roslaunch notes the ends by polling, so two ends close together may be logged either way:
        # the order of the last two is the gates' (each passes SIGINT on once the nodes before it ended).
        self.assertEqual(sorted(order[-2:]), ["board_sim", "rigwarden"], order)
        self.assertNotIn("escalating", log)

        # rigwarden got SIGINT once the others had ended, and stopped the board.
        gate = out.find("node_gate: every node that stops before rigwarden has ended; SIGINT to rigwarden")
        self.assertGreaterEqual(gate, 0, out)
        self.assertGreater(out.find(" stop mcs successfully", gate), gate, out)
        sim_out = self.rig.node_output("board_sim")
        frames = re.findall(r"board_sim: frame #\d+ .* (\w+), crc ok", sim_out)
        self.assertEqual(frames[-1:], ["MCS_STOP"], sim_out)
        self.assertIn("node_gate: every node that stops before board_sim has ended", sim_out)
        self.assertRegex(sim_out, r"board_sim: gps sentences=[1-9]\d* dropped=")

        # Both serial loggers read the simulator's terminals through the links.
        gps = glob.glob(os.path.join(self.data_dir, "*", "gps", "*.log"))
        self.assertTrue(gps and "$GPRMC," in read(gps[0]), gps)
        wire = glob.glob(os.path.join(self.rig.folder, "wireport_*.log"))
        self.assertTrue(wire and "$MCSST," in read(wire[0]), wire)

    def test_a_camera_that_refuses_its_configuration_ends_the_launch(self):
        # A region of 0 pixels: every camera node refuses it and ends with status 1; rig_launch then
        # stops the others in their order and ends with status 1, naming the first.
        self.rig.launch_args["camera_width"] = 0
        self.start()
        self.assertTrue(wait_until(lambda: not self.rig.running(), 180), "the launch ran on:\n" + read(self.out))
        self.assertEqual(self.rig.stop(), 1, read(self.out))
        self.assertEqual(self.rig.left_over, [], "processes of the rig still running after roslaunch ended")
        # Stopped in order: rigwarden last, which stops the board.
        self.assertIn(" stop mcs successfully", read(self.out))
        self.assertRegex(read(self.rig.err_path), r"rig_launch: the rig was stopped because cam0[0-3] ended with status 1 ")
        self.assertIn("/cam00 error, parameter width x height = \"0 x 120\"", read(self.rig.err_path))


if __name__ == "__main__":
    unittest.main()
