#!/usr/bin/python3
"""node_gate when its roslaunch is gone: a launcher starts a gate and is killed (SIGKILL, as a roslaunch
that died would be); the gate must not leave its program running for ever.

- still waiting for its paths: the gate ends and never starts the program;
- the program running: it gets SIGINT and ends, and so does the gate;
- a program that ignores SIGINT: SIGTERM --stop-wait seconds later.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import node_probe  # noqa: E402  the harness (on PYTHONPATH)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from run_rig import running  # noqa: E402  the main job's own look at a process

GATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launch", "node_gate")
DEADLINE = 60

# The gated program: notes its pid and each signal it takes in its folder; ends on SIGINT unless told not to.
PROGRAM = r"""
import os, signal, sys, time
folder, ignore_sigint = sys.argv[1], sys.argv[2] == "1"
def note(text):
    with open(os.path.join(folder, "program.log"), "a") as f:
        f.write(text + "\n")
def on_signal(sig, _):
    note(signal.Signals(sig).name)
    if sig != signal.SIGINT or not ignore_sigint:
        sys.exit(0)
signal.signal(signal.SIGINT, on_signal)
signal.signal(signal.SIGTERM, on_signal)
note("started %d" % os.getpid())
while True:
    time.sleep(0.05)
"""

# The launcher: starts the gate as roslaunch does (its child), notes the gate's pid, then waits to be killed.
LAUNCHER = r"""
import os, subprocess, sys, time
gate = subprocess.Popen(sys.argv[2:])
with open(os.path.join(sys.argv[1], "gate.pid"), "w") as f:
    f.write("%d\n" % gate.pid)
while True:
    time.sleep(1)
"""


class NodeGateTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="node_gate.")
        self.pids = []

    def tearDown(self):
        for pid in self.pids:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def read(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()
        except OSError:
            return ""

    def test_a_gate_whose_launcher_is_gone_stops_its_program(self):
        missing = os.path.join(self.dir, "never_there")
        cases = [
            # (name, gate options, program ignores SIGINT, signals the program takes; None: never started)
            ("waiting for a path", ["--wait-for", missing, "--stop-rank", "1"], "0", None),
            ("program running", ["--stop-rank", "1"], "0", ["SIGINT"]),
            ("program ignores SIGINT", ["--stop-rank", "1", "--stop-wait", "1"], "1", ["SIGINT", "SIGTERM"]),
        ]
        for name, options, ignore, taken in cases:
            with self.subTest(name):
                for f in ("program.log", "gate.pid"):
                    if os.path.exists(os.path.join(self.dir, f)):
                        os.remove(os.path.join(self.dir, f))
                argv = [sys.executable, GATE] + options + ["--", sys.executable, "-c", PROGRAM, self.dir, ignore]
                launcher = subprocess.Popen([sys.executable, "-c", LAUNCHER, self.dir] + argv)
                self.pids.append(launcher.pid)
                self.assertTrue(node_probe.wait_until(lambda: self.read("gate.pid").endswith("\n"), DEADLINE))
                gate = int(self.read("gate.pid"))
                self.pids.append(gate)
                # The gate takes its signals (SIGTERM: the interpreter itself takes SIGINT) after it noted its launcher.
                self.assertTrue(node_probe.wait_until(lambda: node_probe.catches_signal(gate, signal.SIGTERM), DEADLINE))
                if taken is not None:
                    self.assertTrue(node_probe.wait_until(lambda: "started" in self.read("program.log"), DEADLINE))
                    self.pids.append(int(self.read("program.log").split()[1]))
                launcher.kill()
                launcher.wait()
                self.assertTrue(node_probe.wait_until(lambda: not running(gate), DEADLINE), "the gate still runs")
                log = self.read("program.log").split("\n")
                if taken is None:
                    self.assertEqual(log, [""], "the program was started")
                else:
                    program = int(log[0].split()[1])
                    self.assertFalse(running(program), "the program still runs")
                    self.assertEqual(log[1:-1], taken)


if __name__ == "__main__":
    unittest.main()
