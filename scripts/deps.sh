#!/usr/bin/env bash
# Installs the Debian packages the workspace needs, and only those that are missing,
# so a machine that already has them pays nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build libgtest-dev python3
  catkin ros-message-generation ros-message-runtime libroscpp-dev librosbag-storage-dev
  libimage-transport-dev libcamera-info-manager-dev libsensor-msgs-dev libstd-msgs-dev libboost-date-time-dev
  python3-rosmaster python3-rospy python3-rosbag python3-sensor-msgs python3-roslaunch
  python3-rostopic python3-rosnode python3-rosservice
  rosbash rospack-tools  # rosrun and rospack: the launch files' board command is "rosrun boardctl boardctl ..."
  clang libclang-rt-14-dev clang-format
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
sudo_cmd=()
((EUID == 0)) || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
