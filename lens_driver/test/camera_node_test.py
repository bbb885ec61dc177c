#!/usr/bin/python3
"""camera_node as a program: refused input and failed camera set-up end it with status 1 and the
reason on standard error; a running camera publishes on /cam00/image_raw and ends with 0 on
SIGINT and SIGTERM, also while it still waits for the device manager; its trigger queue is on the
key that RIG_TEST_QUEUE_KEY_BASE gives it, and a refused setting opens none; a second camera node on
the image topic or the trigger queue of a running one is refused."""
import os
import signal
import time
import unittest

import rospy
from common.srv import data_save_path_ros_srv, data_save_path_ros_srvResponse
from node_probe import catches_signal, wait_until
from ros_graph import RosGraphTestCase
from sensor_msgs.msg import CameraInfo, Image
from trigger_queues import ENV, TestQueues

CAMERA_NODE = os.environ["CAMERA_NODE"]
SMALL = ["_width:=64", "_height:=48"]
# A camera in trigger mode needs its id; its records from the topic, so no queue is touched.
TRIG = SMALL + ["_camera_id:=0", "_sync_with_ros:=1"]


class CameraNodeTest(RosGraphTestCase):
    node_name = "camera_node_test"

    def setUp(self):
        self.config = os.path.join(self.graph.dir, "standin.cfg")
        self.run_dir = os.path.join(self.graph.dir, "run")
        os.makedirs(os.path.join(self.run_dir, "log"), exist_ok=True)

    def configure(self, text):
        with open(self.config, "w") as f:
            f.write(text)

    def start(self, name, *params, env=None):
        extra = {"CAMERA_SDK_STANDIN_CONFIG": self.config, "HOME": self.graph.dir}
        extra.update(env or {})
        return self.graph.start([CAMERA_NODE, "__name:=" + name, "_serial_number:=SN1"] + list(params), extra)

    def serve_save_path(self):
        service = rospy.Service("/rigwarden/data_save_path_srv", data_save_path_ros_srv,
                                lambda req: data_save_path_ros_srvResponse(path=self.run_dir))
        self.addCleanup(service.shutdown)

    def test_refused_input_and_failed_set_up_end_the_node_with_status_1(self):
        self.serve_save_path()
        cases = [
            # (stand-in configuration, parameters, environment, text on standard error)
            ("library fail=GXInitLib\ncamera SN1\n", TRIG, None,
             "camera set-up failed: GXInitLib() == GX_STATUS_SUCCESS (camera SN1, SDK status "),
            ("camera SN1 fail=GXSetFloat:0x20000BCF\n", SMALL + ["_hardware_trigger:=false"], None,
             "camera set-up failed: GXSetFloat(dev_handle_, GX_FLOAT_ACQUISITION_FRAME_RATE, frame_rate) =="
             " GX_STATUS_SUCCESS (camera SN1: frame_rate = 10, SDK status "),
            ("camera SN1 fail=GXSetInt:0x100003EE\n", TRIG, None,
             "camera set-up failed: GXSetInt(dev_handle_, GX_INT_WIDTH, width) == GX_STATUS_SUCCESS (camera SN1:"
             " width = 64, SDK status "),
            ("camera SN2\n", TRIG, None,
             "camera set-up failed: GXOpenDevice(&open_param, &dev_handle_) == GX_STATUS_SUCCESS (camera SN1, SDK"),
            ("camera SN1 fail=GXRegisterCaptureCallback\n", TRIG, None,
             "camera set-up failed: GXRegisterCaptureCallback(dev_handle_, nullptr, onFrameCB) == GX_STATUS_SUCCESS"
             " (camera SN1, SDK status "),
            ("camera SN1 fail=GXStreamOn\n", TRIG, None,
             "camera set-up failed: GXStreamOn(dev_handle_) == GX_STATUS_SUCCESS (camera SN1, SDK status "),
            ("camera SN1\n", ["_width:=64", "_height:=48", "_step:=191"], None,
             "parameter step = \"191\": a row of 24-bit colour needs at least 3 x width bytes\n"),
            ("camera SN1\n", SMALL + ["_frame_id:=cam04"], None, "parameter frame_id = \"cam04\": must be cam00"),
            ("camera SN1\n", SMALL + ["_hardware_trigger:=1"], None,
             "parameter /cam_%d/hardware_trigger must be true or false, but it is an integer (1)\n"),
            ("camera SN1\n", TRIG + ["_exposure_value:=bright"], None,
             "parameter /cam_%d/exposure_value must be a number, but it is a string (\"bright\")\n"),
            ("camera SN1\n", SMALL + ["_serial_number:=" + "S" * 64], None,
             "camera set-up refused: serial number \"" + "S" * 64 + "\" is longer than 63 characters\n"),
            ("camera SN1\n", TRIG, {"HOME": ""}, "work_dir \"~\" means the home directory, but HOME is not set"),
            ("camera SN1\n", SMALL + ["_camera_info_url:=http://example.invalid/cam.yaml"], None,
             "parameter camera_info_url = \"http://example.invalid/cam.yaml\": not a camera_info_manager URL"),
            # Settings the camera cannot run with, refused before the camera is opened.
            ("library fail=GXInitLib\n", SMALL, None,
             "parameter /cam_%d/camera_id must be from 0 to 7 in trigger mode, but it is -1\n"),
            ("library fail=GXInitLib\n", SMALL + ["_camera_id:=8"], None,
             "parameter /cam_%d/camera_id must be from 0 to 7 in trigger mode, but it is 8\n"),
            ("library fail=GXInitLib\n", SMALL + ["_hardware_trigger:=false", "_frame_rate:=0"], None,
             "parameter /cam_%d/frame_rate must be above 0 in free run, but it is 0\n"),
            ("library fail=GXInitLib\n", SMALL + ["_hardware_trigger:=false", "_frame_rate:=-2.5"], None,
             "parameter /cam_%d/frame_rate must be above 0 in free run, but it is -2.5\n"),
            ("library fail=GXInitLib\n", TRIG + ["_min_camera_delay:=200"], None,
             "parameter /cam_%d/min_camera_delay must be at most max_camera_delay (130), but it is 200\n"),
        ]
        # Private parameters stay on the master: every run gets a node name of its own.
        for i, (config, params, env, text) in enumerate(cases):
            text = text.replace("%d", str(i))
            with self.subTest(text=text):
                self.configure(config)
                node = self.start("cam_%d" % i, *params, env=env)
                node.wait(60)
                out = self.graph.output(node)
                self.assertEqual(node.returncode, 1, out)
                self.assertIn(text, out)
                self.assertNotIn("publishing", out)
                if "must be" in text and "library fail" in config:
                    self.assertNotIn("camera set-up failed", out)  # refused before the camera was opened

    def test_publishes_frames_and_ends_with_0_on_a_signal(self):
        self.serve_save_path()
        self.configure("camera SN1\n")
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                images, infos = [], []
                subs = [rospy.Subscriber("/cam01/image_raw", Image, images.append),
                        rospy.Subscriber("/cam01/camera_info", CameraInfo, infos.append)]
                node = self.start("cam_run%d" % sig, *SMALL, "_frame_id:=cam01", "_hardware_trigger:=false",
                                  "_frame_rate:=20")
                # Uncalibrated information with the image's stamp: an image and an information of one
                # stamp. Either subscription may miss messages on a loaded machine (the two topics have
                # connections of their own), so the pair is looked for by its stamp until one has come.
                def paired():
                    stamps = {i.header.stamp for i in list(images)}
                    return any(i.header.stamp in stamps for i in list(infos))

                self.assertTrue(wait_until(lambda: len(images) >= 3 and len(infos) >= 3 and paired(), 60),
                                (len(images), len(infos), self.graph.output(node)))
                for s in subs:
                    s.unregister()
                self.assertEqual((images[0].width, images[0].height, images[0].step), (64, 48, 192))
                self.assertEqual((images[0].encoding, images[0].header.frame_id), ("rgb8", "cam01"))
                # ... and with the camera's geometry.
                self.assertEqual((infos[0].width, infos[0].height, infos[0].header.frame_id), (64, 48, "cam01"))
                self.assertTrue(wait_until(lambda: catches_signal(node.pid, sig), 60))
                self.assertEqual(self.graph.stop(node, sig, 30), 0, self.graph.output(node))

    def test_trigger_queue_on_the_test_key_or_none_for_a_refused_setting(self):
        self.serve_save_path()
        self.configure("camera SN1\n")
        queues = TestQueues()
        self.addCleanup(queues.remove)
        refused = ("trigger queues: RIG_TEST_QUEUE_KEY_BASE=\"0x8BA0\" refused, its keys would meet the rig's fixed"
                   " keys 0x8BA4 to 0xFB43: no queue is opened\n")
        cases = [
            # (setting, the line that says which keys, whether the queue is opened)
            (queues.setting, "trigger queues: test keys from %s=%s, not the rig's" % (ENV, queues.setting), True),
            ("0x8BA0", refused, False),
        ]
        for i, (setting, line, opened) in enumerate(cases):
            with self.subTest(setting=setting):
                queues.remove()  # the previous case's
                images = []
                sub = rospy.Subscriber("/cam00/image_raw", Image, images.append)
                node = self.start("cam_keys%d" % i, *SMALL, "_camera_id:=2", "_hardware_trigger:=false",
                                  "_frame_rate:=20", env={ENV: setting})
                # Frames come either way: without a queue they take the fallback stamps.
                self.assertTrue(wait_until(lambda: len(images) >= 3, 60), self.graph.output(node))
                sub.unregister()
                out = self.graph.output(node)
                self.assertEqual(out.count(line), 1, out)
                self.assertEqual("msgQueKey = %d," % queues.keys[2] in out, opened, out)
                self.assertEqual(queues.exists(2), opened)
                self.assertEqual(" cam_sync_msg_que_handler not started" in out, not opened, out)
                self.assertEqual(self.graph.stop(node, signal.SIGINT, 30), 0, out)

    def test_a_second_camera_on_a_held_image_topic_or_trigger_queue_is_refused(self):
        """A camera node on the image topic or the trigger queue of a running one ends with status 1
        and one line that names both, before it opens its camera (its stand-in would fail the
        library's start); the first goes on publishing."""
        self.serve_save_path()
        self.configure("camera SN1\n")
        failing = os.path.join(self.graph.dir, "failing.cfg")
        with open(failing, "w") as f:
            f.write("library fail=GXInitLib\ncamera SN1\n")
        queues = TestQueues()
        self.addCleanup(queues.remove)
        first_params = SMALL + ["_hardware_trigger:=false", "_frame_rate:=20"]
        cases = [
            # (first's frame_id and parameters, second's parameters (trigger mode), second's line)
            ("cam02", [], ["_frame_id:=cam02", "_sync_with_ros:=1", "_camera_id:=2"],
             "/cam_dup_b0 error, frame_id \"cam02\": the image topic /cam02/image_raw is already published by"
             " camera node /cam_dup_a0; each camera needs a frame_id of its own\n"),
            ("cam00", ["_camera_id:=0"], ["_frame_id:=cam01", "_camera_id:=0"],
             "/cam_dup_b1 error, camera_id 0: trigger queue 0x%x is already taken by camera node /cam_dup_a1;"
             " each camera needs a camera_id of its own\n" % queues.keys[0]),
        ]
        for i, (frame_id, params, second_params, line) in enumerate(cases):
            with self.subTest(line=line):
                images = []
                sub = rospy.Subscriber("/%s/image_raw" % frame_id, Image, images.append)
                first = self.start("cam_dup_a%d" % i, *first_params, "_frame_id:=" + frame_id, *params,
                                   env={ENV: queues.setting})
                self.assertTrue(wait_until(lambda: len(images) >= 3, 60), self.graph.output(first))

                second = self.start("cam_dup_b%d" % i, *SMALL, *second_params,
                                    env={ENV: queues.setting, "CAMERA_SDK_STANDIN_CONFIG": failing})
                second.wait(60)
                out = self.graph.output(second)
                self.assertEqual(second.returncode, 1, out)
                self.assertEqual(out.count(line), 1, out)
                for text in ("camera set-up failed", "msgget success", "publishing"):
                    self.assertNotIn(text, out)

                seen = len(images)
                self.assertTrue(wait_until(lambda: len(images) >= seen + 3, 60), self.graph.output(first))
                sub.unregister()
                self.assertEqual({img.header.frame_id for img in list(images)}, {frame_id})
                first_out = self.graph.output(first)
                self.assertNotIn("error, ", first_out)
                self.assertTrue(wait_until(lambda: catches_signal(first.pid, signal.SIGINT), 60))
                self.assertEqual(self.graph.stop(first, signal.SIGINT, 30), 0, self.graph.output(first))

    def test_a_camera_started_again_keeps_its_earlier_log(self):
        """Two runs of one camera name one after the other: the second never writes over a log that
        is there, also one of the same second. It would start within the first run's second only by
        chance, so before it starts the log folder holds an earlier log under every name it could
        take in the next ten minutes."""
        self.serve_save_path()
        self.configure("camera SN1\n")
        log_dir = os.path.join(self.run_dir, "log")

        def run_camera():
            images = []
            sub = rospy.Subscriber("/cam00/image_raw", Image, images.append)
            node = self.start("cam_again", *SMALL, "_hardware_trigger:=false", "_frame_rate:=20")
            self.assertTrue(wait_until(lambda: len(images) >= 3, 60), self.graph.output(node))
            sub.unregister()
            self.assertTrue(wait_until(lambda: catches_signal(node.pid, signal.SIGINT), 60))
            self.assertEqual(self.graph.stop(node, signal.SIGINT, 30), 0, self.graph.output(node))

        def read(name):
            with open(os.path.join(log_dir, name)) as f:
                return f.read()

        before = set(os.listdir(log_dir))
        run_camera()
        first = set(os.listdir(log_dir)) - before
        self.assertEqual(len(first), 1, first)
        first_text = read(next(iter(first)))
        self.assertIn(" onFrameCB ", first_text)

        # The names of a clock reading in second s: its seconds print rounded ("%02.0lf"), up to 60.
        earlier = {}
        for s in range(int(time.time()) - 1, int(time.time()) + 600):
            t = time.gmtime(s)
            for sec in (t.tm_sec, t.tm_sec + 1):
                name = "cam_again_%04d_%02d_%02d_%02d_%02d_%02d.log" % (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour,
                                                                         t.tm_min, sec)
                if name not in first and name not in earlier:
                    earlier[name] = "an earlier run's line %s\n" % name
                    with open(os.path.join(log_dir, name), "w") as f:
                        f.write(earlier[name])
        run_camera()
        second = set(os.listdir(log_dir)) - before - first - set(earlier)
        self.assertEqual(len(second), 1, second)
        self.assertRegex(next(iter(second)), r"^cam_again_\d{4}(_\d\d){5}_\d+\.log$")
        self.assertIn(" onFrameCB ", read(next(iter(second))))
        self.assertEqual(read(next(iter(first))), first_text)
        for name, text in earlier.items():
            self.assertEqual(read(name), text, name)

    def test_a_stop_while_waiting_for_the_device_manager_ends_with_0(self):
        self.configure("camera SN1\n")
        node = self.start("cam_wait", *TRIG)
        self.assertTrue(self.graph.wait_for_output(node, "data_save_path_srv", 60), self.graph.output(node))
        self.assertTrue(wait_until(lambda: catches_signal(node.pid, signal.SIGINT), 60))
        self.assertEqual(self.graph.stop(node, signal.SIGINT, 30), 0, self.graph.output(node))
        self.assertNotIn("publishing", self.graph.output(node))


if __name__ == "__main__":
    unittest.main()
