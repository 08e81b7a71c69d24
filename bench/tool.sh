#!/bin/sh
# Times the quantile tool against GNU datamash and sort on 10^7 and 10^8
# numbers, in one run: wall time and peak memory (/usr/bin/time -v), and the
# speed-up of -j 8 over -j 1 as a ratio of the same run. Prints a Markdown
# table (docs/tool.md has one). Checks that -j 1 and -j 8 print the same bytes.
#
#   bench/tool.sh [TOOL]    (TOOL: default build/tools/quantile)
#
# QUANTILE_BENCH_SIZES="1000000" picks other sizes (a quick try).
#
# Needs the Debian packages datamash and time (installed when missing, as
# root) and about 3 GB of free space in $TMPDIR (or /tmp): the 10^8 numbers
# take 1 GB, and sort writes temporary files of about that size.
set -eu
tool=$(realpath "${1:-build/tools/quantile}")
[ -x "$tool" ] || { echo "bench/tool.sh: no tool at $tool (run make first)" >&2; exit 1; }
. "$(dirname "$0")/packages.sh"
need_packages datamash time
dir=$(mktemp -d "${TMPDIR:-/tmp}/quantile-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt 3000000 ]; then
  echo "bench/tool.sh: $dir has $((free_kb / 1024)) MiB free; 3 GB are needed" >&2
  exit 1
fi

# One run: "SECONDS MAXRSS_KIB" on standard output, the command's own output in $dir/out.
measure() {
  /usr/bin/time -v -o "$dir/time" "$@" >"$dir/out"
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                for (i = 1; i <= n; i++) s = s * 60 + t[i]; secs = s }
              /Maximum resident set size/ { kb = $2 }
              END { printf "%.2f %d\n", secs, kb }' "$dir/time"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "quantile $("$tool" --version | cut -d' ' -f2), $(datamash --version | head -1), $(sort --version | head -1)"
echo
echo "| numbers | command | seconds | MB/s | peak memory (MiB) | vs quantile -j 1 |"
echo "|---|---|---|---|---|---|"
for n in ${QUANTILE_BENCH_SIZES:-10000000 100000000}; do
  file="$dir/numbers.txt"
  # Integers below 10^9 as latencies in nanoseconds might be: 10 bytes a line.
  awk -v n="$n" 'BEGIN { srand(1); for (i = 0; i < n; i++) printf "%d\n", int(rand() * 1e9) }' >"$file"
  bytes=$(stat -c %s "$file")
  cat "$file" >/dev/null  # in the page cache for every command alike
  base=""
  row() {
    label=$1
    shift
    set -- $(measure "$@")
    secs=$1
    kb=$2
    [ -n "$base" ] || base=$secs
    awk -v n="$n" -v label="$label" -v s="$secs" -v kb="$kb" -v b="$bytes" -v base="$base" \
      'BEGIN { printf "| %.0e | %s | %.2f | %.0f | %.0f | %.2f× |\n", n, label, s, b / s / 1e6,
               kb / 1024, base / s }'
  }
  row "quantile -j 1" "$tool" -j 1 "$file"
  cp "$dir/out" "$dir/j1.out"
  row "quantile -j 8" "$tool" -j 8 "$file"
  cmp -s "$dir/out" "$dir/j1.out" || { echo "bench/tool.sh: -j 8 and -j 1 differ" >&2; exit 1; }
  row "quantile --exact -j 1" "$tool" --exact -j 1 "$file"
  row "quantile --exact -j 8" "$tool" --exact -j 8 "$file"
  # datamash takes whole percentiles only (perc:99.9 reads as perc:99), so
  # it answers p50, p90 and p99: one quantile fewer than the others.
  row "datamash perc (exact; p50, p90, p99)" datamash perc:50 1 perc:90 1 perc:99 1 <"$file"
  row "sort -g, nearest-rank pick" sh -c "sort -g -T '$dir' '$file' | awk -v n=$n '$(cat <<'AWK'
BEGIN { split("0.5 0.9 0.99 0.999", q, " ");
        for (i = 1; i <= 4; i++) { r = q[i] * n; k = int(r); if (k < r) k++; want[k] = q[i] } }
NR in want { print want[NR] "\t" $0 }
AWK
)'"
  rm -f "$file"
done
