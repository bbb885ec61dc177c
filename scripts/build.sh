#!/usr/bin/env bash
# Configures and builds the workspace into build/<tree>, outside the sources.
#   scripts/build.sh [<tree> [cmake options...]]      (tree: main when not given)
# Builds every package and, when TESTS=1, the test programs too; BUILD_TARGETS="<target>..."
# builds only the targets named there.
set -euo pipefail

tree=${1:-main}
shift $(($# > 0))
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/$tree

# Debian's python3 has catkin_pkg and the ROS Python modules; a python3 earlier on PATH may not.
export PATH=/usr/bin:$PATH
export ROS_LANG_DISABLE=genlisp:geneus:gennodejs

mkdir -p "$build/devel/lib/python3/dist-packages"
# The build folders hold no packages of their own.
touch "$root/build/CATKIN_IGNORE"

cmake -G Ninja -S "$root" -B "$build/cmake" \
  -DCATKIN_DEVEL_PREFIX="$build/devel" \
  -DPYTHON_EXECUTABLE=/usr/bin/python3 -DPython3_EXECUTABLE=/usr/bin/python3 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log"
  exit 1
}
targets=(all)
[[ "${TESTS:-0}" == 1 ]] && targets+=(tests)
[[ -n "${BUILD_TARGETS:-}" ]] && read -r -a targets <<<"$BUILD_TARGETS"
cmake --build "$build/cmake" --target "${targets[@]}"
