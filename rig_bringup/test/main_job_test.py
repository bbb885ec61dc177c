#!/usr/bin/python3
"""The main job (scripts/run_rig.py) stopped at any moment of its start-up, and beside another rig.

Each case runs the main job as a user does, on this machine's loopback, with 64x48 cameras, and
signals it (or roslaunch) at some point of the start-up. Whatever the moment: the main job ends with
its report, says the run was stopped during start-up and exits 1 (no recording), roslaunch exits 0,
every node it started exits 0 and no process of the run is left. A second main job started while a
rig runs refuses to start (status 1, a clear line) and leaves the running one alone.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

# The sanitizer build's interpreter set-up (the ASan runtime first, for the stand-in library the report
# reads frames with) is the main job's interpreter's too, and run_rig.py keeps it from the rig.
_INTERPRETER_ENV = {v: os.environ[v] for v in os.environ.get("INTERPRETER_ONLY_ENV", "").split() if v in os.environ}
if _INTERPRETER_ENV:
    _INTERPRETER_ENV["INTERPRETER_ONLY_ENV"] = os.environ["INTERPRETER_ONLY_ENV"]
for _var in _INTERPRETER_ENV:
    os.environ.pop(_var, None)

import node_probe  # noqa: E402  the harness (on PYTHONPATH)
from trigger_queues import ENV, TestQueues  # noqa: E402  (on PYTHONPATH)

# Trigger queues of this test's own: every node of the rigs it starts takes them (and the main job's
# lock and queue removal follow them), so it never meets a running rig's queues or another test's.
QUEUES = TestQueues()
os.environ[ENV] = QUEUES.setting

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")
sys.path.insert(0, SCRIPTS)
from run_rig import read, running_processes  # noqa: E402  the main job's own helpers

DEADLINE = 240  # seconds for the main job to come to a point, or to end after its stop


def processes_of(folder):
    """Pids of the running processes whose command line names folder (every process of a run does)."""
    return [pid for pid, argv in running_processes() if any(folder in a for a in argv)]


class MainJob:
    """One run of the main job into a data folder of its own."""

    def __init__(self, test, data):
        self.test, self.data = test, data
        self.out_path = data + ".out"
        os.makedirs(data)
        # The console and ROS logs while the rig runs: beside the data folder, named after it, so that
        # every process of the run still names the data folder on its command line.
        env = dict(os.environ, RIG_CAMERA_SIZE="64x48", RIG_RUNTIME=data + ".runtime",
                   PATH="/usr/bin:" + os.environ.get("PATH", ""))
        env.update(_INTERPRETER_ENV)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                [sys.executable, "-u", os.path.join(SCRIPTS, "run_rig.py"), os.environ["DEVEL"], data, "600"],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def output(self):
        return read(self.out_path)

    def wait_for(self, text):
        self.test.assertTrue(node_probe.wait_until(lambda: text in self.output() or self.proc.poll() is not None,
                                                   DEADLINE, 0.05) and text in self.output(),
                             "the main job never said %r:\n%s" % (text, self.output()[-4000:]))

    def launch_pid(self):
        """roslaunch's pid (rig_launch's: roslaunch in its process), once the main job has started it."""
        found = []

        def launched():
            found[:] = [pid for pid, argv in running_processes() if any(self.data in a for a in argv) and
                        len(argv) > 1 and os.path.basename(argv[1]) in ("rig_launch.py", "rig_launch")]
            return found

        self.test.assertTrue(node_probe.wait_until(launched, DEADLINE, 0.02), self.output()[-3000:])
        return found[0]

    def end(self):
        """Waits for the main job's end; its exit status."""
        try:
            return self.proc.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.test.fail("the main job did not end %d s after its stop:\n%s" % (DEADLINE, self.output()[-4000:]))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in processes_of(self.data):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def assert_stopped_cleanly(self, status, launch_status=0):
        out = self.output()
        self.test.assertEqual(status, 1, out[-4000:])
        self.test.assertIn("verdict: BAD\n   stopped during start-up", out, out[-4000:])
        if launch_status is not None:
            self.test.assertIn("rig: roslaunch exited with status %d\n" % launch_status, out, out[-4000:])
            self.test.assertEqual(re.findall(r"rig: (\w+) exited with status (?!0\n)(\S+)", out), [], out[-4000:])
        self.test.assertEqual(processes_of(self.data), [], "processes of the run still running")


def stop_after(sig, what):
    """A case: sig to the main job at the moment what(job) waits for."""
    def case(test, job):
        what(job)
        job.proc.send_signal(sig)
        job.assert_stopped_cleanly(job.end())
    return case


def folder_made(job):
    """The main job has taken its stop signals and the rig's queues, and made its runtime folder."""
    test = job.test
    test.assertTrue(node_probe.wait_until(lambda: os.listdir(job.data), DEADLINE, 0.01), job.output())


def roslaunch_started(job):
    job.launch_pid()


def master_up(job):
    job.wait_for("rig: roslaunch sim.launch (ROS master")


def roslaunch_interrupted(test, job):
    """SIGINT to roslaunch itself while it starts the nodes: roslaunch may fail, but the main job still ends
    with its report, and nothing of the run is left."""
    os.kill(job.launch_pid(), signal.SIGINT)
    job.assert_stopped_cleanly(job.end(), launch_status=None)


CASES = [
    ("sigint_before_roslaunch", stop_after(signal.SIGINT, folder_made)),
    ("sigint_as_roslaunch_starts", stop_after(signal.SIGINT, roslaunch_started)),
    ("sigterm_as_roslaunch_starts", stop_after(signal.SIGTERM, roslaunch_started)),
    ("sigint_once_the_master_is_up", stop_after(signal.SIGINT, master_up)),
    ("roslaunch_interrupted", roslaunch_interrupted),
]


class MainJobTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="main_job.")
        self.jobs = []

    def tearDown(self):
        for job in self.jobs:
            job.kill()
        QUEUES.remove()
        shutil.rmtree(self.dir, ignore_errors=True)

    def job(self, name):
        self.jobs.append(MainJob(self, os.path.join(self.dir, name)))
        return self.jobs[-1]

    def test_a_second_main_job_refuses_to_start_beside_a_running_rig(self):
        first = self.job("first")
        first.wait_for("rig: recording for ")
        second = self.job("second")
        self.assertEqual(second.end(), 1, second.output())
        self.assertRegex(second.output(), r"rig: another rig is running on this machine: another main job \(pid %d\) "
                         r"holds .*; nothing of the other rig was touched\.\n" % first.proc.pid)
        self.assertEqual(os.listdir(second.data), [], "the refused run made folders")
        self.assertIsNone(first.proc.poll(), first.output()[-3000:])
        first.proc.send_signal(signal.SIGINT)
        self.assertIn(first.end(), (0, 1))
        self.assertIn("rig: roslaunch exited with status 0\n", first.output(), first.output()[-4000:])
        self.assertNotIn("msgsnd failed", first.output())
        self.assertEqual(processes_of(first.data), [])


def mounted_tmpfs(test, where, options):
    """A tmpfs mounted on where with options (unmounted at the test's end); False where this process may
    not mount one."""
    os.makedirs(where)
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", where],
                                           stderr=subprocess.DEVNULL).returncode != 0:
        return False
    test.addCleanup(subprocess.run, ["umount", "-l", where], check=False)
    return True


class MainJobSettingsTest(unittest.TestCase):
    """Wrong settings of the main job: one line naming the setting, status 1, no traceback, nothing of a
    run made and no rig started."""

    def test_wrong_settings_are_refused_in_one_line(self):
        tmp = tempfile.mkdtemp(prefix="main_job_settings.")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(os.path.join(tmp, "a_file"), "w"):
            pass
        cases = [  # (data root, seconds, words of the line)
            (tmp + "/data", "abc", 'RIG_SECONDS (the recording time) must be a number of seconds above 0, e.g. 60, '
                                   'but it is "abc"'),
            (tmp + "/data", "nan", 'but it is "nan"'),
            (tmp + "/data", "inf", 'but it is "inf"'),
            (tmp + "/data", "0", 'but it is "0"'),
            (tmp + "/data", "-5", 'but it is "-5"'),
            (tmp + "/with blank", "5", 'RIG_DATA (where the runs go) "%s/with blank" holds a blank' % tmp),
            (tmp + "/a_file", "5", '"%s/a_file" is not a folder; nothing was started' % tmp),
            (tmp + "/a_file/below", "5", '"%s/a_file/below" cannot be made: Not a directory' % tmp),
        ]
        if mounted_tmpfs(self, tmp + "/ro", "ro,size=1m"):
            cases.append((tmp + "/ro", "5", '"%s/ro" cannot be written to (Read-only file system)' % tmp))
        if mounted_tmpfs(self, tmp + "/full", "size=64k"):
            with open(tmp + "/full/filler", "wb", buffering=0) as f:
                try:
                    while f.write(b"\0" * 4096):
                        pass
                except OSError:  # the tmpfs is full
                    pass
            cases.append((tmp + "/full/data", "5", "the run's folder could not be written: No space left on device"))
        env = dict(os.environ, RIG_RUNTIME=tmp + "/runtime", PATH="/usr/bin:" + os.environ.get("PATH", ""))
        env.pop("RIG_CAMERA_SIZE", None)
        for data, seconds, words in cases:
            with self.subTest(data=data, seconds=seconds):
                before = set(os.listdir(data)) if os.path.isdir(data) else set()
                out = subprocess.run([sys.executable, os.path.join(SCRIPTS, "run_rig.py"), os.environ["DEVEL"], data,
                                      seconds], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=DEADLINE)
                text = out.stdout.decode()
                self.assertEqual(out.returncode, 1, text)
                self.assertIn(words, text)
                self.assertEqual(len(text.strip().splitlines()), 1, text)
                after = set(os.listdir(data)) if os.path.isdir(data) else set()
                self.assertEqual(after - before, set(), "a refused run made folders")
                self.assertEqual(os.listdir(tmp + "/runtime") if os.path.isdir(tmp + "/runtime") else [], [])


def _test(case):
    return lambda self: case(self, self.job("run"))


for _name, _case in CASES:
    setattr(MainJobTest, "test_" + _name, _test(_case))


if __name__ == "__main__":
    unittest.main()
