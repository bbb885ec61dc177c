#!/usr/bin/python3
"""The main job's run report: what was sent, what the nodes received, what was recorded, and a verdict.

build_report() reads a finished run (its run directory, board_sim's output, the trigger records
seen on "/cam_sync_ros_msg", the nodes' exit statuses and output, roslaunch's standard error) into
a dict that json.dumps takes as it is; format_report() turns it into the text printed at the end
of the run; write_report() stores it as "rig_report.json" in the run directory. Nothing here needs
a ROS graph: bags are read through the rosbag Python API, which is imported only when a bag is read.

Per sensor, a message sent is either recorded, lost inside the recording (its sequence number
lies between those of the first and the last recorded message, and it is missing), lost at the
stop (received by the recorder, not written) or sent outside the recording (before the first
recorded message or after the last). A recorded message whose sequence number lies outside what
the board sent is foreign; one recorded more than once is duplicated; messages the board sent
with one number (or one time) are repeated. verdict() judges the report: good only when there is
a recording, every started sensor recorded something, nothing was lost inside a recording,
nothing foreign or duplicated was recorded, every judged frame carries its own trigger's GPS
time, every node exited 0 and the recorder said nothing about messages it could not write or
dropped.

A figure is None when its source is not part of the run (no such stream, node or bag), and a
sensor with nothing sent, received or recorded whose node did not run is reported absent, never as
a row of zeros; the report lists under "not_known" the sources it did not have.

As a command it reports on a finished run directory (the simulators' output, the trigger records,
the nodes' ends and roslaunch's standard error are not in it: the report says so):

    rig_report.py RUN_DIR      (installed: PREFIX/lib/rig_bringup/rig_report)

exit status 0 for a good verdict, 1 otherwise, 2 on bad usage.
"""

import ctypes
import glob
import json
import math
import os
import re
import struct
import sys

# board_wire's runtime module: on PYTHONPATH in a sourced devel or install space, in the sources beside
# this file's package otherwise.
sys.path.append(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "board_wire", "python"))
import wire_constants  # noqa: E402

REPORT_FILE = "rig_report.json"
SEPARATOR = "-" * 55  # the device-status report's first line
LAST_LINES = 10  # lines of output shown for a node that exited non-zero
STAMP_TOLERANCE = 1e-6  # seconds: the board's time resolution
CAMERAS = ["cam%02d" % i for i in range(4)]

BOARD_FIRST_SEQ = 1  # the board numbers each stream 1, 2, ... on across its stops and starts
CLOUD_FIRST_SEQ = 0  # a cloud's header sequence number: its publisher's count, from 0
SERIAL_PERIOD = 1.0  # seconds between two of the board's serial lines
US = 1000000
# Without the simulator's last sequence numbers, a stream is the largest group of its marks whose
# neighbours lie at most this many steps apart (numbers, or seconds for the serial lines); marks
# farther away are foreign. 100000 steps: over 8 minutes of the IMU at 200 Hz, a day of serial lines.
FOREIGN_GAP = 100000

# The board's datagrams as the listeners log them, back to back: the time-tag header of IMU and
# camera trigger datagrams (sequence number, GPS week, second of week, microseconds; board_wire's
# wire_constants.TIME_TAG), the sync datagram (sequence number first) and the serial line (GPS week
# and second, no sequence number).
TIME_TAG = wire_constants.TIME_TAG
SYNC = re.compile(rb"\$MCSSYNC,(\d+),(?:(\d+),(\d+),(\d+))?")  # the time may be cut off
SERIAL_LINE = re.compile(rb"\$MCSST,(\d+),(\d+)\.(\d{6}),")
WIREPORT_CHUNK = re.compile(rb"\[\d+\.\d{3}\] ")  # wireport's prefix of each chunk read, which may cut a line


def sim_counts(output):
    """The fields of board_sim's last "board_sim: sent imu=N trigger=N ..." line as {name: int},
    every key=number on it (fields a later simulator appends included); None without that line."""
    lines = [line for line in (output or "").splitlines() if line.startswith("board_sim: sent ")]
    if not lines:
        return None
    return {key: int(value) for key, value in re.findall(r"(\w+)=(-?\d+)", lines[-1])}


def sim_last_seqs(output):
    """{stream: N} of board_sim's "board_sim: <stream> last_seq=N ..." lines at its end (imu and
    trigger: the sequence number of the last datagram it sent, the last line of each); None without one."""
    found = dict(re.findall(r"^board_sim: (\w+) last_seq=(-?\d+)", output or "", re.M))
    return {name: int(value) for name, value in found.items()} or None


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
    """[(the pattern's groups as whole numbers, None for a group that matched nothing)] of its
    occurrences in the files, in file order, with what matches between taken out first; None when
    there is no file."""
    if not paths:
        return None
    out = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if between is not None:
            data = between.sub(b"", data)
        out += [tuple(None if g is None else int(g) for g in m.groups()) for m in pattern.finditer(data)]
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


def stream_marks(marks, step=1, first=None, last=None):
    """The indexes of the marks that belong to the stream, the others being foreign: those from
    first to last when both are known (what the simulator says it sent), else those of the largest
    group of marks whose neighbours lie at most FOREIGN_GAP steps apart (the earliest of equal ones)."""
    if first is not None and last is not None:
        return [i for i, m in enumerate(marks) if first <= m <= last]
    groups = []  # [(lowest mark, highest mark)]
    for m in sorted(set(marks)):
        if groups and round((m - groups[-1][1]) / step) <= FOREIGN_GAP:
            groups[-1][1] = m
        else:
            groups.append([m, m])
    if not groups:
        return []
    sizes = [sum(1 for m in marks if lo <= m <= hi) for lo, hi in groups]
    lo, hi = groups[sizes.index(max(sizes))]
    return [i for i, m in enumerate(marks) if lo <= m <= hi]


def recording_span(sent, recorded, marks, first=None, step=1, last=None, ids=None, numbered=True, time_repeats=False):
    """Where a stream's messages went, told by the marks of its recorded messages (their sequence
    numbers, or their times step apart) and ids, each recorded message's identity (mark, time): the
    same id twice is one message recorded twice; by default the marks themselves.

    {"foreign": recorded messages whose mark lies outside the stream (see stream_marks; first and
    last: the stream's first and last mark, when known), "duplicated": recorded copies of a message
    recorded already, "repeated": messages that share their mark with another message (the board
    sent that number twice) or, with time_repeats, their time (the board's clock repeated), each
    recorded once, "missing_inside": marks missing between the first of the stream and the last,
    "lost_inside": those of them that were sent (no more than the messages sent and not recorded;
    None when nothing tells: a stream without numbers, numbered False, whose count is not known),
    "outside": sent less the messages recorded and lost inside, "before": sent before the first
    (first: the stream's first mark), "after": sent after the last, "unnumbered": recorded
    messages without a mark}. A figure its sources do not give is None; with nothing of the stream
    recorded, everything sent was sent outside the recording."""
    marks = list(marks or [])
    ids = list(ids) if ids is not None else list(marks)
    own = stream_marks(marks, step, first, last)
    own_marks = [marks[i] for i in own]
    own_ids = [ids[i] for i in own]
    messages = set(own_ids)
    numbers = set(own_marks)
    repeated = len(messages) - len(numbers)
    if time_repeats:  # of the messages whose time is known
        timed = [time for _, time in messages if time is not None]
        repeated += len(timed) - len(set(timed))
    span = {"foreign": len(marks) - len(own), "duplicated": len(own_ids) - len(messages), "repeated": repeated,
            "missing_inside": None, "lost_inside": None, "outside": None, "before": None, "after": None,
            "unnumbered": recorded - len(marks) if recorded is not None else None}
    if not numbers:
        if sent is not None and (recorded == 0 or marks):
            span["outside"] = sent
        return span
    missing = round((max(numbers) - min(numbers)) / step) + 1 - len(numbers)
    span["missing_inside"] = missing
    if sent is not None:
        unrecorded = max(0, sent - len(messages))
        span["lost_inside"] = min(missing, unrecorded)
        span["outside"] = unrecorded - span["lost_inside"]
    elif numbered:
        span["lost_inside"] = missing
    if first is not None:
        before = max(0, round((min(numbers) - first) / step))
        if span["outside"] is not None:
            before = min(before, span["outside"])
            span["after"] = span["outside"] - before
        span["before"] = before
    return span


def _sensor(sent, received, recorded, marks, ran, first=None, step=1, **how):
    absent = not ran and all(v is None or v == 0 for v in (sent, received, recorded))
    entry = {"absent": absent, "sent": sent, "received": received, "recorded": recorded}
    entry.update(recording_span(sent, recorded, marks, first, step, **how))
    entry.update(dropped=None, lost_at_stop=None)  # the recorder's: filled in for the streams it records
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


_UNWRITTEN = re.compile(r"(\d+) received messages could not be written at the stop$")
_TOPIC_COUNT = re.compile(r"(\S+): (\d+) messages (dropped|discarded) (?:so far|in all)")


def recorder_counts(launch_err):
    """What the recorder says it received and never wrote, from roslaunch's standard error:
    {"unwritten_at_stop": the messages it could not write at the stop (one count for every topic),
    "dropped": {topic: messages dropped (queue budget) and discarded (stamp, frame id), each kind's
    latest count}}; None when its standard error is not known."""
    if launch_err is None:
        return None
    unwritten, latest = 0, {}
    for line in launch_err.splitlines():
        plain = _ESCAPE.sub("", line)
        m = _UNWRITTEN.search(plain.rstrip())
        if m:
            unwritten += int(m.group(1))  # each of the recorder's runs on the run says its own
        m = _TOPIC_COUNT.search(plain)
        if m:
            latest[(m.group(1), m.group(3))] = int(m.group(2))
    dropped = {}
    for (topic, _), n in latest.items():
        dropped[topic] = dropped.get(topic, 0) + n
    return {"unwritten_at_stop": unwritten, "dropped": dropped}


def split_unwritten(unwritten, after):
    """{sensor: its messages among the unwritten ones, or None} for the recorder's count of messages
    it could not write at the stop: the newest of their streams, so each sensor's lie among its
    messages sent after its last recorded one (after: {sensor: that count}). A sensor's share is
    given when the counts leave one possibility (none unwritten, every such message unwritten, one
    sensor with messages after its last), else None."""
    if unwritten is None or any(a is None for a in after.values()):
        return {name: None if unwritten else 0 for name in after}
    total = sum(after.values())
    share = {}
    for name, a in after.items():
        low, high = max(0, unwritten - (total - a)), min(a, unwritten)
        share[name] = low if low == high else None
    if unwritten > total:  # more than could be there: the counts do not fit together
        share = {name: None for name in after}
    return share


def _us(stamp):
    return stamp.secs * US + (stamp.nsecs + 500) // 1000


def imu_marks(raw, samples):
    """([sequence number], [(sequence number, stamp)]) of the recorded IMU samples (samples: [(header
    sequence number, stamp in us)], in the bags' order) found in inertia_tap's raw log (raw: its time
    tags, in arrival order) by their stamps, the time tags' GPS times. Samples that share a stamp
    take the datagrams of that time in turn (a second the board repeated in time is two samples of
    their own); a sample beyond the datagrams of its time is a copy of the last of them."""
    by_time = {}
    for tag in raw or []:
        by_time.setdefault(tag_gps_us(*tag[1:]), []).append(tag[0])
    marks, ids, taken = [], [], {}
    for _, us in samples or []:
        seqs = by_time.get(us)
        if not seqs:
            continue
        seq = seqs[min(taken.get(us, 0), len(seqs) - 1)]
        taken[us] = taken.get(us, 0) + 1
        marks.append(seq)
        ids.append((seq, us))
    return marks, ids


RECORDED_TOPICS = {"imu": "/imu_raw", "lidar": "/velodyne_points"}  # and each camera's "/camNN/image_raw"


def not_known(sim_output, records, nodes, launch_err, lidar_output, frames_unread, side_files):
    """What the report cannot tell without the sources it was not given, one text each."""
    out = []
    if sim_output is None:
        out.append("what the board simulator sent (its output): the board's streams' and the cameras' sent, outside, "
                   "before and after, and which sequence numbers are foreign (told by their distance instead)")
    if records is None:
        out.append("the trigger records seen on /cam_sync_ros_msg: the frames' timing is not judged")
    if not nodes:
        out.append("the nodes' exit statuses and output (roslaunch's log): which nodes ran, the device manager's "
                   "status report")
    if launch_err is None:
        out.append("the recorder's warnings (roslaunch's standard error): messages it dropped or could not write")
    if lidar_output is None:
        out.append("the clouds the LiDAR stand-in sent (its output)")
    if frames_unread:
        out.append("the frames' sequence numbers (the camera SDK stand-in's library): the cameras' losses and timing")
    if side_files is None:
        out.append("the board's serial lines (wireport's log, kept beside the run directory)")
    return out


def build_report(run_dir, sim_output=None, records=None, nodes=None, cameras=(), side_files=None, decode=None,
                 lidar_output=None, launch_err=None, stopped_in_startup=False, left_over=(), unknown=()):
    """The run report as a dict, its verdict under "verdict".

    run_dir: the device manager's run directory, None when there is none (it never answered, or
    the stop came during start-up); sim_output: board_sim's output; records: [(seq, gpstime)] of
    the trigger records seen on "/cam_sync_ros_msg" (None: not collected); nodes: {name: (exit
    status or None when unknown, output)} of the nodes of the run; cameras: the camera names
    ("cam00", ...) the run started, reported even without a frame; side_files: logs written outside
    the run directory (wireport's; None: not known); decode: standin_decoder's function, None when the stand-in
    library is missing; lidar_output: the LiDAR stand-in's output (its final line gives the clouds
    sent); launch_err: roslaunch's standard error (the recorder's warnings and errors);
    stopped_in_startup: the run was stopped before it recorded; left_over: the processes of the rig
    ("name (pid)") still running after roslaunch ended, which the main job had to end; unknown:
    more texts for "not_known", what the report cannot tell."""
    nodes = nodes or {}
    sim = sim_counts(sim_output)
    last_seq = sim_last_seqs(sim_output) or {}
    sent = lambda key: sim.get(key) if sim else None  # noqa: E731
    ran = lambda name, value: value if value is not None else (0 if name in nodes else None)  # noqa: E731
    bag_errors = []

    def in_dir(folder, pattern):
        return sorted(glob.glob(os.path.join(run_dir, folder, pattern))) if run_dir else []

    def recorded(folder):
        # The recorder's bags, named by their pair's time; not inertia_tap's own imu_*.bag (i300 only).
        headers = bag_headers([p for p in in_dir(folder, "*.bag") if not os.path.basename(p).startswith("imu_")],
                              bag_errors)
        return headers if headers is not None else ([] if "ledgerkeep" in nodes else None)

    # The board's streams: numbered from BOARD_FIRST_SEQ to what the simulator says it sent last
    # (imu and trigger: their last_seq lines; sync: its count, numbered 1 to N without gaps).
    board_last = {"imu": last_seq.get("imu"), "trigger": last_seq.get("trigger"), "sync": sent("sync")}

    # IMU samples are numbered by their datagrams: a sample's stamp is its time tag's GPS time.
    raw = tagged(in_dir("imu", "imu_udp_*.log"), TIME_TAG)
    samples = recorded("imu")
    marks, ids = imu_marks(raw, samples)
    imu = _sensor(sent("imu"), ran("inertia_tap", _len(raw)), _len(samples), marks, "inertia_tap" in nodes,
                  BOARD_FIRST_SEQ, last=board_last["imu"], ids=ids, time_repeats=True)
    imu["decoded"] = ran("inertia_tap", count_lines(in_dir("imu", "imu_udp_*.txt")))
    logged = tagged(in_dir("log", "cam_udp_*.log"), TIME_TAG)
    trigger = _sensor(sent("trigger"), _len(records), ran("shutter_clock", _len(logged)),
                      [tag[0] for tag in logged or []], "shutter_clock" in nodes, BOARD_FIRST_SEQ,
                      last=board_last["trigger"], ids=[(tag[0], tag_gps_us(*tag[1:])) for tag in logged or []],
                      time_repeats=True)
    sync_lines = tagged(in_dir("log", "mcs_udp_*.log"), SYNC)
    sync = _sensor(sent("sync"), None, ran("pulse_scribe", _len(sync_lines)), [tag[0] for tag in sync_lines or []],
                   "pulse_scribe" in nodes, BOARD_FIRST_SEQ, last=board_last["sync"],
                   ids=[(tag[0], None if tag[1] is None else tag_gps_us(*tag[1:])) for tag in sync_lines or []],
                   time_repeats=True)
    serial_lines = tagged([p for p in side_files or () if os.path.basename(p).startswith("wireport_")], SERIAL_LINE,
                          WIREPORT_CHUNK)
    # The serial lines carry no number: one a second while the board runs (none while it is stopped),
    # told by their GPS time; two lines of one time cannot be told from a repeat of the board's.
    times = [week * 604800 + sow + usec / US for week, sow, usec in serial_lines or []]
    serial = _sensor(sent("serial"), None, ran("wireport", _len(serial_lines)), times, "wireport" in nodes,
                     step=SERIAL_PERIOD, ids=[(t, i) for i, t in enumerate(times)], numbered=False)
    clouds = recorded("lidar")
    cloud_count = clouds_sent(lidar_output)
    lidar = _sensor(cloud_count, None, _len(clouds), [seq for seq, _ in clouds or []], "lidar" in nodes,
                    CLOUD_FIRST_SEQ, last=cloud_count - 1 + CLOUD_FIRST_SEQ if cloud_count is not None else None,
                    ids=[(seq, us) for seq, us in clouds or []])

    frames = camera_frames(in_dir("camera", "*.bag"), decode, bag_errors)
    pulses = sent("pulse")
    per_camera = {}
    for cam in sorted(set(cameras) | set(frames)):
        got = frames.get(cam, [])
        numbered = [(seq, _us(stamp)) for seq, stamp in got if seq is not None]
        # A camera of the run, or one with frames; its frames carry their triggers' numbers.
        entry = _sensor(sent("trigger") if pulses else None, None, len(got), [seq for seq, _ in numbered], True,
                        BOARD_FIRST_SEQ, last=board_last["trigger"] if pulses else None, ids=numbered)
        entry["timing"] = timing(got, records)
        per_camera[cam] = entry
    everything = [f for cam in sorted(frames) for f in frames[cam]]

    # What the recorder received and never wrote: its drops and discards per topic, and what it could
    # not write at the stop, taken out of the messages counted after the recording where the counts
    # tell whose they are.
    said = recorder_counts(launch_err)
    kept = {name: s for name, s in [("imu", imu), ("lidar", lidar)] + list(per_camera.items()) if not s["absent"]}
    for name, s in kept.items():
        s["dropped"] = said["dropped"].get(RECORDED_TOPICS.get(name, "/%s/image_raw" % name), 0) if said else None
    shares = split_unwritten(said["unwritten_at_stop"] if said else None, {n: s["after"] for n, s in kept.items()})
    for name, s in kept.items():
        s["lost_at_stop"] = shares[name]
        if shares[name]:
            s["after"] -= shares[name]
            s["outside"] -= shares[name]

    failed = [{"name": name, "status": code, "last_lines": (out or "").rstrip("\n").splitlines()[-LAST_LINES:]}
              for name, (code, out) in sorted(nodes.items()) if code != 0]
    manager = nodes.get("rigwarden")
    report = {
        "run_dir": os.path.abspath(run_dir) if run_dir else None,
        "tree": file_tree(run_dir) if run_dir else [],
        "side_files": [{"path": p, "size": os.path.getsize(p)} for p in side_files or () if os.path.exists(p)],
        "board_sim": sim,
        "board_sim_last_seq": last_seq or None,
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
        "unwritten_at_stop": said["unwritten_at_stop"] if said else None,
        "stopped_in_startup": bool(stopped_in_startup),
        "left_over": list(left_over),
        "not_known": not_known(sim_output, records, nodes, launch_err, lidar_output,
                               decode is None and any(frames.values()), side_files) + list(unknown),
    }
    report["verdict"] = verdict(report)
    return report


def verdict(report):
    """{"good": bool, "reasons": [text]}: the recording is good only without a reason against it.
    Reasons: a stop during start-up, else no run directory, else a run directory without any sensor
    (no bag, no listener log, no node of a sensor); a started sensor or camera with nothing
    recorded (not said after any of those, which explain it), messages lost inside a recording,
    foreign or duplicated messages recorded, judged frames not stamped with exactly their own
    trigger's GPS time, a node that exited non-zero or whose end is unknown, processes of the rig
    left running by roslaunch, the recorder's words about messages not written or dropped, a bag
    that cannot be read."""
    reasons = []
    rows = list(report["sensors"].items()) + list(report["cameras"].items())
    if report["stopped_in_startup"]:
        reasons.append("stopped during start-up, before the recording")
    elif report["run_dir"] is None:
        reasons.append("no run directory (the device manager did not answer): nothing recorded")
    elif all(s["absent"] for _, s in rows):
        reasons.append("nothing recorded: no sensor's bag or listener log in the run directory")
    explained = bool(reasons)
    for name, s in rows:
        if s["absent"]:
            continue
        if s["recorded"] == 0 and not explained:
            reasons.append("%s: nothing recorded" % name)
        if (s["lost_inside"] or 0) > 0:
            reasons.append("%s: %d lost inside the recording" % (name, s["lost_inside"]))
        if s.get("foreign"):
            reasons.append("%s: %d foreign recorded (%s outside the stream)"
                           % (name, s["foreign"], "times" if name == "serial" else "sequence numbers"))
        if s.get("duplicated"):
            reasons.append("%s: %d duplicated (recorded more than once)" % (name, s["duplicated"]))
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


def _notes(name, s):
    """The remarks after a sensor's row: what it recorded without a number, foreign, twice or
    repeated, what was missing but never sent (or not known whether sent), what the recorder lost."""
    notes = []
    if s["unnumbered"] and s["recorded"]:
        notes.append("%d without a sequence number" % s["unnumbered"])
    for key, text in (("foreign", "%d foreign"), ("duplicated", "%d duplicated"), ("repeated", "%d repeated")):
        if s.get(key):
            notes.append(text % s[key])
    missing, lost = s.get("missing_inside") or 0, s["lost_inside"]
    if missing and lost is None:
        notes.append("%d %s inside: lost or never sent, not known" % (missing, "s without a line" if name == "serial"
                                                                      else "numbers missing"))
    elif missing > (lost or 0):
        notes.append(("no line sent in %d s inside" if name == "serial" else "%d numbers inside never sent")
                     % (missing - lost))
    if s.get("lost_at_stop"):
        notes.append("%d lost at the stop" % s["lost_at_stop"])
    if s.get("dropped"):
        notes.append("%d dropped by the recorder" % s["dropped"])
    return " (%s)" % "; ".join(notes) if notes else ""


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
        out.append("   %-8s %9s %9s %9s %12s %9s %9s %9s%s" % (
            name, _n(s["sent"]), _n(s["received"]), _n(s["recorded"]), _n(s["lost_inside"]), _n(s["outside"]),
            _n(s["before"]), _n(s["after"]), _notes(name, s)))
    unwritten = report.get("unwritten_at_stop")
    if unwritten:
        whose = [name for name, s in rows if s.get("lost_at_stop") is None and s.get("dropped") is not None]
        shares = ["%s %d" % (name, s["lost_at_stop"]) for name, s in rows if s.get("lost_at_stop")]
        out.append("the recorder could not write %d received messages at the stop: lost%s" % (unwritten, (
            ", among those counted after the recording of %s (the recorder does not say whose)" % ", ".join(whose))
            if whose else "; lost at the stop: " + ", ".join(shares) if shares else ""))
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
    elif not report["nodes"]:
        out.append("the nodes' ends: not known")
    else:
        out.append("every node exited 0")
    for line in report["recorder_said"]:
        out.append("the recorder said: " + line)
    if report.get("not_known"):
        out += ["", "not known here (not part of this report):"] + ["   " + text for text in report["not_known"]]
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


USAGE = "usage: rig_report RUN_DIR (the run report of a finished run directory)"


def standin_library():
    """The camera SDK stand-in's library, which reads the frames' sequence numbers: in a folder of
    LD_LIBRARY_PATH (a sourced setup.bash), beside the installed command (PREFIX/lib) or in the
    source tree's build (build/main/devel/lib); None when there is none."""
    here = os.path.dirname(os.path.abspath(__file__))
    folders = [d for d in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if d]
    folders += [os.path.join(here, ".."), os.path.join(here, "..", "..", "build", "main", "devel", "lib")]
    for folder in folders:
        path = os.path.join(folder, "libcamera_sdk_standin.so")
        if os.path.isfile(path):
            return os.path.normpath(path)
    return None


def main(argv=None):
    """The command: prints the report of the run directory given; 0 for a good verdict, 1 otherwise,
    2 on bad usage (no single run directory, one that is missing or not a directory)."""
    args = sys.argv[1:] if argv is None else list(argv)
    if args and args[0] in ("-h", "--help"):
        print(USAGE + "\n\n" + __doc__)
        return 0
    if args and args[0] == "--":
        args = args[1:]
    elif args and args[0].startswith("-"):
        args = []  # no option is known
    if len(args) != 1:
        print("rig_report: " + USAGE, file=sys.stderr)
        return 2
    run_dir = args[0]
    if not os.path.exists(run_dir):
        print("rig_report: no such run directory: %s" % run_dir, file=sys.stderr)
        return 2
    if not os.path.isdir(run_dir):
        print("rig_report: not a directory: %s (give the run directory, <data root>/<date-time>)" % run_dir,
              file=sys.stderr)
        return 2
    unknown = ["which cameras the run started: a camera without a frame is not listed"]
    decode = None
    if glob.glob(os.path.join(run_dir, "camera", "*.bag")):
        lib = standin_library()
        try:
            decode = standin_decoder(lib) if lib else None
        except OSError as e:  # a library built for another tree (the sanitizers')
            unknown.append("the frames' sequence numbers: the stand-in library %s cannot be loaded (%s)" % (lib, e))
    saved = os.path.join(run_dir, REPORT_FILE)
    if os.path.isfile(saved):
        unknown.append("(the main job's report of this run, written as the run ended, knows them: %s)" % saved)
    try:
        report = build_report(run_dir, decode=decode, unknown=unknown)
    except ImportError as e:
        print("rig_report: the bags cannot be read: %s (Debian's python3-rosbag)" % e, file=sys.stderr)
        return 1
    print(format_report(report))
    return 0 if report["verdict"]["good"] else 1


if __name__ == "__main__":
    sys.exit(main())
