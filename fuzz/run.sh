#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time and fails on any
# finding.
#
#   fuzz/run.sh [BUILD_DIR] [SECONDS] [JOBS] [TOGETHER]
#
# BUILD_DIR (default build-fuzz) is a build configured with -DQUANTILE_FUZZ=ON;
# each target it lists in fuzz/fuzzers.txt runs for SECONDS (default 60),
# starting from its committed seeds in fuzz/corpus/<target>/ and from what
# earlier runs found, kept in BUILD_DIR/fuzz-corpus/<target>/. JOBS (default 1)
# runs that many fuzzing processes per target in parallel, sharing the corpus.
# TOGETHER=1 runs all targets at the same time (as CI does on a machine with
# cores to spare) instead of one after another.
# A crashing, leaking or slow input is saved in BUILD_DIR/fuzz-artifacts/ and
# makes the run fail; the output is kept in BUILD_DIR/fuzz-logs/<target>/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-1}
together=${4:-0}
list=$build/fuzz/fuzzers.txt
if [ ! -f "$list" ]; then
  echo "fuzz: $list not found; configure $build with -DQUANTILE_FUZZ=ON and build it" >&2
  exit 1
fi

build=$(cd "$build" && pwd)
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"

# Fuzzes one target; prints one line, and the ends of its logs on a finding.
fuzz_one() {
  name=$1
  bin=$build/fuzz/$name
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name: $bin was not built" >&2
    return 1
  fi
  corpus=$build/fuzz-corpus/$name
  mkdir -p "$corpus"
  seeds=$root/fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=
  # With several jobs libFuzzer writes one log per job, fuzz-<job>.log, in the
  # current directory; a single process logs to <target>.log.
  logs=$build/fuzz-logs/$name
  rm -rf "$logs"
  mkdir -p "$logs"
  if [ "$jobs" -gt 1 ]; then
    parallel="-jobs=$jobs -workers=$jobs"
  else
    parallel=
  fi
  # shellcheck disable=SC2086 # $parallel and $seeds are empty or plain words
  if (cd "$logs" && "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" $parallel \
        "$corpus" $seeds >"$logs/$name.log" 2>&1); then
    runs=$(cat "$logs"/*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
           awk '{ n += $1 } END { print n + 0 }')
    cov=$(cat "$logs"/*.log | grep -oE 'cov: [0-9]+' | sort -t' ' -k2 -n | tail -n 1)
    echo "fuzz: $name: clean, $runs executions in ${seconds}s, $cov edges"
    return 0
  fi
  echo "fuzz: $name: FAILED; the ends of its logs in $logs:" >&2
  for log in "$logs"/*.log; do
    grep -q -E 'ERROR|SUMMARY|violated|deadly|Test unit written' "$log" || continue
    tail -n 60 "$log" >&2
  done
  return 1
}

passed=0
failed=0
if [ "$together" = 1 ]; then
  pids=
  for name in $(cat "$list"); do
    fuzz_one "$name" >"$build/fuzz-logs/$name.result" 2>&1 &
    pids="$pids $!:$name"
  done
  for entry in $pids; do
    if wait "${entry%%:*}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
    cat "$build/fuzz-logs/${entry#*:}.result"
  done
else
  for name in $(cat "$list"); do
    if fuzz_one "$name"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  done
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
