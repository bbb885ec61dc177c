#!/usr/bin/env bash
# Installs the rig into PREFIX: installs the Debian packages that are missing, builds build/main
# and installs it there (programs, libraries, headers, messages, catkin's setup files, the launch
# folder in PREFIX/share/rig_bringup/launch). Besides the packages and build/main, nothing is written
# outside PREFIX.
#   scripts/install.sh PREFIX          then: source PREFIX/setup.bash
set -euo pipefail
if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: scripts/install.sh PREFIX" >&2
  exit 2
fi
prefix=$(realpath -m "$1")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The prefix is checked before anything is installed or built: one line naming it, status 2.
refuse() {
  echo "install: PREFIX \"$1\" $2; nothing was installed" >&2
  exit 2
}
[[ -e "$prefix" && ! -d "$prefix" ]] && refuse "$1" "is not a folder"
if ! made=$(mkdir -p -- "$prefix" 2>&1); then
  refuse "$1" "cannot be made: ${made##*: }"
fi
[[ -w "$prefix" && -x "$prefix" ]] || refuse "$1" "cannot be written to"
# A prefix inside the checkout (./install) holds a package.xml of every package in share/: catkin
# would find each package twice and every later build would fail. CATKIN_IGNORE hides it from
# catkin's search, as build/ is hidden.
case "$prefix/" in
  "$root/"*) touch "$prefix/CATKIN_IGNORE" ;;
esac

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" main
cmake --install "$root/build/main/cmake" --prefix "$prefix"
echo "install: the rig is in $prefix; source $prefix/setup.bash"
