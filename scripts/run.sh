#!/usr/bin/env bash
# The rig's main job: installs what is missing, builds, and records with every node of the rig
# against the board simulator on this machine's loopback interface.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" main
devel=$root/build/main/devel

# Record for RIG_SECONDS (60) seconds into RIG_DATA (build/rig-data) against the board simulator
# on 127.0.0.1: nothing leaves this machine.
exec /usr/bin/python3 "$root/rig_bringup/scripts/run_rig.py" "$devel" "${RIG_DATA:-$root/build/rig-data}" "${RIG_SECONDS:-60}"
