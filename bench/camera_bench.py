#!/usr/bin/python3
"""Camera node throughput at 1920x1200, and four triggered cameras (a benchmark, not a test).

1. Free run: one camera_node on a simulated camera of the camera SDK stand-in at 1920x1200, with
   the frame rate set to the stand-in's highest (1000/s), so the camera produces a frame as soon as
   the node's callback (colour conversion, copy, stamping, publication) has taken the last one.
   Printed, with and without a subscriber on "/cam00/image_raw": frames per second the node took
   (its log's " onFrameCB" lines), the node's processor time per frame (/proc), and, with a
   subscriber, the frames that reached it beside the frames produced meanwhile (the numbers the
   stand-in wrote into the pixels). Beside them the floors: a bare memcpy of one frame's
   1920 x 1200 x 3 bytes and the stand-in's colour conversion alone, both timed in this process.
2. Trigger mode: four camera nodes (cameras 0-3, "/cam00/image_raw" to "/cam03/image_raw") at
   1920x1200, shutter_clock and the board simulator sending triggers at 10 Hz with one pulse per
   trigger to each simulated camera. Printed per camera: pulses sent, frames the node took,
   frames that reached a subscriber, frames lost (pulses - received), frames stamped with their
   trigger's GPS time, and the node's processor time per frame.

Everything runs in a private ROS graph on 127.0.0.1 with free ports. shutter_clock and the camera
nodes of part 2 use trigger queues of the benchmark's own (RIG_TEST_QUEUE_KEY_BASE, from its PID),
removed at the end, never the rig's: it runs beside the test suite and a recording rig (their
figures then share the processor).

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/camera_bench.py [--seconds 10] [--triggers 300]
"""
import argparse
import ctypes
import glob
import math
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

from bench_paths import DEVEL, count_arg, program, seconds_arg  # noqa: E402 (sets sys.path and PATH)

import rospy  # noqa: E402
from common.msg import cam_sync_ros_msg  # noqa: E402
from node_probe import cpu_seconds, udp_port_bound, wait_until  # noqa: E402
from ros_graph import RosGraph, free_loopback_port  # noqa: E402
from trigger_queues import ENV, TestQueues  # noqa: E402

CAMERA_NODE = program("lens_driver", "camera_node")
SHUTTER_CLOCK = program("sync_board", "shutter_clock")
RIGWARDEN = program("rigwarden", "rigwarden")
BOARD_SIM = program("board_sim", "board_sim")
STANDIN_LIB = os.path.join(DEVEL, "lib", "libcamera_sdk_standin.so")
WIDTH, HEIGHT = 1920, 1200
FRAME_BYTES = WIDTH * HEIGHT * 3
DEADLINE = 60
QUEUES = TestQueues()

standin = ctypes.CDLL(STANDIN_LIB) if os.path.exists(STANDIN_LIB) else None
if standin:
    standin.standin_decode_seq.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                           ctypes.POINTER(ctypes.c_uint32)]
    standin.DxRaw8toRGB24.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                      ctypes.c_int32, ctypes.c_int32, ctypes.c_bool]


def parse_image(buff):
    """(stamp seconds, stamp nanoseconds, pixel sequence number or None) of a serialised sensor_msgs/Image."""
    _, secs, nsecs, n = struct.unpack_from("<IIII", buff, 0)
    off = 16 + n
    height, width, n = struct.unpack_from("<III", buff, off)
    off += 12 + n + 1  # encoding, is_bigendian
    step, _ = struct.unpack_from("<II", buff, off)
    off += 8
    seq = ctypes.c_uint32()
    keep = ctypes.c_char_p(buff)  # the bytes object's own buffer, not a copy
    base = ctypes.cast(keep, ctypes.c_void_p).value
    # The number lies in the top rows: 8 rows hold width / 8 >= 34 blocks.
    ok = standin.standin_decode_seq(base + off, width, min(height, 8), step, ctypes.byref(seq))
    return secs, nsecs, (seq.value if ok else None)


class Watch:
    """Frames on one camera topic: (pixel sequence number, stamp seconds, nanoseconds), undecoded."""

    def __init__(self, topic):
        self.lock = threading.Lock()
        self.frames = []
        self.sub = rospy.Subscriber(topic, rospy.AnyMsg, self.on_msg, queue_size=100, tcp_nodelay=True)

    def on_msg(self, msg):
        secs, nsecs, seq = parse_image(msg._buff)
        with self.lock:
            self.frames.append((seq, secs, nsecs))

    def snapshot(self):
        with self.lock:
            return len(self.frames), (self.frames[-1][0] if self.frames else None)

    def close(self):
        self.sub.unregister()


class Records:
    def __init__(self):
        self.gps = {}
        self.sub = rospy.Subscriber("/cam_sync_ros_msg", cam_sync_ros_msg, self.on_msg, queue_size=1000)

    def on_msg(self, rec):
        self.gps[rec.seq] = rec.gpstime


def frames_taken(log_dir, name):
    """Frames the node's callback took so far: the " onFrameCB" lines of its log, without the frames it
    dropped (" ... dropped: ...")."""
    logs = glob.glob(os.path.join(log_dir, name + "_*.log"))
    if len(logs) != 1:
        return None
    with open(logs[0], "rb") as f:
        return sum(1 for line in f if line.startswith(b" onFrameCB ") and b" dropped: " not in line)


def timed_ms(call, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        call()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def floors():
    src = ctypes.create_string_buffer(FRAME_BYTES)
    dst = ctypes.create_string_buffer(FRAME_BYTES)
    ctypes.memset(src, 0x5A, FRAME_BYTES)
    memcpy_ms = timed_ms(lambda: ctypes.memmove(dst, src, FRAME_BYTES), 200)
    raw = ctypes.create_string_buffer(WIDTH * HEIGHT)
    ctypes.memset(raw, 0x80, WIDTH * HEIGHT)
    convert_ms = timed_ms(lambda: standin.DxRaw8toRGB24(raw, dst, WIDTH, HEIGHT, 0, 4, False), 30)
    return memcpy_ms, convert_ms


class Bench:
    def __init__(self, graph, tmp):
        self.graph = graph
        self.tmp = tmp
        graph.start([RIGWARDEN, "__name:=rigwarden", "_work_dir:=" + tmp, "_mcs_ip:=127.0.0.1",
                     "_boardctl_port:=%d" % free_loopback_port()])
        if not wait_until(lambda: len([d for d in os.listdir(tmp) if d[0].isdigit()]) == 1, DEADLINE):
            sys.exit("rigwarden did not make its run directory")
        self.log_dir = os.path.join(tmp, [d for d in os.listdir(tmp) if d[0].isdigit()][0], "log")
        self.config = os.path.join(tmp, "standin.conf")

    def camera(self, index, name, serial, params):
        """Camera index (camera_id, frame id camNN) under the node name name (which names its log)."""
        frame_id = "cam%02d" % index
        argv = [CAMERA_NODE, "__name:=" + name, "_serial_number:=" + serial, "_camera_id:=%d" % index,
                "_frame_id:=" + frame_id, "_width:=%d" % WIDTH, "_height:=%d" % HEIGHT]
        node = self.graph.start(argv + ["_%s:=%s" % kv for kv in params.items()],
                                {"CAMERA_SDK_STANDIN_CONFIG": self.config})
        if not self.graph.wait_for_output(node, " publishing /%s/image_raw" % frame_id, DEADLINE):
            sys.exit("%s did not start:\n%s" % (name, self.graph.output(node)))
        return node

    def free_run(self, subscribe, seconds):
        with open(self.config, "w") as f:
            f.write("camera BENCHFREE sensor_width=%d sensor_height=%d\n" % (WIDTH, HEIGHT))
        # Records by the topic, which nobody publishes here: no queue is touched.
        name = "free_run_%s" % ("subscribed" if subscribe else "alone")
        node = self.camera(0, name, "BENCHFREE", {"hardware_trigger": "false", "frame_rate": 1000, "sync_with_ros": 1})
        watch = Watch("/cam00/image_raw") if subscribe else None
        if watch and not wait_until(lambda: watch.snapshot()[0] > 0, DEADLINE):
            sys.exit("no frame reached the subscriber:\n" + self.graph.output(node))
        time.sleep(2.0)  # settled
        t0, cpu0, own0, taken0 = time.monotonic(), cpu_seconds(node.pid), time.process_time(), self.taken(name)
        got0 = watch.snapshot() if watch else (0, None)
        time.sleep(seconds)
        t1, cpu1, own1, taken1 = time.monotonic(), cpu_seconds(node.pid), time.process_time(), self.taken(name)
        got1 = watch.snapshot() if watch else (0, None)
        self.graph.stop(node)
        if watch:
            watch.close()
        dt = t1 - t0
        taken = taken1 - taken0
        return {
            "fps": taken / dt,
            "cpu_ms": (cpu1 - cpu0) / taken * 1e3 if taken else math.nan,
            "produced": got1[1] - got0[1] if watch else None,
            "received": got1[0] - got0[0] if watch else None,
            "subscriber_cpu": (own1 - own0) / dt * 100 if watch else None,
        }

    def taken(self, name):
        n = frames_taken(self.log_dir, name)
        if n is None:
            sys.exit("no log of %s in %s" % (name, self.log_dir))
        return n

    def triggered(self, cameras, triggers):
        trigger_port = free_loopback_port(socket.SOCK_DGRAM)
        clock = self.graph.start([SHUTTER_CLOCK, "__name:=shutter_clock", "_listen_port:=%d" % trigger_port])
        if not wait_until(lambda: udp_port_bound(trigger_port), DEADLINE):
            sys.exit("shutter_clock does not listen:\n" + self.graph.output(clock))
        ports = [free_loopback_port(socket.SOCK_DGRAM) for _ in range(cameras)]
        with open(self.config, "w") as f:
            for i, port in enumerate(ports):
                f.write("camera BENCHCAM%d pulse_port=%d delay_ms=40 sensor_width=%d sensor_height=%d\n" %
                        (i, port, WIDTH, HEIGHT))
        records = Records()
        nodes = [self.camera(i, "cam%02d" % i, "BENCHCAM%d" % i, {"hardware_trigger": "true"}) for i in range(cameras)]
        watches = [Watch("/cam%02d/image_raw" % i) for i in range(cameras)]
        if not wait_until(lambda: all(udp_port_bound(p) for p in ports) and records.sub.get_num_connections() > 0
                          and all(w.sub.get_num_connections() > 0 for w in watches), DEADLINE):
            sys.exit("the cameras or their subscribers are not ready")
        cpu0 = [cpu_seconds(n.pid) for n in nodes]
        sim = self.graph.start([BOARD_SIM, "--stream-from-start", "--trigger-port", str(trigger_port),
                                "--trigger-rate", "10", "--trigger-count", str(triggers), "--camera-pulse-ports",
                                ",".join(map(str, ports)), "--imu-port", "0", "--sync-port", "0",
                                "--command-port", "0"])
        if not self.graph.wait_for_output(sim, "trigger stream reached its count", triggers / 10 + DEADLINE):
            sys.exit("the board simulator did not finish:\n" + self.graph.output(sim))
        wait_until(lambda: all(w.snapshot()[1] == triggers for w in watches), 10)
        time.sleep(0.5)  # frames still on their way
        self.graph.stop(sim)
        pulses = int(self.graph.output(sim).rsplit(" pulse=", 1)[1].split()[0])
        rows = []
        for i, (node, watch) in enumerate(zip(nodes, watches)):
            cpu = cpu_seconds(node.pid) - cpu0[i]
            taken = self.taken("cam%02d" % i)
            with watch.lock:
                frames = list(watch.frames)
            stamped = 0
            for seq, secs, nsecs in frames:
                g = records.gps.get(seq)
                if g is not None and abs((secs - math.floor(g)) + (nsecs * 1e-9 - (g - math.floor(g)))) < 1e-6:
                    stamped += 1
            rows.append({"pulses": pulses // cameras, "taken": taken, "received": len(frames), "stamped": stamped,
                         "cpu_ms": cpu / taken * 1e3 if taken else math.nan})
            self.graph.stop(node)
            watch.close()
        self.graph.stop(clock)
        records.sub.unregister()
        return rows


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=seconds_arg, default=10.0, help="measuring interval of the free run (10)")
    p.add_argument("--triggers", type=count_arg(), default=300, help="triggers sent to the four cameras (300, 30 s)")
    p.add_argument("--cameras", type=count_arg(1, 4), default=4, help="triggered cameras, 1-4 (4)")
    args = p.parse_args()
    for prog in (CAMERA_NODE, SHUTTER_CLOCK, RIGWARDEN, BOARD_SIM, STANDIN_LIB):
        if not os.access(prog, os.R_OK):
            sys.exit("%s is missing: run bash scripts/build.sh main first" % prog)
    memcpy_ms, convert_ms = floors()
    # Every program started here inherits the benchmark's own queue keys.
    os.environ[ENV] = QUEUES.setting
    try:
        run(args, memcpy_ms, convert_ms)
    finally:
        QUEUES.remove()


def run(args, memcpy_ms, convert_ms):
    with tempfile.TemporaryDirectory(prefix="camera_bench.") as tmp, RosGraph() as graph:
        rospy.init_node("camera_bench", disable_signals=True)
        bench = Bench(graph, tmp)
        print("One camera node, free run, %dx%d (frame rate 1000/s asked)" % (WIDTH, HEIGHT))
        print("%-22s %10s %12s %10s %10s %8s %16s" % ("", "frames/s", "cpu ms/frame", "produced", "received",
                                                       "lost", "subscriber cpu %"))
        for subscribe in (False, True):
            r = bench.free_run(subscribe, args.seconds)
            if subscribe:
                print("%-22s %10.1f %12.2f %10d %10d %8d %16.0f" % ("with a subscriber", r["fps"], r["cpu_ms"],
                                                                   r["produced"], r["received"],
                                                                   r["produced"] - r["received"], r["subscriber_cpu"]))
            else:
                print("%-22s %10.1f %12.2f %10s %10s %8s %16s" % ("no subscriber", r["fps"], r["cpu_ms"], "-", "-",
                                                                 "-", "-"))
        print("%-22s %10.1f %12.2f" % ("floor: memcpy", 1e3 / memcpy_ms, memcpy_ms))
        print("%-22s %10.1f %12.2f" % ("conversion alone", 1e3 / convert_ms, convert_ms))
        print()
        print("%d cameras, hardware trigger at 10 Hz from the board simulator, %dx%d, %d triggers" %
              (args.cameras, WIDTH, HEIGHT, args.triggers))
        print("%-8s %8s %8s %9s %6s %12s %12s" % ("camera", "pulses", "taken", "received", "lost", "gps-stamped",
                                                  "cpu ms/frame"))
        for i, r in enumerate(bench.triggered(args.cameras, args.triggers)):
            print("%-8s %8d %8d %9d %6d %12d %12.2f" % ("cam%02d" % i, r["pulses"], r["taken"], r["received"],
                                                         r["pulses"] - r["received"], r["stamped"], r["cpu_ms"]))
        rospy.signal_shutdown("done")


if __name__ == "__main__":
    main()
