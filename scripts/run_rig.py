#!/usr/bin/python3
"""Runs the rig on this machine: every node against the board simulator on 127.0.0.1.

A private ROS master on a free loopback port; board_sim plays the synchronisation board (IMU,
camera trigger and sync datagrams, TCP command port, serial text on a pseudo-terminal); the
device manager makes the run directory below the data root; boardlink starts the board's IMU and
camera streams once inertia_tap and shutter_clock report ready; wireport logs the board's serial
text. After the given time every node is stopped with SIGINT and a summary is printed.

    scripts/run_rig.py <devel dir> <data root> <seconds>
"""
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "python"))
from ros_graph import RosGraph, free_loopback_port  # noqa: E402


def main():
    devel, data_root, seconds = sys.argv[1], os.path.abspath(sys.argv[2]), float(sys.argv[3])
    os.makedirs(data_root, exist_ok=True)
    exe = lambda pkg, name: os.path.join(devel, "lib", pkg, name)  # noqa: E731
    ports = {
        "command": free_loopback_port(),
        "imu": free_loopback_port(socket.SOCK_DGRAM),
        "trigger": free_loopback_port(socket.SOCK_DGRAM),
        "sync": free_loopback_port(socket.SOCK_DGRAM),
    }
    wire_dir = os.path.join(data_root, "wireport")
    os.makedirs(wire_dir, exist_ok=True)

    with RosGraph() as graph:
        print("rig: ROS master %s; board simulator on 127.0.0.1 (command %d, IMU %d, trigger %d, sync %d)"
              % (graph.master_uri, ports["command"], ports["imu"], ports["trigger"], ports["sync"]))
        sim = graph.start([exe("board_sim", "board_sim"), "--imu-rate", "200", "--trigger-rate", "10", "--serial-pty",
                           "--command-port", str(ports["command"]), "--imu-port", str(ports["imu"]),
                           "--trigger-port", str(ports["trigger"]), "--sync-port", str(ports["sync"])])
        if not graph.wait_for_output(sim, "board_sim: ready", 30):
            sys.exit("rig: the board simulator did not start:\n" + graph.output(sim))
        pty = re.search(r"board_sim: serial pty (\S+)", graph.output(sim))

        board = ["_mcs_ip:=127.0.0.1", "_boardctl_port:=%d" % ports["command"]]
        nodes = {
            "rigwarden": graph.start([exe("rigwarden", "rigwarden"), "__name:=rigwarden", "_work_dir:=" + data_root,
                                      "_cam_num:=1", "_imu_num:=1", "_gps_num:=1", "_lid_num:=1"] + board),
            "inertia_tap": graph.start([exe("sync_board", "inertia_tap"), "__name:=inertia_tap", "_imu_id:=0",
                                        "_imu_type:=0", "_listen_port:=%d" % ports["imu"]]),
            "shutter_clock": graph.start([exe("sync_board", "shutter_clock"), "__name:=shutter_clock",
                                          "_listen_port:=%d" % ports["trigger"]]),
            "pulse_scribe": graph.start([exe("sync_board", "pulse_scribe"), "__name:=pulse_scribe",
                                         "_listen_port:=%d" % ports["sync"]]),
            "boardlink": graph.start([exe("sync_board", "boardlink"), "__name:=boardlink", "_work_dir:=" + wire_dir,
                                      "_server_ip:=127.0.0.1", "_server_port:=%d" % ports["command"],
                                      "_imu_num:=1", "_cam_num:=1"]),
        }
        if pty:
            nodes["wireport"] = graph.start([exe("sync_board", "wireport"), "__name:=wireport",
                                             "_work_dir:=" + wire_dir, "_serial_path:=" + pty.group(1) + ":115200"])
        print("rig: recording for %.0f s; run directory below %s" % (seconds, data_root))
        time.sleep(seconds)

        # Listeners first, the device manager (which stops the board) last.
        codes = {}
        for name in ["boardlink", "wireport", "pulse_scribe", "shutter_clock", "inertia_tap", "rigwarden"]:
            if name in nodes:
                codes[name] = graph.stop(nodes[name], signal.SIGINT, 30)
                print("rig: %s stopped (exit %s)" % (name, codes[name]))
        graph.stop(sim, signal.SIGINT, 10)

        report = graph.output(nodes["rigwarden"]).split("-" * 55)
        print("\nrig: the device manager's last status report:" + (report[-1] if len(report) > 1 else " (none)"))
        print("rig: board simulator: " + "; ".join(
            line[len("board_sim: "):] for line in graph.output(sim).splitlines() if line.startswith("board_sim: sent")))
        print("rig: files written:")
        for top in sorted(os.listdir(data_root)):
            for dirpath, _, files in sorted(os.walk(os.path.join(data_root, top))):
                for f in sorted(files):
                    p = os.path.join(dirpath, f)
                    print("   %10d  %s" % (os.path.getsize(p), os.path.relpath(p, data_root)))
        return 0 if all(code == 0 for code in codes.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
