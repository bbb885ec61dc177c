#!/usr/bin/python3
"""vehicle.launch and sim.launch as roslaunch reads them, without starting anything.

Every node of the rig is there under its own name with its parameters from the YAML file, each
of the type its program accepts (a node refuses a parameter of another type and ends: an address
written as a number would never fall back to the board's default address, the rig would not
start); the nodes that meet agree on addresses and ports; the simulated rig stays on 127.0.0.1.
With the devel space's setup.bash, roslaunch finds both by package name and rosrun finds rig_launch
and the board tool that the recorder's command names.
"""
import os
import re
import tempfile
import unittest
import xml.etree.ElementTree as ET

import importlib.machinery
import importlib.util
import subprocess

import roslaunch.config
import yaml

LAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launch")
SOURCES = os.path.join(LAUNCH, "..", "..")
_loader = importlib.machinery.SourceFileLoader("config_check", os.path.join(LAUNCH, "config_check"))
config_check = importlib.util.module_from_spec(importlib.util.spec_from_loader("config_check", _loader))
_loader.exec_module(config_check)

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
        # The recorder's board start: the tool (the sourced space's, through rosrun: no path of a build
        # or install tree), its option first, then the same board.
        self.assertRegex(params["ledgerkeep"]["boardctl"],
                         r"^rosrun boardctl boardctl 2 -ip %s -port %d$" % (re.escape(rig["mcs_ip"]),
                                                                          rig["boardctl_port"]), name)
        self.assertNotEqual(params["inertia_tap"]["listen_port"], params["shutter_clock"]["listen_port"], name)
        cams = [params["cam%02d" % i] for i in range(4)]
        self.assertEqual([c["camera_id"] for c in cams], [0, 1, 2, 3], name)
        self.assertEqual([c["frame_id"] for c in cams], ["cam00", "cam01", "cam02", "cam03"], name)
        self.assertTrue(all(c["hardware_trigger"] for c in cams), name)
        self.assertEqual(len({c["serial_number"] for c in cams}), 4, name + ": serial numbers must differ")
        return config, params

    def test_vehicle_launch_takes_every_value_from_its_yaml(self):
        self.check_rig("vehicle.launch", RIG)
        # Nothing set in the launch file itself: no <param> but the file's check, no node arguments,
        # one YAML loaded.
        root = ET.parse(os.path.join(LAUNCH, "vehicle.launch")).getroot()
        self.assertEqual([p.get("name") for p in root.iter("param")], ["rig_config_check"])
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

    def test_found_by_package_name_from_the_devel_space(self):
        # As an operator starts the rig (`rosrun rig_bringup rig_launch ... rig_bringup vehicle.launch`),
        # with the devel space's setup.bash alone: roslaunch finds these launch files, rosrun finds
        # rig_launch and the recorder's board tool in the devel space (--prefix echo: the path it would run).
        devel = os.environ["DEVEL"]
        code = ("import roslaunch.rlutil\n"
                "for name in ('vehicle.launch', 'sim.launch'):\n"
                "    print(roslaunch.rlutil.resolve_launch_arguments(['rig_bringup', name])[0])\n")
        script = ('. "$0/setup.bash" && /usr/bin/python3 -c "$1" && rosrun --prefix echo rig_bringup rig_launch &&'
                  ' rosrun --prefix echo boardctl boardctl')
        with tempfile.TemporaryDirectory() as home:
            out = subprocess.run(["bash", "-c", script, devel, code], env={"PATH": "/usr/bin:/bin", "HOME": home},
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        found = [os.path.realpath(line) for line in out.stdout.splitlines()]
        self.assertEqual(found, [os.path.realpath(os.path.join(LAUNCH, "vehicle.launch")),
                                 os.path.realpath(os.path.join(LAUNCH, "sim.launch")),
                                 os.path.realpath(os.path.join(LAUNCH, "..", "scripts", "rig_launch.py")),
                                 os.path.realpath(os.path.join(devel, "lib", "boardctl", "boardctl"))], out.stdout)
        self.assertEqual(out.stdout.splitlines()[2], os.path.join(devel, "lib", "rig_bringup", "rig_launch"))


# Where each program reads its parameters (ParamReader's get and get_port).
READERS = {
    "rigwarden": ["rigwarden/src/options.cpp"], "inertia_tap": ["sync_board/src/inertia_tap.cpp"],
    "shutter_clock": ["sync_board/src/shutter_clock.cpp"], "pulse_scribe": ["sync_board/src/pulse_scribe.cpp"],
    "boardlink": ["sync_board/src/boardlink.cpp"], "readiness_desk": ["readiness_desk/src/readiness_desk.cpp"],
    "health_scribe": ["health_scribe/src/health_scribe_node.cpp"], "fixport": ["fixport/src/fixport.cpp"],
    "wireport": ["sync_board/src/wireport.cpp"], "ledgerkeep": ["ledgerkeep/src/options.cpp"],
    "camera_node": ["lens_driver/src/camera_node.cpp", "lens_driver/src/lens_driver.cpp"],
    "lidar_standin": ["test_tooling/sensor_standins/src/lidar_standin.cpp"],
}


def shipped(name):
    with open(os.path.join(LAUNCH, name)) as f:
        return yaml.safe_load(f)


class ConfigCheckTest(unittest.TestCase):
    """launch/config_check: the vehicle file's sections and keys, checked before any node starts."""

    def test_knows_what_each_program_reads_and_the_shipped_file_sets(self):
        for program, files in sorted(READERS.items()):
            text = ""
            for name in files:
                with open(os.path.join(SOURCES, name)) as f:
                    text += f.read()
            read = set(re.findall(r'\.get(?:_port)?\(\s*"(\w+)"', text))
            self.assertEqual(set(config_check.PROGRAMS[program][0]), read, program)
        # What a rig must set is what the shipped vehicle file sets, section by section.
        vehicle = shipped("vehicle.yaml")
        self.assertEqual(list(vehicle), list(config_check.NODES))
        for section, keys in vehicle.items():
            known, needed = config_check.PROGRAMS[config_check.NODES[section]]
            self.assertEqual(sorted(keys), sorted(known if needed is None else needed), section)
        self.assertEqual(config_check.problems(vehicle), [])
        self.assertEqual(config_check.problems(shipped("sim.yaml"), ["lidar"]), [])

    def test_refuses_what_no_node_reads_and_what_is_missing(self):
        cases = [  # (what is done to the shipped vehicle file, the words of the lines)
            (lambda d: d["rigwarden"].update(mcs_ipp=d["rigwarden"].pop("mcs_ip")),
             ['rigwarden: unknown key "mcs_ipp" (did you mean "mcs_ip"?): rigwarden reads work_dir, mcs_ip,',
              'rigwarden: missing key "mcs_ip": the board\'s address']),
            (lambda d: d.update(rigwardn=d.pop("rigwarden")),
             ['unknown section "rigwardn" (did you mean "rigwarden"?)', 'missing section "rigwarden"']),
            (lambda d: d["cam03"].pop("frame_id"), ['cam03: missing key "frame_id": cam00 to cam03']),
            (lambda d: d["fixport"].pop("work_dir", None), []),  # optional: fixport takes the run directory
            (lambda d: d["cam01"].update(frame_rate=10.0), []),  # optional keys a program reads
            (lambda d: d.update(lidar={"rate": 5}), ['unknown section "lidar"']),  # not a node of vehicle.launch
            (lambda d: d.update(wireport="/dev/ttyS1"), ["section wireport must hold its node's parameters"]),
        ]
        for change, words in cases:
            doc = shipped("vehicle.yaml")
            change(doc)
            lines = config_check.problems(doc)
            self.assertEqual(len(lines), len(words), lines)
            for word, line in zip(words, lines):
                self.assertIn(word, line)
        self.assertEqual(len(config_check.problems(None)), 1)

    def test_a_wrong_vehicle_file_stops_the_launch_before_anything_starts(self):
        # Parsed only (roslaunch --dump-params): the launch file runs the check while roslaunch reads it.
        text = open(os.path.join(LAUNCH, "vehicle.yaml")).read()
        text = text.replace("  mcs_ip: ", "  mcs_ipp: ", 1).replace("  boardctl_port: 4000", "", 1)
        with tempfile.TemporaryDirectory() as folder:
            bad = os.path.join(folder, "my vehicle.yaml")
            with open(bad, "w") as f:
                f.write(text)
            out = subprocess.run(["roslaunch", "--dump-params", os.path.join(LAUNCH, "vehicle.launch"),
                                  "config:=" + bad], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=120)
        self.assertIn(bad + ': rigwarden: unknown key "mcs_ipp" (did you mean "mcs_ip"?)', out.stderr)
        self.assertIn(bad + ': rigwarden: missing key "mcs_ip"', out.stderr)
        self.assertIn(bad + ': rigwarden: missing key "boardctl_port"', out.stderr)
        self.assertIn("nothing was started", out.stderr)
        self.assertIn("rig_config_check", out.stderr)  # roslaunch's own line: its command parameter failed
        self.assertNotIn("/rigwarden/", out.stdout)


if __name__ == "__main__":
    unittest.main()
