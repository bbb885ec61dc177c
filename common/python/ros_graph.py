"""A private ROS graph for Python tests.

RosGraph starts its own ``rosmaster --core`` on a free loopback port, with ROS_HOME and
ROS_LOG_DIR in a fresh temporary folder, and points this process at it (ROS_MASTER_URI,
ROS_IP=127.0.0.1, ROS_HOME, ROS_LOG_DIR; ROS_HOSTNAME and ROS_NAMESPACE are removed), so that a
later rospy.init_node and every node started through start() join this graph and no other.
Tests running at the same time each get a master of their own.

It ends only the processes it started, by PID: nodes first (SIGINT, then SIGKILL after a grace
period), the master last, on close() or when the ``with`` block ends, so also when an assertion
fails. Every child also gets SIGKILL when the test process dies.

rospy joins one master per process: make one RosGraph per test program. RosGraphTestCase does
that for a unittest class and makes the test process a rospy node of that graph::

    class MyTest(RosGraphTestCase):
        def test_something(self):
            node = self.graph.start(["my_node"])
"""

import ctypes
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import xmlrpc.client

_PR_SET_PDEATHSIG = 1


def free_loopback_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_settled_port(kind=socket.SOCK_STREAM, taken=()):
    """A port on 127.0.0.1 that was free a moment ago and that the kernel never hands out by itself:
    one below its range of ephemeral ports (none of ports taken). For a port that a node binds only
    seconds later (after waiting for the device manager): a port of the kernel's picking could by
    then be the source port of some other socket."""
    low, _ = _ephemeral_range()
    first = 20000 if low > 21000 else 1024
    rng = random.SystemRandom()
    for _ in range(1000):
        port = rng.randrange(first, low)
        if port in taken:
            continue
        try:
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
                return port
        except OSError:
            continue
    return free_loopback_port(kind)


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class RosGraph:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ros_graph.")
        os.makedirs(os.path.join(self.dir, "log"))
        os.environ["ROS_HOME"] = self.dir
        os.environ["ROS_LOG_DIR"] = os.path.join(self.dir, "log")
        os.environ["ROS_IP"] = "127.0.0.1"
        os.environ.pop("ROS_HOSTNAME", None)  # would take precedence over ROS_IP
        os.environ.pop("ROS_NAMESPACE", None)
        self._nodes = []
        self._logs = {}
        self.master = None
        # Another program may take the port between our probe and the master's bind: try again.
        for _ in range(5):
            if self._start_master(free_loopback_port()):
                return
        output = self._read(self.master) if self.master else ""
        shutil.rmtree(self.dir, ignore_errors=True)
        raise RuntimeError("rosmaster did not start; its last output:\n" + output)

    def _start_master(self, port):
        uri = "http://127.0.0.1:%d/" % port
        self.master = self._spawn(["rosmaster", "--core", "-p", str(port)], {"ROS_MASTER_URI": uri},
                                  os.path.join(self.dir, "master-%d.out" % port))
        proxy = xmlrpc.client.ServerProxy(uri)
        deadline = time.monotonic() + 30.0
        while time.monotonic() < deadline:
            if self.master.poll() is not None:
                return False  # ended: most likely the port was taken meanwhile
            try:
                code, _, pid = proxy.getPid("/ros_graph_harness")
                if code == 1 and pid == self.master.pid:
                    self.master_uri = uri
                    self.master_port = port
                    os.environ["ROS_MASTER_URI"] = uri
                    return True
            except (OSError, xmlrpc.client.Error):
                pass
            time.sleep(0.05)
        self.stop(self.master, signal.SIGKILL, 0)
        return False

    def _spawn(self, argv, extra_env, log):
        env = dict(os.environ)
        env.update(extra_env or {})
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    preexec_fn=_die_with_parent, close_fds=True)
        self._logs[proc.pid] = log
        return proc

    def start(self, argv, extra_env=None):
        """Starts a node with the graph's environment; returns its subprocess.Popen."""
        proc = self._spawn(list(argv), extra_env, os.path.join(self.dir, "node-%d.out" % len(self._nodes)))
        self._nodes.append(proc)
        return proc

    def _read(self, proc):
        with open(self._logs[proc.pid], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def output(self, proc):
        """Everything the process has written to its standard output and error so far."""
        return self._read(proc)

    def wait_for_output(self, proc, text, timeout):
        """True once output(proc) contains text; False on timeout or when it ended without it."""
        deadline = time.monotonic() + timeout
        while True:
            alive = proc.poll() is None
            if text in self._read(proc):
                return True
            if not alive or time.monotonic() >= deadline:
                return False
            time.sleep(0.05)

    def stop(self, proc, sig=signal.SIGINT, grace=10.0):
        """Sends sig, waits up to grace seconds, then kills the process; returns its exit code."""
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        return proc.returncode

    def close(self):
        for proc in self._nodes:
            self.stop(proc)
        if self.master is not None:
            self.stop(self.master, signal.SIGINT, 5.0)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class RosGraphTestCase(unittest.TestCase):
    """A test class whose process is a rospy node (named node_name) in a private graph."""

    node_name = "ros_graph_test"

    @classmethod
    def setUpClass(cls):
        import rospy  # only tests that use this class need rospy

        cls.graph = RosGraph()
        rospy.init_node(cls.node_name, disable_signals=True)

    @classmethod
    def tearDownClass(cls):
        import rospy

        rospy.signal_shutdown("test done")
        cls.graph.close()
