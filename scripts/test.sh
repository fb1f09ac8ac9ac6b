#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: a plain build, then
# the same tests under AddressSanitizer (with UBSan) and ThreadSanitizer,
# a short run of every fuzz program, then the Windows build's tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh windows

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j4 --timeout 300)
}

run_suite build-test
ASAN_OPTIONS=detect_leaks=1 run_suite build-asan -DZUL_SANITIZE=address
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_suite build-tsan -DZUL_SANITIZE=thread

# Every fuzz program for a short while; scripts/fuzz.sh alone runs them longer.
bash scripts/fuzz.sh 30

# The Windows deliverables and their tests, in a wine prefix of their own
# whose wineserver ends with this script.
bash scripts/build-windows.sh
trap 'bash scripts/wine.sh --stop' EXIT
bash scripts/wine.sh --start
(cd build-windows && ctest --output-on-failure -j4 --timeout 300)
