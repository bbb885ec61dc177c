#!/usr/bin/python3
"""The camera road through a private graph: board_sim -> shutter_clock -> the camera's queue (or
"/cam_sync_ros_msg") -> camera_node on the camera SDK stand-in -> "/cam00/image_raw".

The board simulator sends trigger datagrams to shutter_clock and, at the same instant, a pulse with
the same sequence number to the simulated camera, which writes that number into the frame's pixels.
The driver's log gives every frame it took with its stamp, in the order the camera delivered them
(one per pulse it saw), which numbers them. The test checks that, from the first matched frame
on, every frame carries the GPS time of that trigger (as shutter_clock queued it), also across
pulses that the camera misses, trigger records that never come, and with the records taken from
the topic instead of the queue; and that every image its subscriber received, by the number in its
pixels, carries the stamp the driver's log gives that frame. A busy machine may keep images from
the test's subscriber: those are counted and said, and judged by the driver's log.

The stamping rule works from the moments at which shutter_clock received each trigger and the
camera took each frame, so it needs the machine to run both within its delay window. Each frame is
judged only when the driver's log shows that this timing held for it (see timely), and every
frame judged must be right. The fault comes back every FAULT_AT triggers; the board runs until the
frames at one of them were judged (on a machine that is not busy, the first), with a generous
deadline, and is then stopped.

shutter_clock and the camera use trigger queues of the test's own (RIG_TEST_QUEUE_KEY_BASE),
removed at the end. The records the test compares with come from the queue of camera 1, which
shutter_clock fills like camera 0's and nothing else reads: every record, none dropped.
"""
import ctypes
import glob
import itertools
import math
import os
import re
import tempfile
import threading
import unittest
import xmlrpc.client

import rospy
from node_probe import udp_port_bound, wait_until
from loopback_ports import free_settled_udp_port
from ros_graph import ClosedPort, RosGraphTestCase
from sensor_msgs.msg import Image
from trigger_queues import TestQueues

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
FAULT_AT = 15  # every FAULT_AT-th pulse or trigger record is taken away by a fault
TOLERANCE = 1e-6  # seconds: the board's time resolution; stamps of two triggers lie 0.1 s apart
SERIAL = "SIMCAM00"
# The camera's delay from pulse to frame, in the middle of the driver's default window of 20-130 ms:
# the records of the trigger before and after then lie 50 ms outside it, so a record or a frame
# that comes up to about 50 ms late on a busy machine is still told from its neighbours.
CAMERA_DELAY_MS = 80
DEADLINE = 60  # seconds for anything the test waits for
# Seconds of triggers the test waits for the frames at a fault to be on time: 90 s hold 60 faults
# (four cases stay within ctest's timeout of 600 s); the board's trigger count ends the stream a
# little later.
FAULT_DEADLINE = 90
TRIGGERS = (FAULT_DEADLINE + 10) * RATE
PERIOD = 1.0 / RATE
WINDOW_MS = (20, 130)  # the driver's default delay window (min_camera_delay, max_camera_delay)
MARGIN_MS = 1.0  # a delay this close to a bound of the window is not judged
RING = 20  # records in the driver's ring
RECORDS_FROM = 1  # the camera queue the test takes the records from

QUEUES = TestQueues()

_standin = ctypes.CDLL(STANDIN_LIB)
_standin.standin_decode_seq.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                        ctypes.POINTER(ctypes.c_uint32)]


def pixel_seq(img):
    """The sequence number the stand-in wrote into the frame's pixels; None when it is not there."""
    seq = ctypes.c_uint32()
    ok = _standin.standin_decode_seq(bytes(img.data), img.width, img.height, img.step, ctypes.byref(seq))
    return seq.value if ok else None


def stamp_error(stamp, gpstime):
    """stamp - gpstime in seconds, without losing the fraction to the size of the seconds."""
    whole = math.floor(gpstime)
    return (stamp.secs - whole) + (stamp.nsecs * 1e-9 - (gpstime - whole))


def has_subscriber(node, topic, subscriber):
    """True when the publisher of topic in node has a connection to the node subscriber: from then
    on every message it publishes goes to that subscriber."""
    master = xmlrpc.client.ServerProxy(os.environ["ROS_MASTER_URI"])
    code, _, uri = master.lookupNode("/camera_road_test", node)
    if code != 1:
        return False
    code, _, connections = xmlrpc.client.ServerProxy(uri).getBusInfo("/camera_road_test")
    return code == 1 and any(c[2] == "o" and c[4] == topic and c[1] == subscriber for c in connections)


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


def fault_seqs(last):
    """The sequence numbers of the triggers whose pulse or record a fault takes, up to last."""
    return range(FAULT_AT, last + 1, FAULT_AT)


def numbered_views(views, missed):
    """The driver's views, each with the pixel sequence number of its frame: [(seq, view)]. The
    simulated camera delivers one frame per pulse, in order, but none for the pulses it misses
    (missed: every FAULT_AT-th), and the driver logs every frame it is delivered: the k-th view is
    the k-th frame the camera delivered. A frame that came otherwise shows as a stamp that differs
    from its received frame's, or as a wrong stamp."""
    delivered = (seq for seq in itertools.count(1) if not (missed and seq % FAULT_AT == 0))
    return [(seq, view) for view, seq in zip(views, delivered)]


def judge(numbered, records):
    """Judges the frames the driver took [(seq, view)] against the records {seq: gpstime}, each by
    the driver's view of it (see timely): the judged frames that are wrong, whether one was judged
    right, and the first trigger whose fault's frames (its own, when it exposes one, and the next)
    were judged, or None."""

    # The trigger's GPS time: as queued, or for a lost record one period after its predecessor's
    # (the board's stamps lie exactly one period apart).
    def expected(seq):
        if seq in records:
            return records[seq]
        return records[seq - 1] + PERIOD if seq - 1 in records else None

    wrong, judged, matched_before, last_match = [], set(), False, None
    for seq, view in numbered:
        right = expected(seq) is not None and abs(view["stamp"] - expected(seq)) < TOLERANCE
        if timely(view, seq, last_match):
            judged.add(seq)
            matched_before = matched_before or right
            if matched_before and not right:
                wrong.append((seq, view["stamp"], expected(seq)))
        if view["matched"]:
            last_match = (view["t"], seq) if right and seq in judged else None
    seqs = {seq for seq, _ in numbered}
    at_fault = next((seq for seq in fault_seqs(max(seqs, default=0))
                     if seq + 1 in judged and ({seq, seq + 1} & seqs) <= judged), None)
    return wrong, matched_before, at_fault


class Recorder:
    """Collects the camera's images: (pixel sequence number, stamp, frame id) in the order they came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.frames = []
        self.images = rospy.Subscriber("/cam00/image_raw", Image, self.on_image, queue_size=1000)

    def on_image(self, img):
        seq = pixel_seq(img)
        with self.lock:
            self.frames.append((seq, img.header.stamp, img.header.frame_id))

    def snapshot(self):
        with self.lock:
            return list(self.frames)

    def close(self):
        self.images.unregister()


# name, stand-in camera options, board_sim options, camera_node parameters
CASES = [
    ("records by the queue", "", [], {}),
    ("pulses missed by the camera", "miss_pulse_every=%d" % FAULT_AT, [], {}),
    ("trigger records lost", "", ["--faults-on", "trigger", "--no-digits", str(FAULT_AT)], {}),
    ("records by the topic", "", [], {"sync_with_ros": 1}),
]


class CameraRoadTest(RosGraphTestCase):
    node_name = "camera_road_test"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.TemporaryDirectory()
        # shutter_clock binds its port by number and opens it again after a silence.
        cls.trigger_port = free_settled_udp_port()
        cls.no_board = ClosedPort()  # rigwarden's board: nobody listens there
        cls.rigwarden = cls.graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + cls.tmp.name,
                                         "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % cls.no_board.port])
        cls.shutter_clock = cls.graph.start([SHUTTER_CLOCK, "__name:=shutter_clock",
                                             "_listen_port:=%d" % cls.trigger_port], QUEUES.env)
        if not wait_until(lambda: udp_port_bound(cls.trigger_port), DEADLINE):
            raise RuntimeError("shutter_clock does not listen:\n" + cls.graph.output(cls.shutter_clock))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.no_board.close()
        QUEUES.remove()
        cls.tmp.cleanup()

    def camera_logs(self):
        return set(glob.glob(os.path.join(self.tmp.name, "*", "log", "cam00_*.log")))

    def run_road(self, standin_options, sim_options, params):
        """One camera and one board run until the frames at a fault were judged: the frames (pixel
        sequence number, stamp, frame id), the records {seq: gpstime}, the camera driver's views of
        the frames, board_sim's output, the camera node's output and its log."""
        for camera in (0, RECORDS_FROM):
            QUEUES.drain(camera)
        records = {}

        def take_records():
            records.update((seq, gpstime) for seq, _, gpstime in QUEUES.drain(RECORDS_FROM))
            return records

        pulse_port = free_settled_udp_port([self.trigger_port])  # the simulated camera binds it by number
        config = os.path.join(self.tmp.name, "standin.conf")
        with open(config, "w") as f:
            f.write("camera %s pulse_port=%d delay_ms=%d %s\n" %
                    (SERIAL, pulse_port, CAMERA_DELAY_MS, standin_options))
        params = dict({"serial_number": SERIAL, "hardware_trigger": "true", "camera_id": 0, "width": 320,
                       "height": 240, "frame_id": "cam00"}, **params)
        logs_before = self.camera_logs()
        camera = self.graph.start([CAMERA_NODE, "__name:=cam00"] + ["_%s:=%s" % kv for kv in params.items()],
                                  dict(QUEUES.env, CAMERA_SDK_STANDIN_CONFIG=config))
        rec = None
        sim = None
        try:
            out = lambda: self.graph.output(camera)
            self.assertTrue(self.graph.wait_for_output(camera, " publishing /cam00/image_raw", DEADLINE), out())
            self.assertTrue(wait_until(lambda: udp_port_bound(pulse_port), DEADLINE), out())
            log_path = wait_until(lambda: self.camera_logs() - logs_before, DEADLINE)
            self.assertEqual(len(log_path), 1, out())
            log_path = log_path.pop()
            rec = Recorder()
            self.assertTrue(wait_until(lambda: rec.images.get_num_connections() > 0, DEADLINE))
            if params.get("sync_with_ros"):
                # Records published before the camera's subscription is connected would never reach it.
                self.assertTrue(wait_until(lambda: has_subscriber("/shutter_clock", "/cam_sync_ros_msg", "/cam00"),
                                           DEADLINE), out())
            sim = self.graph.start([BOARD_SIM, "--stream-from-start", "--trigger-port", str(self.trigger_port),
                                    "--trigger-rate", str(RATE), "--trigger-count", str(TRIGGERS),
                                    "--camera-pulse-ports", str(pulse_port), "--imu-port", "0", "--sync-port", "0",
                                    "--command-port", "0"] + sim_options)

            def read_log():
                with open(log_path) as f:
                    text = f.read()
                return text[:text.rfind("\n") + 1]  # whole lines only

            missed = "miss_pulse_every" in standin_options

            def decided():
                # The log's writer thread may be a few lines behind the frames taken: the frames are
                # judged as far as their lines have come (all of them once the camera has ended).
                wrong, _, at_fault = judge(numbered_views(frame_views(read_log()), missed), take_records())
                return at_fault is not None or wrong

            wait_until(decided, FAULT_DEADLINE, step=0.2)
            self.assertEqual(self.graph.stop(sim), 0, self.graph.output(sim))
            self.assertEqual(self.graph.stop(camera), 0, out())
            return (rec.snapshot(), take_records(), numbered_views(frame_views(read_log()), missed),
                    self.graph.output(sim), out(), read_log())
        finally:
            if rec:
                rec.close()
            for proc in (sim, camera):
                if proc:
                    self.graph.stop(proc)

    def test_every_frame_carries_the_gps_time_of_its_trigger(self):
        for name, standin_options, sim_options, params in CASES:
            with self.subTest(case=name):
                frames, records, numbered, sim_out, camera_out, log = self.run_road(standin_options, sim_options,
                                                                                    params)
                detail = "frames received (seq, stamp): %s\nrecords: %s\ncamera node:\n%s\ncamera log:\n%s" % (
                    [(s, st.to_sec()) for s, st, _ in frames], sorted(records.items()), camera_out, log)
                seqs = [s for s, _, _ in frames]
                self.assertNotIn(None, seqs, detail)
                self.assertEqual({fid for _, _, fid in frames}, {"cam00"})
                self.assertEqual(seqs, sorted(seqs), detail)
                self.assertTrue(numbered, "the driver logged no frame:\n" + detail)

                # Every frame received left the driver with the stamp its log gives the frame of that
                # number. A loaded machine may keep a frame from this test's subscriber: such a frame
                # is judged by the driver's log alone, and said.
                taken = dict(numbered)
                for seq, stamp, _ in frames:
                    self.assertIn(seq, taken, "frame %d received but not in the driver's log:\n%s" % (seq, detail))
                    self.assertLess(abs(stamp_error(stamp, taken[seq]["stamp"])), TOLERANCE,
                                    "frame %d:\n%s" % (seq, detail))
                not_received = sorted(set(taken) - set(seqs))
                if not_received:
                    print("%s: %d of %d frames the driver published did not reach the test's subscriber: %s" %
                          (name, len(not_received), len(taken), not_received))

                # The faults took away exactly what they should have, and nothing else: the camera's
                # missed pulses are told by the stamps of the frames after them (see numbered_views).
                lost = "--no-digits" in sim_options
                last = numbered[-1][0]
                self.assertEqual(set(range(1, last + 1)) - set(records), set(fault_seqs(last)) if lost else set(),
                                 detail)
                no_digits = int(re.search(r"trigger last_seq=\d+ .*no_digits=(\d+)", sim_out).group(1))
                self.assertEqual(no_digits > 0, lost, sim_out)

                wrong, matched, at_fault = judge(numbered, records)
                self.assertEqual(wrong, [], detail)
                self.assertTrue(matched, "no frame was matched:\n" + detail)
                self.assertIsNotNone(at_fault, "the frames at no fault were on time in %d s:\n%s" %
                                     (FAULT_DEADLINE, detail))
                print("%s: the frames at the fault of trigger %d were judged" % (name, at_fault))


if __name__ == "__main__":
    unittest.main()
