#!/usr/bin/python3
"""Runs the rig on this machine: every node against the board simulator on 127.0.0.1.

A private ROS master on a free loopback port; board_sim plays the synchronisation board (IMU,
camera trigger and sync datagrams, TCP command port, serial text on a pseudo-terminal); the
device manager makes the run directory below the data root; boardlink starts the board's IMU and
camera streams once inertia_tap and shutter_clock report ready; wireport logs the board's serial
text. The script itself is a rospy node of the graph: it collects the trigger records on
"/cam_sync_ros_msg" and prints a progress line while the rig records. After the given time every
node is stopped with SIGINT and the run report (rig_report.py) is printed and written into the run
directory as rig_report.json.

    scripts/run_rig.py <devel dir> <data root> <seconds>
"""
import glob
import os
import re
import signal
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common", "python"))
from ros_graph import RosGraph, free_loopback_port  # noqa: E402
import rig_report  # noqa: E402

DEADLINE = 30  # seconds for a node to come up
CAMERAS = ["cam%02d" % i for i in range(4)]


class Watcher:
    """What the script sees of the running rig: the trigger records on "/cam_sync_ros_msg" (kept
    for the report), the frames on "/camNN/camera_info" (one per published image; the images
    themselves are not taken) and, from the run directory, the IMU samples logged and the bags' size."""

    def __init__(self):
        import rospy
        from common.msg import cam_sync_ros_msg
        from sensor_msgs.msg import CameraInfo

        self.lock = threading.Lock()
        self.records = []
        self.frames = 0
        self.run_dir = None
        self._samples = 0
        self._text_logs = {}  # path -> bytes already counted
        self.sync = rospy.Subscriber("/cam_sync_ros_msg", cam_sync_ros_msg, self._on_record, queue_size=10000)
        self.infos = [rospy.Subscriber("/%s/camera_info" % cam, CameraInfo, self._on_frame, queue_size=100)
                      for cam in CAMERAS]

    def _on_record(self, rec):
        with self.lock:
            self.records.append((rec.seq, rec.gpstime))

    def _on_frame(self, _):
        with self.lock:
            self.frames += 1

    def samples(self):
        """IMU samples in inertia_tap's text logs so far (one line each), reading only what is new."""
        for path in glob.glob(os.path.join(self.run_dir or "/nonexistent", "imu", "imu_udp_*.txt")):
            done = self._text_logs.get(path, 0)
            with open(path, "rb") as f:
                f.seek(done)
                data = f.read()
            # Count whole lines only; a line being written is counted once it is complete.
            end = data.rfind(b"\n") + 1
            self._samples += data[:end].count(b"\n")
            self._text_logs[path] = done + end
        return self._samples

    def bag_bytes(self):
        if not self.run_dir:
            return 0
        total = 0
        for path in glob.glob(os.path.join(self.run_dir, "*", "*.bag*")):
            try:
                total += os.path.getsize(path)
            except OSError:  # a bag the recorder removed meanwhile
                pass
        return total

    def progress(self, elapsed, seconds):
        with self.lock:
            frames = self.frames
        return "rig: %3.0f s of %.0f: frames %d, IMU samples %d, bags %.1f MB" % (
            elapsed, seconds, frames, self.samples(), self.bag_bytes() / 1e6)

    def close(self):
        self.sync.unregister()
        for sub in self.infos:
            sub.unregister()


def run_directory():
    """The run directory, as the device manager answers it to every node; None when it does not answer."""
    import rospy
    from common.srv import data_save_path_ros_srv

    try:
        rospy.wait_for_service("/rigwarden/data_save_path_srv", DEADLINE)
        return rospy.ServiceProxy("/rigwarden/data_save_path_srv", data_save_path_ros_srv)("rig_report").path
    except (rospy.ROSException, rospy.ServiceException):
        return None


def record(watcher, seconds):
    """Waits seconds while printing the progress: in place once a second on a terminal, a plain
    line every 5 s otherwise. Ctrl-C ends the wait early; the rig is then stopped and reported."""
    tty = sys.stdout.isatty()
    start = time.monotonic()
    step = 1.0 if tty else 5.0
    try:
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= seconds:
                break
            time.sleep(min(step - elapsed % step, seconds - elapsed))
            line = watcher.progress(min(time.monotonic() - start, seconds), seconds)
            sys.stdout.write("\r\033[K" + line if tty else line + "\n")
            sys.stdout.flush()
    except KeyboardInterrupt:
        sys.stdout.write("\nrig: interrupted after %.0f s\n" % (time.monotonic() - start))
    if tty:
        sys.stdout.write("\n")


def main():
    devel, data_root, seconds = sys.argv[1], os.path.abspath(sys.argv[2]), float(sys.argv[3])
    os.makedirs(data_root, exist_ok=True)
    sys.path.insert(0, os.path.join(devel, "lib", "python3", "dist-packages"))  # the rig's messages
    exe = lambda pkg, name: os.path.join(devel, "lib", pkg, name)  # noqa: E731
    ports = {
        "command": free_loopback_port(),
        "imu": free_loopback_port(socket.SOCK_DGRAM),
        "trigger": free_loopback_port(socket.SOCK_DGRAM),
        "sync": free_loopback_port(socket.SOCK_DGRAM),
    }
    wire_dir = os.path.join(data_root, "wireport")
    os.makedirs(wire_dir, exist_ok=True)
    wire_before = set(os.listdir(wire_dir))

    with RosGraph() as graph:
        import rospy

        print("rig: ROS master %s; board simulator on 127.0.0.1 (command %d, IMU %d, trigger %d, sync %d)"
              % (graph.master_uri, ports["command"], ports["imu"], ports["trigger"], ports["sync"]))
        rospy.init_node("rig_runner", disable_signals=True)
        watcher = Watcher()
        sim = graph.start([exe("board_sim", "board_sim"), "--imu-rate", "200", "--trigger-rate", "10", "--serial-pty",
                           "--command-port", str(ports["command"]), "--imu-port", str(ports["imu"]),
                           "--trigger-port", str(ports["trigger"]), "--sync-port", str(ports["sync"])])
        if not graph.wait_for_output(sim, "board_sim: ready", DEADLINE):
            sys.exit("rig: the board simulator did not start:\n" + graph.output(sim))
        pty = re.search(r"board_sim: serial pty (\S+)", graph.output(sim))

        board = ["_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % ports["command"]]
        nodes = {
            "rigwarden": graph.start([exe("rigwarden", "rigwarden"), "__name:=rigwarden", "_work_dir:=" + data_root,
                                      "_cam_num:=1", "_imu_num:=1", "_gps_num:=1", "_lid_num:=1"] + board),
            "inertia_tap": graph.start([exe("sync_board", "inertia_tap"), "__name:=inertia_tap", "_imu_id:=0",
                                        "_imu_type:=0", "_listen_port:=%d" % ports["imu"]]),
            "shutter_clock": graph.start([exe("sync_board", "shutter_clock"), "__name:=shutter_clock",
                                          "_listen_port:=%d" % ports["trigger"]]),
            "pulse_scribe": graph.start([exe("sync_board", "pulse_scribe"), "__name:=pulse_scribe",
                                         "_listen_port:=%d" % ports["sync"]]),
        }
        # The board's streams start once boardlink sees their listeners ready: every trigger record
        # reaches this script when it listens to shutter_clock before boardlink starts.
        deadline = time.monotonic() + DEADLINE
        while watcher.sync.get_num_connections() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        nodes["boardlink"] = graph.start([exe("sync_board", "boardlink"), "__name:=boardlink", "_work_dir:=" + wire_dir,
                                          "_server_ip:=127.0.0.1", "_server_port:=%d" % ports["command"],
                                          "_imu_num:=1", "_cam_num:=1"])
        if pty:
            nodes["wireport"] = graph.start([exe("sync_board", "wireport"), "__name:=wireport",
                                             "_work_dir:=" + wire_dir, "_serial_path:=" + pty.group(1) + ":115200"])
        watcher.run_dir = run_directory()
        print("rig: recording for %.0f s into %s" % (seconds, watcher.run_dir or "(the device manager did not answer)"))
        record(watcher, seconds)

        # Listeners first, the device manager (which stops the board) last.
        codes = {}
        for name in ["boardlink", "wireport", "pulse_scribe", "shutter_clock", "inertia_tap", "rigwarden"]:
            if name in nodes:
                codes[name] = graph.stop(nodes[name], signal.SIGINT, 30)
                print("rig: %s stopped (exit %s)" % (name, codes[name]))
        graph.stop(sim, signal.SIGINT, 10)
        watcher.close()
        with watcher.lock:
            records = list(watcher.records)
        rospy.signal_shutdown("run done")

        if not watcher.run_dir or not os.path.isdir(watcher.run_dir):
            print("rig: no run directory, no report; the device manager said:\n" + graph.output(nodes["rigwarden"]))
            return 1
        standin = os.path.join(devel, "lib", "libcamera_sdk_standin.so")
        report = rig_report.build_report(
            watcher.run_dir, graph.output(sim), records,
            {name: (codes[name], graph.output(proc)) for name, proc in nodes.items()}, cameras=[],
            side_files=[os.path.join(wire_dir, f) for f in sorted(set(os.listdir(wire_dir)) - wire_before)],
            decode=rig_report.standin_decoder(standin) if os.path.exists(standin) else None)
        print("\n" + rig_report.format_report(report))
        print("\nrig: report written to " + rig_report.write_report(report, watcher.run_dir))
        return 0 if all(code == 0 for code in codes.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
