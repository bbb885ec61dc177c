#!/usr/bin/env bash
# Installs what is missing, checks the C++ style, builds the workspace package by package
# (catkin_make_isolated, build and install only), builds with warnings as errors and runs every
# test; then builds once more with AddressSanitizer and UndefinedBehaviorSanitizer and runs the
# tests again.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/deps.sh"
export PATH=/usr/bin:$PATH

run_tests() {
  local tree=$1
  shift
  echo "=== build/$tree: build"
  TESTS=1 bash "$root/scripts/build.sh" "$tree" "$@"
  echo "=== build/$tree: tests"
  (cd "$root/build/$tree/cmake" && ctest --output-on-failure --timeout 600 -j"$(nproc)")
}

# The IMU decoders and the time-tag header parse under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer: a clang tree apart from the GCC trees (RIG_FUZZ) that builds just the
# fuzz target and its seed writer, seeded with the decoder tests' cases and run for a fixed time.
fuzz() {
  local out=$root/build/fuzz
  local bin=$out/devel/lib/sync_board
  echo "=== build/fuzz: IMU decoders and header parse"
  CC=clang CXX=clang++ BUILD_TARGETS="imu_fuzz write_seeds" bash "$root/scripts/build.sh" fuzz -DRIG_FUZZ=ON
  rm -rf "$out/corpus" "$out/seeds"
  mkdir -p "$out/corpus" "$out/seeds"
  "$bin/write_seeds" "$out/seeds"
  (cd "$out" && "$bin/imu_fuzz" -max_total_time="${FUZZ_SECONDS:-10}" -max_len=4096 -print_final_stats=1 corpus seeds \
    >fuzz.log 2>&1) || {
    cat "$out/fuzz.log"
    echo "fuzz: the IMU decoders failed; the input is in $out"
    return 1
  }
  grep -E "^(Done|stat::number_of_executed_units)" "$out/fuzz.log"
}

# The workspace as catkin builds it package by package (one CMake project each, in the order the
# package.xml files give, as `catkin build` does): build and install only, no tests, into
# build/isolated from scratch each time, so a package that uses another one its package.xml does
# not name fails here (catkin_package() names the missing dependency).
isolated() {
  local out=$root/build/isolated
  echo "=== build/isolated: catkin_make_isolated --install"
  rm -rf "$out"
  mkdir -p "$out"
  touch "$root/build/CATKIN_IGNORE"
  (cd "$root" && ROS_LANG_DISABLE=genlisp:geneus:gennodejs catkin_make_isolated -C "$root" --source "$root" \
    --build "$out/build" --devel "$out/devel" --install-space "$out/install" --install --use-ninja \
    --cmake-args -DCMAKE_BUILD_TYPE=Release -DCATKIN_ENABLE_TESTING=OFF -DPYTHON_EXECUTABLE=/usr/bin/python3 \
    -DPython3_EXECUTABLE=/usr/bin/python3 --make-args -j"$(nproc)" >"$out/build.log" 2>&1) || {
    tail -n 60 "$out/build.log"
    echo "isolated build: failed; the whole log is $out/build.log"
    return 1
  }
  echo "isolated build: $(grep -c '^<== Finished processing package' "$out/build.log") packages built and installed"
}

# The sources keep the style of .clang-format: every C++ file git tracks (every one below the
# packages outside a git checkout), checked without changing it.
format_check() {
  echo "=== clang-format"
  local files
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git -C "$root" ls-files '*.cpp' '*.h')
  else
    files=$(cd "$root" && find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
  fi
  (cd "$root" && echo "$files" | xargs clang-format --dry-run -Werror) || {
    echo "clang-format: the files above differ from .clang-format; run clang-format -i on them"
    return 1
  }
  echo "clang-format: $(echo "$files" | wc -l) files as .clang-format wants them"
}

format_check
isolated
fuzz
run_tests main -DRIG_WERROR=ON -DRIG_SANITIZE=OFF
# Any report, a leak included, fails the test that made it.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests asan -DRIG_WERROR=ON -DRIG_SANITIZE=ON
