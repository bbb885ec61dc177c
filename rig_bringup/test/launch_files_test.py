#!/usr/bin/python3
"""vehicle.launch and sim.launch as roslaunch reads them, without starting anything.

Every node of the rig is there under its own name with its parameters from the YAML file, each
of the type its program accepts (a node refuses a parameter of another type and ends: an address
written as a number would never fall back to the board's default address, the rig would not
start); the nodes that meet agree on addresses and ports; the simulated rig stays on 127.0.0.1.
"""
import os
import re
import unittest
import xml.etree.ElementTree as ET

import roslaunch.config

LAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launch")

RIG = {  # node name: (package, program)
    "rigwarden": ("rigwarden", "rigwarden"),
    "inertia_tap": ("sync_board", "inertia_tap"),
    "shutter_clock": ("sync_board", "shutter_clock"),
    "pulse_scribe": ("sync_board", "pulse_scribe"),
    "boardlink": ("sync_board", "boardlink"),
    "readiness_desk": ("readiness_desk", "readiness_desk"),
    "health_scribe": ("health_scribe", "health_scribe"),
    "fixport": ("fixport", "fixport"),
    "wireport": ("sync_board", "wireport"),
    "cam00": ("lens_driver", "camera_node"),
    "cam01": ("lens_driver", "camera_node"),
    "cam02": ("lens_driver", "camera_node"),
    "cam03": ("lens_driver", "camera_node"),
    "ledgerkeep": ("ledgerkeep", "ledgerkeep"),
}
SIM_ONLY = {"board_sim": ("board_sim", "board_sim"), "lidar": ("sensor_standins", "lidar_standin")}

# The type each program reads a parameter as; bool is not an int here.
TYPES = {str: ["work_dir", "mcs_ip", "server_ip", "serial_path", "topic_pub", "serial_number", "frame_id", "boardctl"],
         int: ["boardctl_port", "mcs_udp_port", "server_port", "listen_port", "cam_num", "imu_num", "gps_num", "lid_num",
               "leap_sec", "imu_id", "imu_type", "gps_id", "camera_id", "width", "height", "align_time",
               "queue_budget_mb"],
         bool: ["hardware_trigger"],
         float: ["rate"]}
TYPE_OF = {name: t for t, names in TYPES.items() for name in names}

# What each node cannot do without (its default would be wrong on the rig).
REQUIRED = {
    "rigwarden": ["work_dir", "mcs_ip", "boardctl_port", "cam_num", "imu_num", "gps_num", "lid_num"],
    "inertia_tap": ["imu_id", "imu_type", "listen_port", "mcs_ip"],
    "shutter_clock": ["listen_port", "mcs_ip"],
    "pulse_scribe": ["listen_port", "mcs_ip"],
    "boardlink": ["work_dir", "server_ip", "server_port", "imu_num", "cam_num"],
    "fixport": ["serial_path", "gps_id"],
    "wireport": ["work_dir", "serial_path"],
    "ledgerkeep": ["boardctl", "align_time"],
}
REQUIRED.update({"cam%02d" % i: ["serial_number", "camera_id", "frame_id", "hardware_trigger"] for i in range(4)})

IPV4 = re.compile(r"^\d{1,3}(\.\d{1,3}){3}$")


def load(name):
    config = roslaunch.config.load_config_default([os.path.join(LAUNCH, name)], None, verbose=False)
    params = {}
    for key, p in config.params.items():
        node, _, param = key.strip("/").partition("/")
        params.setdefault(node, {})[param] = p.value
    return config, params


class LaunchFilesTest(unittest.TestCase):
    def check_rig(self, name, nodes_expected):
        config, params = load(name)
        nodes = {n.name: (n.package, n.type) for n in config.nodes}
        self.assertEqual(nodes, nodes_expected, name)

        for node, values in params.items():
            for param, value in values.items():
                if param in TYPE_OF:
                    want = TYPE_OF[param]
                    ok = isinstance(value, (int, float)) and not isinstance(value, bool) if want is float \
                        else type(value) is want
                    self.assertTrue(ok, "%s: /%s/%s = %r is not a %s" % (name, node, param, value, want.__name__))
        for node, needed in REQUIRED.items():
            missing = [p for p in needed if p not in params.get(node, {})]
            self.assertEqual(missing, [], "%s: %s lacks %s" % (name, node, missing))

        rig = params["rigwarden"]
        self.assertRegex(rig["mcs_ip"], IPV4, name)
        self.assertEqual(params["boardlink"]["server_ip"], rig["mcs_ip"], name)
        # The listeners take the board's datagrams only.
        for listener in ("inertia_tap", "shutter_clock", "pulse_scribe"):
            self.assertEqual(params[listener]["mcs_ip"], rig["mcs_ip"], name + ": " + listener)
        self.assertEqual(params["boardlink"]["server_port"], rig["boardctl_port"], name)
        # The recorder's board start: the tool, its option first, then the same board.
        self.assertRegex(params["ledgerkeep"]["boardctl"],
                         r"^\S+ 2 -ip %s -port %d$" % (re.escape(rig["mcs_ip"]), rig["boardctl_port"]), name)
        self.assertNotEqual(params["inertia_tap"]["listen_port"], params["shutter_clock"]["listen_port"], name)
        cams = [params["cam%02d" % i] for i in range(4)]
        self.assertEqual([c["camera_id"] for c in cams], [0, 1, 2, 3], name)
        self.assertEqual([c["frame_id"] for c in cams], ["cam00", "cam01", "cam02", "cam03"], name)
        self.assertTrue(all(c["hardware_trigger"] for c in cams), name)
        self.assertEqual(len({c["serial_number"] for c in cams}), 4, name + ": serial numbers must differ")
        return config, params

    def test_vehicle_launch_takes_every_value_from_its_yaml(self):
        self.check_rig("vehicle.launch", RIG)
        # Nothing set in the launch file itself: no <param>, no node arguments, one YAML loaded.
        root = ET.parse(os.path.join(LAUNCH, "vehicle.launch")).getroot()
        self.assertEqual(root.findall(".//param"), [])
        self.assertEqual([n.get("name") for n in root.iter("node") if n.get("args")], [])
        self.assertEqual([r.get("file") for r in root.iter("rosparam")], ["$(arg config)"])

    def test_sim_launch_is_the_same_rig_on_loopback(self):
        config, params = self.check_rig("sim.launch", dict(RIG, **SIM_ONLY))
        for node, values in params.items():
            for param, value in values.items():
                if isinstance(value, str):
                    for address in re.findall(r"\d{1,3}(?:\.\d{1,3}){3}", value):
                        self.assertEqual(address, "127.0.0.1", "/%s/%s = %r" % (node, param, value))
        # board_sim sends where the listeners listen and serves the command port the nodes use.
        sim = next(n for n in config.nodes if n.name == "board_sim")
        args = dict(re.findall(r"--([a-z-]+) (\S+)", sim.args))
        self.assertEqual(int(args["imu-port"]), params["inertia_tap"]["listen_port"])
        self.assertEqual(int(args["trigger-port"]), params["shutter_clock"]["listen_port"])
        self.assertEqual(int(args["sync-port"]), params["pulse_scribe"]["listen_port"])
        self.assertEqual(int(args["command-port"]), params["rigwarden"]["boardctl_port"])
        self.assertEqual(args["serial-link"] + ":115200", params["wireport"]["serial_path"])
        self.assertEqual(args["gps-link"] + ":115200", params["fixport"]["serial_path"])
        # The stand-in's cameras: the serial numbers of the camera nodes, pulsed on board_sim's ports.
        cfg = dict(os.environ)
        cfg.update(dict(sim.env_args))
        with open(cfg["CAMERA_SDK_STANDIN_CONFIG"]) as f:
            cameras = dict(re.findall(r"^camera (\S+) pulse_port=(\d+)", f.read(), re.M))
        self.assertEqual(sorted(cameras), sorted(params["cam%02d" % i]["serial_number"] for i in range(4)))
        self.assertEqual(sorted(cameras.values()), sorted(args["camera-pulse-ports"].split(",")))


if __name__ == "__main__":
    unittest.main()
