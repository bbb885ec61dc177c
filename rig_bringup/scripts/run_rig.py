#!/usr/bin/python3
"""Runs the whole simulated rig on this machine (launch/sim.launch) on 127.0.0.1 and reports the run.

roslaunch (through rig_launch.py: a node that refuses its configuration ends the launch, status 1)
starts launch/sim.launch on a free loopback port with free 127.0.0.1 ports for the
board simulator's streams, command port and camera pulses: the board simulator, rigwarden,
inertia_tap, shutter_clock, pulse_scribe, boardlink, readiness_desk, health_scribe, fixport and
wireport (on the simulator's pseudo-terminals), four simulated cameras in trigger mode, the LiDAR
stand-in and the recorder ledgerkeep. The script joins that graph as a rospy node: it collects
the trigger records on "/cam_sync_ros_msg" and prints a progress line while the rig records.
After the given time roslaunch gets SIGINT and stops every node (rigwarden, which stops the
board, after the others: launch/node_gate); the run report (rig_report.py) is printed and written
into the run directory as rig_report.json.

    scripts/run_rig.py <devel dir> <data root> <seconds>

Everything of one run but its data lands in <data root>/rig-<time>/: the camera stand-in's
config, roslaunch's console ("roslaunch.out", "roslaunch.err"), the ROS logs (ros/log/, one
"<node>-N-stdout.log" per node), the nodes' own logs and the links to the pseudo-terminals.
roslaunch's console and the ROS logs are what the stop writes before it reaches the nodes, so
while the rig runs they are kept off the data disk, which may stall (a stop would wait for it and
the rig record on meanwhile): in a folder of RIG_RUNTIME (default: $XDG_RUNTIME_DIR, else
/dev/shm, both memory filesystems), moved into the run's folder once the rig has stopped.
RIG_CAMERA_SIZE=WIDTHxHEIGHT sets the cameras' region (default 320x240; the vehicle's cameras
take 1920x1200).
"""
import ctypes
import errno
import fcntl
import glob
import math
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

# Variables meant for this interpreter alone (a test's sanitizer runtime for the camera stand-in library
# the report reads frames with): the rig started below runs without them.
for _var in os.environ.pop("INTERPRETER_ONLY_ENV", "").split():
    os.environ.pop(_var, None)

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCH_FILE = os.path.join(HERE, "..", "launch", "sim.launch")
sys.path.insert(0, os.path.join(HERE, "..", "..", "common", "python"))  # common's runtime modules
sys.path.insert(0, os.path.join(HERE, "..", "..", "board_wire", "python"))  # and board_wire's
from loopback_ports import free_settled_port  # noqa: E402
import wire_constants  # noqa: E402
import rig_report  # noqa: E402

DEADLINE = 60  # seconds for the graph and the device manager to come up
LAUNCH_DEADLINE = 120  # seconds for roslaunch to start every node before a stop's SIGINT goes to it anyway
STOP_DEADLINE = 240  # seconds for roslaunch to stop every node (its SIGINT timeout is 60 s per node)
LEFT_OVER_GRACE = 30  # seconds for a process left by roslaunch to end on SIGINT, then 10 on SIGTERM
LAUNCHED = "... launch_nodes complete"  # roslaunch's log, once it has started every node
CAMERAS = ["cam%02d" % i for i in range(4)]
NODES = ["board_sim", "rigwarden", "inertia_tap", "shutter_clock", "pulse_scribe", "boardlink", "readiness_desk",
         "health_scribe", "fixport", "wireport"] + CAMERAS + ["ledgerkeep", "lidar"]
QUEUE_KEYS = list(wire_constants.CAM_SYNC_MSG_QUE_KRY[:len(CAMERAS)])  # the trigger queues of cameras 0-3
_PR_SET_PDEATHSIG = 1
# roslaunch's own race at its end: its process monitor's thread clears the set of signals its main
# thread is still taking back (a stop that comes just after roslaunch started its nodes meets it), and
# roslaunch ends with this traceback and status 1 after it had stopped every process. stop() takes that
# status as 0: the rig itself stopped cleanly, which the nodes' statuses and the left-over check tell.
LAUNCH_SHUTDOWN_RACE = re.compile(r"in do_main_thread_jobs\n\s+self\.reacquire_signals\.remove\(s\)\nKeyError: ")


def remove_queues():
    """Removes the cameras' trigger queues, so that no record of an earlier run is taken for this one's."""
    libc = ctypes.CDLL(None)
    for key in queue_keys():
        qid = libc.msgget(key, 0)
        if qid >= 0:
            libc.msgctl(qid, 0, None)  # IPC_RMID


def end_processes(procs):
    """Ends the processes {pid: name}: SIGINT, SIGTERM after LEFT_OVER_GRACE seconds, SIGKILL 10 s
    later. Returns "name (pid)" of each that was still running."""
    if not procs:
        return []
    print("rig: still running after roslaunch ended: %s; SIGINT to them"
          % ", ".join("%s (%d)" % (n, p) for p, n in sorted(procs.items())))
    alive = dict(procs)
    for sig, grace in ((signal.SIGINT, LEFT_OVER_GRACE), (signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        for pid in alive:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while alive and time.monotonic() < deadline:
            time.sleep(0.1)
            alive = {p: n for p, n in alive.items() if running(p)}
        if not alive:
            break
    return ["%s (%d)" % (n, p) for p, n in sorted(procs.items())]


def running(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


def takes_signal(pid, sig):
    """True when process pid has a handler of its own for signal sig, or ignores it (a signal that
    would not end it at once)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            masks = dict(line.split(":", 1) for line in f if line.startswith(("SigCgt:", "SigIgn:")))
        return any(int(masks[k], 16) >> (sig - 1) & 1 for k in ("SigCgt", "SigIgn"))
    except (OSError, KeyError, ValueError):
        return True  # ended meanwhile


def running_processes():
    """(pid, [argument, ...]) of every process running on the machine but this one."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
        except OSError:
            continue  # ended meanwhile
        if argv and running(int(entry)):
            yield int(entry), argv


def devel_environment(devel):
    """This process's environment with the devel space's setup.bash applied."""
    out = subprocess.run(["bash", "-c", '. "%s/setup.bash" && env -0' % devel], check=True, stdout=subprocess.PIPE)
    env = dict(line.split("=", 1) for line in out.stdout.decode().split("\0") if "=" in line)
    env["PATH"] = "/usr/bin:" + env.get("PATH", "")
    return env


def rig_launch_program(devel):
    """roslaunch as the rig runs it (a node that refuses its configuration ends the launch, status 1):
    the install space's rig_launch, else this folder's."""
    installed = os.path.join(devel, "lib", "rig_bringup", "rig_launch")
    return installed if os.access(installed, os.X_OK) else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                          "rig_launch.py")


def camera_size(text):
    """(width, height) of "WIDTHxHEIGHT", or None when it is not two whole numbers from 16 to 8192."""
    m = re.fullmatch(r"\s*(\d{1,4})\s*[xX]\s*(\d{1,4})\s*", text or "")
    if not m:
        return None
    size = int(m.group(1)), int(m.group(2))
    return size if all(16 <= v <= 8192 for v in size) else None


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


class SimRig:
    """launch/sim.launch started by roslaunch with free 127.0.0.1 ports, its console and ROS logs in folder;
    launch_args: more of sim.launch's arguments (e.g. {"lidar_rate": 1}), given as they are.
    devel: a devel space or an install prefix (both hold setup.bash, lib/<package>/ and the Python
    messages); launch_file: the sim.launch to start, a path or (package, file) as roslaunch takes it,
    found in devel's environment (("rig_bringup", "sim.launch"): an install space's
    share/rig_bringup/launch/sim.launch). The recorder's board tool is sim.launch's default, found by
    rosrun in devel's environment, unless launch_args give "boardctl"."""

    def __init__(self, devel, folder, data_dir, size, launch_args=None, file_size_limit=None, launch_file=LAUNCH_FILE,
                 runtime=None):
        self.devel, self.folder, self.data_dir, self.size = os.path.abspath(devel), folder, data_dir, size
        self.launch_file = [os.path.abspath(launch_file)] if isinstance(launch_file, str) else list(launch_file)
        self.launch_args = dict(launch_args or {})
        self.file_size_limit = file_size_limit  # bytes a file of the rig may reach (RLIMIT_FSIZE), None: no limit
        # roslaunch's console and the ROS logs while the rig runs (runtime, off the data disk), else in folder.
        self.runtime = runtime or folder
        self._logs_at(self.runtime)
        self.launch = None
        self.master_uri = None
        self.ports = {}
        self.left_over = []  # the processes of the rig that stop() had to end after roslaunch (names)
        self.launch_race = False  # roslaunch's status 1 came from its own race at its end (LAUNCH_SHUTDOWN_RACE)

    def _logs_at(self, where):
        self.log_dir = os.path.join(where, "ros", "log")
        self.out_path = os.path.join(where, "roslaunch.out")
        self.err_path = os.path.join(where, "roslaunch.err")

    def keep_logs(self):
        """Moves roslaunch's console and the ROS logs from the runtime folder into the run's folder, once
        the rig has stopped. None when they are there (or always were), else why they stay where they are."""
        if self.runtime == self.folder:
            return None
        try:
            for name in sorted(os.listdir(self.runtime)):
                shutil.move(os.path.join(self.runtime, name), os.path.join(self.folder, name))
            os.rmdir(self.runtime)
        except OSError as e:
            return str(e)
        self._logs_at(self.folder)
        self.runtime = self.folder
        return None

    def start(self, stopping=lambda: False):
        """Starts roslaunch and points this process at its master; False when the master does not come up
        (or stopping() turned true first: the rig must still be stopped with stop())."""
        os.makedirs(self.log_dir)
        # The nodes bind these seconds from now: ports below the kernel's ephemeral range, none twice.
        taken = []

        def port(kind=socket.SOCK_STREAM):
            taken.append(free_settled_port(kind, taken))
            return taken[-1]

        master_port = port()
        self.ports = {"command": port(), "sync": port(socket.SOCK_DGRAM), "imu": port(socket.SOCK_DGRAM),
                      "trigger": port(socket.SOCK_DGRAM)}
        pulses = [port(socket.SOCK_DGRAM) for _ in CAMERAS]
        camera_config = os.path.join(self.folder, "cameras.cfg")
        with open(camera_config, "w") as f:
            f.write("# The simulated cameras of this run: board_sim pulses each on its port.\n")
            for i, pulse in enumerate(pulses):
                f.write("camera SIMCAM%d pulse_port=%d delay_ms=40\n" % (i, pulse))
        env = devel_environment(self.devel)
        self.master_uri = "http://127.0.0.1:%d" % master_port
        env.update({"ROS_MASTER_URI": self.master_uri, "ROS_IP": "127.0.0.1",
                    "ROS_HOME": os.path.join(self.runtime, "ros"), "ROS_LOG_DIR": self.log_dir})
        for name in ("ROS_HOSTNAME", "ROS_NAMESPACE"):
            env.pop(name, None)
        args = {"run_dir": self.folder, "data_dir": self.data_dir, "camera_config": camera_config,
                "camera_pulse_ports": ",".join(map(str, pulses)), "command_port": self.ports["command"],
                "sync_port": self.ports["sync"], "imu_port": self.ports["imu"], "trigger_port": self.ports["trigger"],
                "camera_width": self.size[0], "camera_height": self.size[1],
                # Full-size frames need the vehicle's budget to ride out the disk's stalls (with 256 MB
                # the recorder dropped frames at 1920x1200); small ones keep a laptop's memory free.
                "queue_budget_mb": 2048 if self.size[0] * self.size[1] > 640 * 480 else 256}
        args.update(self.launch_args)

        def own_session_stopped_with_us():
            # roslaunch gets Ctrl-C only from this script (one SIGINT, once), and SIGINT should it die.
            ctypes.CDLL(None).prctl(_PR_SET_PDEATHSIG, signal.SIGINT)
            if self.file_size_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (self.file_size_limit, self.file_size_limit))

        remove_queues()
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.launch = subprocess.Popen(
                [rig_launch_program(self.devel), "-p", str(master_port), "--sigint-timeout", "60"] + self.launch_file +
                ["%s:=%s" % kv for kv in args.items()], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                start_new_session=True, preexec_fn=own_session_stopped_with_us)
        for key in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOME", "ROS_LOG_DIR"):
            os.environ[key] = env[key]
        os.environ.pop("ROS_HOSTNAME", None)
        os.environ.pop("ROS_NAMESPACE", None)
        # The rig's messages for this process's rospy node.
        sys.path.insert(0, os.path.join(self.devel, "lib", "python3", "dist-packages"))
        deadline = time.monotonic() + DEADLINE
        while self.launch.poll() is None and time.monotonic() < deadline and not stopping():
            try:
                with xmlrpc.client.ServerProxy(self.master_uri) as master:
                    if master.getPid("/rig_runner")[0] == 1:
                        return True
            except (OSError, xmlrpc.client.Error):
                pass
            time.sleep(0.2)
        return False

    def launched(self):
        """True once roslaunch has started every node of the launch file (its log says so)."""
        return LAUNCHED in self.launch_log()

    def running(self):
        return self.launch is not None and self.launch.poll() is None

    def stop(self):
        """SIGINT to roslaunch and its end; its exit status (None when it had to be killed). Then every
        process of the rig still running is ended (self.left_over: their names, [] when none was).

        roslaunch takes a SIGINT as the order to shut its process monitor down: one that comes while it
        is still starting nodes makes it fail ("cannot add process ... after process monitor has been
        shut down", exit 1) and leaves the nodes started so far to themselves; and a program that gets
        its SIGINT before it has set up its handling of it is killed by it (status -2). So the SIGINT
        waits until roslaunch has started every node and no process of the rig is still starting (at
        most LAUNCH_DEADLINE seconds), however early the stop. roslaunch's status 1 from its own race at
        its end (LAUNCH_SHUTDOWN_RACE) is returned as 0, with self.launch_race true."""
        if self.launch is None:
            return None
        if self.launch.poll() is None:
            deadline = time.monotonic() + LAUNCH_DEADLINE
            while self.launch.poll() is None and time.monotonic() < deadline and \
                    (not self.launched() or self.starting()):
                time.sleep(0.1)
        if self.launch.poll() is None:
            self.launch.send_signal(signal.SIGINT)
        try:
            code = self.launch.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            print("rig: roslaunch did not end %d s after SIGINT; SIGTERM to it" % STOP_DEADLINE)
            self.launch.terminate()
            try:
                self.launch.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.launch.kill()
                self.launch.wait()
            code = None
        self.left_over = end_processes(self.processes())
        self.launch_race = code == 1 and bool(LAUNCH_SHUTDOWN_RACE.search(read(self.err_path))) and \
            "ProcessMonitor exit: pmon has shutdown" in self.launch_log()
        return 0 if self.launch_race else code

    def processes(self):
        """{pid: name} of the processes of this rig still running: roslaunch gives every process it starts
        (master, rosout, nodes, their gates) a log name in this rig's log folder."""
        marker = "__log:=" + self.log_dir + os.sep
        found = {}
        for pid, argv in running_processes():
            logs = [a for a in argv if a.startswith(marker)]
            if logs:
                found[pid] = os.path.basename(logs[0]).rsplit("-", 1)[0]
        return found

    def starting(self):
        """Names of the processes of this rig that cannot take a SIGINT yet: a program without its own
        handling of SIGINT (still starting), and a gate without a stop rank still waiting for its paths
        (it becomes its program, which a SIGINT could meet before it has set up its handling)."""
        marker = "__log:=" + self.log_dir + os.sep
        out = []
        for pid, argv in running_processes():
            logs = [a for a in argv if a.startswith(marker)]
            if not logs:
                continue
            options = argv[:argv.index("--")] if "--" in argv else []
            gate = any(os.path.basename(a) == "node_gate" for a in options)
            # The interpreter of a gate takes SIGINT from its start, the gate's own handling comes with SIGTERM's.
            if gate and "--stop-rank" not in options or not takes_signal(pid, signal.SIGTERM if gate else signal.SIGINT):
                out.append(os.path.basename(logs[0]).rsplit("-", 1)[0])
        return out

    def launch_log(self):
        """roslaunch's own log of this run (every run of this folder's ROS logs is this one's)."""
        paths = {os.path.realpath(p) for p in glob.glob(os.path.join(self.log_dir, "*", "roslaunch-*.log"))}
        return "".join(read(p) for p in sorted(paths))

    def node_output(self, name):
        """A node's console: rigwarden's is on roslaunch's screen, the others' in their stdout logs."""
        if name == "rigwarden":
            return rig_report.screen_output(read(self.out_path))
        paths = {os.path.realpath(p) for p in glob.glob(os.path.join(self.log_dir, "*", "%s-*-stdout.log" % name))}
        return "".join(read(p) for p in sorted(paths))

    def side_files(self):
        """The nodes' own logs of this run, written beside the run directory (wireport's, boardlink's, ...)."""
        return sorted(p for p in glob.glob(os.path.join(self.folder, "*.log"))
                      if os.path.isfile(p) and not os.path.islink(p))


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


def run_directory(stopping=lambda: False, running=lambda: True):
    """The run directory, as the device manager answers it to every node; None when it does not answer
    within DEADLINE seconds, or when stopping() turns true or running() false first."""
    import rospy
    from common.srv import data_save_path_ros_srv

    deadline = time.monotonic() + DEADLINE
    while not stopping() and running():
        try:
            rospy.wait_for_service("/rigwarden/data_save_path_srv", 0.5)
            return rospy.ServiceProxy("/rigwarden/data_save_path_srv", data_save_path_ros_srv)("rig_report").path
        except rospy.ROSException:
            if time.monotonic() >= deadline:
                return None
        except rospy.ServiceException:
            return None
    return None


def join_graph(name, stopping, running):
    """Makes this process the rospy node name of the rig's graph; False when stopping() turns true or
    running() false first. rospy.init_node waits for the master for ever, so it runs on a thread of its
    own that is left behind (a daemon) should the master go away."""
    import rospy

    done = threading.Event()

    def init():
        rospy.init_node(name, disable_signals=True)
        done.set()

    threading.Thread(target=init, daemon=True).start()
    while not done.wait(0.2):
        if stopping() or not running():
            return False
    return True


class StopRequest:
    """SIGINT (Ctrl-C) and SIGTERM ask the main job to stop: the handler only notes it, every wait of the
    script polls it, and the rig is then stopped in order and reported, whenever the signal came."""

    def __init__(self):
        self.event = threading.Event()
        self.signal = None
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, sig, _):
        self.signal = self.signal or signal.Signals(sig).name
        self.event.set()

    def __call__(self):
        return self.event.is_set()

    def wait(self, timeout):
        return self.event.wait(timeout)


def record(watcher, seconds, running, stop):
    """Waits seconds while printing the progress: in place once a second on a terminal, a plain
    line every 5 s otherwise. A stop, or roslaunch ending by itself, ends the wait early; the rig
    is then stopped and reported."""
    tty = sys.stdout.isatty()
    start = time.monotonic()
    step = 1.0 if tty else 5.0
    while running() and not stop():
        elapsed = time.monotonic() - start
        if elapsed >= seconds:
            break
        stop.wait(min(step - elapsed % step, seconds - elapsed))
        line = watcher.progress(min(time.monotonic() - start, seconds), seconds)
        sys.stdout.write("\r\033[K" + line if tty else line + "\n")
        sys.stdout.flush()
    if tty:
        sys.stdout.write("\n")
    if stop():
        print("rig: %s after %.0f s of recording" % (stop.signal, time.monotonic() - start))
    elif not running():
        print("rig: roslaunch ended by itself after %.0f s of recording" % (time.monotonic() - start))


def queue_keys():
    """The trigger queue keys of cameras 0-3 this run uses: the rig's, or the test keys that
    RIG_TEST_QUEUE_KEY_BASE sets (the nodes read the same variable)."""
    base = os.environ.get(wire_constants.CAM_SYNC_TEST_KEY_BASE_ENV)
    return [int(base, 0) + i for i in range(len(CAMERAS))] if base else list(QUEUE_KEYS)


def hold_queues(keys):
    """Takes the machine-wide lock of the trigger queues keys for as long as this process runs.
    Returns None, or why another rig has them: a main job holding the lock, or a trigger listener or
    camera node running on them (started some other way)."""
    path = "/tmp/rig-trigger-queues-%x.lock" % keys[0]  # machine-wide, as the queues are (not TMPDIR)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        holder = os.read(fd, 64).decode("ascii", "replace").strip()
        os.close(fd)
        return "another main job (pid %s) holds %s" % (holder or "?", path)
    os.ftruncate(fd, 0)
    os.write(fd, b"%d\n" % os.getpid())
    _held.append(fd)  # open, and so locked, until the process ends
    users = queue_users(keys)
    return "%s running on them" % ", ".join(users) if users else None


_held = []


def queue_users(keys):
    """"name (pid)" of the trigger listeners and camera nodes running on the queues keys."""
    base = None if keys == list(QUEUE_KEYS) else keys[0]
    users = []
    for pid, argv in running_processes():
        name = os.path.basename(argv[0])
        if name not in ("shutter_clock", "camera_node"):
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            theirs = env.get(wire_constants.CAM_SYNC_TEST_KEY_BASE_ENV.encode())
            theirs = int(theirs, 0) if theirs else None
        except (OSError, ValueError):
            continue
        if theirs == base:
            users.append("%s (%d)" % (name, pid))
    return users


def new_folder(data_root):
    """A runtime folder of this run's own: rig-<date-time>, or rig-<date-time>_2, _3, ... when another
    run started in the same second."""
    stem = os.path.join(data_root, "rig-" + time.strftime("%Y-%m-%d-%H-%M-%S"))
    os.makedirs(data_root, exist_ok=True)
    for n in range(1, 1000):
        folder = stem if n == 1 else "%s_%d" % (stem, n)
        try:
            os.mkdir(folder)
            return folder
        except FileExistsError:
            continue
    raise FileExistsError(stem + "_999")


def runtime_folder(folder):
    """(a new folder for roslaunch's console and the ROS logs of the run in folder while the rig runs, None)
    in RIG_RUNTIME, else $XDG_RUNTIME_DIR, else /dev/shm; (None, why) when none can be made."""
    base = os.environ.get("RIG_RUNTIME") or os.environ.get("XDG_RUNTIME_DIR") or "/dev/shm"
    try:
        os.makedirs(base, exist_ok=True)
        return tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=base), None
    except OSError as e:
        return None, "no runtime folder in %s (%s)" % (base, e.strerror or e)


def recording_seconds(text):
    """The recording time text gives (seconds: a finite number above 0), None for any other text."""
    try:
        seconds = float(text)
    except ValueError:
        return None
    return seconds if math.isfinite(seconds) and seconds > 0 else None


def data_root_problem(path):
    """Why path cannot hold the runs (None when it can), making it when it is missing: roslaunch splits
    its arguments at blanks, so a path with one would reach four nodes cut in two."""
    if any(c.isspace() for c in path):
        return "holds a blank, which roslaunch would split the nodes' arguments at"
    if os.path.lexists(path) and not os.path.isdir(path):
        return "is not a folder"
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        return "cannot be made: " + (e.strerror or str(e))
    if not os.access(path, os.W_OK | os.X_OK):
        return "cannot be written to (%s)" % os.strerror(errno.EROFS if is_read_only(path) else errno.EACCES)
    return None


def is_read_only(path):
    try:
        return bool(os.statvfs(path).f_flag & os.ST_RDONLY)
    except OSError:
        return False


def settings(argv):
    """(devel, data root, seconds, (width, height)) of the command line and RIG_CAMERA_SIZE; exits with
    one line naming the setting when one is wrong, before anything is made but the data root itself."""
    if len(argv) != 4:
        sys.exit("usage: run_rig.py <devel dir> <data root> <seconds>")
    devel, data_text, seconds_text = argv[1:]
    seconds = recording_seconds(seconds_text)
    if seconds is None:
        sys.exit("rig: RIG_SECONDS (the recording time) must be a number of seconds above 0, e.g. 60, but it is "
                 "\"%s\"" % seconds_text)
    size = camera_size(os.environ.get("RIG_CAMERA_SIZE", "320x240"))
    if size is None:
        sys.exit("rig: RIG_CAMERA_SIZE must be WIDTHxHEIGHT (16 to 8192 each, e.g. 1920x1200), but it is \"%s\""
                 % os.environ["RIG_CAMERA_SIZE"])
    data_root = os.path.abspath(data_text)
    problem = data_root_problem(data_root)
    if problem:
        sys.exit("rig: RIG_DATA (where the runs go) \"%s\" %s; nothing was started" % (data_text, problem))
    return devel, data_root, seconds, size


def main():
    devel, data_root, seconds, size = settings(sys.argv)
    stop = StopRequest()
    busy = hold_queues(queue_keys())
    if busy:
        print("rig: another rig is running on this machine: %s. The cameras' trigger queues are machine-wide, "
              "so this run does not start; nothing of the other rig was touched." % busy)
        return 1
    try:
        folder = new_folder(data_root)
    except OSError as e:
        print("rig: RIG_DATA (where the runs go) \"%s\": the run's folder could not be made: %s; nothing was "
              "started" % (data_root, e.strerror or e))
        return 1
    runtime, why = runtime_folder(folder)
    if why:
        print("rig: %s; roslaunch's console and the ROS logs are kept in %s (on the data disk: a stop may wait for it)"
              % (why, folder))
    rig = SimRig(devel, folder, data_root, size, runtime=runtime)
    watcher = None
    recording = False
    try:
        started = rig.start(stop)
    except OSError as e:
        if rig.launch is not None:
            raise
        # A full disk, for one: nothing of the run is kept half-made.
        for made in {folder, rig.runtime}:
            shutil.rmtree(made, ignore_errors=True)
        print("rig: RIG_DATA (where the runs go) \"%s\": the run's folder could not be written: %s; nothing was "
              "started" % (data_root, e.strerror or e))
        return 1
    if started and not stop():
        import rospy

        print("rig: roslaunch %s (ROS master %s); board simulator on 127.0.0.1 (command %d, IMU %d, trigger %d, "
              "sync %d); cameras %dx%d; console and ROS logs in %s%s"
              % (os.path.basename(LAUNCH_FILE), rig.master_uri, rig.ports["command"], rig.ports["imu"],
                 rig.ports["trigger"], rig.ports["sync"], size[0], size[1], rig.runtime,
                 "" if rig.runtime == folder else " while the rig runs, then in " + folder))
        if join_graph("rig_runner", stop, rig.running):
            watcher = Watcher()
            watcher.run_dir = run_directory(stop, rig.running)
        if not stop() and rig.running():
            print("rig: recording for %.0f s into %s" % (seconds, watcher.run_dir if watcher and watcher.run_dir
                                                           else "(the device manager did not answer)"))
            recording = True
            record(watcher, seconds, rig.running, stop)
    elif not stop():
        print("rig: the ROS master of roslaunch did not come up; its console:\n" + read(rig.err_path)[-4000:])
    if not recording:
        print("rig: %s during start-up" % (stop.signal if stop() else "roslaunch ended"))
    print("rig: stopping the rig (SIGINT to roslaunch once it has started every node; rigwarden stops the board "
          "after the other nodes)")
    sys.stdout.flush()
    launch_code = rig.stop()
    remove_queues()
    why = rig.keep_logs()
    if why:
        print("rig: roslaunch's console and the ROS logs stay in %s: %s" % (rig.runtime, why))
    records = None
    if watcher is not None:
        with watcher.lock:
            records = list(watcher.records)
    if watcher is not None:
        sys.modules["rospy"].signal_shutdown("run done")

    statuses = rig_report.launch_exit_statuses(rig.launch_log())
    # A node roslaunch never started (a stop during start-up) has no status and no output: not part of the run.
    nodes = {name: (statuses.get(name), rig.node_output(name)) for name in NODES}
    for name in NODES:
        print("rig: %s exited with status %s" % (name, "unknown" if nodes[name][0] is None else nodes[name][0]))
    if rig.launch_race:
        print("rig: roslaunch ended with status 1 by its own race at its end (KeyError in its process monitor), "
              "after it had stopped every process: taken as 0")
    print("rig: roslaunch exited with status %s" % ("unknown (killed)" if launch_code is None else launch_code))

    run_dir = watcher.run_dir if watcher is not None else None
    if run_dir and not os.path.isdir(run_dir):
        run_dir = None
    if not run_dir and not stop():
        print("rig: no run directory; roslaunch's console:\n" + read(rig.out_path)[-4000:] + read(rig.err_path)[-4000:])
    standin = os.path.join(devel, "lib", "libcamera_sdk_standin.so")
    report = rig_report.build_report(
        run_dir, nodes["board_sim"][1], records, nodes,
        cameras=CAMERAS, side_files=rig.side_files(),
        decode=rig_report.standin_decoder(standin) if os.path.exists(standin) else None,
        lidar_output=nodes["lidar"][1], launch_err=read(rig.err_path), stopped_in_startup=not recording,
        left_over=rig.left_over)
    print("\n" + rig_report.format_report(report))
    written = False
    if run_dir:
        try:
            print("\nrig: report written to " + rig_report.write_report(report, run_dir))
            written = True
        except OSError as e:  # a full disk, for one: the report above is all there is
            print("\nrig: the report could not be written to %s: %s" % (run_dir, e))
    # The verdict holds every node's end and what was left running; roslaunch's own status besides.
    return 0 if written and launch_code == 0 and report["verdict"]["good"] else 1


if __name__ == "__main__":
    try:
        code = main()
    except KeyboardInterrupt:  # before main() took the stop signals: nothing was started yet
        sys.exit("rig: interrupted before the rig was started")
    # A rospy.init_node still waiting for a master that went away (roslaunch ended during the start-up)
    # cannot be called off, and its threads would keep the script from ending.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
