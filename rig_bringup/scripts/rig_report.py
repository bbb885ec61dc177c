"""The main job's run report: what was sent, what the nodes received, what was recorded, and a verdict.

build_report() reads a finished run (its run directory, board_sim's output, the trigger records
seen on "/cam_sync_ros_msg", the nodes' exit statuses and output, roslaunch's standard error) into
a dict that json.dumps takes as it is; format_report() turns it into the text printed at the end
of the run; write_report() stores it as "rig_report.json" in the run directory. Nothing here needs
a ROS graph: bags are read through the rosbag Python API, which is imported only when a bag is read.

Per sensor, a message sent is either recorded, lost inside the recording (its sequence number
lies between those of the first and the last recorded message, and it is missing) or sent outside
the recording (before the first recorded message or after the last). verdict() judges the report:
good only when every started sensor recorded something, nothing was lost inside a recording, every
judged frame carries its own trigger's GPS time, every node exited 0 and the recorder said nothing
about messages it could not write or dropped.

A figure is None when its source is not part of the run (no such stream, node or bag), and a
sensor with nothing sent, received or recorded whose node did not run is reported absent, never as
a row of zeros.
"""

import ctypes
import glob
import json
import math
import os
import re
import struct

REPORT_FILE = "rig_report.json"
SEPARATOR = "-" * 55  # the device-status report's first line
LAST_LINES = 10  # lines of output shown for a node that exited non-zero
STAMP_TOLERANCE = 1e-6  # seconds: the board's time resolution
CAMERAS = ["cam%02d" % i for i in range(4)]

BOARD_FIRST_SEQ = 1  # the board numbers each stream 1, 2, ... on across its stops and starts
CLOUD_FIRST_SEQ = 0  # a cloud's header sequence number: its publisher's count, from 0
SERIAL_PERIOD = 1.0  # seconds between two of the board's serial lines
US = 1000000

# The board's datagrams as the listeners log them, back to back: the time-tag header of IMU and
# camera trigger datagrams (sequence number, GPS week, second of week, microseconds), the sync
# datagram (sequence number first) and the serial line (GPS week and second, no sequence number).
TIME_TAG = re.compile(rb"\$MCS,([ 0-9]{9}),([ 0-9]{6}),([ 0-9]{6}),([ 0-9]{6}),")
SYNC = re.compile(rb"\$MCSSYNC,(\d+),")
SERIAL_LINE = re.compile(rb"\$MCSST,(\d+),(\d+)\.(\d{6}),")
WIREPORT_CHUNK = re.compile(rb"\[\d+\.\d{3}\] ")  # wireport's prefix of each chunk read, which may cut a line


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


def tagged(paths, pattern, between=None):
    """[(the pattern's groups as whole numbers)] of its occurrences in the files, in file order, with
    what matches between taken out first; None when there is no file."""
    if not paths:
        return None
    out = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if between is not None:
            data = between.sub(b"", data)
        out += [tuple(int(g) for g in m.groups()) for m in pattern.finditer(data)]
    return out


def tag_gps_us(week, sow, usec):
    """A time tag's GPS time in whole microseconds."""
    return (week * 604800 + sow) * US + usec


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


def bag_headers(paths, errors):
    """[(header sequence number, stamp in whole microseconds)] of the messages in the bags (every
    topic; each begins with its header), read raw; None when there is no bag."""
    if not paths:
        return None
    out = []
    for path in paths:
        bag = _open_bag(path, errors)
        if bag is not None:
            with bag:
                for _, raw, _ in bag.read_messages(raw=True):
                    seq, secs, nsecs = struct.unpack_from("<III", raw[1])
                    out.append((seq, secs * US + (nsecs + 500) // 1000))
    return out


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


def gaps(marks, step=1):
    """Messages missing between the first and the last of marks: sequence numbers, or times that
    follow each other step apart; a mark that comes twice counts once. None without a mark."""
    if not marks:
        return None
    return round((max(marks) - min(marks)) / step) + 1 - len(set(marks))


def recording_span(sent, recorded, marks, first=None, step=1):
    """Where a stream's messages went, told by the marks of its recorded messages (their sequence
    numbers, or their times step apart): {"lost_inside": missing between the first mark and the
    last, "outside": sent less the messages from the first mark to the last, "before": sent before
    the first (first: the stream's first mark), "after": sent after the last, "unnumbered":
    recorded messages without a mark}. A figure its sources do not give is None; with nothing
    recorded, everything sent was sent outside the recording."""
    marks = marks or []
    span = {"lost_inside": gaps(marks, step), "outside": None, "before": None, "after": None,
            "unnumbered": recorded - len(marks) if recorded is not None else None}
    if not marks:
        span["outside"] = sent if recorded == 0 else None
        return span
    width = round((max(marks) - min(marks)) / step) + 1
    if sent is not None:
        span["outside"] = sent - width
    if first is not None:
        span["before"] = round((min(marks) - first) / step)
        if sent is not None:
            span["after"] = span["outside"] - span["before"]
    return span


def _sensor(sent, received, recorded, marks, ran, first=None, step=1):
    absent = not ran and all(v is None or v == 0 for v in (sent, received, recorded))
    entry = {"absent": absent, "sent": sent, "received": received, "recorded": recorded}
    entry.update(recording_span(sent, recorded, marks, first, step))
    return entry


def _len(items):
    return len(items) if items is not None else None


# What the recorder (ledgerkeep) says on standard error when messages could not be written or were
# dropped; a count it repeats ("so far", then "in all") is kept once per topic, its latest.
_RECORDER_TROUBLE = re.compile(
    r"(disk full: .*|write to \w+ bag failed: .*|open bag .* failed: .*|close bag .* failed: .*"
    r"|\d+ received messages could not be written at the stop"
    r"|(\S+): \d+ messages (dropped|discarded) (?:so far|in all).*)$")


def recorder_said(launch_err):
    """The recorder's lines in roslaunch's standard error about messages not written or dropped,
    without rosconsole's prefix, each once, in order of their first appearance."""
    said = {}
    for line in (launch_err or "").splitlines():
        m = _RECORDER_TROUBLE.search(_ESCAPE.sub("", line))
        if m:
            said[(m.group(2), m.group(3)) if m.group(2) else m.group(1)] = m.group(1).rstrip()
    return list(said.values())


def build_report(run_dir, sim_output=None, records=None, nodes=None, cameras=(), side_files=(), decode=None,
                 lidar_output=None, launch_err=None, stopped_in_startup=False, left_over=()):
    """The run report as a dict, its verdict under "verdict".

    run_dir: the device manager's run directory, None when there is none (it never answered, or
    the stop came during start-up); sim_output: board_sim's output; records: [(seq, gpstime)] of
    the trigger records seen on "/cam_sync_ros_msg" (None: not collected); nodes: {name: (exit
    status or None when unknown, output)} of the nodes of the run; cameras: the camera names
    ("cam00", ...) the run started, reported even without a frame; side_files: logs written outside
    the run directory (wireport's); decode: standin_decoder's function, None when the stand-in
    library is missing; lidar_output: the LiDAR stand-in's output (its final line gives the clouds
    sent); launch_err: roslaunch's standard error (the recorder's warnings and errors);
    stopped_in_startup: the run was stopped before it recorded; left_over: the processes of the rig
    ("name (pid)") still running after roslaunch ended, which the main job had to end."""
    nodes = nodes or {}
    sim = sim_counts(sim_output)
    sent = lambda key: sim.get(key) if sim else None  # noqa: E731
    ran = lambda name, value: value if value is not None else (0 if name in nodes else None)  # noqa: E731
    bag_errors = []

    def in_dir(folder, pattern):
        return sorted(glob.glob(os.path.join(run_dir, folder, pattern))) if run_dir else []

    def recorded(folder):
        headers = bag_headers(in_dir(folder, "*.bag"), bag_errors)
        return headers if headers is not None else ([] if "ledgerkeep" in nodes else None)

    # IMU samples are numbered by their datagrams: a sample's stamp is its time tag's GPS time.
    raw = tagged(in_dir("imu", "imu_udp_*.log"), TIME_TAG)
    seq_at = {tag_gps_us(*tag[1:]): tag[0] for tag in raw or []}
    samples = recorded("imu")
    imu = _sensor(sent("imu"), ran("inertia_tap", _len(raw)), _len(samples),
                  [seq_at[us] for _, us in samples or [] if us in seq_at], "inertia_tap" in nodes, BOARD_FIRST_SEQ)
    imu["decoded"] = ran("inertia_tap", count_lines(in_dir("imu", "imu_udp_*.txt")))
    logged = tagged(in_dir("log", "cam_udp_*.log"), TIME_TAG)
    trigger = _sensor(sent("trigger"), _len(records), ran("shutter_clock", _len(logged)),
                      [tag[0] for tag in logged or []], "shutter_clock" in nodes, BOARD_FIRST_SEQ)
    sync_lines = tagged(in_dir("log", "mcs_udp_*.log"), SYNC)
    sync = _sensor(sent("sync"), None, ran("pulse_scribe", _len(sync_lines)), [tag[0] for tag in sync_lines or []],
                   "pulse_scribe" in nodes, BOARD_FIRST_SEQ)
    serial_lines = tagged([p for p in side_files if os.path.basename(p).startswith("wireport_")], SERIAL_LINE,
                          WIREPORT_CHUNK)
    serial = _sensor(sent("serial"), None, ran("wireport", _len(serial_lines)),
                     [week * 604800 + sow + usec / US for week, sow, usec in serial_lines or []], "wireport" in nodes,
                     step=SERIAL_PERIOD)
    clouds = recorded("lidar")
    lidar = _sensor(clouds_sent(lidar_output), None, _len(clouds), [seq for seq, _ in clouds or []], "lidar" in nodes,
                    CLOUD_FIRST_SEQ)

    frames = camera_frames(in_dir("camera", "*.bag"), decode, bag_errors)
    pulses = sent("pulse")
    per_camera = {}
    for cam in sorted(set(cameras) | set(frames)):
        got = frames.get(cam, [])
        # A camera of the run, or one with frames; its frames carry their triggers' numbers.
        entry = _sensor(sent("trigger") if pulses else None, None, len(got), [seq for seq, _ in got if seq is not None],
                        True, BOARD_FIRST_SEQ)
        entry["timing"] = timing(got, records)
        per_camera[cam] = entry
    everything = [f for cam in sorted(frames) for f in frames[cam]]

    failed = [{"name": name, "status": code, "last_lines": (out or "").rstrip("\n").splitlines()[-LAST_LINES:]}
              for name, (code, out) in sorted(nodes.items()) if code != 0]
    manager = nodes.get("rigwarden")
    report = {
        "run_dir": os.path.abspath(run_dir) if run_dir else None,
        "tree": file_tree(run_dir) if run_dir else [],
        "side_files": [{"path": p, "size": os.path.getsize(p)} for p in side_files if os.path.exists(p)],
        "board_sim": sim,
        "sensors": {"imu": imu, "trigger": trigger, "sync": sync, "serial": serial, "lidar": lidar},
        "cameras": per_camera,
        "imu_samples": {"decoded": imu["decoded"], "recorded": imu["recorded"]},
        "frames": {cam: entry["recorded"] for cam, entry in per_camera.items()},
        "clouds": lidar["recorded"],
        "timing": dict(timing(everything, records), decoded=decode is not None, records_seen=records is not None),
        "bag_errors": bag_errors,
        "status_report": last_status_report(manager[1]) if manager else None,
        "nodes": {name: code for name, (code, _) in sorted(nodes.items())},
        "failed_nodes": failed,
        "recorder_said": recorder_said(launch_err),
        "stopped_in_startup": bool(stopped_in_startup),
        "left_over": list(left_over),
    }
    report["verdict"] = verdict(report)
    return report


def verdict(report):
    """{"good": bool, "reasons": [text]}: the recording is good only without a reason against it.
    Reasons: a stop during start-up, else no run directory; a started sensor or camera with nothing
    recorded (not said after either of those, which explain it), messages lost inside a recording,
    judged frames not stamped with exactly their own trigger's GPS time, a node that exited non-zero
    or whose end is unknown, processes of the rig left running by roslaunch, the recorder's words about messages not written or dropped, a bag that
    cannot be read."""
    reasons = []
    if report["stopped_in_startup"]:
        reasons.append("stopped during start-up, before the recording")
    elif report["run_dir"] is None:
        reasons.append("no run directory (the device manager did not answer): nothing recorded")
    explained = bool(reasons)
    for name, s in list(report["sensors"].items()) + list(report["cameras"].items()):
        if s["absent"]:
            continue
        if s["recorded"] == 0 and not explained:
            reasons.append("%s: nothing recorded" % name)
        if (s["lost_inside"] or 0) > 0:
            reasons.append("%s: %d lost inside the recording" % (name, s["lost_inside"]))
    for cam, c in report["cameras"].items():
        t = c["timing"]
        if t["judged"] > t["exact"]:
            reasons.append("%s: %d of %d judged frames not stamped with their own trigger's GPS time (worst error "
                           "%+.6f s)" % (cam, t["judged"] - t["exact"], t["judged"], t["worst_error"]))
    for node in report["failed_nodes"]:
        reasons.append("node %s: its end is unknown" % node["name"] if node["status"] is None else
                       "node %s exited with status %d" % (node["name"], node["status"]))
    if report.get("left_over"):
        reasons.append("still running after roslaunch ended (ended by the main job): " + ", ".join(report["left_over"]))
    reasons += ["recorder: " + line for line in report["recorder_said"]]
    reasons += ["bag not readable: " + err for err in report["bag_errors"]]
    return {"good": not reasons, "reasons": reasons}


def _n(value):
    return "-" if value is None else str(value)


def format_report(report):
    """The report as text, as the main job prints it; its last lines are the verdict ("verdict:
    good", or "verdict: BAD" and one line per reason)."""
    out = ["rig: run report of %s" % (report["run_dir"] or "(no run directory)"), "", "files (bytes):"]
    for entry in report["tree"]:
        out.append("   %10s  %s" % ("" if entry["size"] is None else entry["size"], entry["path"]))
    for entry in report["side_files"]:
        out.append("   %10d  %s" % (entry["size"], entry["path"]))
    if report["board_sim"]:
        out += ["", "board simulator sent: " + " ".join("%s=%d" % kv for kv in report["board_sim"].items())]
    out += ["", "sensors: sent by the simulators; received by the nodes; recorded in the bags (trigger, sync, serial:"
            " in their listener's log);", "lost inside the recording (missing between its first and last message);"
            " sent outside it, before its first and after its last; - not known:",
            "   %-8s %9s %9s %9s %12s %9s %9s %9s" % ("", "sent", "received", "recorded", "lost inside", "outside",
                                                    "before", "after")]
    rows = list(report["sensors"].items()) + list(report["cameras"].items())
    for name, s in rows:
        if s["absent"]:
            out.append("   %-8s absent" % name)
            continue
        unnumbered = " (%d without a sequence number)" % s["unnumbered"] if s["unnumbered"] and s["recorded"] else ""
        out.append("   %-8s %9s %9s %9s %12s %9s %9s %9s%s" % (
            name, _n(s["sent"]), _n(s["received"]), _n(s["recorded"]), _n(s["lost_inside"]), _n(s["outside"]),
            _n(s["before"]), _n(s["after"]), unnumbered))
    samples = report["imu_samples"]
    out += ["", "IMU samples: %s decoded into the text log, %s recorded" % (_n(samples["decoded"]),
                                                                           _n(samples["recorded"])),
            "camera triggers: %s in shutter_clock's raw log, %s records seen on /cam_sync_ros_msg"
            % (_n(report["sensors"]["trigger"]["recorded"]), _n(report["sensors"]["trigger"]["received"])),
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
    for line in report["recorder_said"]:
        out.append("the recorder said: " + line)
    v = report["verdict"]
    out += ["", "verdict: good" if v["good"] else "verdict: BAD"] + ["   " + reason for reason in v["reasons"]]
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
