#!/bin/sh
# How far the quantile tool's answers are from the nearest rank on inputs of
# more than one segment (10^7 numbers: ten segments, combined), as a fraction
# of the error it promises: for each input and q, |rank - k| / (e * N), where
# k = ceil(q * N), e is the default error max(min(q, 1 - q), 0.0002) / 500
# (quantile::DefaultError) and rank is the rank of the answer in the sorted
# input nearest to k (0 when its run of equal values holds k). Also the
# certificate --ranks prints:
# max(k - MIN_RANK, MAX_RANK - k) / (e * N). Prints a Markdown table
# (docs/tool.md quotes one).
#
#   bench/tool_accuracy.sh [TOOL]    (TOOL: default build/tools/quantile)
#
# Inputs: random integers below 10^9 (awk's rand, seed 1), 1 to 10^7 in
# ascending order (each segment sees its own range of values) and the same
# in descending order. Needs about 300 MB in $TMPDIR (or /tmp).
set -eu
tool=$(realpath "${1:-build/tools/quantile}")
[ -x "$tool" ] || { echo "bench/tool_accuracy.sh: no tool at $tool (run make first)" >&2; exit 1; }
dir=$(mktemp -d "${TMPDIR:-/tmp}/quantile-accuracy.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
n=10000000
qs=0.001,0.01,0.1,0.5,0.9,0.99,0.999

awk -v n=$n 'BEGIN { srand(1); for (i = 0; i < n; i++) print int(rand() * 1e9) }' >"$dir/random"
seq 1 $n >"$dir/ascending"
seq $n -1 1 >"$dir/descending"

echo "| input | what | q = $(echo "$qs" | sed 's/,/ | /g') |"
echo "|---|---|---|---|---|---|---|---|---|"
for input in random ascending descending; do
  "$tool" --ranks -q "$qs" "$dir/$input" >"$dir/out"
  sort -n "$dir/$input" >"$dir/sorted"
  # The answers' rank runs in the sorted input: one pass counting, for each
  # answer, the numbers below it and the numbers at or below it.
  awk -v n=$n -v input="$input" '
    FNR == NR { if (FNR > 1) { m++; q[m] = $1; v[m] = $2; lo[m] = $3; hi[m] = $4 } next }
    { for (i = 1; i <= m; i++) { if ($1 < v[i]) below[i]++; if ($1 <= v[i]) upto[i]++ } }
    END {
      err = "| " input " | answer |"; cert = "| " input " | --ranks |"
      for (i = 1; i <= m; i++) {
        k = q[i] * n; k = (k == int(k)) ? k : int(k) + 1; if (k < 1) k = 1
        e = q[i] < 0.5 ? q[i] : 1 - q[i]; if (e < 0.0002) e = 0.0002; e = e / 500 * n
        d = k < below[i] + 1 ? below[i] + 1 - k : (k > upto[i] ? k - upto[i] : 0)
        c = k - lo[i]; if (hi[i] - k > c) c = hi[i] - k
        err = err sprintf(" %.2f |", d / e); cert = cert sprintf(" %.2f |", c / e)
      }
      print err; print cert
    }' "$dir/out" "$dir/sorted"
done
