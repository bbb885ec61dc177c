#!/usr/bin/python3
"""The bag recorder ledgerkeep beside `rosbag record` (a benchmark, not a test).

For each case (4 cameras at 10 Hz, 4 cameras at 20 Hz by default) and each recorder, in a private ROS
graph on 127.0.0.1: the recorder starts and subscribes, its processor time is measured while nothing
is published (idle), then image_standin publishes the cameras' 1920x1200 rgb8 images and
lidar_standin its 30000-point clouds at 10 Hz for a fixed time, each a fixed count of messages; once
the recorder has stopped writing it gets SIGINT, and its bags are read with the rosbag Python API.
Printed per run: messages written / sent per topic, MB/s written over the publishing time, the
recorder's peak resident memory and processor time (from /proc), and its idle processor time.
The figures and the targets they are held against are printed, never a failure: the exit status is
1 only when a recorder did not exit 0 after its SIGINT (or a run could not be made at all).

ledgerkeep runs against a real rigwarden whose work_dir is a fresh folder, with `boardctl` set to
`/bin/true` (so its board start command is `/bin/true 2`, which sends nothing anywhere; a bare
`true` would reach the master as a boolean) and `align_time` 0.
While ledgerkeep is not built (no program in the devel space), only `rosbag record` is measured.
`rosbag record` runs as its recording program itself (the `rosbag` wrapper only starts it) with its
default 256 MB buffer, writing one bag.

The disk is shared: every run writes into one temporary folder (below --dir), its bags are removed
right after they are counted (unless --keep), and a run is skipped, saying so, when the disk has
less than three times what it would send free.

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/recorder_bench.py [--seconds 10] [--cases 4x10,4x20] [--dir /data/bench]
                                             [--ledgerkeep PATH] [--keep]
"""
import argparse
import glob
import os
import shutil
import signal
import sys
import tempfile
import time

from bench_paths import DEVEL, count_arg, folder_arg, list_arg, seconds_arg  # noqa: E402 (sets sys.path and PATH)

from node_probe import cpu_seconds, wait_until  # noqa: E402

IMAGE_BYTES = 1920 * 1200 * 3
CLOUD_BYTES = 30000 * 20
LIDAR_RATE = 10
CAMERA_TOPICS = ["/cam%02d/image_raw" % c for c in range(4)]
LIDAR_TOPIC = "/velodyne_points"
ROSBAG_RECORD = "/usr/lib/rosbag/record"
BUDGET_MIB = 2048  # ledgerkeep's queue_budget_mb default
RSS_ALLOWANCE_MIB = 300e6 / 2**20  # 300 MB: what the program itself may hold beyond its queue budget


def case_arg(text):
    """A case: "CxR", C cameras (1-4) at R images a second (1-100)."""
    parts = text.lower().split("x")
    if len(parts) != 2 or not all(p.isdigit() for p in parts) or not (1 <= int(parts[0]) <= 4 and
                                                                        1 <= int(parts[1]) <= 100):
        raise argparse.ArgumentTypeError("%r is not a case CxR: 1-4 cameras x 1-100 images a second" % text)
    return int(parts[0]), int(parts[1])


def peak_rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def bag_files(folder):
    return glob.glob(os.path.join(folder, "**", "*.bag*"), recursive=True)


def bytes_in(folder):
    total = 0
    for path in bag_files(folder):
        try:
            total += os.path.getsize(path)
        except FileNotFoundError:
            pass  # renamed at its close meanwhile
    return total


def subscribed(master, node, topics):
    """True once the master lists node as a subscriber of every topic."""
    _, subs, _ = master.getSystemState()
    have = {t for t, nodes in subs if node in nodes}
    return all(t in have for t in topics)


class Watch:
    """The recorder's processor time and peak memory, read until it ends."""

    def __init__(self, proc):
        self.proc = proc
        self.cpu = 0.0
        self.rss = 0.0

    def sample(self):
        try:
            self.cpu = cpu_seconds(self.proc.pid)
            self.rss = max(self.rss, peak_rss_mib(self.proc.pid))
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass  # it has just ended: the last reading stands
        return self.proc.poll() is not None


def start_recorder(graph, kind, devel, ledgerkeep, out, topics):
    """Starts one recorder writing below out; returns (process, node name, helpers to stop after it)."""
    from ros_graph import free_loopback_port

    if kind == "rosbag record":
        proc = graph.start([ROSBAG_RECORD, "-O", os.path.join(out, "rosbag_record.bag")] + topics +
                           ["__name:=bench_rosbag_record"])
        return proc, "/bench_rosbag_record", []
    lib = os.path.join(devel, "lib")
    warden = graph.start([os.path.join(lib, "rigwarden", "rigwarden"), "__name:=rigwarden", "_work_dir:=" + out,
                          "_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % free_loopback_port()])
    proc = graph.start([ledgerkeep, "__name:=ledgerkeep", "_align_time:=0",
                        "_boardctl:=/bin/true"])
    return proc, "/ledgerkeep", [warden]


def run_once(graph, master, args, kind, cameras, rate):
    devel = args.devel
    lib = os.path.join(devel, "lib")
    topics = CAMERA_TOPICS[:cameras] + [LIDAR_TOPIC]
    frames = int(round(args.seconds * rate))
    clouds = int(round(args.seconds * LIDAR_RATE))
    sent_bytes = cameras * frames * IMAGE_BYTES + clouds * CLOUD_BYTES
    free = shutil.disk_usage(args.top).free
    if free < 3 * sent_bytes:
        print("skipped: %s at %d x %d Hz would write up to %.1f GB, and only %.1f GB are free (3 times that needed)"
              % (kind, cameras, rate, sent_bytes / 1e9, free / 1e9), flush=True)
        return None
    out = tempfile.mkdtemp(prefix=kind.replace(" ", "_") + ".", dir=args.top)
    try:
        rec, name, helpers = start_recorder(graph, kind, devel, args.ledgerkeep, out, topics)
        watch = Watch(rec)
        if not wait_until(lambda: rec.poll() is not None or subscribed(master, name, topics), 120, 0.1) or rec.poll() is not None:
            raise RuntimeError("%s did not subscribe:\n%s" % (kind, graph.output(rec)))
        time.sleep(2.0)  # start-up over
        idle0, t_idle = cpu_seconds(rec.pid), time.monotonic()
        time.sleep(args.idle_seconds)
        idle = (cpu_seconds(rec.pid) - idle0) / (time.monotonic() - t_idle) * 1000.0

        # One publisher process per camera, as on the rig (a single process publishing every camera
        # falls behind from 4 x 20 Hz, and its figures would then measure the publisher). Each
        # stand-in starts once its topics are connected to the recorder, and stops after its count.
        images = [graph.start([os.path.join(lib, "sensor_standins", "image_standin"), "__name:=bench_cam%02d" % cam,
                               "_cameras:=1", "_first_camera:=%d" % cam, "_rate:=%g" % rate, "_count:=%d" % frames,
                               "_wait_for_subscribers:=1"]) for cam in range(cameras)]
        lidar = graph.start([os.path.join(lib, "sensor_standins", "lidar_standin"), "__name:=bench_lidar",
                             "_mode:=paused", "_pause_after:=%d" % clouds, "_wait_for_subscribers:=1"])
        publishers = [(p, "image_standin") for p in images] + [(lidar, "lidar_standin")]
        for proc, what in publishers:
            if not graph.wait_for_output(proc, what + ": publishing", 60):
                raise RuntimeError("a stand-in did not start:\n" + graph.output(proc))
        cpu0, t0 = cpu_seconds(rec.pid), time.monotonic()
        for proc, what in publishers:
            line = "image_standin: count reached" if what == "image_standin" else "lidar_standin: paused after"
            if not graph.wait_for_output(proc, line, args.seconds * 5 + 120):
                raise RuntimeError("a stand-in did not finish:\n" + graph.output(proc))
        t_sent = time.monotonic() - t0

        # Written out: the bags have not grown for 3 s.
        last, steady = -1, 0.0
        while steady < 3.0 and not watch.sample():
            size = bytes_in(out)
            steady = steady + 0.5 if size == last else 0.0
            last = size
            time.sleep(0.5)
        rec.send_signal(signal.SIGINT)
        deadline = time.monotonic() + 600
        while not watch.sample() and time.monotonic() < deadline:
            time.sleep(0.1)
        t_total = time.monotonic() - t0
        graph.stop(rec, signal.SIGINT, 10)
        # What the recorder counted as dropped or discarded (ledgerkeep's totals at its stop).
        said = [line.strip() for line in graph.output(rec).splitlines() if " in all " in line]
        for proc in images + [lidar] + helpers:
            graph.stop(proc, signal.SIGINT, 30)

        written = {t: 0 for t in topics}
        unreadable = []
        import rosbag

        for path in sorted(bag_files(out)):
            try:
                with rosbag.Bag(path) as bag:
                    for topic, info in bag.get_type_and_topic_info().topics.items():
                        written[topic] = written.get(topic, 0) + info.message_count
            except Exception as e:  # an unindexed or cut bag counts as nothing written
                unreadable.append("%s (%s)" % (os.path.relpath(path, out), e))
        return {
            "kind": kind,
            "sent": {t: (clouds if t == LIDAR_TOPIC else frames) for t in topics},
            "written": written,
            "bytes": bytes_in(out),
            "mb_s": bytes_in(out) / 1e6 / t_sent,
            "in_mb_s": sent_bytes / 1e6 / t_sent,
            "rss": watch.rss,
            "cpu": (watch.cpu - cpu0) / t_total * 100.0,
            "cpu_s_per_gb": (watch.cpu - cpu0) / max(bytes_in(out) / 1e9, 1e-9),
            "idle": idle,
            "exit": rec.returncode,
            "unreadable": unreadable,
            "said": said,
        }
    finally:
        if args.keep:
            print("bags of %s kept in %s" % (kind, out))
        else:
            shutil.rmtree(out, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=seconds_arg, default=10.0, help="publishing time per run (10)")
    p.add_argument("--cases", type=list_arg(case_arg), default=[(4, 10), (4, 20), (4, 30), (4, 40)], help="cameras x rate per case (4x10,4x20,4x30,4x40)")
    p.add_argument("--repeat", type=count_arg(1, 100), default=3, help="runs of each case and recorder (3); medians compared")
    p.add_argument("--idle-seconds", type=seconds_arg, default=10.0, help="idle measurement before publishing (10)")
    p.add_argument("--dir", type=folder_arg, default=None, help="where the bench's temporary folder goes (the system's)")
    p.add_argument("--devel", default=DEVEL)
    p.add_argument("--ledgerkeep", default=None, help="the recorder program (the one in the devel space)")
    p.add_argument("--keep", action="store_true", help="keep the bags (their folders are printed)")
    args = p.parse_args()
    sys.path[:0] = [os.path.join(args.devel, "lib", "python3", "dist-packages")]
    from ros_graph import RosGraph  # noqa: E402
    import rosgraph  # noqa: E402

    lib = os.path.join(args.devel, "lib")
    for prog in ("sensor_standins/image_standin", "sensor_standins/lidar_standin", "rigwarden/rigwarden"):
        if not os.access(os.path.join(lib, prog), os.X_OK):
            sys.exit("%s is missing: run bash scripts/build.sh main first" % os.path.join(lib, prog))
    if not os.access(ROSBAG_RECORD, os.X_OK):
        sys.exit("%s is missing: install python3-rosbag (bash scripts/deps.sh)" % ROSBAG_RECORD)
    kinds = ["rosbag record"]
    args.ledgerkeep = args.ledgerkeep or os.path.join(lib, "ledgerkeep", "ledgerkeep")
    if os.access(args.ledgerkeep, os.X_OK):
        kinds.insert(0, "ledgerkeep")
    else:
        print("ledgerkeep is not built (no %s): measuring rosbag record alone" % args.ledgerkeep)
    cases = args.cases

    results = []
    args.top = tempfile.mkdtemp(prefix="recorder_bench.", dir=args.dir)
    try:
        with RosGraph() as graph:
            master = rosgraph.Master("/recorder_bench")
            for round_ in range(args.repeat):
                for cameras, rate in cases:
                    # Each round the other recorder goes first: the disk's page cache and writeback
                    # are never left by the same one.
                    for kind in (kinds if round_ % 2 == 0 else kinds[::-1]):
                        r = run_once(graph, master, args, kind, cameras, rate)
                        if r:
                            r["case"] = "%d x %d Hz" % (cameras, rate)
                            r["order"] = (cases.index((cameras, rate)), kinds.index(kind))
                            results.append(r)
                            print("done: %s, %s (round %d)" % (r["case"], kind, round_ + 1), flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(args.top, ignore_errors=True)
    results.sort(key=lambda r: r["order"])  # by case and recorder, rounds in their order

    print("\n%-11s %-14s %-18s %8s %8s %8s" % ("case", "recorder", "topic", "sent", "written", "lost"))
    for r in results:
        for t, sent in r["sent"].items():
            w = r["written"].get(t, 0)
            print("%-11s %-14s %-18s %8d %8d %8d" % (r["case"], r["kind"], t, sent, w, sent - w))
    print("\n%-11s %-14s %10s %9s %10s %11s %8s %9s %13s %5s" % (
        "case", "recorder", "GB written", "MB/s in", "MB/s kept", "peak RSS MiB", "CPU %", "CPU s/GB", "idle CPU ms/s",
        "exit"))
    for r in results:
        print("%-11s %-14s %10.2f %9.1f %10.1f %11.0f %8.1f %9.2f %13.2f %5s" % (
            r["case"], r["kind"], r["bytes"] / 1e9, r["in_mb_s"], r["mb_s"], r["rss"], r["cpu"], r["cpu_s_per_gb"],
            r["idle"], r["exit"]))
        for u in r["unreadable"]:
            print("  unreadable bag: " + u)
        for line in r["said"]:
            print("  %s said: %s" % (r["kind"], line))
    compare(results, BUDGET_MIB + RSS_ALLOWANCE_MIB)
    print("\nseconds of publishing per run: %g; MB/s kept: bag bytes over the publishing time; CPU %%: of one core "
          "from the first message to the recorder's exit; CPU s/GB: its processor time over the GB it wrote"
          % args.seconds)
    # The figures are never a failure; a recorder that did not exit 0 after its SIGINT is.
    failed = ["%s, %s (%s)" % (r["case"], r["kind"], r["exit"]) for r in results if r["exit"] != 0]
    if failed:
        print("recorders that did not exit 0: " + "; ".join(failed))
    return 1 if failed else 0


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2.0


def compare(results, rss_limit_mb):
    """ledgerkeep against `rosbag record`, case by case, over every run of the case: kept frames of the
    camera that kept fewest (median; which camera a publisher's drops hit is chance), kept clouds
    (median), peak RSS (the highest of the runs) and processor time per GB written (median)."""
    runs = {}
    for r in results:
        runs.setdefault(r["case"], {}).setdefault(r["kind"], []).append(r)

    def figures(rs):
        cams = [t for t in rs[0]["sent"] if t != LIDAR_TOPIC]
        return {"cam": median([min(r["written"].get(t, 0) for t in cams) for r in rs]),
                "clouds": median([r["written"].get(LIDAR_TOPIC, 0) for r in rs]),
                "rss": max(r["rss"] for r in rs),
                "cpu_gb": median([r["cpu_s_per_gb"] for r in rs])}

    pairs = [(case, figures(k["ledgerkeep"]), figures(k["rosbag record"])) for case, k in runs.items()
             if "ledgerkeep" in k and "rosbag record" in k]
    if not pairs:
        return
    print("\nledgerkeep (lk) against rosbag record (rb): kept frames of the camera that kept fewest and clouds (medians "
          "of the runs), peak RSS (highest run; limit %.0f MiB: the budget + 300 MB), CPU s per GB written (medians):"
          % rss_limit_mb)
    print("%-11s %15s %15s %15s %15s %6s  %s" % ("case", "camera lk/rb", "clouds lk/rb", "RSS MiB lk/rb",
                                                "CPU s/GB lk/rb", "ratio", "targets"))
    for case, lk, rb in pairs:
        ratio = lk["cpu_gb"] / rb["cpu_gb"] if rb["cpu_gb"] > 0 else float("inf")
        missed = [w for w, bad in (("kept fewer frames", lk["cam"] < rb["cam"]),
                                   ("kept fewer clouds", lk["clouds"] < rb["clouds"]),
                                   ("RSS", lk["rss"] > rss_limit_mb), ("CPU per GB", ratio > 1.1)) if bad]
        print("%-11s %7g/%-7g %7g/%-7g %7.0f/%-7.0f %7.2f/%-7.2f %6.2f  %s" % (
            case, lk["cam"], rb["cam"], lk["clouds"], rb["clouds"], lk["rss"], rb["rss"], lk["cpu_gb"], rb["cpu_gb"],
            ratio, "met" if not missed else "NOT met: " + ", ".join(missed)))


if __name__ == "__main__":
    sys.exit(main())
