#!/usr/bin/python3
"""The install space holds the whole rig, writes nothing outside its prefix and runs the rig.

Installs the build tree (BUILD_DIR) with `cmake --install <tree> --prefix <prefix>`, the command
scripts/install.sh runs, into a temporary prefix, and checks:
- nothing lands outside the prefix: a first install with DESTDIR puts every file below
  DESTDIR/<prefix> (an install rule with an absolute destination would write elsewhere), the real
  install's manifest names files in the prefix only, and its HOME, TMPDIR, ROS_HOME and working
  folder stay empty;
- catkin's setup files are in the prefix; no installed text file names the source or build tree;
- every program, library, header, message and the launch folder (share/rig_bringup/launch, and its
  files linked from the earlier share/rig/launch) are there, the programs resolve against the
  installed libraries; in the install space's environment alone roslaunch finds both launch files by
  package name there, their recorder command runs the board tool through rosrun, and rosrun finds
  the installed board tool and rig_launch;
- the installed run report command (lib/rig_bringup/rig_report) reports on a run directory made
  here (a tiny IMU bag and its raw log: good, 0; one without a recording: 1) and refuses a missing
  one (2, one line);
- the simulated rig starts from the install space (its setup.bash, `rig_launch ... rig_bringup
  sim.launch` by package name, nothing of the build tree on any path), loads the installed sim.launch,
  records a camera bag with a recorder whose board tool (rosrun's, in the recorder's environment) is
  the installed one, and stops on SIGINT: roslaunch and every node exit 0 and no process of the rig
  is left.
The rig runs shutter_clock and the camera nodes on the machine-wide trigger queues: run this test
only under `flock /tmp/rig-queues.lock`.
"""
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import xmlrpc.client

from ros_graph import ClosedPort, RosGraph

SOURCE_DIR = os.path.realpath(os.environ["SOURCE_DIR"])
BUILD_DIR = os.path.realpath(os.environ["BUILD_DIR"])
sys.path.insert(0, os.path.join(SOURCE_DIR, "rig_bringup", "scripts"))
import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from run_rig import NODES, SimRig  # noqa: E402  the main job's rig
from trigger_queues import ENV, TestQueues  # noqa: E402  (on PYTHONPATH)

# Trigger queues of this test's own: every node of the rigs it starts takes them (and the main job's
# lock and queue removal follow them), so it never meets a running rig's queues or another test's.
QUEUES = TestQueues()
os.environ[ENV] = QUEUES.setting

PROGRAMS = [
    "rigwarden/rigwarden",
    "sync_board/inertia_tap",
    "sync_board/shutter_clock",
    "sync_board/pulse_scribe",
    "sync_board/boardlink",
    "sync_board/wireport",
    "readiness_desk/readiness_desk",
    "health_scribe/health_scribe",
    "fixport/fixport",
    "lens_driver/camera_node",
    "ledgerkeep/ledgerkeep",
    "boardctl/boardctl",
    "board_sim/board_sim",
    "sensor_standins/lidar_standin",
    "sensor_standins/image_standin",
]
# Python commands: lib/<package>/<command>, run by their interpreter line.
SCRIPTS = [
    "rig_bringup/rig_report",
    "rig_bringup/rig_launch",
]
HEADERS = [
    "common/node_runtime.h",
    "common/run_flag.h",
    "common/board_cmd.h",
    "common/serial_capture.h",
    "common/device_status_ros_msg.h",  # generated
    "common/data_save_path_ros_srv.h",  # generated
    "stream/udp.h",
    "stream/tcp.h",
    "stream/serial.h",
]
SETUP_FILES = [".catkin", "setup.bash", "setup.sh", "local_setup.bash", "_setup_util.py", "env.sh"]
LAUNCH_FILES = ["vehicle.launch", "vehicle.yaml", "sim.launch", "sim.yaml", "sim_cameras.cfg", "node_gate",
                "config_check"]
# Variables through which the build tree could reach an installed program.
SEARCH_PATHS = ["PYTHONPATH", "LD_LIBRARY_PATH", "CMAKE_PREFIX_PATH", "ROS_PACKAGE_PATH", "PKG_CONFIG_PATH", "PATH"]


def files_below(top):
    """Every file and link below top (relative paths), folders left out."""
    found = []
    for folder, dirs, files in os.walk(top):
        links = [d for d in dirs if os.path.islink(os.path.join(folder, d))]
        found += [os.path.relpath(os.path.join(folder, name), top) for name in files + links]
    return sorted(found)


def names_tree(path):
    """True when path is a text file that names the source or build tree."""
    with open(path, "rb") as f:
        data = f.read()
    if b"\0" in data:
        return False  # programs' debug information and compiled Python name their sources: not read at run time
    return SOURCE_DIR.encode() in data or BUILD_DIR.encode() in data


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def process_tree(root):
    """{pid: (start time, program path, mapped files)} of root and every process below it."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                fields = read("/proc/%s/stat" % entry).rsplit(")", 1)[1].split()
                parents[int(entry)] = (int(fields[1]), fields[19])
            except (OSError, IndexError):
                pass
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
            maps = {line.split(None, 5)[5].strip() for line in read("/proc/%d/maps" % pid).splitlines()
                    if len(line.split(None, 5)) == 6}
        except OSError:
            continue  # ended meanwhile
        tree[pid] = (parents.get(pid, (0, ""))[1], exe, maps)
        todo += [child for child, (parent, _) in parents.items() if parent == pid]
    return tree


def still_running(pid, start):
    """True when the process pid with this start time still runs (a zombie has ended)."""
    try:
        fields = read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return False
    return fields[19] == start and fields[0] != "Z"


class InstallSpaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="install_space.")
        cls.prefix = os.path.join(cls.dir, "prefix")
        try:
            # Any install rule that writes beside the prefix shows up below DESTDIR, not on this machine.
            stage = os.path.join(cls.dir, "stage")
            cls.install(destdir=stage)
            cls.staged = files_below(stage)
            outside = ["/" + p for p in cls.staged if not ("/" + p).startswith(cls.prefix + "/")]
            if outside:  # the real install would write there too: stop here
                raise AssertionError("install rules write outside the prefix %s: %s" % (cls.prefix, outside))
            cls.manifest = cls.install()
            # What the install put there, before the tests below run installed commands (whose Python
            # writes bytecode beside the installed modules it imports).
            cls.installed = files_below(cls.prefix)
        except BaseException:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise
        cls.env = dict(os.environ)
        # Only the installed libraries: nothing may come from the build tree.
        cls.env["LD_LIBRARY_PATH"] = os.path.join(cls.prefix, "lib")

    @classmethod
    def install(cls, destdir=None):
        """cmake --install into the prefix with a fresh HOME, TMPDIR, ROS_HOME and working folder,
        which must stay empty; the install's manifest."""
        scratch = tempfile.mkdtemp(prefix="scratch.", dir=cls.dir)
        env = {"PATH": "/usr/bin:/bin"}
        for name in ("HOME", "TMPDIR", "ROS_HOME", "XDG_CACHE_HOME", "cwd"):
            env[name] = os.path.join(scratch, name)
            os.mkdir(env[name])
        if destdir:
            env["DESTDIR"] = destdir
        run = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix], cwd=env.pop("cwd"), env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        if run.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + run.stdout)
        written = files_below(scratch)
        if written:
            raise AssertionError("cmake --install wrote into its HOME, TMPDIR, ROS_HOME or working folder: %s"
                                 % written)
        return read(os.path.join(BUILD_DIR, "install_manifest.txt")).split()

    @classmethod
    def tearDownClass(cls):
        QUEUES.remove()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_nothing_outside_the_prefix_and_setup_files_inside(self):
        self.assertEqual([p for p in self.manifest if not p.startswith(self.prefix + "/")], [])
        for rel in SETUP_FILES:
            self.assertTrue(os.path.isfile(self.path(rel)), rel)
        self.assertTrue(os.access(self.path("_setup_util.py"), os.X_OK))
        installed = self.installed
        self.assertEqual([p for p in installed if names_tree(self.path(p))], [], "installed files that name the tree")
        # The DESTDIR install put the same files below the same prefix.
        self.assertEqual(["/" + p for p in self.staged], [os.path.join(self.prefix, p) for p in installed])

    def test_programs_libraries_headers_and_launch_files_are_installed(self):
        for rel in PROGRAMS:
            program = self.path(os.path.join("lib", rel))
            with self.subTest(program=rel):
                self.assertTrue(os.access(program, os.X_OK), program)
                ldd = subprocess.run(["ldd", program], env=self.env, stdout=subprocess.PIPE, text=True).stdout
                self.assertNotIn("not found", ldd)
                self.assertNotIn(BUILD_DIR, ldd)
        for rel in SCRIPTS:
            with self.subTest(script=rel):
                self.assertTrue(os.access(self.path(os.path.join("lib", rel)), os.X_OK), rel)
        for rel in HEADERS:
            with self.subTest(header=rel):
                self.assertTrue(os.path.isfile(self.path(os.path.join("include", rel))), rel)
        self.assertTrue(os.path.isfile(self.path("share/common/msg/device_status_ros_msg.msg")))
        self.assertTrue(os.path.isfile(self.path("lib/python3/dist-packages/common/msg/_device_status_ros_msg.py")))
        for rel in LAUNCH_FILES:
            installed = self.path(os.path.join("share/rig_bringup/launch", rel))
            self.assertTrue(os.path.isfile(installed) and not os.path.islink(installed), rel)
            # The earlier install path: a relative link to the same file, so a moved prefix keeps it.
            old = self.path(os.path.join("share/rig/launch", rel))
            self.assertTrue(os.path.islink(old) and not os.path.isabs(os.readlink(old)), old)
            self.assertEqual(os.path.realpath(old), os.path.realpath(installed), rel)
        for rel in ("node_gate", "config_check"):
            self.assertTrue(os.access(self.path("share/rig_bringup/launch/" + rel), os.X_OK), rel)

    def test_installed_launch_files_run_the_installed_board_tool(self):
        # roslaunch finds and reads them by package name as the vehicle would, in the install space's
        # environment alone; rosrun finds the programs they and the operator name (--prefix echo: the
        # path it would run).
        launch = ["vehicle.launch", "sim.launch"]
        code = ("import roslaunch.config, roslaunch.rlutil, sys\n"
                "for name in sys.argv[1:]:\n"
                "    path = roslaunch.rlutil.resolve_launch_arguments(['rig_bringup', name])[0]\n"
                "    config = roslaunch.config.load_config_default([path], None, verbose=False)\n"
                "    print(path + '\\t' + config.params['/ledgerkeep/boardctl'].value)\n")
        script = ('. "$0/setup.bash" && /usr/bin/python3 -c "$1" "${@:2}" && rosrun --prefix echo boardctl boardctl &&'
                  ' rosrun --prefix echo rig_bringup rig_launch')
        out = subprocess.run(["bash", "-c", script, self.prefix, code] + launch,
                             env={"PATH": "/usr/bin:/bin", "HOME": self.dir}, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), len(launch) + 2, out.stdout)
        found = [line.split("\t") for line in lines[:len(launch)]]
        self.assertEqual([path for path, _ in found], [self.path("share/rig_bringup/launch/" + n) for n in launch])
        # The recorder's board command: the tool through rosrun, its option first, then the board.
        for _, command in found:
            self.assertRegex(command, r"^rosrun boardctl boardctl 2 -ip \S+ -port \d+$")
        self.assertEqual(lines[len(launch):], [self.path("lib/boardctl/boardctl"),
                                               self.path("lib/rig_bringup/rig_launch")], out.stdout)

    def test_installed_run_report_command_reports_a_run_directory(self):
        import rosbag
        import rospy
        from sensor_msgs.msg import Imu

        runs = tempfile.mkdtemp(prefix="run_report.", dir=self.dir)
        good, empty = os.path.join(runs, "good"), os.path.join(runs, "empty")
        for run in (good, empty):
            for folder in ("camera", "gps", "imu", "lidar", "log"):  # as the device manager makes it
                os.makedirs(os.path.join(run, folder))
        # Three IMU datagrams in inertia_tap's raw log (a time-tag header each: sequence number, GPS
        # week, second, microseconds) and their samples in a bag, stamped with the tags' GPS times.
        week, sow = 2345, 100000
        with open(os.path.join(good, "imu", "imu_udp_2026_01_01_00_00_00.log"), "wb") as f:
            for seq in (1, 2, 3):
                f.write(b"$MCS,%9d,%6d,%6d,%6d," % (seq, week, sow, seq * 5000) + b"\0" * 40)
        with rosbag.Bag(os.path.join(good, "imu", "2026-01-01-00-00-00_0.bag"), "w") as bag:
            for seq in (1, 2, 3):
                sample = Imu()
                sample.header.stamp = rospy.Time(week * 604800 + sow, seq * 5000 * 1000)
                bag.write("/imu_raw", sample, sample.header.stamp)
        command = self.path("lib/rig_bringup/rig_report")

        def report(run):
            # In the install space's environment alone, as on the vehicle.
            return subprocess.run(["bash", "-c", '. "$0/setup.bash" && exec "$1" "$2"', self.prefix, command, run],
                                  env={"PATH": "/usr/bin:/bin", "HOME": self.dir}, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=120)

        out = report(good)
        self.assertEqual((out.returncode, out.stderr), (0, ""), out.stdout)
        self.assertIn("   imu              -         3         3            0         -         0         -",
                      out.stdout.splitlines())
        self.assertEqual(out.stdout.splitlines()[-1], "verdict: good")
        out = report(empty)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertIn("   nothing recorded: no sensor's bag or listener log in the run directory", out.stdout)
        missing = os.path.join(runs, "missing")
        out = report(missing)
        self.assertEqual((out.returncode, out.stdout, out.stderr),
                         (2, "", "rig_report: no such run directory: %s\n" % missing))

    def test_installed_board_tool_runs(self):
        with ClosedPort() as no_board:  # were it to connect, nobody listens there
            out = subprocess.run([self.path("lib/boardctl/boardctl"), "0", "-ip", "127.0.0.1", "-port",
                                  str(no_board.port)], env=self.env, stdout=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(out.returncode, 0)
        self.assertIn(" Usage : ", out.stdout)

    def test_installed_device_manager_runs(self):
        data = tempfile.mkdtemp(prefix="install_space_data.")
        try:
            with RosGraph() as graph, ClosedPort() as no_board:  # the device manager's board: nobody listens there
                node = graph.start([self.path("lib/rigwarden/rigwarden"), "__name:=rigwarden", "_work_dir:=" + data,
                                    "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % no_board.port],
                                   {"LD_LIBRARY_PATH": self.env["LD_LIBRARY_PATH"]})
                self.assertTrue(graph.wait_for_output(node, "leap_sec     = 18\n", 60), graph.output(node))
                self.assertTrue(graph.wait_for_output(node, "---", 60), graph.output(node))
                self.assertEqual(graph.stop(node, signal.SIGINT), 0, graph.output(node))
            runs = os.listdir(data)
            self.assertEqual(len(runs), 1, runs)
            self.assertEqual(sorted(os.listdir(os.path.join(data, runs[0]))), ["camera", "gps", "imu", "lidar", "log"])
        finally:
            shutil.rmtree(data, ignore_errors=True)

    def test_simulated_rig_runs_from_the_install_space(self):
        saved = dict(os.environ)
        # The install space's setup.bash alone sets the search paths.
        for name in SEARCH_PATHS + ["ROS_ROOT", "ROS_DISTRO", "ROS_ETC_DIR"]:
            os.environ.pop(name, None)
        os.environ["PATH"] = "/usr/bin:/bin"
        folder = os.path.join(self.dir, "rig")
        data = os.path.join(folder, "data")
        # By package name, as an operator starts it: roslaunch finds the install space's sim.launch.
        rig = SimRig(self.prefix, folder, data, (160, 120), {"lidar_rate": 1, "imu_rate": 100},
                     launch_file=("rig_bringup", "sim.launch"))
        seen = {}
        try:
            self.assertTrue(rig.start(), read(rig.err_path))
            environ = dict(v.split("=", 1) for v in read("/proc/%d/environ" % rig.launch.pid).split("\0") if "=" in v)
            for name in SEARCH_PATHS:
                with self.subTest(variable=name):
                    self.assertNotIn(SOURCE_DIR, environ.get(name, ""))
                    self.assertNotIn(BUILD_DIR, environ.get(name, ""))
            bags = node_probe.wait_until(lambda: glob.glob(os.path.join(data, "*", "camera", "*.bag")), 180, 0.2)
            self.assertTrue(bags, "the recorder wrote no camera bag:\n" + read(rig.out_path) + rig.launch_log())
            seen = process_tree(rig.launch.pid)
            programs = {os.path.basename(exe): exe for _, exe, _ in seen.values()}
            for rel in PROGRAMS:
                if rel not in ("boardctl/boardctl", "sensor_standins/image_standin"):  # not started by sim.launch
                    self.assertEqual(programs.get(os.path.basename(rel)), self.path("lib/" + rel), programs)
            for pid, (_, exe, maps) in seen.items():
                tree_files = sorted(m for m in maps if m.startswith((SOURCE_DIR + "/", BUILD_DIR + "/")))
                self.assertEqual(tree_files, [], "%s (%d) maps files of the build tree" % (exe, pid))
            self.assertIn(self.path("share/rig_bringup/launch/sim.launch"), rig.launch_log())
            # The recorder's board command runs rosrun through the shell in the recorder's environment:
            # there it finds the install space's board tool.
            with xmlrpc.client.ServerProxy(rig.master_uri) as master:
                command = master.getParam("/install_space_test", "/ledgerkeep/boardctl")[2]
            self.assertEqual(command, "rosrun boardctl boardctl 2 -ip 127.0.0.1 -port %d" % rig.ports["command"])
            recorder = [pid for pid, (_, exe, _) in seen.items() if os.path.basename(exe) == "ledgerkeep"]
            self.assertEqual(len(recorder), 1, programs)
            recorder_env = dict(v.split("=", 1) for v in read("/proc/%d/environ" % recorder[0]).split("\0") if "=" in v)
            tool = subprocess.run(["rosrun", "--prefix", "echo", "boardctl", "boardctl"], env=recorder_env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=120)
            self.assertEqual((tool.returncode, tool.stdout), (0, self.path("lib/boardctl/boardctl") + "\n"))
        finally:
            seen.update(process_tree(rig.launch.pid) if rig.running() else {})
            code = rig.stop()
            os.environ.clear()
            os.environ.update(saved)
        self.assertEqual(code, 0, read(rig.out_path) + read(rig.err_path))
        self.assertEqual(rig.left_over, [], "processes of the rig that roslaunch left and the harness ended")
        left = ["%s (%d)" % (exe, pid) for pid, (start, exe, _) in seen.items() if still_running(pid, start)]
        self.assertEqual(left, [], "processes of the rig left after roslaunch ended")
        log = rig.launch_log()
        ended = dict(re.findall(r"process\[([a-z_0-9]+)-\d+\]: SIGINT killed with return value (-?\d+)", log))
        self.assertEqual({n: c for n, c in ended.items() if n in NODES}, {n: "0" for n in NODES}, log)


class InstallScriptTest(unittest.TestCase):
    """scripts/install.sh checks its prefix before it installs or builds anything: a prefix it cannot
    install into is refused in one line naming it, status 2."""

    def test_a_prefix_it_cannot_install_into_is_refused_first(self):
        tmp = tempfile.mkdtemp(prefix="install_script.")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "a_file"), "w"):
            pass
        cases = [(tmp + "/a_file", "is not a folder"), (tmp + "/a_file/below", "cannot be made: Not a directory")]
        read_only = os.path.join(tmp, "ro")
        os.mkdir(read_only)
        if os.geteuid() == 0 and subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", read_only],
                                                 stderr=subprocess.DEVNULL).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", "-l", read_only], check=False)
            cases += [(read_only, "cannot be written to"), (read_only + "/sub", "cannot be made: Read-only file system")]
        for prefix, words in cases:
            with self.subTest(prefix=prefix):
                run = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "install.sh"), prefix],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     timeout=60)
                self.assertEqual(run.returncode, 2, run.stdout)
                self.assertEqual(run.stdout.decode(), 'install: PREFIX "%s" %s; nothing was installed\n'
                                 % (prefix, words))


if __name__ == "__main__":
    unittest.main()
