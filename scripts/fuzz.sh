#!/usr/bin/env bash
# Builds the libFuzzer programs with clang in build-fuzz/ and runs each for
# SECONDS (default 1800) on a copy of its seed corpus in fuzz/corpus/, so
# the tree's corpus does not grow. Fails when any program finds a crash,
# a sanitizer report, a leak or a hang; the input is kept under
# build-fuzz/fuzz-artifacts/<program>/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Without targets every fuzz_* program of the build runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=1800
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")

dir=build-fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZUL_FUZZ=ON \
  > "$dir.configure.log"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$dir" -j"$(nproc)" --target zul_fuzz_all
  for program in "$dir"/bin/fuzz_*; do
    if [ -f "$program" ] && [ -x "$program" ]; then
      targets+=("$(basename "$program")")
    fi
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz program was built" >&2
  exit 1
fi

failed=()
summary=()
for target in "${targets[@]}"; do
  work="$dir/fuzz-work/$target"
  artifacts="$dir/fuzz-artifacts/$target"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -R "fuzz/corpus/$target/." "$work/"
  fi
  # The camera's stream must be able to pass the 64 KiB header-block bound.
  max_len=65536
  [ "$target" = fuzz_rtsp_framing ] && max_len=140000
  log="$dir/fuzz-work/$target.log"
  echo "== $target: $seconds s"
  status=0
  "$dir/bin/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" > "$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ $status -ne 0 ]; then
    tail -n 60 "$log"
    failed+=("$target")
    summary+=("$target: FAILED (exit $status), log $log, inputs in $artifacts/")
  else
    summary+=("$target: ${runs:-?} runs in ${elapsed:-?} s, no finding")
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}" >&2
  exit 1
fi
