"""What the whole-rig tests read back from a run: the board's datagrams in the listeners' logs, the
bags through the rosbag API, and the story of a stream that went missing."""
import glob
import os
import re

from run_rig import read
# A datagram's time tag in a raw log: sequence number, GPS week, second of week, microseconds.
from wire_constants import TIME_TAG

# inertia_tap's text log: " %09ld %04d %07d %06d" and the sample's values.
TEXT_SAMPLE = re.compile(rb"^ (\d{9}) (\d{4}) (\d{7}) (\d{6}) ", re.M)
WEEK_US = 604800 * 1000000


def gps_us(week, sow, usec):
    return int(week) * WEEK_US + int(sow) * 1000000 + int(usec)


def stamp_us(stamp):
    return stamp.secs * 1000000 + (stamp.nsecs + 500) // 1000


def tagged(paths, pattern=TIME_TAG):
    """[(sequence number, GPS time in us)] of the datagrams or lines in the files, in file order."""
    out = []
    for path in sorted(paths):
        with open(path, "rb") as f:
            out += [(int(m.group(1)), gps_us(*m.groups()[1:])) for m in pattern.finditer(f.read())]
    return out


def in_run(run_dir, folder, pattern):
    return glob.glob(os.path.join(run_dir, folder, pattern))


def read_bags(paths, topics):
    """[(topic, message, time)] of the bags, each opened with the rosbag API as it is (no reindex)."""
    import rosbag

    out = []
    for path in paths:
        with rosbag.Bag(path) as bag:
            out += list(bag.read_messages(topics=topics))
    return out


def consecutive(seqs):
    """True when seqs is one unbroken run n, n+1, ... m (the board numbers a stream on across its
    stops, starts and pauses)."""
    return bool(seqs) and seqs == list(range(seqs[0], seqs[0] + len(seqs)))


def board_story(rig, run_dir):
    """What a failed stream check needs: the board's command frames, the start node's log, the listeners' ends."""
    sim = rig.node_output("board_sim")
    parts = ["board frames:\n" + "\n".join(re.findall(r"board_sim: frame #.*", sim)),
             "board counts:\n" + "\n".join(re.findall(r"board_sim: (?:sent|imu|trigger) .*", sim))]
    for path in glob.glob(os.path.join(rig.folder, "boardctl_*.log")):
        parts.append(path + ":\n" + read(path)[-2000:])
    for name in ("inertia_tap", "shutter_clock", "ledgerkeep"):
        parts.append(name + ":\n" + rig.node_output(name)[-1500:])
    for folder in ("imu", "log"):
        folder_path = os.path.join(run_dir, folder)
        parts.append(folder + "/: " + str(sorted(os.listdir(folder_path)) if os.path.isdir(folder_path) else None))
    return "\n".join(parts)
