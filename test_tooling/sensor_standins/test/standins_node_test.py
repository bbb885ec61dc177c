#!/usr/bin/python3
"""lidar_standin and image_standin as nodes: what their messages hold, their stamps, modes and counts,
their stops, and the parameters they refuse."""
import math
import os
import signal
import struct
import time
import unittest

import rospy
from node_probe import wait_until
from ros_graph import RosGraphTestCase
from sensor_msgs.msg import Image, PointCloud2, PointField

LIDAR_STANDIN = os.environ["LIDAR_STANDIN"]
IMAGE_STANDIN = os.environ["IMAGE_STANDIN"]
GPS_ORIGIN = 315964800.0
RINGS, AZIMUTHS = 16, 1875


def gps_now(offset=0.0):
    return time.time() - GPS_ORIGIN + offset


class StandinsNodeTest(RosGraphTestCase):
    node_name = "standins_node_test"

    def collect(self, topic, msg_type):
        got = []
        sub = rospy.Subscriber(topic, msg_type, got.append, queue_size=1000)
        self.addCleanup(sub.unregister)
        return got, sub

    def stop(self, node, sig=signal.SIGINT):
        self.assertEqual(self.graph.stop(node, sig, 60), 0, self.graph.output(node))
        return self.graph.output(node)

    def check_cloud(self, cloud):
        self.assertEqual(cloud.header.frame_id, "velodyne")
        self.assertEqual((cloud.height, cloud.width, cloud.point_step, cloud.is_bigendian, cloud.is_dense),
                         (1, RINGS * AZIMUTHS, 20, False, True))
        self.assertEqual(cloud.row_step, 20 * RINGS * AZIMUTHS)
        self.assertEqual(len(cloud.data), cloud.row_step)
        self.assertEqual([(f.name, f.offset, f.datatype, f.count) for f in cloud.fields],
                         [("x", 0, PointField.FLOAT32, 1), ("y", 4, PointField.FLOAT32, 1),
                          ("z", 8, PointField.FLOAT32, 1), ("intensity", 12, PointField.FLOAT32, 1),
                          ("ring", 16, PointField.UINT16, 1)])
        # A spinning sensor's revolution: azimuth-major, every ring once per azimuth, each point on
        # its ring's beam (elevation -15 + 2 * ring degrees) at a plausible range.
        ranges = []
        for i, (x, y, z, intensity, ring) in enumerate(struct.iter_unpack("<ffffH2x", bytes(cloud.data))):
            self.assertEqual(ring, i % RINGS)
            r = math.sqrt(x * x + y * y + z * z)
            self.assertAlmostEqual(math.degrees(math.asin(z / r)), -15.0 + 2.0 * ring, delta=0.01)
            self.assertGreater(intensity, 0.0)
            ranges.append(r)
        self.assertGreaterEqual(min(ranges), 0.9)
        self.assertLessEqual(max(ranges), 100.0)
        self.assertGreater(max(ranges) - min(ranges), 10.0)  # a scene, not a sphere

    def test_publishing_modes(self):
        # (mode parameters, clouds to wait for, time base of the stamps)
        cases = [
            (["_gps_offset:=18"], 5, lambda: gps_now(18.0)),
            (["_mode:=unix", "_rate:=20"], 5, time.time),
        ]
        for n, (params, want, base) in enumerate(cases):
            with self.subTest(params=params):
                got, _ = self.collect("/velodyne_points", PointCloud2)
                node = self.graph.start([LIDAR_STANDIN, "__name:=lidar_standin%d" % n, "_wait_for_subscribers:=1"] +
                                        params)
                self.assertTrue(wait_until(lambda: len(got) >= want, 60), self.graph.output(node))
                clouds = list(got)
                now = base()
                self.check_cloud(clouds[0])
                stamps = [c.header.stamp.to_sec() for c in clouds]
                # The time base: a few seconds' delivery at most, never the 315964800 s between the two.
                self.assertLess(abs(now - stamps[-1]), 5.0, (now, stamps))
                self.assertTrue(all(b > a for a, b in zip(stamps, stamps[1:])), stamps)
                out = self.stop(node, signal.SIGTERM)
                sent = int(out.rsplit("lidar_standin: sent ", 1)[1].split()[0])
                self.assertGreaterEqual(sent, len(got), out)
                # Numbered 0, 1, ... in the order sent. The first goes out once this subscriber is
                # connected, and a publisher whose subscriber is behind drops only clouds still queued:
                # a loaded machine may keep later ones from this test's subscriber (said below), never
                # the first.
                seqs = [c.header.seq for c in clouds]
                self.assertEqual(seqs[0], 0, seqs)
                self.assertTrue(all(b > a for a, b in zip(seqs, seqs[1:])), seqs)
                self.assertLess(seqs[-1], sent, (seqs, out))
                missed = sorted(set(range(seqs[-1] + 1)) - set(seqs))
                if missed:
                    print("%s: clouds sent but not received here: %s" % (params, missed))

    def test_paused_stops_after_its_count_and_silent_publishes_nothing(self):
        got, sub = self.collect("/velodyne_points", PointCloud2)
        paused = self.graph.start([LIDAR_STANDIN, "__name:=lidar_paused", "_mode:=paused", "_pause_after:=3",
                                   "_wait_for_subscribers:=1", "_rate:=50"])
        self.assertTrue(self.graph.wait_for_output(paused, "lidar_standin: paused after 3 clouds\n", 60),
                        self.graph.output(paused))
        self.assertTrue(wait_until(lambda: len(got) == 3, 60), len(got))
        self.assertTrue(self.stop(paused).endswith("lidar_standin: sent 3 clouds\n"))

        del got[:]
        silent = self.graph.start([LIDAR_STANDIN, "__name:=lidar_silent", "_mode:=silent"])
        self.assertTrue(wait_until(lambda: sub.get_num_connections() >= 1, 60), self.graph.output(silent))
        self.assertTrue(self.graph.wait_for_output(silent, "lidar_standin: silent, publishing nothing", 60))
        # Its own count at the stop covers its whole run: nothing was published, so nothing can be
        # on its way here either.
        self.assertTrue(self.stop(silent).endswith("lidar_standin: sent 0 clouds\n"))
        self.assertEqual(got, [])

    def test_each_camera_gets_count_frames_with_one_stamp_per_tick(self):
        topics = ["/cam00/image_raw", "/cam01/image_raw"]
        got = {t: self.collect(t, Image)[0] for t in topics}
        node = self.graph.start([IMAGE_STANDIN, "__name:=image_standin", "_cameras:=2", "_width:=64", "_height:=48",
                                 "_rate:=20", "_count:=3", "_wait_for_subscribers:=1", "_gps_offset:=18"])
        self.assertTrue(self.graph.wait_for_output(node, "image_standin: count reached after 3 frames per camera\n", 60),
                        self.graph.output(node))
        self.assertTrue(wait_until(lambda: all(len(g) == 3 for g in got.values()), 60), got)
        now = gps_now(18.0)
        for cam, topic in enumerate(topics):
            for img in got[topic]:
                self.assertEqual((img.header.frame_id, img.width, img.height, img.encoding, img.is_bigendian, img.step),
                                 ("cam%02d" % cam, 64, 48, "rgb8", 0, 64 * 3))
                self.assertEqual(len(img.data), 64 * 48 * 3)
                self.assertEqual(img.data[2], cam * 32)  # each camera's own image
            self.assertLess(abs(now - got[topic][-1].header.stamp.to_sec()), 5.0)
        self.assertEqual([i.header.stamp for i in got[topics[0]]], [i.header.stamp for i in got[topics[1]]])
        self.assertNotIn("/cam02/image_raw", [t for t, _ in rospy.get_published_topics()])
        self.assertTrue(self.stop(node, signal.SIGTERM).endswith("image_standin: sent 3 frames per camera\n"))

    def test_one_process_per_camera_publishes_its_own_camera(self):
        got = self.collect("/cam03/image_raw", Image)[0]
        node = self.graph.start([IMAGE_STANDIN, "__name:=image_cam03", "_cameras:=1", "_first_camera:=3", "_width:=64",
                                 "_height:=48", "_count:=2", "_wait_for_subscribers:=1"])
        self.assertTrue(wait_until(lambda: len(got) == 2, 60), self.graph.output(node))
        self.assertEqual([(i.header.frame_id, i.data[2]) for i in got], [("cam03", 3 * 32)] * 2)
        published = [t for t, _ in rospy.get_published_topics()]
        self.assertNotIn("/cam00/image_raw", published)
        self.stop(node)

    def test_defaults_are_four_full_size_cameras(self):
        topics = ["/cam%02d/image_raw" % c for c in range(4)]
        got = {t: self.collect(t, Image)[0] for t in topics}
        node = self.graph.start([IMAGE_STANDIN, "__name:=image_defaults", "_count:=1", "_wait_for_subscribers:=1"])
        self.assertTrue(wait_until(lambda: all(len(g) == 1 for g in got.values()), 60), self.graph.output(node))
        self.assertEqual([(g[0].width, g[0].height, len(g[0].data)) for g in got.values()], [(1920, 1200, 6912000)] * 4)
        self.assertTrue(self.stop(node).startswith("cameras              = 4\nrate                 = 10.000\n"
                                                   "width                = 1920\nheight               = 1200\n"
                                                   "gps_offset           = 0.000\ncount                = 1\n"))

    def test_refused_parameters(self):
        # (program, parameters, the line on standard error)
        cases = [
            (LIDAR_STANDIN, ["_mode:=fast"], "parameter /refused{n}/mode must be normal, silent, paused or unix, "
                                             "but it is \"fast\""),
            (LIDAR_STANDIN, ["_mode:=1"], "parameter /refused{n}/mode must be a string"),
            (LIDAR_STANDIN, ["_rate:=0"], "parameter /refused{n}/rate must be from 0.001 to 1000, but it is 0"),
            (LIDAR_STANDIN, ["_gps_offset:=2e9"], "parameter /refused{n}/gps_offset must be within +-1e9, but it is 2e+09"),
            (LIDAR_STANDIN, ["_pause_after:=-1"], "parameter /refused{n}/pause_after must be from 0"),
            (IMAGE_STANDIN, ["_cameras:=9"], "parameter /refused{n}/cameras must be from 1 to 8, but it is 9"),
            (IMAGE_STANDIN, ["_cameras:=2", "_first_camera:=7"],
             "parameter /refused{n}/first_camera must be from 0 to 8 less the cameras, but it is 7"),
            (IMAGE_STANDIN, ["_width:=8192", "_height:=8192"], "an image of 8192 x 8192 rgb8 pixels is more than 64 MiB"),
            (IMAGE_STANDIN, ["_count:=ten"], "parameter /refused{n}/count must be an integer"),
        ]
        # A name per case: private parameters stay on the master after their node has ended.
        for n, (program, params, line) in enumerate(cases):
            with self.subTest(params=params):
                name = "refused%d" % n
                node = self.graph.start([program, "__name:=" + name] + params)
                node.wait(60)
                out = self.graph.output(node)
                self.assertEqual(node.returncode, 1, out)
                self.assertIn("/%s error, %s" % (name, line.format(n=n)), out)
                self.assertNotIn("rate                 =", out)  # refused before anything else


if __name__ == "__main__":
    unittest.main()
