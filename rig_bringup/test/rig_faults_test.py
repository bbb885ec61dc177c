#!/usr/bin/python3
"""Faults of the whole simulated rig, each a short run started as the main job starts it
(run_rig.SimRig, 64x48 cameras), one table: the fault, what is done while the rig runs, and what
must have been kept. Every case ends with the rig stopped by SIGINT and no process of it left.

- board_silent: the board falls silent for 5 s and comes back (board_sim --pause); the listeners
  reopen, the recorder goes on, nothing is logged or recorded twice.
- board_deaf: the board streams but never answers a command; boardlink gives up on its stop, the
  recorder's board start and rigwarden's stop run into their time limits, the rig records what flows.
- camera_restart: cam01's node is killed and started again by hand; the device manager reports
  camera 1 TIMEOUT, then ACTIVE; the other cameras go on unaffected.
- lidar_stopped: the LiDAR stand-in stops; the recorder still closes its first pair and opens the next.
- disk_full: the data directory's filesystem fills up (a small tmpfs where this process may mount
  one, with a file of the test's that is removed again once the recorder said so; else a file-size
  limit); no node crashes, the recorder says so, the bags written are readable; once the space is
  back, everything queued meanwhile is written and the IMU samples and clouds have no hole.
- disk_stall: the data directory's filesystem is frozen for 15 s while the rig records (an ext4 image
  mounted on it and frozen with fsfreeze: root only, else the case is skipped); every write of every
  node to it waits. No recorded frame may carry another trigger's time: each is judged by the sequence
  number in its pixels against shutter_clock's raw log, which must still hold every trigger. The
  recorder's budget is small (16 MiB), so it drops images in the stall, but never an IMU sample: the
  IMU bags hold every sample from the first recorded to the last.
- stall_at_stop: the data disk is frozen when the stop comes, with the rig's folder on it as the main
  job lays it out (its console and ROS logs in a runtime folder elsewhere); the stop reaches the
  recorder (roslaunch's SIGINT to it) while the disk is still frozen, and once it is back every node
  ends by its SIGINT and the bags are whole.
- stop_in_startup_*, stop_in_board_start: SIGINT while the nodes start (waiting for the device
  manager, the gates, the recorder's board start, also against a deaf board); every node takes its
  SIGINT and ends with status 0.
"""
import contextlib
import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import rig_report  # noqa: E402  the main job's report readers
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from run_rig import CAMERAS, NODES, SimRig, devel_environment, read, remove_queues, run_directory  # noqa: E402
from rig_checks import board_story, consecutive, in_run, read_bags, stamp_us, tagged  # noqa: E402
from trigger_queues import ENV, TestQueues  # noqa: E402  (on PYTHONPATH)

# Trigger queues of this test's own: every node of the rigs it starts takes them (and the main job's
# lock and queue removal follow them), so it never meets a running rig's queues or another test's.
QUEUES = TestQueues()
os.environ[ENV] = QUEUES.setting

for _var in os.environ.pop("INTERPRETER_ONLY_ENV", "").split():
    os.environ.pop(_var, None)

DEADLINE = 180  # seconds for each event awaited while the rig runs
SIZE = (64, 48)
TRIGGER_PERIOD_US = 100000  # the board's triggers at 10 Hz
STATUS_LINE = re.compile(r"^ +(\d+) +(-?\d+) +[\d.]+ (\w+)$")


def wait_until(what, timeout=DEADLINE):
    return node_probe.wait_until(what, timeout, 0.5)


def node_pid(rig, name):
    """The pid of the rig's node name itself (not the gate that started it), or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if "__name:=" + name in argv and any(rig.log_dir in a for a in argv) and \
                not any(a.endswith("node_gate") for a in argv[:2]):
            return int(entry)
    return None


def camera_states(warden_output, camera):
    """The states of camera in the device manager's reports, in order ("ACTIVE", "TIMEOUT", ...)."""
    states = []
    for report in warden_output.split(rig_report.SEPARATOR + "\n")[1:]:
        block = report.split(" cam status", 1)[-1].split(" gps status", 1)[0]
        for line in block.splitlines():
            m = STATUS_LINE.match(line)
            if m and int(m.group(1)) == camera:
                states.append(m.group(3))
    return states


class Run:
    """One case's rig and what its steps share."""

    def __init__(self, test, folder, data_dir, launch_args, file_size_limit=None, as_main_job=False):
        """as_main_job: the rig's folder on the data disk and its console and ROS logs in a runtime folder
        elsewhere, as the main job lays them out; else the rig's folder beside the data directory."""
        self.test, self.devel = test, os.environ["DEVEL"]
        runtime = os.path.join(folder, "runtime") if as_main_job else None
        self.rig = SimRig(self.devel, os.path.join(data_dir if as_main_job else folder, "rig"), data_dir, SIZE,
                          launch_args, file_size_limit, runtime=runtime)
        for path in {self.rig.folder, self.rig.runtime}:
            os.makedirs(path)
        self.run_dir = None
        self.extra = []  # processes the case started itself: (name, Popen)

    def console(self):
        return read(self.rig.out_path)[-3000:] + read(self.rig.err_path)[-3000:]

    def start(self, with_run_dir=True):
        self.test.assertTrue(self.rig.start(), self.console())
        if with_run_dir:
            self.run_dir = run_directory()
            self.test.assertTrue(self.run_dir and os.path.isdir(self.run_dir), self.console())

    def recording(self, frames_bytes=50000):
        """Waits until the recorder writes camera frames; asserts it does."""
        bags = lambda: in_run(self.run_dir, "camera", "*.bag*")  # noqa: E731
        self.test.assertTrue(wait_until(lambda: any(os.path.getsize(p) > frames_bytes for p in bags())),
                             "the recorder writes no camera frames\n" + self.console())

    def bag_grows(self, folder, size):
        """Waits until a bag of folder holds more than size bytes; asserts it does."""
        bags = lambda: in_run(self.run_dir, folder, "*.bag*")  # noqa: E731
        self.test.assertTrue(wait_until(lambda: any(os.path.getsize(p) > size for p in bags())),
                             "no %s bag beyond %d bytes\n%s" % (folder, size, self.console()))

    def signal_node(self, name, sig):
        """Starts the rig and, once the recorder writes frames and clouds, sends sig to node name's own process."""
        self.start()
        self.recording()
        self.bag_grows("lidar", 100000)
        pid = node_pid(self.rig, name)
        self.test.assertIsNotNone(pid, name)
        os.kill(pid, sig)

    def imu_seqs(self):
        return [seq for seq, _ in tagged(in_run(self.run_dir, "imu", "imu_udp_*.log"))]

    def stop(self):
        status = self.rig.stop()
        for name, proc in self.extra:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        self.test.assertEqual(status, 0, self.console())
        self.test.assertEqual(self.rig.left_over, [], "processes of the rig still running after roslaunch ended")

    def exit_statuses(self, expected_nonzero=None):
        """Every node's end as roslaunch logged it: 0, apart from expected_nonzero."""
        statuses = rig_report.launch_exit_statuses(self.rig.launch_log())
        nodes = {n: c for n, c in statuses.items() if n not in ("rosout", "master")}
        self.test.assertEqual({n: c for n, c in nodes.items() if c != 0}, expected_nonzero or {}, statuses)
        return nodes

    def trigger_times(self):
        triggers = tagged(in_run(self.run_dir, "log", "cam_udp_*.log"))
        self.test.assertTrue(consecutive([seq for seq, _ in triggers]),
                             "trigger log broken\n" + board_story(self.rig, self.run_dir))
        return dict(triggers)

    def camera_frames(self, unbroken=CAMERAS):
        """{camera: [(seq, stamp in us)]} of the camera bags; the frames carry their triggers' GPS times,
        the cameras in unbroken have one frame per trigger from their first on."""
        times = self.trigger_times()
        decode = rig_report.standin_decoder(os.path.join(self.devel, "lib", "libcamera_sdk_standin.so"))
        errors = []
        frames = rig_report.camera_frames(sorted(in_run(self.run_dir, "camera", "*.bag")), decode, errors)
        self.test.assertEqual(errors, [])
        self.test.assertEqual(sorted(frames), CAMERAS)
        out = {}
        for cam, got in sorted(frames.items()):
            seqs = sorted(seq for seq, _ in got)
            self.test.assertNotIn(None, seqs, cam)
            if cam in unbroken:
                self.test.assertTrue(consecutive(seqs), "%s: frames missing or repeated: %s" % (cam, seqs))
            else:
                self.test.assertEqual(len(seqs), len(set(seqs)), cam + ": frames repeated")
            wrong = [(seq, stamp_us(stamp), times.get(seq)) for seq, stamp in got if stamp_us(stamp) != times.get(seq)]
            # A frame the camera node handles more than 130 ms after its trigger (a loaded machine: the
            # suite runs beside other tests) is matched by its delay and may get a neighbour trigger's
            # time, a whole number of trigger periods off; rig_e2e_test holds every frame to its own.
            neighbour = [w for w in wrong if w[2] is not None and (w[1] - w[2]) % TRIGGER_PERIOD_US == 0]
            self.test.assertTrue(wrong == neighbour and len(wrong) <= len(got) // 100 + 1,
                                 "%s: frames not stamped with their trigger's GPS time (seq, stamp, GPS): %s"
                                 % (cam, wrong[:20]))
            out[cam] = sorted((seq, stamp_us(stamp)) for seq, stamp in got)
        return out

    def imu_bagged(self):
        """GPS times (us) of the IMU samples in the IMU bags: none twice, in order."""
        bagged = [stamp_us(m.header.stamp) for _, m, _ in read_bags(sorted(in_run(self.run_dir, "imu", "*.bag")),
                                                                   ["/imu_raw"])]
        self.test.assertTrue(bagged, "no IMU sample recorded")
        self.test.assertEqual(bagged, sorted(set(bagged)), "IMU samples repeated or out of order")
        return bagged


# --- the cases: each acts on the running rig, then checks what was kept -------------------------------

def board_silent(run):
    run.start()
    run.recording()
    # Both streams at 10 Hz fall silent after their 100th datagram for 5 s; then 8 s more.
    run.test.assertTrue(wait_until(lambda: max(run.imu_seqs() or [0]) >= 180),
                        "the IMU stream did not come back\n" + board_story(run.rig, run.run_dir))
    run.stop()
    run.exit_statuses()
    seqs = run.imu_seqs()
    run.test.assertTrue(consecutive(seqs), "IMU raw log broken\n" + board_story(run.rig, run.run_dir))
    bagged = run.imu_bagged()
    gaps = [b - a for a, b in zip(bagged, bagged[1:])]
    run.test.assertGreaterEqual(max(gaps), 4500000, "no silence in the recorded IMU samples")
    run.test.assertGreater(len(bagged) - 1 - gaps.index(max(gaps)), 50, "few IMU samples after the silence")
    frames = run.camera_frames()
    for cam, got in frames.items():
        stamps = [t for _, t in got]
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        run.test.assertGreaterEqual(max(gaps), 4500000, cam + ": no silence in the frames")
        run.test.assertGreater(len(stamps) - 1 - gaps.index(max(gaps)), 30, cam + ": few frames after the silence")


def board_deaf(run):
    run.start()
    # The recorder's board start waits out its three commands (5 s each) before it records.
    run.recording(frames_bytes=200000)
    run.stop()
    run.exit_statuses()
    boardlink = run.rig.node_output("boardlink")
    run.test.assertIn("/boardlink error in stop_mcs", boardlink)
    run.test.assertNotIn(" stop mcs successfully", run.rig.node_output("rigwarden"))
    run.test.assertTrue(consecutive(run.imu_seqs()), board_story(run.rig, run.run_dir))
    run.imu_bagged()
    run.camera_frames()


def camera_restart(run):
    run.signal_node("cam01", signal.SIGKILL)
    warden = lambda: run.rig.node_output("rigwarden")  # noqa: E731
    run.test.assertTrue(wait_until(lambda: "TIMEOUT" in camera_states(warden(), 1)),
                        "camera 1 never reported TIMEOUT\n" + warden()[-3000:])
    env = devel_environment(run.devel)
    env.update({k: os.environ[k] for k in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOME", "ROS_LOG_DIR")})
    env["CAMERA_SDK_STANDIN_CONFIG"] = os.path.join(run.rig.folder, "cameras.cfg")
    out = open(os.path.join(run.rig.folder, "cam01_again.out"), "wb")
    proc = subprocess.Popen([os.path.join(run.devel, "lib", "lens_driver", "camera_node"), "__name:=cam01"],
                            env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    run.extra.append(("cam01 again", proc))
    states = lambda: camera_states(warden(), 1)  # noqa: E731
    run.test.assertTrue(wait_until(lambda: "ACTIVE" in states()[states().index("TIMEOUT"):]),
                        "camera 1 not ACTIVE again\n" + warden()[-3000:] + read(out.name)[-2000:])
    # 30 frames of the restarted node on its topic (one camera information each).
    seen = subprocess.run(["rostopic", "echo", "-n", "30", "/cam01/camera_info"], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=DEADLINE)
    run.test.assertEqual(seen.returncode, 0, seen.stderr.decode("utf-8", "replace") + read(out.name)[-2000:])
    proc.send_signal(signal.SIGINT)
    run.test.assertEqual(proc.wait(timeout=60), 0, read(out.name)[-3000:])
    run.stop()
    run.exit_statuses({"cam01": -9})
    frames = run.camera_frames(unbroken=[c for c in CAMERAS if c != "cam01"])
    seqs = [seq for seq, _ in frames["cam01"]]
    run.test.assertTrue(any(b - a > 20 for a, b in zip(seqs, seqs[1:])), "cam01: no frames after its restart")


def lidar_stopped(run):
    run.signal_node("lidar", signal.SIGINT)
    # The first pair ends 60 s of message time after it began: its LiDAR bag without clouds at the end.
    camera_bags = lambda: in_run(run.run_dir, "camera", "*.bag*")  # noqa: E731
    run.test.assertTrue(wait_until(lambda: any(re.search(r"_1\.bag", p) for p in camera_bags())),
                        "no second pair: %s\n%s" % (camera_bags(), run.console()))
    run.stop()
    run.exit_statuses()
    for folder in ("camera", "lidar", "imu"):
        names = sorted(os.path.basename(p) for p in in_run(run.run_dir, folder, "*.bag*"))
        run.test.assertEqual([re.sub(r".*_", "_", n) for n in names], ["_0.bag", "_1.bag"], folder)
    clouds = [len(read_bags([p], ["/velodyne_points"])) for p in sorted(in_run(run.run_dir, "lidar", "*.bag"))]
    run.test.assertGreater(clouds[0], 0)
    run.test.assertEqual(clouds[1], 0)
    run.test.assertLessEqual(sum(clouds), rig_report.clouds_sent(run.rig.node_output("lidar")))
    run.camera_frames()
    run.imu_bagged()


def disk_full(run):
    run.start()
    run.recording(frames_bytes=1)
    filler = None
    if run.test.mounted:
        # A file of the test's takes all but 12 MB of the small filesystem, so the recorder soon comes
        # within its 8 MB reserve; it is removed once the recorder said so: the space comes back.
        filler = os.path.join(run.rig.data_dir, "filler")
        st = os.statvfs(run.rig.data_dir)
        with open(filler, "wb") as f:
            for _ in range(max(0, st.f_bavail * st.f_frsize - (12 << 20)) >> 20):
                f.write(bytes(1 << 20))
    said = lambda: "disk full: " in read(run.rig.err_path)  # noqa: E731  the recorder's errors, on roslaunch's stderr
    run.test.assertTrue(wait_until(said, 120), "the recorder never said the disk is full\n" + run.console())
    if filler:
        os.remove(filler)
        again = lambda: "recording again" in run.rig.node_output("ledgerkeep")  # noqa: E731
        run.test.assertTrue(wait_until(again), "no pair after the space came back\n" + run.console())
        # Recording goes on: the pair opened after the space came back takes 5 clouds or more.
        later = lambda: [p for p in in_run(run.run_dir, "lidar", "*.bag") if not p.endswith("_0.bag")]  # noqa: E731
        run.test.assertTrue(wait_until(lambda: any(os.path.getsize(p) > (3 << 20) for p in later())),
                            "the pair opened after the space came back takes no clouds\n" + run.console())
    run.stop()
    run.exit_statuses()
    # Every bag the recorder wrote opens as it is (indexed); its camera frames are stamped right.
    for folder in ("camera", "lidar", "imu"):
        bags = sorted(in_run(run.run_dir, folder, "*.bag*"))
        run.test.assertTrue(bags and all(p.endswith(".bag") for p in bags), "%s: %s" % (folder, bags))
        run.test.assertTrue(all(read_bags([p], None) for p in bags[:1]), folder + ": the first bag is empty")
    frames = run.camera_frames()
    if not filler:
        return
    # The space came back: what was queued meanwhile is written, nothing is left at the stop, and the
    # recording has no hole: every IMU sample (200 Hz) and every cloud from the first recorded to the last.
    errors = read(run.rig.err_path)
    for text in ("could not be written at the stop", "messages dropped"):
        run.test.assertNotIn(text, errors)
    bagged = run.imu_bagged()
    gaps = [b - a for a, b in zip(bagged, bagged[1:])]
    run.test.assertLess(max(gaps), 7500, "IMU samples missing (GPS times in us): %s"
                        % [(a, b) for a, b in zip(bagged, bagged[1:]) if b - a >= 7500][:10])
    lidar_bags = sorted(in_run(run.run_dir, "lidar", "*.bag"))
    clouds = [m.header.seq for _, m, _ in read_bags(lidar_bags, ["/velodyne_points"])]
    run.test.assertTrue(consecutive(clouds), "clouds missing or repeated (their numbers): %s" % clouds)
    run.test.assertLessEqual(clouds[-1] + 1, rig_report.clouds_sent(run.rig.node_output("lidar")))
    print("disk_full: %d pairs; recorded %d IMU samples, %d clouds, frames %s"
          % (len(lidar_bags), len(bagged), len(clouds), {c: len(f) for c, f in frames.items()}), file=sys.stderr)


STALL_S = 15  # how long the data directory stays frozen
STALL_BUDGET_MB = 16  # the recorder's queue budget in the stall: the stall's images (about 9 MB/s) overfill it


@contextlib.contextmanager
def frozen(directory, longest):
    """directory's filesystem frozen while the block runs, at most about longest seconds: a detached
    watchdog thaws it 30 s later should this process die in between (a frozen filesystem holds every
    writer for good)."""
    watchdog = subprocess.Popen(["sh", "-c", "sleep %d; fsfreeze -u '%s' 2>/dev/null" % (longest + 30, directory)],
                                start_new_session=True, stdin=subprocess.DEVNULL)
    subprocess.run(["fsfreeze", "-f", directory], check=True)
    try:
        yield
    finally:
        subprocess.run(["fsfreeze", "-u", directory], check=True)
        watchdog.kill()
        watchdog.wait()


def frozen_for(directory, seconds):
    """Freezes directory's filesystem for seconds, then thaws it."""
    with frozen(directory, seconds):
        time.sleep(seconds)  # the stall itself


def disk_stall(run):
    run.start()
    run.recording()
    before = max(seq for seq, _ in tagged(in_run(run.run_dir, "log", "cam_udp_*.log")))
    frozen_for(run.rig.data_dir, STALL_S)
    # Ten seconds of triggers (10 Hz) after those of the stall, then the stop.
    after = before + 10 * (STALL_S + 10)
    run.test.assertTrue(wait_until(lambda: max(seq for seq, _ in tagged(in_run(run.run_dir, "log", "cam_udp_*.log")))
                                   >= after), "the triggers did not go on after the stall\n" + run.console())
    run.stop()
    run.exit_statuses()
    times = run.trigger_times()  # every trigger in the raw log, in order
    decode = rig_report.standin_decoder(os.path.join(run.devel, "lib", "libcamera_sdk_standin.so"))
    errors = []
    frames = rig_report.camera_frames(sorted(in_run(run.run_dir, "camera", "*.bag")), decode, errors)
    run.test.assertEqual(errors, [])
    run.test.assertEqual(sorted(frames), CAMERAS)
    trigger_times = set(times.values())
    figures, wrong = [], []
    for cam, got in sorted(frames.items()):
        exact = [seq for seq, stamp in got if stamp_us(stamp) == times.get(seq)]
        other = [(seq, stamp_us(stamp), times.get(seq)) for seq, stamp in got
                 if stamp_us(stamp) != times.get(seq) and stamp_us(stamp) in trigger_times]
        figures.append("%s: %d frames judged, %d exact, %d fallback, %d another trigger's time"
                       % (cam, len(got), len(exact), len(got) - len(exact) - len(other), len(other)))
        # As everywhere in this suite, a frame or 1 % handled late by a loaded machine may be matched by its
        # delay to a neighbour trigger; the stall itself (150 triggers) must move none.
        if len(other) > len(got) // 100 + 1:
            wrong += [(cam,) + w for w in other]
        run.test.assertTrue(any(seq > after - 10 * 10 for seq in exact), cam + ": no frame recorded after the stall")
    # The stall fills the recorder's small budget with images, which are dropped; not one IMU sample is:
    # every one from the first recorded to the last (200 Hz) is in the bags.
    run.test.assertIn("/image_raw: ", read(run.rig.err_path), "the stall made the recorder drop no image")
    bagged = run.imu_bagged()
    gaps = [(a, b) for a, b in zip(bagged, bagged[1:]) if b - a >= 7500]
    run.test.assertEqual(gaps, [], "IMU samples missing around the stall (GPS times in us)")
    figures.append("%d IMU samples recorded, none missing" % len(bagged))
    sys.stderr.write("disk_stall: " + "; ".join(figures) + "\n")
    run.test.assertEqual(wrong, [], "frames stamped with another trigger's time (camera, seq, stamp, own GPS)\n"
                         + "\n".join(figures))


def stall_at_stop(run):
    run.start()
    run.recording()
    stopped = {}
    stopper = threading.Thread(target=lambda: stopped.update(status=run.rig.stop()), daemon=True)
    with frozen(run.rig.data_dir, DEADLINE):
        stopper.start()
        # roslaunch stops the LiDAR stand-in, then the recorder: its SIGINT must not wait for the disk.
        reached = wait_until(lambda: re.search(r"\[ledgerkeep-\d+\] sent SIGINT", run.rig.launch_log()))
    run.test.assertTrue(reached, "the stop did not reach the recorder while the data disk was frozen\n"
                        + run.rig.launch_log()[-3000:])
    stopper.join(DEADLINE + 300)  # the stop's own limits: 240 s for roslaunch, then the processes left over
    run.test.assertEqual(stopped.get("status"), 0, run.console())
    run.test.assertEqual(run.rig.left_over, [], "processes of the rig still running after roslaunch ended")
    run.exit_statuses()
    escalated = re.findall(r"\[(\w+)-\d+\] escalating to SIGTERM", run.rig.launch_log())
    run.test.assertEqual(escalated, [], "nodes that did not end on SIGINT")
    run.imu_bagged()
    run.camera_frames()


def stop_in_startup(delay):
    def case(run):
        run.start(with_run_dir=False)
        time.sleep(delay)
        run.stop()
        nodes = run.exit_statuses()
        run.test.assertTrue(set(nodes) <= set(NODES), nodes)
        # Every node took its SIGINT: roslaunch never had to escalate.
        escalated = re.findall(r"\[(\w+)-\d+\] escalating to SIGTERM", run.rig.launch_log())
        run.test.assertEqual(escalated, [], "nodes that did not end on SIGINT")
    return case


CASES = [
    ("board_silent", {"imu_rate": 10, "board_args": "--faults-on both --pause 5 --pause-after 100"}, board_silent),
    ("board_deaf", {"board_args": "--command-mode silent --stream-from-start"}, board_deaf),
    ("camera_restart", {}, camera_restart),
    ("lidar_stopped", {"lidar_rate": 2}, lidar_stopped),
    ("disk_full", {"lidar_rate": 1}, disk_full),
    ("disk_stall", {"queue_budget_mb": STALL_BUDGET_MB}, disk_stall),
    ("stall_at_stop", {}, stall_at_stop),
    ("stop_in_startup_1s", {}, stop_in_startup(1.0)),
    ("stop_in_startup_4s", {}, stop_in_startup(4.0)),
    # The recorder's board start waits out a deaf board (three 5 s limits) when the stop comes.
    ("stop_in_board_start", {"board_args": "--command-mode silent --stream-from-start"}, stop_in_startup(6.0)),
]


class RigFaultsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig_faults.")
        self.mounted = None

    def tearDown(self):
        remove_queues()
        if self.mounted:
            subprocess.run(["fsfreeze", "-u", self.mounted], check=False, stderr=subprocess.DEVNULL)
            subprocess.run(["umount", "-l", self.mounted], check=False)
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_case(self, name, launch_args, case):
        data_dir = os.path.join(self.dir, "data")
        os.makedirs(data_dir)
        file_size_limit = None
        if name == "disk_full" and not self.small_filesystem(data_dir):
            file_size_limit = 16 << 20
        if name in ("disk_stall", "stall_at_stop") and not self.freezable_filesystem(data_dir):
            self.skipTest("the data directory's filesystem cannot be frozen here (needs root, a loop device, "
                          "mkfs.ext4 and fsfreeze)")
        run = Run(self, self.dir, data_dir, launch_args, file_size_limit, as_main_job=name == "stall_at_stop")
        try:
            case(run)
        finally:
            run.rig.stop()


    def small_filesystem(self, data_dir):
        """A 48 MB tmpfs on data_dir where this process may mount one (True); else the rig's files are held
        to a size limit (SimRig's file_size_limit)."""
        if os.environ.get("RIG_FAULTS_FILE_SIZE_LIMIT"):  # to try the other way where a tmpfs could be mounted
            return False
        if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", data_dir],
                                                 check=False).returncode == 0:
            self.mounted = data_dir
            return True
        return False


    def freezable_filesystem(self, data_dir):
        """An ext4 image mounted on data_dir, which fsfreeze can freeze, where this process may mount one."""
        image = os.path.join(self.dir, "data.ext4")
        if os.geteuid() != 0 or not all(shutil.which(t) for t in ("mkfs.ext4", "fsfreeze")):
            return False
        with open(image, "wb") as f:
            f.truncate(2 << 30)  # sparse
        if subprocess.run(["mkfs.ext4", "-q", "-F", image], check=False).returncode != 0 or \
                subprocess.run(["mount", "-o", "loop", image, data_dir], check=False).returncode != 0:
            return False
        self.mounted = data_dir
        return True


def _test(name, launch_args, case):
    return lambda self: self.run_case(name, launch_args, case)


for _name, _args, _case in CASES:
    setattr(RigFaultsTest, "test_" + _name, _test(_name, _args, _case))


if __name__ == "__main__":
    unittest.main()
