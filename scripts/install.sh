#!/usr/bin/env bash
# Installs the rig into PREFIX: installs the Debian packages that are missing, builds build/main
# and installs it there (programs, libraries, headers, messages, catkin's setup files, the launch
# folder in PREFIX/share/rig/launch). Besides the packages and build/main, nothing is written
# outside PREFIX.
#   scripts/install.sh PREFIX          then: source PREFIX/setup.bash
set -euo pipefail
if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: scripts/install.sh PREFIX" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" main
cmake --install "$root/build/main/cmake" --prefix "$prefix"
echo "install: the rig is in $prefix; source $prefix/setup.bash"
