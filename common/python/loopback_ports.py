"""Ports on 127.0.0.1 for programs that bind them by number later: below the kernel's range of
ephemeral ports, so that no socket gets one of them from the kernel meanwhile.

Runtime code, no ROS: the main job (rig_bringup/scripts/run_rig.py) gives the simulated rig's
nodes their ports with it, and the tests take theirs from it too.
"""

import random
import socket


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
    with socket.socket(socket.AF_INET, kind) as s:  # none there: the kernel's pick
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_settled_udp_port(taken=()):
    """free_settled_port for a UDP port (none of ports taken): for a node that binds it by number
    (and may close and open it again), where the test cannot hand over a port bound to 0."""
    return free_settled_port(socket.SOCK_DGRAM, taken)
