#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test; then builds once
# more with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests again.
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

run_tests main -DRIG_WERROR=ON -DRIG_SANITIZE=OFF
# Any report, a leak included, fails the test that made it.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_tests asan -DRIG_WERROR=ON -DRIG_SANITIZE=ON
