#!/usr/bin/env bash
# The rig's main job. For now the workspace holds the shared node library and the message types
# only: this builds them and lists what was built.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" main
devel=$root/build/main/devel

echo
echo "Built into $devel:"
echo " libraries:"
find "$devel/lib" -maxdepth 1 -name '*.so' -printf '   %f\n' | sort
echo " programs:"
find "$devel/lib" -mindepth 2 -maxdepth 2 -type f -executable ! -name '*test*' -printf '   %P\n' | sort
echo " message and service types (C++ headers):"
find "$devel/include" -mindepth 2 -maxdepth 2 -name '*.h' -printf '   %P\n' | sort
