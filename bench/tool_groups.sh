#!/bin/sh
# Times the quantile tool against GNU datamash on grouped input, in one run:
# 3,000,000 lines "k<key> <value>", keys uniform over 65,536, values
# exponential with mean 100 printed with 3 decimals (Python's random, seed 1),
# answered per key at the median and p99:
#
#   quantile -j J -f 2 -g 1 -q 0.5,0.99 FILE      (J = 1, 2, 4 and the default)
#   datamash -W -s -g 1 perc:50 2 perc:99 2 < FILE
#
# Prints wall time and peak memory (/usr/bin/time) of each, the fastest of
# three runs and the largest peak of them (the machines are shared and
# noisy), and each one's time over datamash's. Checks that every -j prints
# the same bytes.
#
#   bench/tool_groups.sh [TOOL]    (TOOL: default build/tools/quantile)
#
# QUANTILE_BENCH_LINES picks another number of lines. Needs the Debian
# packages datamash and time (installed when missing, as root).
set -eu
tool=$(realpath "${1:-build/tools/quantile}")
[ -x "$tool" ] || { echo "bench/tool_groups.sh: no tool at $tool (run make first)" >&2; exit 1; }
. "$(dirname "$0")/packages.sh"
need_packages datamash time
lines=${QUANTILE_BENCH_LINES:-3000000}
dir=$(mktemp -d "${TMPDIR:-/tmp}/quantile-groups.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
python3 - "$lines" "$dir/in" <<'PY'
import random, sys
r = random.Random(1)
with open(sys.argv[2], "w") as f:
    for _ in range(int(sys.argv[1])):
        f.write("k%d %.3f\n" % (r.randrange(65536), r.expovariate(0.01)))
PY

# "SECONDS MAXRSS_KIB": the fastest of three runs and the largest peak; the
# command's output in $dir/out.
measure() {
  : >"$dir/times"
  for run in 1 2 3; do
    /usr/bin/time -f "%e %M" -a -o "$dir/times" "$@" >"$dir/out"
  done
  awk 'NR == 1 || $1 < s { s = $1 } $2 > kb { kb = $2 } END { print s, kb }' "$dir/times"
}
set -- $(measure sh -c "datamash -W -s -g 1 perc:50 2 perc:99 2 < '$dir/in'")
dm=$1
echo "$lines lines, 65,536 keys, $(nproc) cores"
echo
echo "| command | seconds | peak MiB | / datamash |"
echo "|---|---:|---:|---:|"
printf '| datamash | %s | %d | 1.00 |\n' "$1" $(($2 / 1024))
for j in 1 2 4 default; do
  if [ "$j" = default ]; then opt=""; else opt="-j $j"; fi
  set -- $(measure "$tool" $opt -f 2 -g 1 -q 0.5,0.99 "$dir/in")
  if [ "$j" = 1 ]; then
    cp "$dir/out" "$dir/j1.out"
  elif ! cmp -s "$dir/out" "$dir/j1.out"; then
    echo "bench/tool_groups.sh: quantile $opt and -j 1 differ" >&2
    exit 1
  fi
  awk -v name="quantile ${opt:--j (default)}" -v s="$1" -v kb="$2" -v dm="$dm" \
    'BEGIN { printf "| %s | %s | %d | %.2f |\n", name, s, kb / 1024, s / dm }'
done
