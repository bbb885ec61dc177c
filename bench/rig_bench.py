#!/usr/bin/python3
"""The whole simulated rig at full size: what each sensor lost, what each node costs (a benchmark, not a test).

Starts rig_bringup/launch/sim.launch as the main job does (rig_bringup/scripts/run_rig.py's SimRig:
roslaunch with free 127.0.0.1 ports) with four cameras at 1920x1200, triggered at the board simulator's 10 Hz, the IMU
at 2000 Hz and the LiDAR stand-in at 10 Hz; once every node runs and the recorder has begun its
bags, measures for --seconds, then stops the rig with one SIGINT to roslaunch, as the main job
does (the device manager stops the board after the other nodes), reads the bags back with
rig_bringup/scripts/rig_report.py's readers and prints one table:
- per sensor (IMU samples, each camera's frames, LiDAR clouds): sent by the simulators, recorded
  in the bags, lost (sent - recorded) and lost %, where what was sent before the recorder
  subscribed (its align_time) or after it stopped counts too, and the gaps: messages missing
  between the first and the last recorded one (what the rig lost while it recorded; the main
  job's report counts them, rig_report.build_report's "lost_inside");
- per node of the rig: processor time over the recording window (user + system of the node's own
  process, not of the node_gate in front of some nodes), in % of one core; the rest of roslaunch's
  processes (roslaunch, its master and rosout, the gates) and the rig's total;
- the recorder's (ledgerkeep) peak resident memory (VmHWM, read just before the stop), and its
  closing counts of messages dropped or discarded, when it printed any.
A node that did not exit 0 is named after the table, and the exit status is then 1.

The camera nodes and shutter_clock use the rig's trigger queues (System V message queues with
fixed keys), as the main job does: the bench takes the main job's lock on them and refuses to run
beside another rig (the tests and camera_bench use queues of their own). With
RIG_TEST_QUEUE_KEY_BASE set (run_all.py --own-queues) the rig runs on the queues that base names
and the lock is theirs, as a test's rig does. The disk is shared: everything of a run goes below
one temporary folder (in --dir, by default the system's), removed right after the bags are counted
(unless --keep); the run is skipped, saying so, when the disk has less than three times what it
would write free (a 20 s run at full size writes about 5.6 GB).

    bash scripts/build.sh main          # once
    /usr/bin/python3 bench/rig_bench.py [--seconds 20] [--size 1920x1200] [--imu-rate 2000]
                                        [--lidar-rate 10] [--dir FOLDER] [--keep]
    /usr/bin/python3 bench/rig_bench.py --size 320x240 --seconds 8      # a quick look
"""
import argparse
import glob
import os
import re
import shutil
import sys
import tempfile
import time

from bench_paths import DEVEL, ROOT, folder_arg, rate_arg, seconds_arg  # noqa: E402 (sets sys.path and PATH)

sys.path.insert(0, os.path.join(ROOT, "rig_bringup", "scripts"))
import rig_report  # noqa: E402
import run_rig  # noqa: E402
from node_probe import cpu_seconds, wait_until  # noqa: E402
from recorder_bench import peak_rss_mib  # noqa: E402

TRIGGER_RATE = 10  # the board simulator's trigger rate in sim.launch: one frame per camera and trigger
CLOUD_BYTES = 30000 * 20  # the LiDAR stand-in's cloud
IMU_BYTES = 400  # one IMU message in a bag, with its record header, at most


def size_arg(text):
    size = run_rig.camera_size(text)
    if size is None:
        raise argparse.ArgumentTypeError("WIDTHxHEIGHT, 16 to 8192 each (e.g. 1920x1200)")
    return size


def process_tree(root):
    """{pid: (parent pid, command-line arguments as bytes)} of root and every process below it."""
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    procs[int(entry)] = (parent, f.read().split(b"\0"))
            except (OSError, IndexError, ValueError):  # a process that ended meanwhile
                pass
    tree, todo = {}, [root]
    while todo:
        pid = todo.pop()
        if pid in procs:
            tree[pid] = procs[pid]
            todo += [p for p, (parent, _) in procs.items() if parent == pid]
    return tree


def node_pids(tree):
    """{node name: pid} of the rig's nodes found in tree: the innermost process whose arguments hold
    "__name:=<node>" (node_gate passes them on to the node it starts)."""
    found = {}
    for name in run_rig.NODES:
        mark = ("__name:=" + name).encode()
        holders = [pid for pid, (_, args) in tree.items() if mark in args]
        inner = [pid for pid in holders if not any(tree[p][0] == pid for p in holders)]
        if len(inner) == 1:
            found[name] = inner[0]
    return found


def cpu_of(pids):
    times = {}
    for pid in pids:
        try:
            times[pid] = cpu_seconds(pid)
        except (OSError, IndexError, ValueError):
            pass
    return times


def _n(value):
    return "-" if value is None else str(value)


def percent(part, whole):
    return "-" if part is None or not whole else "%.1f" % (100.0 * part / whole)


def sensors(run_dir, sim_output, lidar_output, decode, errors):
    """[(sensor, sent, recorded, gaps)]: IMU samples, each camera's frames, LiDAR clouds, counted as
    the main job's report counts them (rig_report.build_report). gaps: the messages missing between
    the first and the last recorded one (its "lost_inside"), by the IMU datagrams' sequence numbers
    (a sample's stamp is its time tag's), the triggers' numbers in the frames' pixels (decode: the
    stand-in's decoder, None leaves them unknown) and the clouds' header sequence numbers."""
    report = rig_report.build_report(run_dir, sim_output, nodes={"ledgerkeep": (0, "")}, cameras=run_rig.CAMERAS,
                                     decode=decode, lidar_output=lidar_output)
    errors += report["bag_errors"]
    rows = dict(report["sensors"], **report["cameras"])
    return [(name, rows[name]["sent"], rows[name]["recorded"], rows[name]["lost_inside"])
            for name in ["imu"] + run_rig.CAMERAS + ["lidar"]]


def recording(run_dir):
    """True once the recorder has a bag of each kind open."""
    return all(glob.glob(os.path.join(run_dir, kind, "*.bag*")) for kind in ("camera", "imu", "lidar"))


def record(rig, run_dir, seconds):
    """Waits until every node runs and the recorder writes, then seconds (less when roslaunch ends or
    on Ctrl-C). Returns (window seconds, {node: % of one core}, the other processes' %, the total %,
    the recorder's peak RSS in MiB or None)."""

    def every_node():
        found = node_pids(process_tree(rig.launch.pid))
        return found if len(found) == len(run_rig.NODES) else None

    nodes = wait_until(every_node, run_rig.DEADLINE) or node_pids(process_tree(rig.launch.pid))
    missing = [name for name in run_rig.NODES if name not in nodes]
    if missing:
        print("rig: no process found for " + ", ".join(missing))
    if not wait_until(lambda: recording(run_dir), run_rig.DEADLINE):
        print("rig: the recorder has not begun its bags %d s after the start; measuring all the same"
              % run_rig.DEADLINE)
    start, before = time.monotonic(), cpu_of(process_tree(rig.launch.pid))
    try:
        while rig.running() and time.monotonic() - start < seconds:
            time.sleep(min(0.2, max(0.0, seconds - (time.monotonic() - start))))
        if not rig.running():
            print("rig: roslaunch ended by itself after %.0f s" % (time.monotonic() - start))
    except KeyboardInterrupt:
        print("rig: interrupted after %.0f s" % (time.monotonic() - start))
    after = cpu_of(process_tree(rig.launch.pid))
    window = time.monotonic() - start
    rss = None
    if "ledgerkeep" in nodes:
        try:
            rss = peak_rss_mib(nodes["ledgerkeep"])
        except OSError:
            pass
    used = {pid: t - before.get(pid, 0.0) for pid, t in after.items()}
    per_node = {name: 100.0 * used[pid] / window for name, pid in nodes.items() if pid in used and pid in before}
    total = 100.0 * sum(used.values()) / window
    other = total - sum(100.0 * used[pid] / window for pid in nodes.values() if pid in used)
    return window, per_node, other, total, rss


def print_table(args, rows, window, per_node, other, total, rss):
    width, height = args.size
    print("rig at %dx%d: 4 cameras at %d Hz (the board simulator's triggers), IMU at %g Hz, LiDAR at %g Hz; "
          "%.1f s measured while recording" % (width, height, TRIGGER_RATE, args.imu_rate, args.lidar_rate, window))
    print()
    print("%-8s %9s %9s %9s %7s %7s" % ("sensor", "sent", "recorded", "lost", "lost %", "gaps"))
    for name, sent, recorded, missing in rows:
        lost = sent - recorded if sent is not None else None
        print("%-8s %9s %9d %9s %7s %7s" % (name, _n(sent), recorded, _n(lost), percent(lost, sent), _n(missing)))
    print("lost: sent - recorded, with what was sent before the recorder subscribed (align_time) and after it "
          "stopped;\ngaps: messages missing between the first and the last recorded one (sequence numbers; cameras: "
          "their triggers' numbers in the pixels)")
    print()
    print("%-34s %12s" % ("node", "CPU % of one core"))
    for name in run_rig.NODES:
        print("%-34s %12s" % (name, "-" if name not in per_node else "%.1f" % per_node[name]))
    print("%-34s %12.1f" % ("roslaunch, master, rosout, gates", other))
    print("%-34s %12.1f" % ("rig total", total))
    print()
    print("ledgerkeep peak RSS (VmHWM before the stop): %s" % ("-" if rss is None else "%.0f MiB" % rss))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=seconds_arg, default=20.0, help="recording time (20)")
    p.add_argument("--size", type=size_arg, default=(1920, 1200), help="the cameras' region, WIDTHxHEIGHT (1920x1200)")
    p.add_argument("--imu-rate", type=rate_arg, default=2000.0, help="IMU samples per second (2000)")
    p.add_argument("--lidar-rate", type=rate_arg, default=10.0, help="LiDAR clouds per second (10)")
    p.add_argument("--dir", type=folder_arg, default=None, help="where the bench's temporary folder goes (the system's)")
    p.add_argument("--keep", action="store_true", help="keep the run's folder (its path is printed)")
    args = p.parse_args()
    for prog in ("rigwarden/rigwarden", "ledgerkeep/ledgerkeep", "lens_driver/camera_node", "board_sim/board_sim"):
        if not os.access(os.path.join(DEVEL, "lib", prog), os.X_OK):
            sys.exit("%s is missing: run bash scripts/build.sh main first" % os.path.join(DEVEL, "lib", prog))

    busy = run_rig.hold_queues(run_rig.queue_keys())
    if busy:
        sys.exit("rig_bench: another rig is running on this machine: %s; not run" % busy)
    top = tempfile.mkdtemp(prefix="rig_bench.", dir=args.dir)
    try:
        rate = 4 * args.size[0] * args.size[1] * 3 * TRIGGER_RATE + args.lidar_rate * CLOUD_BYTES + \
            args.imu_rate * IMU_BYTES
        free = shutil.disk_usage(top).free
        if free < 3 * rate * args.seconds:
            print("skipped: the rig would write about %.1f GB in %g s, and only %.1f GB are free (3 times that "
                  "needed)" % (rate * args.seconds / 1e9, args.seconds, free / 1e9))
            return 0
        folder, data = os.path.join(top, "rig"), os.path.join(top, "data")
        os.makedirs(folder)
        rig = run_rig.SimRig(DEVEL, folder, data, args.size,
                             {"imu_rate": args.imu_rate, "lidar_rate": args.lidar_rate})
        run_dir = measured = None
        try:
            if not rig.start():
                print("rig: the ROS master of roslaunch did not come up; its console:\n" +
                      run_rig.read(rig.err_path)[-4000:])
            else:
                import rospy

                rospy.init_node("rig_bench", disable_signals=True)
                run_dir = run_rig.run_directory()
                if run_dir:
                    measured = record(rig, run_dir, args.seconds)
        finally:
            launch_code = rig.stop()
            run_rig.remove_queues()
        if measured is None or not os.path.isdir(run_dir):
            print("rig: no run directory to count; roslaunch's console:\n" + run_rig.read(rig.out_path)[-4000:] +
                  run_rig.read(rig.err_path)[-4000:])
            return 1
        errors = []
        standin = os.path.join(DEVEL, "lib", "libcamera_sdk_standin.so")
        decode = rig_report.standin_decoder(standin) if os.path.exists(standin) else None
        rows = sensors(run_dir, rig.node_output("board_sim"), rig.node_output("lidar"), decode, errors)
        print_table(args, rows, *measured)
        for err in errors:
            print("bag not readable: " + err)
        for line in re.findall(r"\]: (\S+: \d+ messages \w+ in all \(.*?\))", run_rig.read(rig.err_path)):
            print("ledgerkeep said: " + line)
        statuses = rig_report.launch_exit_statuses(rig.launch_log())
        failed = ["%s (%s)" % (name, _n(statuses.get(name))) for name in run_rig.NODES if statuses.get(name) != 0]
        if failed:
            print("nodes that did not exit 0 (their logs: --keep): " + ", ".join(failed))
        if launch_code != 0:
            print("roslaunch exited with status %s" % ("unknown (killed)" if launch_code is None else launch_code))
        return 0 if launch_code == 0 and not failed else 1
    finally:
        if args.keep:
            print("the run's folder is kept: " + top)
        else:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
