#!/usr/bin/python3
"""The camera road through a private graph: board_sim -> shutter_clock -> the camera's queue (or
"/cam_sync_ros_msg") -> camera_node on the camera SDK stand-in -> "/cam00/image_raw".

The board simulator sends trigger datagrams to shutter_clock and, at the same instant, a pulse with
the same sequence number to the simulated camera, which writes that number into the frame's pixels.
The test reads the number back from every published image and checks that, from the first matched
frame on, every frame carries the GPS time of that trigger (as shutter_clock published it), also
across one pulse that the camera misses, one trigger record that never comes, and with the records
taken from the topic instead of the queue.

The stamping rule works from the moments at which shutter_clock received each trigger and the
camera took each frame, so it needs the machine to run both within its delay window. Each frame is
judged only when the driver's log shows that this timing held for it (see timely); on a machine
so busy that the frames at the fault were held up, the case is run again.

shutter_clock writes the real queues of cameras 0 to 3 (fixed keys), so this test runs alone
(ctest RESOURCE_LOCK cam_sync_queues) and removes the queues before and after.
"""
import ctypes
import glob
import math
import os
import re
import socket
import tempfile
import threading
import unittest

import rospy
from common.msg import cam_sync_ros_msg
from node_probe import udp_port_bound, wait_until
from ros_graph import RosGraphTestCase, free_loopback_port
from sensor_msgs.msg import Image

# Variables meant for this interpreter alone (the sanitizer build's ASan runtime, which the stand-in
# library needs, and no leak check of the interpreter): the nodes started below run without them.
for _var in os.environ.pop("INTERPRETER_ONLY_ENV", "").split():
    os.environ.pop(_var, None)

CAMERA_NODE = os.environ["CAMERA_NODE"]
SHUTTER_CLOCK = os.environ["SHUTTER_CLOCK"]
RIGWARDEN = os.environ["RIGWARDEN"]
BOARD_SIM = os.environ["BOARD_SIM"]
STANDIN_LIB = os.environ["STANDIN_LIB"]

RATE = 10  # triggers per second
FAULT_AT = 15  # the pulse or trigger record that a fault takes away
TRIGGERS = 2 * FAULT_AT - 1  # a fault of every FAULT_AT-th datagram then hits exactly once
TOLERANCE = 1e-6  # seconds: the board's time resolution; stamps of two triggers lie 0.1 s apart
SERIAL = "SIMCAM00"
# The camera's delay from pulse to frame, in the middle of the driver's default window of 20-130 ms:
# the records of the trigger before and after then lie 50 ms outside it, so a record or a frame
# that comes up to about 50 ms late on a busy machine is still told from its neighbours.
CAMERA_DELAY_MS = 80
DEADLINE = 60  # seconds for anything the test waits for
PERIOD = 1.0 / RATE
WINDOW_MS = (20, 130)  # the driver's default delay window (min_camera_delay, max_camera_delay)
MARGIN_MS = 1.0  # a delay this close to a bound of the window is not judged
RING = 20  # records in the driver's ring
ATTEMPTS = 3  # runs of a case whose frames at the fault the machine held up

# Cameras 0 to 7; shutter_clock writes those of 0 to 3.
QUEUE_KEYS = [48071, 44006, 39813, 35748, 64323, 60258, 56065, 52000]
IPC_RMID = 0
IPC_NOWAIT = 0o4000
RECORD_SIZE = 24

_libc = ctypes.CDLL(None, use_errno=True)
_libc.msgget.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.msgrcv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_long, ctypes.c_int]
_libc.msgrcv.restype = ctypes.c_ssize_t
_libc.msgctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]

_standin = ctypes.CDLL(STANDIN_LIB)
_standin.standin_decode_seq.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_uint32)]


def drain_queue(camera):
    """Takes every record waiting in the camera's queue, without waiting."""
    key = QUEUE_KEYS[camera]
    qid = _libc.msgget(key, 0)
    buf = ctypes.create_string_buffer(8 + RECORD_SIZE)
    while qid >= 0 and _libc.msgrcv(qid, buf, RECORD_SIZE, key, IPC_NOWAIT) == RECORD_SIZE:
        pass


def remove_queues():
    for key in QUEUE_KEYS:
        qid = _libc.msgget(key, 0)
        if qid >= 0:
            _libc.msgctl(qid, IPC_RMID, None)


def pixel_seq(img):
    """The sequence number the stand-in wrote into the frame's pixels; None when it is not there."""
    seq = ctypes.c_uint32()
    ok = _standin.standin_decode_seq(bytes(img.data), img.width, img.height, img.step, ctypes.byref(seq))
    return seq.value if ok else None


def stamp_error(stamp, gpstime):
    """stamp - gpstime in seconds, without losing the fraction to the size of the seconds."""
    whole = math.floor(gpstime)
    return (stamp.secs - whole) + (stamp.nsecs * 1e-9 - (gpstime - whole))


STORED = re.compile(r"^ cam_sync_msg_que_handler  \S+ (\d+) (\S+) \S+$")
TAKEN = re.compile(r"^ onFrameCB \S+ \d+$")
STAMPED = re.compile(r"^onFrameCB \S+ +(\S+) +\S+ +(\S+) +\S+ +(-?\d+)$")


def frame_views(log):
    """What the driver saw for each frame it took, in order, from its log: the frame time t, the
    records in its ring when it matched the frame ({seq: systime}), whether a record was stored
    while it did (racing), whether the frame was matched and the stamp it was given."""
    ring, views, taking = [], [], None
    for line in log.splitlines():
        m = STORED.match(line)
        if m:
            ring = (ring + [(int(m.group(1)), float(m.group(2)))])[-RING:]
            if taking is not None:
                taking["racing"] = True
            continue
        if TAKEN.match(line):
            taking = {"ring": dict(ring), "racing": False}
            continue
        m = STAMPED.match(line)
        if m and taking is not None:
            t, gps, steps = float(m.group(1)), float(m.group(2)), int(m.group(3))
            taking.update(t=t, matched=steps == 0 and gps != 0, stamp=gps if gps != 0 else t)
            views.append(taking)
            taking = None
    return views


def timely(view, seq, last_match):
    """True when the machine kept the timing that the stamping rule is built on, so that the rule
    must give the frame of trigger seq that trigger's time: no record came in while the frame was
    matched, no record's delay lies within MARGIN_MS of a bound of the window, and either the
    frame's own record is in the ring and the only one whose delay lies inside the window, or it
    is not there, no record is inside the window, and the frame came less than a period before or
    after one period past the last frame that was matched right (that of trigger seq - 1).
    A busy machine that holds up shutter_clock or the camera by about 50 ms breaks this; such a
    frame is not judged."""
    if view["racing"]:
        return False
    delays = {s: (view["t"] - systime) * 1000 for s, systime in view["ring"].items()}
    if any(abs(d - bound) < MARGIN_MS for d in delays.values() for bound in WINDOW_MS):
        return False
    inside = {s for s, d in delays.items() if WINDOW_MS[0] <= d <= WINDOW_MS[1]}
    if seq in view["ring"]:
        return inside == {seq}
    if inside or last_match is None or last_match[1] != seq - 1:
        return False
    since = (view["t"] - last_match[0]) * 1000
    return MARGIN_MS < since < 2 * PERIOD * 1000 - MARGIN_MS


class Recorder:
    """Collects the camera's images (pixel sequence number, stamp) and shutter_clock's records."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frames = []
        self.records = {}
        self.images = rospy.Subscriber("/cam00/image_raw", Image, self.on_image, queue_size=1000)
        self.sync = rospy.Subscriber("/cam_sync_ros_msg", cam_sync_ros_msg, self.on_record, queue_size=1000)

    def on_image(self, img):
        seq = pixel_seq(img)
        with self.lock:
            self.frames.append((seq, img.header.stamp, img.header.frame_id))

    def on_record(self, rec):
        with self.lock:
            self.records[rec.seq] = rec.gpstime

    def seqs(self):
        with self.lock:
            return [f[0] for f in self.frames]

    def close(self):
        self.images.unregister()
        self.sync.unregister()


# name, stand-in camera options, board_sim options, camera_node parameters
CASES = [
    ("records by the queue", "", [], {}),
    ("one pulse missed by the camera", "miss_pulse_every=%d" % FAULT_AT, [], {}),
    ("one trigger record lost", "", ["--faults-on", "trigger", "--no-digits", str(FAULT_AT)], {}),
    ("records by the topic", "", [], {"sync_with_ros": 1}),
]


class CameraRoadTest(RosGraphTestCase):
    node_name = "camera_road_test"

    @classmethod
    def setUpClass(cls):
        remove_queues()
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.trigger_port = free_loopback_port(socket.SOCK_DGRAM)
        cls.rigwarden = cls.graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + cls.tmp.name,
                                         "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % free_loopback_port()])
        cls.shutter_clock = cls.graph.start([SHUTTER_CLOCK, "__name:=shutter_clock",
                                             "_listen_port:=%d" % cls.trigger_port])
        if not wait_until(lambda: udp_port_bound(cls.trigger_port), DEADLINE):
            raise RuntimeError("shutter_clock does not listen:\n" + cls.graph.output(cls.shutter_clock))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        remove_queues()
        cls.tmp.cleanup()

    def run_road(self, standin_options, sim_options, params):
        """One camera and one board run of TRIGGERS triggers: the frames (pixel sequence number, stamp,
        frame id), the records {seq: gpstime}, board_sim's output, the camera node's output and its log."""
        drain_queue(0)
        pulse_port = free_loopback_port(socket.SOCK_DGRAM)
        config = os.path.join(self.tmp.name, "standin.conf")
        with open(config, "w") as f:
            f.write("camera %s pulse_port=%d delay_ms=%d %s\n" %
                    (SERIAL, pulse_port, CAMERA_DELAY_MS, standin_options))
        params = dict({"serial_number": SERIAL, "hardware_trigger": "true", "camera_id": 0, "width": 320,
                       "height": 240, "frame_id": "cam00"}, **params)
        camera = self.graph.start([CAMERA_NODE, "__name:=cam00"] + ["_%s:=%s" % kv for kv in params.items()],
                                  {"CAMERA_SDK_STANDIN_CONFIG": config})
        rec = None
        sim = None
        try:
            out = lambda: self.graph.output(camera)
            self.assertTrue(self.graph.wait_for_output(camera, " publishing /cam00/image_raw", DEADLINE), out())
            self.assertTrue(wait_until(lambda: udp_port_bound(pulse_port), DEADLINE), out())
            rec = Recorder()
            self.assertTrue(wait_until(lambda: rec.images.get_num_connections() > 0
                                       and rec.sync.get_num_connections() > 0, DEADLINE))
            sim = self.graph.start([BOARD_SIM, "--stream-from-start", "--trigger-port", str(self.trigger_port),
                                    "--trigger-rate", str(RATE), "--trigger-count", str(TRIGGERS),
                                    "--camera-pulse-ports", str(pulse_port), "--imu-port", "0", "--sync-port", "0",
                                    "--command-port", "0"] + sim_options)
            self.assertTrue(self.graph.wait_for_output(sim, "trigger stream reached its count", DEADLINE),
                            self.graph.output(sim))
            # The last pulse always exposes a frame.
            self.assertTrue(wait_until(lambda: TRIGGERS in rec.seqs(), DEADLINE), out())
            self.assertEqual(self.graph.stop(sim), 0)
            self.assertEqual(self.graph.stop(camera), 0, out())
            with rec.lock:
                return list(rec.frames), dict(rec.records), self.graph.output(sim), out(), self.camera_log()
        finally:
            if rec:
                rec.close()
            for proc in (sim, camera):
                if proc:
                    self.graph.stop(proc)

    def camera_log(self):
        """The camera driver's newest log: records stored, frames taken and how each was stamped."""
        logs = glob.glob(os.path.join(self.tmp.name, "*", "log", "cam00_*.log"))
        self.assertTrue(logs)
        with open(max(logs, key=os.path.getmtime)) as f:
            return f.read()

    def judge(self, frames, records, log):
        """The frames that are not right, and whether the frames at the fault were judged (see timely)."""
        views = frame_views(log)
        self.assertEqual(len(views), len(frames), "the subscriber missed frames the driver took")
        for view, (_, stamp, _) in zip(views, frames):
            self.assertLess(abs(stamp_error(stamp, view["stamp"])), TOLERANCE)  # the k-th frame is the k-th line

        # The trigger's GPS time: as published, or for the lost record one period after its
        # predecessor's (the board's stamps lie exactly one period apart).
        def expected(seq):
            if seq in records:
                return records[seq]
            return records[seq - 1] + PERIOD if seq - 1 in records else None

        wrong, judged, matched_before, last_match = [], set(), False, None
        for view, (seq, stamp, _) in zip(views, frames):
            right = expected(seq) is not None and abs(stamp_error(stamp, expected(seq))) < TOLERANCE
            if timely(view, seq, last_match):
                judged.add(seq)
                matched_before = matched_before or right
                if matched_before and not right:
                    wrong.append((seq, stamp.to_sec(), expected(seq)))
            if view["matched"]:
                last_match = (view["t"], seq) if right and seq in judged else None
        self.assertTrue(matched_before, "no frame was matched")
        return wrong, {FAULT_AT, FAULT_AT + 1} & {s for s, _, _ in frames} <= judged

    def test_every_frame_carries_the_gps_time_of_its_trigger(self):
        for name, standin_options, sim_options, params in CASES:
            with self.subTest(case=name):
                for attempt in range(ATTEMPTS):
                    frames, records, sim_out, camera_out, log = self.run_road(standin_options, sim_options, params)
                    detail = "frames (seq, stamp): %s\nrecords: %s\ncamera node:\n%s\ncamera log:\n%s" % (
                        [(s, st.to_sec()) for s, st, _ in frames], sorted(records.items()), camera_out, log)
                    seqs = [s for s, _, _ in frames]
                    self.assertNotIn(None, seqs, detail)
                    self.assertEqual({fid for _, _, fid in frames}, {"cam00"})
                    self.assertEqual(seqs, sorted(seqs), detail)

                    # The fault took away exactly what it should have.
                    missed = "miss_pulse_every" in standin_options
                    lost = "--no-digits" in sim_options
                    self.assertEqual(FAULT_AT in seqs, not missed, detail)
                    self.assertEqual(FAULT_AT in records, not lost, detail)
                    self.assertIn("no_digits=%d" % (1 if lost else 0), sim_out)

                    wrong, conclusive = self.judge(frames, records, log)
                    self.assertEqual(wrong, [], detail)
                    if conclusive:
                        break
                    print("%s: the machine held up the frames at the fault, run again" % name)
                self.assertTrue(conclusive, "the frames at the fault were never on time:\n" + detail)


if __name__ == "__main__":
    unittest.main()
