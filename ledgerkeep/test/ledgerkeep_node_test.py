#!/usr/bin/python3
"""ledgerkeep as a node: board command, folders, bag pairs read back, stops (IMU samples only too), silent LiDAR,
unwritable folders, recorders sharing a run directory, a killed recorder's bags reindexed."""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import rosbag
import rospy
from common.srv import data_save_path_ros_srv, data_save_path_ros_srvResponse
from node_probe import cpu_seconds, wait_until
from ros_graph import RosGraphTestCase, received_messages
from sensor_msgs.msg import Image, Imu, PointCloud2

LEDGERKEEP = os.environ["LEDGERKEEP"]
BOARDCTL = os.environ["BOARDCTL"]
BOARD_SIM = os.environ["BOARD_SIM"]
S = 1400000000  # a stamp inside the recorded range
NAME = r"\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d_(\d+)(?:_\d+)?\.bag"  # pair number, then a suffix when the name was taken


def stamped(msg, t, frame_id=""):
    msg.header.stamp = rospy.Time.from_sec(t)
    msg.header.frame_id = frame_id
    return msg


def ms(stamps):
    """Stamps (s) rounded to the millisecond, to compare those read back with those sent."""
    return [round(t, 3) for t in stamps]


def image(t, frame_id):
    return stamped(Image(height=2, width=2, encoding="rgb8", step=6, data=bytes(12)), t, frame_id)


class LedgerkeepNodeTest(RosGraphTestCase):
    node_name = "ledgerkeep_node_test"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.answer = None  # the run directory the stand-in device manager answers
        rospy.Service("/rigwarden/data_save_path_srv", data_save_path_ros_srv,
                      lambda req: data_save_path_ros_srvResponse(path=cls.answer))
        cls.pubs = {t: rospy.Publisher(t, Image, queue_size=1000) for t in ["/cam00/image_raw", "/cam01/image_raw"]}
        cls.pubs["/velodyne_points"] = rospy.Publisher("/velodyne_points", PointCloud2, queue_size=1000)
        cls.pubs["/imu_raw"] = rospy.Publisher("/imu_raw", Imu, queue_size=1000)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ledgerkeep_node_test.")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.board_args = os.path.join(self.tmp, "board_args")
        # The board command: a script that notes its arguments; no board is contacted.
        self.board = os.path.join(self.tmp, "board.sh")
        with open(self.board, "w") as f:
            f.write('#!/bin/sh\necho "$*" >> %s\n' % self.board_args)
        os.chmod(self.board, 0o755)
        type(self).answer = os.path.join(self.tmp, "run", "2021-03-04-05-06-07")

    def start(self, *params, align_time=0, board=None):
        # A name of its own per start: the master keeps the parameters of earlier starts, and the
        # test's publishers may still count a connection to an earlier node.
        type(self).starts = getattr(type(self), "starts", 0) + 1
        self.name = "/ledgerkeep%d" % self.starts
        argv = [LEDGERKEEP, "__name:=" + self.name[1:], "_boardctl:=" + (board or self.board)]
        if align_time is not None:
            argv.append("_align_time:=%d" % align_time)
        return self.graph.start(argv + list(params))

    def wait_subscribed(self, node, name=None):
        """Until every publisher of the test has a connection to this node (the last started, or name)."""
        name = name or self.name

        def connected():
            return all(any(c.endpoint_id == name for c in p.impl.connections) for p in self.pubs.values())
        ok = wait_until(lambda: node.poll() is not None or connected(), 60) and node.poll() is None
        self.assertTrue(ok, self.graph.output(node))

    def publish(self, topic, msg):
        self.pubs[topic].publish(msg)

    def wait_received(self, node, count, name=None, imu_count=None):
        """Until the node (the last started, or name) has taken count messages of each of the test's
        topics (imu_count of "/imu_raw" when given) off its connections (and queued them for its
        callbacks, which one thread runs in that order)."""
        name = name or self.name
        want = {t: imu_count if t == "/imu_raw" and imu_count is not None else count for t in self.pubs}
        ok = wait_until(lambda: all(received_messages(name, t) >= n for t, n in want.items()), 60)
        self.assertTrue(ok, {t: received_messages(name, t) for t in self.pubs})

    def bags(self, folder):
        """The bag files of a folder of the run directory, by pair number."""
        files = {}
        for path in glob.glob(os.path.join(self.answer, folder, "*")):
            m = re.fullmatch(NAME, os.path.basename(path))
            self.assertIsNotNone(m, path)
            files[int(m.group(1))] = path
        return files

    def read(self, path):
        """[(topic, record time, header stamp)] of a complete, indexed bag."""
        with rosbag.Bag(path) as bag:
            return [(topic, t.to_sec(), msg.header.stamp.to_sec()) for topic, msg, t in bag.read_messages()]

    def stop(self, node):
        self.assertEqual(self.graph.stop(node, signal.SIGINT, 60), 0, self.graph.output(node))

    def test_the_board_command_starts_the_board_simulator_on_loopback(self):
        # The option first, the loopback address after it: the " 2" the recorder appends is then
        # a trailing argument that boardctl passes over.
        sim = self.graph.start([BOARD_SIM, "--command-port", "any", "--imu-port", "0", "--trigger-port", "0",
                                "--sync-port", "0"])
        self.assertTrue(self.graph.wait_for_output(sim, "board_sim: ready", 60), self.graph.output(sim))
        port = int(re.search(r"command peer on 127\.0\.0\.1:(\d+),", self.graph.output(sim)).group(1))
        node = self.start(board="%s 2 -ip 127.0.0.1 -port %d" % (BOARDCTL, port))
        self.wait_subscribed(node)
        out = self.graph.output(node)
        for line in [" path = 127.0.0.1:%d\n" % port, " start mcs successfully\n", " start cam successfully\n",
                     " start imu successfully\n"]:
            self.assertIn(line, out)
        self.assertEqual(len(re.findall(r"frame #\d+ on connection #\d+: .* MCS_START", self.graph.output(sim))), 3,
                         self.graph.output(sim))
        self.stop(node)

    def test_two_pairs_folders_and_bags(self):
        node = self.start()
        self.wait_subscribed(node)
        with open(self.board_args) as f:
            self.assertEqual(f.read(), "2\n")  # the parameter's command with " 2" appended
        for folder in ["camera", "lidar", "imu"]:
            self.assertTrue(os.path.isdir(os.path.join(self.answer, folder)), folder)
        # Subscribed in this order: the IMU, the cameras, the LiDAR (the master logs each as it registers it).
        with open(os.path.join(self.graph.dir, "master.log")) as f:
            subscribed = re.findall(r"\+SUB \[(\S+)\] %s " % re.escape(self.name), f.read())
        self.assertEqual(subscribed, ["/imu_raw"] + ["/cam%02d/image_raw" % c for c in range(4)] + ["/velodyne_points"])
        # Each topic has a connection of its own, so the node may receive one topic's messages late.
        # The first pair closes when an image and a cloud past its end have arrived; whatever of it
        # comes after that belongs to the second pair. So the first pair's share is sent first and
        # has arrived before anything past its end is sent.
        for ks in [range(61), range(61, 71)]:
            for k in ks:
                self.publish("/cam00/image_raw", image(S + k, "cam00"))
                self.publish("/cam01/image_raw", image(S + k, "cam01"))
                self.publish("/velodyne_points", stamped(PointCloud2(), S + k))
                self.publish("/imu_raw", stamped(Imu(), S + k, "imu"))
            self.wait_received(node, ks.stop)
        self.assertTrue(wait_until(lambda: len(self.bags("camera")) == 2, 60), self.graph.output(node))
        self.stop(node)  # with the second pair open

        cams, lids, imus = self.bags("camera"), self.bags("lidar"), self.bags("imu")
        self.assertEqual(sorted(cams), [0, 1])
        for n in cams:
            self.assertEqual({os.path.basename(lids[n]), os.path.basename(imus[n])}, {os.path.basename(cams[n])})
        self.assertEqual(subprocess.run(["rosbag", "info", cams[0]], stdout=subprocess.DEVNULL).returncode, 0)
        per_pair = []
        for n in [0, 1]:
            records = self.read(cams[n]) + self.read(lids[n]) + self.read(imus[n])
            for topic, t, stamp in records:
                self.assertEqual(t, stamp)
            per_pair.append({topic: sorted(round(t - S) for tp, t, _ in records if tp == topic)
                             for topic in {r[0] for r in records}})
        # The LiDAR and IMU bags cut at start + 60 s; each camera's last four frames of the first
        # pair are written into the second (its window), and the stop writes all that is left.
        self.assertEqual(per_pair[0], {"/cam00/image_raw": list(range(57)), "/cam01/image_raw": list(range(57)),
                                       "/velodyne_points": list(range(61)), "/imu_raw": list(range(61))})
        self.assertEqual(per_pair[1], {"/cam00/image_raw": list(range(57, 71)),
                                       "/cam01/image_raw": list(range(57, 71)),
                                       "/velodyne_points": list(range(61, 71)), "/imu_raw": list(range(61, 71))})

    def test_a_stop_before_any_pair_writes_no_file(self):
        for align_time in [0, 300]:  # subscribed and idle; still in the alignment wait
            with self.subTest(align_time=align_time):
                node = self.start(align_time=align_time)
                if align_time == 0:
                    self.wait_subscribed(node)
                else:
                    self.assertTrue(wait_until(lambda: os.path.exists(self.board_args), 60))
                    self.assertTrue(self.graph.wait_for_output(node, "queue_budget_mb = 2048", 60))
                self.stop(node)
                made = [os.path.join(d, f) for d, _, fs in os.walk(self.tmp) for f in fs]
                self.assertEqual(sorted(made), [self.board, self.board_args])
                os.remove(self.board_args)

    def test_a_stop_with_only_imu_samples_writes_them_into_one_pair(self):
        # No image or cloud ever opened a pair: the samples received go into one pair whose camera
        # and LiDAR bags are empty.
        node = self.start()
        self.wait_subscribed(node)
        for k in range(3):
            self.publish("/imu_raw", stamped(Imu(), S + k, "imu"))
        self.assertTrue(wait_until(lambda: received_messages(self.name, "/imu_raw") >= 3, 60))
        self.stop(node)
        self.assertEqual([list(self.bags(f)) for f in ["camera", "lidar", "imu"]], [[0], [0], [0]])
        self.assertEqual(self.read(self.bags("camera")[0]) + self.read(self.bags("lidar")[0]), [])
        self.assertEqual([round(t - S) for _, t, _ in self.read(self.bags("imu")[0])], [0, 1, 2])

    def test_a_stop_while_the_board_command_runs_ends_it_and_the_recorder(self):
        # A board command that hangs (a board that never answers holds the tool up to 17 s): the
        # stop reaches the recorder all the same, which ends the command and exits 0.
        pid_file = os.path.join(self.tmp, "board.pid")
        with open(self.board, "w") as f:
            f.write('#!/bin/sh\necho $$ > %s\nexec sleep 300\n' % pid_file)
        node = self.start(align_time=300)
        def written_pid():
            with open(pid_file) as f:
                return f.read().strip()
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file) and written_pid(), 60))
        board_pid = int(written_pid())
        self.stop(node)
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % board_pid), 30),
                        "the board command still runs")

    def test_a_board_command_that_fails_is_said_in_one_line(self):
        # The recording goes on either way: the board may have been started by other means.
        failing = os.path.join(self.tmp, "failing.sh")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(failing, 0o755)
        for board, words in [
                (failing, 'the board command "%s 2" exited with status 3: the board may not have been started' % failing),
                ("/nonexistent/board_tool", 'the board command "/nonexistent/board_tool 2" exited with status 127 '
                                            '(the shell did not find its program)'),
                (" ", "the board command (parameter boardctl) is empty: the recorder does not start the board")]:
            with self.subTest(board=board):
                node = self.start(board=board)
                self.assertTrue(self.graph.wait_for_output(node, words, 60), self.graph.output(node))
                self.wait_subscribed(node)
                self.stop(node)

    def test_a_silent_lidar_still_gives_a_pair_every_60_s(self):
        node = self.start()
        self.wait_subscribed(node)
        self.publish("/velodyne_points", stamped(PointCloud2(), S))  # then nothing more
        for k in range(40):
            self.publish("/cam00/image_raw", image(S + 5 * k, "cam00"))
        # Pairs start at S, S + 65, S + 130 and S + 195 (message time).
        self.assertTrue(wait_until(lambda: len(self.bags("camera")) == 4, 60), self.graph.output(node))
        self.stop(node)
        frames = []
        for n, path in sorted(self.bags("camera").items()):
            frames += [round(t - S) for _, t, _ in self.read(path)]
        self.assertEqual(sorted(frames), [5 * k for k in range(40)])
        self.assertEqual([len(self.read(p)) for _, p in sorted(self.bags("lidar").items())], [1, 0, 0, 0])

    def test_an_unwritable_folder_neither_crashes_nor_spins_and_recovers(self):
        for broken in ["camera", "lidar"]:
            with self.subTest(broken=broken):
                os.makedirs(self.answer)
                blocker = os.path.join(self.answer, broken)
                with open(blocker, "w") as f:
                    f.write("x")  # a file where the folder should be
                node = self.start()
                self.wait_subscribed(node)
                for k in range(5):
                    self.publish("/cam00/image_raw", image(S + k, "cam00"))
                    self.publish("/velodyne_points", stamped(PointCloud2(), S + k))
                self.assertTrue(self.graph.wait_for_output(node, "OPEN BAG ERROR", 60), self.graph.output(node))
                before = cpu_seconds(node.pid)
                time.sleep(5)  # several retry periods
                self.assertLess(cpu_seconds(node.pid) - before, 1.0)  # waits between attempts, no spinning
                self.assertIsNone(node.poll())
                self.assertEqual(self.graph.output(node).count("OPEN BAG ERROR"), 1)  # said once
                os.remove(blocker)
                os.mkdir(blocker)
                self.assertTrue(wait_until(lambda: len(self.bags(broken)) == 1, 60), self.graph.output(node))
                self.stop(node)
                self.assertIn("recording again", self.graph.output(node))
                # One pair, number 0, with every message received while nothing could be written.
                self.assertEqual([len(self.bags(f)) for f in ["camera", "lidar"]], [1, 1])
                self.assertEqual(list(self.bags("camera")), [0])
                self.assertEqual([round(t - S) for _, t, _ in self.read(self.bags("camera")[0])], list(range(5)))
                self.assertEqual([round(t - S) for _, t, _ in self.read(self.bags("lidar")[0])], list(range(5)))
                shutil.rmtree(os.path.join(self.tmp, "run"))

    def test_recorders_sharing_a_run_directory_never_overwrite_a_bag(self):
        # Three recorders at once on one run directory whose usual names are taken already, as by
        # recorders started earlier in the same second: a camera bag "<second>_0.bag" and an IMU bag
        # "<second>_0_2.bag" for every second the test may take. Each pair gets a name of its own,
        # free in all three folders; no earlier file is touched, and every bag reads whole.
        started = []
        for _ in range(3):
            started.append((self.start(), self.name))
        for node, name in started:
            self.wait_subscribed(node, name)
        earlier = []
        now = int(time.time())
        for second in range(now - 1, now + 180):
            stem = time.strftime("%Y-%m-%d-%H-%M-%S", time.gmtime(second))
            for folder, name in [("camera", stem + "_0.bag"), ("imu", stem + "_0_2.bag")]:
                earlier.append(os.path.join(self.answer, folder, name))
                with open(earlier[-1], "w") as f:
                    f.write("earlier")
        for k in range(10):
            self.publish("/cam00/image_raw", image(S + k, "cam00"))
            self.publish("/cam01/image_raw", image(S + k, "cam01"))
            self.publish("/velodyne_points", stamped(PointCloud2(), S + k))
            self.publish("/imu_raw", stamped(Imu(), S + k, "imu"))
        for node, name in started:
            self.wait_received(node, 10, name)
        for node, _ in started:
            self.stop(node)

        for path in earlier:
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"earlier", path)
        pairs = {}
        for folder in ["camera", "lidar", "imu"]:
            made = sorted(set(glob.glob(os.path.join(self.answer, folder, "*"))) - set(earlier))
            pairs[folder] = [os.path.basename(p) for p in made]
            for path in made:
                self.assertRegex(os.path.basename(path), r"_0_\d+\.bag$")  # neither "_0" nor "_0_2": taken
                records = self.read(path)  # indexed, as written
                self.assertEqual(sorted(round(t - S) for _, t, _ in records),
                                 sorted(list(range(10)) * (2 if folder == "camera" else 1)), path)
        self.assertEqual(len(pairs["camera"]), 3, pairs)
        self.assertEqual(pairs["lidar"], pairs["camera"])
        self.assertEqual(pairs["imu"], pairs["camera"])

    def test_a_killed_recorder_loses_at_most_the_last_half_second_to_reindex(self):
        # 10 s of message time: IMU samples at 100 Hz, frames of two cameras and clouds at 10 Hz.
        node = self.start()
        self.wait_subscribed(node)
        for second in range(10):
            for k in range(10 * second, 10 * second + 10):
                self.publish("/cam00/image_raw", image(S + 0.1 * k, "cam00"))
                self.publish("/cam01/image_raw", image(S + 0.1 * k, "cam01"))
                self.publish("/velodyne_points", stamped(PointCloud2(), S + 0.1 * k))
            for k in range(100 * second, 100 * second + 100):
                self.publish("/imu_raw", stamped(Imu(), S + 0.01 * k, "imu"))
            self.wait_received(node, 10 * second + 10, imu_count=100 * second + 100)
        sent = {"/imu_raw": [0.01 * k for k in range(1000)], "/velodyne_points": [0.1 * k for k in range(100)],
                "/cam00/image_raw": [0.1 * k for k in range(100)], "/cam01/image_raw": [0.1 * k for k in range(100)]}
        # The recorder ends a bag's chunk once it spans 0.5 s of record time; the open chunk is what
        # reindexing cannot recover. Each camera's newest four frames are still in its window.
        kept_back = {"/imu_raw": 0.5, "/velodyne_points": 0.5, "/cam00/image_raw": 0.9, "/cam01/image_raw": 0.9}
        copies = os.path.join(self.tmp, "copies")

        def reindexed():
            """{topic: [stamp - S]} of copies of the bags, each reindexed by "rosbag reindex"; None when
            a copy taken while the recorder writes cannot be reindexed."""
            shutil.rmtree(copies, True)
            os.makedirs(copies)
            got = {}
            for folder in ["camera", "lidar", "imu"]:
                for n, path in self.bags(folder).items():
                    copy = os.path.join(copies, "%s_%d.bag" % (folder, n))
                    shutil.copyfile(path, copy)
                    done = subprocess.run(["rosbag", "reindex", "-q", copy], stdout=subprocess.PIPE,
                                          stderr=subprocess.STDOUT)
                    if done.returncode != 0:
                        return None
                    with rosbag.Bag(copy) as bag:
                        for topic, msg, _ in bag.read_messages():
                            got.setdefault(topic, []).append(msg.header.stamp.to_sec() - S)
            return got

        def complete(got):
            """True when every stream holds its messages from the first on, once and in order, all but
            those stamped within its kept-back time of its last."""
            for topic, stamps in sent.items():
                have = ms((got or {}).get(topic, []))
                lost = stamps[len(have):]
                if have != ms(stamps[:len(have)]) or lost and lost[0] <= stamps[-1] - kept_back[topic] - 1e-6:
                    return False
            return True

        # Each look copies and reindexes every bag (a few seconds on a busy machine): a generous deadline.
        self.assertTrue(wait_until(lambda: complete(reindexed()), 180), (reindexed(), self.graph.output(node)))
        self.assertEqual(self.graph.stop(node, signal.SIGKILL, 60), -signal.SIGKILL)
        got = reindexed()
        self.assertIsNotNone(got, "a bag of the killed recorder cannot be reindexed")
        self.assertTrue(complete(got), {t: (len(s), ms(s[-3:])) for t, s in got.items()})
        print("reindexed after kill -9 (recovered of sent): %s"
              % {t: "%d of %d" % (len(got.get(t, [])), len(s)) for t, s in sent.items()}, file=sys.stderr)

    def test_a_parameter_of_the_wrong_type_or_range_is_refused(self):
        for param, text in [("_align_time:=abc", "parameter %s/align_time must be an integer"),
                            ("_queue_budget_mb:=0", "parameter %s/queue_budget_mb must be at least 1")]:
            with self.subTest(param=param):
                node = self.start(param, align_time=None)
                node.wait(60)
                self.assertEqual(node.returncode, 1)
                self.assertIn(text % self.name, self.graph.output(node))
                self.assertFalse(os.path.exists(self.board_args))  # refused before doing anything


if __name__ == "__main__":
    unittest.main()
