"""A private ROS graph for Python tests.

RosGraph starts its own ``rosmaster --core`` on a loopback port of the kernel's picking (the master
binds port 0 and the harness reads the port back from its log), with ROS_HOME and
ROS_LOG_DIR in a fresh temporary folder, and points this process at it (ROS_MASTER_URI,
ROS_IP=127.0.0.1, ROS_HOME, ROS_LOG_DIR; ROS_HOSTNAME and ROS_NAMESPACE are removed), so that a
later rospy.init_node and every node started through start() join this graph and no other.
Tests running at the same time each get a master of their own.

It ends only the processes it started, by PID: nodes first (SIGINT, then SIGKILL after a grace
period), the master last, on close() or when the ``with`` block ends, so also when an assertion
fails; each child leads a session of its own, and what it started and left running in that
session gets SIGKILL then too. Every child also gets SIGKILL when the test process dies.

rospy joins one master per process: make one RosGraph per test program. RosGraphTestCase does
that for a unittest class and makes the test process a rospy node of that graph::

    class MyTest(RosGraphTestCase):
        def test_something(self):
            node = self.graph.start(["my_node"])
"""

import ctypes
import os
import re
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


class ClosedPort:
    """A TCP port of 127.0.0.1 where nobody listens, held for as long as this object lives: the
    socket is bound but never listens, so a connection to the port is refused, no other program
    can take the port meanwhile and no client gets it as its own source port (no connection to
    itself)::

        with ClosedPort() as closed:
            node = graph.start([..., "_boardctl_port:=%d" % closed.port])
    """

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def bus_stats(node_name):
    """What the roscpp node node_name of this graph reports on its subscriptions (getBusStats of its
    XML-RPC server): {topic: messages received}. roscpp answers [publications, subscriptions, ...]
    without the usual status code, each subscription as [topic, [[connection id, bytes, messages,
    drops, ...], ...]]."""
    with xmlrpc.client.ServerProxy(os.environ["ROS_MASTER_URI"]) as master:
        code, msg, uri = master.lookupNode("/ros_graph_harness", node_name)
    if code != 1:
        raise RuntimeError("node %s is not registered: %s" % (node_name, msg))
    with xmlrpc.client.ServerProxy(uri) as node:
        stats = node.getBusStats("/ros_graph_harness")
    if len(stats) == 3 and isinstance(stats[0], int):  # the documented [code, message, stats]
        stats = stats[2]
    received = {}
    for sub in stats[1]:
        received[sub[0]] = received.get(sub[0], 0) + sum(int(c[2]) for c in sub[1])
    return received


def received_messages(node_name, topic):
    """Messages of topic that node node_name has received so far (taken off its connections and
    queued for its callbacks), or 0 while it has no connection or cannot be asked."""
    try:
        return bus_stats(node_name).get(topic, 0)
    except (OSError, RuntimeError, xmlrpc.client.Error):
        return 0


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setsid()  # a session of its own: what it starts in turn can be found and ended too


def _sessions_members(sessions):
    """PIDs of the running processes (other than this one) in any of the sessions."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) in sessions and fields[0] != "Z":
            found.append(int(entry))
    return found


def _end_sessions(sessions, timeout=10.0):
    """SIGKILL to every process left running in the sessions (what the children started and left
    behind); waits until they have ended. Returns those still running at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        left = _sessions_members(sessions)
        if not left or time.monotonic() >= deadline:
            return left
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.02)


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
        if not self._start_master():
            output = self._read(self.master) if self.master else ""
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("rosmaster did not start; its last output:\n" + output)

    def _start_master(self):
        # The master binds port 0 and writes its URI into its log: no port is probed and released.
        log = os.path.join(self.dir, "master.log")
        self.master = self._spawn(["rosmaster", "--core", "-p", "0", "__log:=" + log], {},
                                  os.path.join(self.dir, "master.out"))
        deadline = time.monotonic() + 60.0
        uri = None
        while time.monotonic() < deadline:
            if self.master.poll() is not None:
                return False
            if uri is None:
                try:
                    with open(log) as f:
                        m = re.search(r"Master initialized: port\[0\], uri\[(http://127\.0\.0\.1:(\d+)/)\]",
                                      f.read())
                except OSError:
                    m = None
                if m:
                    uri, port = m.group(1), int(m.group(2))
            if uri is not None:
                try:
                    code, _, pid = xmlrpc.client.ServerProxy(uri).getPid("/ros_graph_harness")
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
        # Each child led a session of its own: whatever it started and left running goes too.
        _end_sessions({p.pid for p in self._nodes + ([self.master] if self.master else [])})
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
