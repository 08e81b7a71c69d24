#!/bin/sh
# Runs the measuring program and draws the plots of docs/accuracy.md.
#
# usage: docs/plots.sh [MEASURE] [--redraw]
#   MEASURE   the quantile_measure program (default: build/docs/quantile_measure;
#             `make` or `cmake --build build` builds it)
#   --redraw  draw from the tables already in docs/data/ without measuring
#
# Writes docs/data/{accuracy,size,merge}.tsv and docs/rank_error.png,
# docs/summary_size.png. Needs gnuplot (Debian: apt-get install gnuplot-nox).
# Measuring takes about two minutes on one core per mode (the three run in
# parallel).
set -eu
cd "$(dirname "$0")/.."
measure=build/docs/quantile_measure
redraw=no
for arg in "$@"; do
  case $arg in
    --redraw) redraw=yes ;;
    *) measure=$arg ;;
  esac
done
data=docs/data
mkdir -p "$data"

if [ "$redraw" = no ]; then
  [ -x "$measure" ] || { echo "plots.sh: build $measure first" >&2; exit 1; }
  "$measure" accuracy 1000000 20 >"$data/accuracy.tsv" &
  "$measure" size 10000000 >"$data/size.tsv" &
  "$measure" merge 8 1000000 5 >"$data/merge.tsv" &
  { "$measure" tree 4000000 16 1 && "$measure" tree 4000000 256 1; } >"$data/tree.tsv" &
  rollup=$(dirname "$measure")/quantile_rollup
  { "$rollup" 4000000 256 1,1.5,2,3 0,3,4,5,6 && "$rollup" 4000000 16 1,1.5,2,3 0,3,4,5,6; } \
    >"$data/rollup.tsv" &
  wait
fi

command -v gnuplot >/dev/null || { echo "plots.sh: needs gnuplot (gnuplot-nox)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# One file per (kind, distribution) and per (kind, order), for gnuplot.
awk -F '\t' -v dir="$tmp" '!/^#/ && $1 != "kind" {
  name = $1 "_" $2; gsub(/[^A-Za-z0-9_]/, "", name); print > (dir "/acc_" name ".tsv") }' \
  "$data/accuracy.tsv"
awk -F '\t' -v dir="$tmp" '!/^#/ && $1 != "kind" {
  name = $1 "_" $2; gsub(/[^A-Za-z0-9_]/, "", name); print > (dir "/size_" name ".tsv") }' \
  "$data/size.tsv"

n=$(awk '/^# rank error/ { print $8 }' "$data/accuracy.tsv")
seeds=$(awk '/^# rank error/ { print $5 }' "$data/accuracy.tsv")

gnuplot <<EOF
set terminal pngcairo size 1400,1000 font "DejaVu Sans,11"
set output "docs/rank_error.png"
set datafile separator "\t"
set multiplot layout 2,2 title "Rank error |rank(answer) - q·n| / n at each quantile, n = $n, $seeds seeds per distribution" font ",14"
set logscale y
set format y "10^{%L}"
set yrange [1e-8:0.1]
set grid ytics mytics
set xlabel "quantile q"
set ylabel "rank error / n"
set key bottom center font ",9" spacing 0.9 maxrows 4 width -2
set xrange [0.5:7.5]
dir = "$tmp"
do for [kind in "lowbiased001 highbiased001 targetedtable targetedeachq"] {
  if (kind eq "lowbiased001") { set title "NewLowBiased(0.01)" }
  if (kind eq "highbiased001") { set title "NewHighBiased(0.01)" }
  if (kind eq "targetedtable") { set title "NewTargeted({0.01: 0.001, 0.1: 0.01, 0.5: 0.05, 0.9: 0.01, 0.99: 0.001})" }
  if (kind eq "targetedeachq") { set title "NewTargeted: a target at each q with error min(q, 1 - q) / 10" }
  plot \
    dir."/acc_".kind."_normal.tsv"  using (\$0+1):4:xtic(3) with linespoints lw 3 lc rgb "black" dt 2 pt 0 title "allowed", \
    dir."/acc_".kind."_normal.tsv"  using (\$0+1):6 with linespoints lw 2 lc rgb "#1f77b4" pt 7 title "max, normal", \
    dir."/acc_".kind."_uniform.tsv" using (\$0+1):6 with linespoints lw 2 lc rgb "#2ca02c" pt 5 title "max, uniform", \
    dir."/acc_".kind."_pareto.tsv"  using (\$0+1):6 with linespoints lw 2 lc rgb "#d62728" pt 9 title "max, Pareto(1.5)", \
    dir."/acc_".kind."_normal.tsv"  using (\$0+1):5 with linespoints lw 1 lc rgb "#1f77b4" dt 3 pt 6 title "mean, normal", \
    dir."/acc_".kind."_uniform.tsv" using (\$0+1):5 with linespoints lw 1 lc rgb "#2ca02c" dt 3 pt 4 title "mean, uniform", \
    dir."/acc_".kind."_pareto.tsv"  using (\$0+1):5 with linespoints lw 1 lc rgb "#d62728" dt 3 pt 8 title "mean, Pareto(1.5)"
}
unset multiplot

set terminal pngcairo size 1000,700 font "DejaVu Sans,12"
set output "docs/summary_size.png"
unset title
set title "Summary size (Samples().size()) against stream length" font ",14"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [1000:1e7]
set yrange [30:3000]
set autoscale yfix
set grid xtics ytics mxtics mytics
set xlabel "values inserted"
set ylabel "summary entries (24 bytes each)"
set key top left font ",10"
plot \
  dir."/size_lowbiased001_random.tsv"     using 3:4 with linespoints lw 2 lc rgb "#1f77b4" pt 7 title "low-biased(0.01), random order", \
  dir."/size_highbiased001_random.tsv"    using 3:4 with linespoints lw 2 lc rgb "#d62728" pt 5 title "high-biased(0.01), random order", \
  dir."/size_targetedtable_random.tsv"    using 3:4 with linespoints lw 2 lc rgb "#2ca02c" pt 9 title "targeted(table), random order", \
  dir."/size_targetedeachq_random.tsv"    using 3:4 with linespoints lw 2 lc rgb "#9467bd" pt 11 title "targeted(each q), random order", \
  dir."/size_lowbiased001_ascending.tsv"  using 3:4 with linespoints lw 1 dt 2 lc rgb "#1f77b4" pt 6 title "low-biased(0.01), ascending", \
  dir."/size_highbiased001_ascending.tsv" using 3:4 with linespoints lw 1 dt 2 lc rgb "#d62728" pt 4 title "high-biased(0.01), ascending", \
  dir."/size_targetedtable_ascending.tsv" using 3:4 with linespoints lw 1 dt 2 lc rgb "#2ca02c" pt 8 title "targeted(table), ascending", \
  dir."/size_targetedeachq_ascending.tsv" using 3:4 with linespoints lw 1 dt 2 lc rgb "#9467bd" pt 10 title "targeted(each q), ascending"
EOF
echo "wrote docs/rank_error.png and docs/summary_size.png from $data/"
