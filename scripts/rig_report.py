"""The main job's run report: what the simulator sent, what the nodes received, what the bags hold.

build_report() reads a finished run (its run directory, board_sim's output, the trigger records
seen on "/cam_sync_ros_msg", the nodes' exit statuses and output) into a dict that json.dumps
takes as it is; format_report() turns it into the text printed at the end of the run;
write_report() stores it as "rig_report.json" in the run directory. Nothing here needs a ROS
graph: bags are read through the rosbag Python API, which is imported only when a bag is read.

A figure is None when its source is not part of the run (no such stream, node or bag), and a
sensor with nothing sent, received or recorded is reported absent, never as a row of zeros.
"""

import ctypes
import glob
import json
import math
import os
import re

REPORT_FILE = "rig_report.json"
SEPARATOR = "-" * 55  # the device-status report's first line
LAST_LINES = 10  # lines of output shown for a node that exited non-zero
STAMP_TOLERANCE = 1e-6  # seconds: the board's time resolution
CAMERAS = ["cam%02d" % i for i in range(4)]

# The board's datagrams as the listeners log them, back to back.
TIME_TAG = re.compile(rb"\$MCS,[ 0-9]{9},")  # IMU and camera trigger datagrams
SYNC = re.compile(rb"\$MCSSYNC,")
SERIAL_LINE = re.compile(rb"\$MCSST,")


def sim_counts(output):
    """The fields of board_sim's last "board_sim: sent imu=N trigger=N ..." line as {name: int},
    every key=number on it (fields a later simulator appends included); None without that line."""
    lines = [line for line in (output or "").splitlines() if line.startswith("board_sim: sent ")]
    if not lines:
        return None
    return {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", lines[-1])}


def clouds_sent(output):
    """The N of the LiDAR stand-in's final "lidar_standin: sent N clouds" line; None without it."""
    found = re.findall(r"^lidar_standin: sent (\d+) clouds$", output or "", re.M)
    return int(found[-1]) if found else None


# How roslaunch logs a node's end: stopped by it ("process[cam00-11]: SIGINT killed with return
# value 0", also SIGTERM after an escalation), or ended by itself ("[cam00-11] process has died
# [pid 7, exit code 1, ...", "[cam00-11] process has finished cleanly").
_STOPPED = re.compile(r"process\[([\w/]+)-\d+\]: SIG[A-Z]+ killed with return value (-?\d+)")
_DIED = re.compile(r"\[([\w/]+)-\d+\] process has (?:died \[pid \d+, exit code (-?\d+)|finished cleanly)")


def launch_exit_statuses(launch_log):
    """{node name: exit status} from roslaunch's log of a run; a node whose end it did not log is missing.
    A node that ended more than once (respawned) keeps its last status."""
    ends = []
    for m in _STOPPED.finditer(launch_log or ""):
        ends.append((m.start(), m.group(1), int(m.group(2))))
    for m in _DIED.finditer(launch_log or ""):
        ends.append((m.start(), m.group(1), int(m.group(2) or 0)))
    return {name: code for _, name, code in sorted(ends)}


# roslaunch's own lines on its screen between those of the nodes whose output is "screen"; its
# summary and start-up come before "started core service [/rosout]", before any node.
_LAUNCH_OWN = re.compile(r"^(\[([\w/]+-\d+|master)\] |process\[|(\.\.\. )?(logging to|shutting down processing monitor)"
                         r"|log file: |done$)")
_CORE_UP = "started core service ["
_ESCAPE = re.compile(r"\x1b\[[0-9;]*[A-Za-z]|\x1b\][^\x07]*\x07")  # colours and terminal titles


def screen_output(launch_stdout):
    """roslaunch's screen less its own lines and escape sequences: the console of the nodes shown
    there (rigwarden's)."""
    lines = (launch_stdout or "").splitlines(True)
    core = next((i for i, line in enumerate(lines) if _CORE_UP in line), -1)
    out = []
    for line in lines[core + 1:]:
        plain = _ESCAPE.sub("", line)
        if (plain != line and not plain.strip()) or _LAUNCH_OWN.match(plain):
            continue
        out.append(plain)
    return "".join(out)


def last_status_report(output):
    """The device manager's last status report: the text after its last separator line, or None."""
    parts = (output or "").split(SEPARATOR + "\n")
    if len(parts) < 2:
        return None
    return parts[-1].strip("\n")


def count_in_files(paths, pattern):
    """Occurrences of pattern in the files, or None when there is no file."""
    if not paths:
        return None
    total = 0
    for path in paths:
        with open(path, "rb") as f:
            total += len(pattern.findall(f.read()))
    return total


def count_lines(paths):
    if not paths:
        return None
    total = 0
    for path in paths:
        with open(path, "rb") as f:
            total += sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))
    return total


def file_tree(root):
    """[{"path": relative path, "size": bytes or None for a folder}] of everything below root, sorted."""
    entries = []
    for dirpath, dirs, files in os.walk(root):
        dirs.sort()
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            entries.append({"path": rel + "/", "size": None})
        for name in sorted(files):
            path = os.path.join(dirpath, name)
            entries.append({"path": os.path.relpath(path, root), "size": os.path.getsize(path)})
    return entries


def standin_decoder(lib_path):
    """A function (image) -> the sequence number the camera SDK stand-in wrote into its pixels, or
    None; the decoding is the stand-in library's own (standin_decode_seq)."""
    lib = ctypes.CDLL(lib_path)
    lib.standin_decode_seq.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                       ctypes.POINTER(ctypes.c_uint32)]

    def decode(img):
        seq = ctypes.c_uint32()
        data = bytes(img.data)
        if len(data) < img.step * img.height:
            return None
        return seq.value if lib.standin_decode_seq(data, img.width, img.height, img.step, ctypes.byref(seq)) else None

    return decode


def stamp_error(stamp, gpstime):
    """stamp - gpstime in seconds, without losing the fraction to the size of the seconds."""
    whole = math.floor(gpstime)
    return (stamp.secs - whole) + (stamp.nsecs * 1e-9 - (gpstime - whole))


def _bags(folder):
    return sorted(glob.glob(os.path.join(folder, "*.bag")))


def _open_bag(path, errors):
    import rosbag

    try:
        return rosbag.Bag(path)
    except Exception as e:  # an unindexed or damaged bag is reported, the others are still read
        errors.append("%s: %s" % (path, e))
        return None


def count_bag_messages(paths, errors):
    """Messages in the bags (every topic), or None when there is no bag."""
    if not paths:
        return None
    total = 0
    for path in paths:
        bag = _open_bag(path, errors)
        if bag is not None:
            with bag:
                total += bag.get_message_count()
    return total


def camera_frames(paths, decode, errors):
    """{camera: [(pixel sequence number or None, stamp)]} of the images on "/camNN/image_raw"."""
    frames = {}
    for path in paths:
        bag = _open_bag(path, errors)
        if bag is None:
            continue
        with bag:
            topics = [t for t in bag.get_type_and_topic_info().topics if re.match(r"^/cam\d\d/image_raw$", t)]
            for topic, img, _ in bag.read_messages(topics=topics):
                seq = decode(img) if decode is not None else None
                frames.setdefault(topic[1:6], []).append((seq, img.header.stamp))
    return frames


def timing(frames, records):
    """Of the frames whose pixel sequence number has a trigger record: how many carry exactly that
    trigger's GPS time, and the largest error (signed, seconds) of the others."""
    by_seq = {seq & 0xFFFFFFFF: gps for seq, gps in (records or [])}
    judged = exact = 0
    worst = None
    for seq, stamp in frames:
        if seq is None or seq not in by_seq:
            continue
        judged += 1
        err = stamp_error(stamp, by_seq[seq])
        if abs(err) <= STAMP_TOLERANCE:
            exact += 1
        elif worst is None or abs(err) > abs(worst):
            worst = err
    return {"frames": len(frames), "judged": judged, "exact": exact,
            "share": exact / judged if judged else None, "worst_error": worst}


def _sensor(sent, received, recorded, lost_of="received"):
    base = recorded if lost_of == "recorded" else received
    lost = sent - base if sent is not None and base is not None else None
    absent = all(v is None or v == 0 for v in (sent, received, recorded))
    return {"absent": absent, "sent": sent, "received": received, "recorded": recorded,
            "lost": None if absent else lost, "lost_of": lost_of}


def build_report(run_dir, sim_output=None, records=None, nodes=None, cameras=(), side_files=(), decode=None,
                 lidar_output=None):
    """The run report as a dict.

    run_dir: the device manager's run directory; sim_output: board_sim's output; records: [(seq,
    gpstime)] of the trigger records seen on "/cam_sync_ros_msg" (None: not collected); nodes: {name:
    (exit status, output)} of the nodes of the run; cameras: the camera names ("cam00", ...) the run
    started, reported even without a frame; side_files: logs written outside the run directory
    (wireport's); decode: standin_decoder's function, None when the stand-in library is missing;
    lidar_output: the LiDAR stand-in's output (its final line gives the clouds sent)."""
    nodes = nodes or {}
    sim = sim_counts(sim_output)
    sent = lambda key: sim.get(key) if sim else None  # noqa: E731
    in_dir = lambda folder, pattern: sorted(glob.glob(os.path.join(run_dir, folder, pattern)))  # noqa: E731
    ran = lambda name, value: value if value is not None else (0 if name in nodes else None)  # noqa: E731
    recorder = "ledgerkeep" in nodes
    bag_errors = []

    def recorded(paths):
        count = count_bag_messages(paths, bag_errors)
        return count if count is not None else (0 if recorder else None)

    imu_logged = ran("inertia_tap", count_lines(in_dir("imu", "imu_udp_*.txt")))
    imu = _sensor(sent("imu"), ran("inertia_tap", count_in_files(in_dir("imu", "imu_udp_*.log"), TIME_TAG)),
                  recorded(_bags(os.path.join(run_dir, "imu"))), "recorded" if recorder else "received")
    imu["decoded"] = imu_logged
    trigger = _sensor(sent("trigger"), len(records) if records is not None else None, None)
    trigger["logged"] = ran("shutter_clock", count_in_files(in_dir("log", "cam_udp_*.log"), TIME_TAG))
    sync = _sensor(sent("sync"), ran("pulse_scribe", count_in_files(in_dir("log", "mcs_udp_*.log"), SYNC)), None)
    serial_logs = [p for p in side_files if os.path.basename(p).startswith("wireport_")]
    serial = _sensor(sent("serial"), ran("wireport", count_in_files(serial_logs, SERIAL_LINE)), None)
    lidar = _sensor(clouds_sent(lidar_output), None, recorded(_bags(os.path.join(run_dir, "lidar"))), "recorded")

    frames = camera_frames(_bags(os.path.join(run_dir, "camera")), decode, bag_errors)
    pulses = sent("pulse")
    per_camera = {}
    for cam in sorted(set(cameras) | set(frames)):
        cam_sent = sent("trigger") if pulses else None
        entry = _sensor(cam_sent, None, len(frames.get(cam, [])), "recorded")
        entry["absent"] = False  # a camera of the run, or one with frames
        entry.update(timing=timing(frames.get(cam, []), records))
        per_camera[cam] = entry
    everything = [f for cam in sorted(frames) for f in frames[cam]]

    failed = [{"name": name, "status": code, "last_lines": (out or "").rstrip("\n").splitlines()[-LAST_LINES:]}
              for name, (code, out) in sorted(nodes.items()) if code != 0]
    manager = nodes.get("rigwarden")
    return {
        "run_dir": os.path.abspath(run_dir),
        "tree": file_tree(run_dir),
        "side_files": [{"path": p, "size": os.path.getsize(p)} for p in side_files if os.path.exists(p)],
        "board_sim": sim,
        "sensors": {"imu": imu, "trigger": trigger, "sync": sync, "serial": serial, "lidar": lidar},
        "cameras": per_camera,
        "imu_samples": {"decoded": imu_logged, "recorded": imu["recorded"]},
        "frames": {cam: entry["recorded"] for cam, entry in per_camera.items()},
        "clouds": lidar["recorded"],
        "timing": dict(timing(everything, records), decoded=decode is not None, records_seen=records is not None),
        "bag_errors": bag_errors,
        "status_report": last_status_report(manager[1]) if manager else None,
        "nodes": {name: code for name, (code, _) in sorted(nodes.items())},
        "failed_nodes": failed,
    }


def _n(value):
    return "-" if value is None else str(value)


def format_report(report):
    """The report as text, as the main job prints it."""
    out = ["rig: run report of %s" % report["run_dir"], "", "files (bytes):"]
    for entry in report["tree"]:
        out.append("   %10s  %s" % ("" if entry["size"] is None else entry["size"], entry["path"]))
    for entry in report["side_files"]:
        out.append("   %10d  %s" % (entry["size"], entry["path"]))
    if report["board_sim"]:
        out += ["", "board simulator sent: " + " ".join("%s=%d" % kv for kv in report["board_sim"].items())]
    out += ["", "sensors (sent by the simulator, received by the nodes, recorded in bags; - not part of the run):",
            "   %-8s %9s %9s %9s %9s" % ("", "sent", "received", "recorded", "lost")]
    rows = list(report["sensors"].items()) + list(report["cameras"].items())
    for name, s in rows:
        if s["absent"]:
            out.append("   %-8s absent" % name)
            continue
        basis = " (sent - %s)" % s["lost_of"] if s["lost"] is not None else ""
        out.append("   %-8s %9s %9s %9s %9s%s" % (name, _n(s["sent"]), _n(s["received"]), _n(s["recorded"]),
                                                   _n(s["lost"]), basis))
    samples = report["imu_samples"]
    out += ["", "IMU samples: %s decoded into the text log, %s recorded" % (_n(samples["decoded"]),
                                                                           _n(samples["recorded"])),
            "camera triggers: %s in shutter_clock's raw log, %s records seen on /cam_sync_ros_msg"
            % (_n(report["sensors"]["trigger"]["logged"]), _n(report["sensors"]["trigger"]["received"])),
            "frames: " + (", ".join("%s %d" % kv for kv in report["frames"].items()) or "no camera"),
            "clouds: %s" % ("absent" if report["clouds"] is None else report["clouds"])]
    t = report["timing"]
    if not t["frames"]:
        out.append("timing: no recorded frame")
    elif not t["decoded"] or not t["records_seen"]:
        out.append("timing: not judged (%s)" % ("no stand-in library to read the frames' sequence numbers"
                                                if not t["decoded"] else "no trigger records collected"))
    else:
        worst = "-" if t["worst_error"] is None else "%+.6f s" % t["worst_error"]
        share = "-" if t["share"] is None else "%.1f %%" % (100.0 * t["share"])
        out.append("timing: %d of %d judged frames (%s) carry their trigger's GPS time; worst error of the rest %s;"
                   " %d of %d frames not judged (no sequence number or no record)"
                   % (t["exact"], t["judged"], share, worst, t["frames"] - t["judged"], t["frames"]))
    for err in report["bag_errors"]:
        out.append("bag not readable: " + err)
    out += ["", "the device manager's last status report:", report["status_report"] or " (none)", ""]
    if report["failed_nodes"]:
        for node in report["failed_nodes"]:
            out.append("node %s exited with status %s; its last lines:" % (node["name"], _n(node["status"])))
            out += ["   | " + line for line in node["last_lines"]]
    else:
        out.append("every node exited 0")
    return "\n".join(out)


def write_report(report, run_dir):
    """Writes the report as JSON into run_dir/rig_report.json (atomically); returns the path."""
    path = os.path.join(run_dir, REPORT_FILE)
    tmp = path + ".tmp"
    try:
        with open(tmp, "w") as f:
            json.dump(report, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, path)
    except OSError:
        if os.path.exists(tmp):
            os.unlink(tmp)  # no half report is left behind
        raise
    return path
