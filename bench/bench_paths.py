"""Where the benchmarks find the build: the devel space (build/main/devel, or the one that
RIG_BENCH_DEVEL names: its programs and Python messages), the test harness in
test_tooling/test_harness/python, the runtime modules of common and board_wire in common/python and
board_wire/python, and Debian's python3 tools first on PATH. Importing it sets sys.path and PATH."""
import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVEL_ENV = "RIG_BENCH_DEVEL"
DEVEL = os.path.abspath(os.environ.get(DEVEL_ENV) or os.path.join(ROOT, "build", "main", "devel"))
sys.path[:0] = [os.path.join(DEVEL, "lib", "python3", "dist-packages"),
                os.path.join(ROOT, "test_tooling", "test_harness", "python"), os.path.join(ROOT, "common", "python"),
                os.path.join(ROOT, "board_wire", "python")]
os.environ["PATH"] = "/usr/bin:" + os.environ.get("PATH", "")


def program(package, name):
    """A program of the devel space."""
    return os.path.join(DEVEL, "lib", package, name)


# argparse types of the benchmarks' options: a wrong value is refused by argparse in one line naming
# the option (status 2), before anything runs.
def _number(kind, text, low, high):
    try:
        value = kind(text)
    except ValueError:
        value = None
    if value is None or value != value or value in (float("inf"), float("-inf")) or not low <= value <= high:
        raise argparse.ArgumentTypeError("%r is not a %s from %s to %s" % (text, "whole number" if kind is int
                                                                            else "number", low, high))
    return value


def seconds_arg(text):
    """A time in seconds above 0 (at most a day)."""
    value = _number(float, text, 0, 86400)
    if value <= 0:
        raise argparse.ArgumentTypeError("%r is not a time above 0 s" % text)
    return value


def rate_arg(text):
    """A rate per second above 0 (at most a million)."""
    value = _number(float, text, 0, 1e6)
    if value <= 0:
        raise argparse.ArgumentTypeError("%r is not a rate above 0" % text)
    return value


def count_arg(low=1, high=10**9):
    """A whole number from low to high."""
    return lambda text: _number(int, text, low, high)


def list_arg(item):
    """A comma-separated list of values of type item, at least one."""
    def parse(text):
        return [item(part.strip()) for part in text.split(",")]
    return parse


def folder_arg(text):
    """An existing folder that can be written to."""
    if not os.path.isdir(text):
        raise argparse.ArgumentTypeError("%r is not a folder" % text)
    if not os.access(text, os.W_OK | os.X_OK):
        raise argparse.ArgumentTypeError("%r cannot be written to" % text)
    return text
