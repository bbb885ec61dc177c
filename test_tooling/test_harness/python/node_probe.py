"""Probes for node tests and benchmarks: a pseudo-terminal standing in for a serial port, the processor
time a process has used, the signals it catches, a wait for a condition and whether a UDP port is bound.

With PtyPort the test writes on the master side; the node under test opens the slave by its path, as it
would open a serial device. The slave stays open here as well, so the pair lives as long as the
test and the slave's terminal settings can be watched.
"""

import fcntl
import os
import termios
import time


class PtyPort:
    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        flags = fcntl.fcntl(self.master, fcntl.F_GETFL)
        fcntl.fcntl(self.master, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        # Canonical input with echo: no serial port set-up leaves it so, which shows when the
        # node has set the port up.
        attrs = termios.tcgetattr(self.slave)
        attrs[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)

    def set_up_by_node(self):
        """True once a node has put the port into raw mode (no local flags)."""
        return termios.tcgetattr(self.slave)[3] == 0

    def write(self, data, timeout=30.0):
        """Writes all of data, waiting while the terminal is full; False when it stays full."""
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.01)
        return True

    def close_master(self):
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def close(self):
        self.close_master()
        if self.slave >= 0:
            os.close(self.slave)
            self.slave = -1


def cpu_seconds(pid):
    """Processor time (user and system) that process pid has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def catches_signal(pid, sig):
    """True when process pid has a handler of its own installed for signal sig."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


def wait_until(predicate, timeout, step=0.02):
    """predicate()'s value once it is true (e.g. the files found); its last, false value when timeout
    seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def udp_port_bound(port):
    """True when a UDP socket of this machine is bound to port (any address)."""
    with open("/proc/net/udp") as f:
        next(f)
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f)
