"""Where the benchmarks find the build: the devel space (build/main/devel, or the one that
RIG_BENCH_DEVEL names: its programs and Python messages), the test harness in common/python, and
Debian's python3 tools first on PATH. Importing it sets sys.path and PATH."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVEL_ENV = "RIG_BENCH_DEVEL"
DEVEL = os.path.abspath(os.environ.get(DEVEL_ENV) or os.path.join(ROOT, "build", "main", "devel"))
sys.path[:0] = [os.path.join(DEVEL, "lib", "python3", "dist-packages"), os.path.join(ROOT, "common", "python")]
os.environ["PATH"] = "/usr/bin:" + os.environ.get("PATH", "")


def program(package, name):
    """A program of the devel space."""
    return os.path.join(DEVEL, "lib", package, name)
