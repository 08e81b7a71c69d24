#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time and fails on any
# finding.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS] [JOBS]
#
# BUILD_DIR (default build-fuzz) is a build configured with -DQUANTILE_FUZZ=ON;
# each target it lists in fuzz/fuzzers.txt runs for SECONDS (default 60),
# starting from its committed seeds in fuzz/corpus/<target>/ and from what
# earlier runs found, kept in BUILD_DIR/fuzz-corpus/<target>/. JOBS (default 1)
# runs that many fuzzing processes per target in parallel. A crashing, leaking
# or slow input is saved in BUILD_DIR/fuzz-artifacts/ and makes the run fail;
# each target's output is kept in BUILD_DIR/fuzz-logs/<target>.log.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-1}
list=$build/fuzz/fuzzers.txt
if [ ! -f "$list" ]; then
  echo "fuzz: $list not found; configure $build with -DQUANTILE_FUZZ=ON and build it" >&2
  exit 1
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
passed=0
failed=0
for name in $(cat "$list"); do
  bin=$build/fuzz/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name: $bin was not built" >&2
    failed=$((failed + 1))
    continue
  fi
  corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=$root/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  log=$build/fuzz-logs/$name.log
  parallel=
  [ "$jobs" -gt 1 ] && parallel="-fork=$jobs"
  # shellcheck disable=SC2086 # $parallel and $seeds are empty or one word
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" $parallel "$corpus" $seeds >"$log" 2>&1; then
    runs=$(grep -E '^stat::number_of_executed_units|^#[0-9]+' "$log" | tail -n 1 |
           sed -E 's/^stat::number_of_executed_units: *([0-9]+).*/\1/; s/^#([0-9]+).*/\1/')
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)
    echo "fuzz: $name: clean, $runs executions in ${seconds}s, $cov"
    passed=$((passed + 1))
  else
    echo "fuzz: $name: FAILED; the end of $log:" >&2
    tail -n 60 "$log" >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
