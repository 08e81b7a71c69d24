#!/bin/sh
# Measures a change of the compression rule: summary entries and insert cost of
# the library at an older revision against the current one, side by side.
#
#   bench/rule_compare.sh [OLD [NEW]]
#
# OLD (default 7e6ba4b) is built in a scratch git worktree. NEW is, by default,
# the current working tree, built in a scratch directory; an existing Release
# build directory of the current tree is used as it is, and any other NEW is
# taken as a revision and built like OLD. bench/rule_compare.cc (of the
# current tree) is compiled against each library, and the two programs run in
# interleaved rounds (old, new, old, new, ...), pinned to CPU 1 when taskset
# can, each line they print echoed to stderr. The Markdown table on stdout
# gives, per stream, the entries of each and the insert time per value (the
# median over the rounds), with the ratios new/old: on a busy machine the
# ratio of interleaved rounds says more than either time.
#
# QUANTILE_BENCH_ROUNDS (default 5) and QUANTILE_BENCH_N (values per stream,
# default 1000000) change the run; CXX picks the compiler (default c++).
set -eu
root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
old=${1:-7e6ba4b}
new=${2:-}
rounds=${QUANTILE_BENCH_ROUNDS:-5}
n=${QUANTILE_BENCH_N:-1000000}
jobs=$(nproc)

dir=$(mktemp -d "${TMPDIR:-/tmp}/rule-compare.XXXXXX")
cleanup() {
  for t in "$dir/old" "$dir/new"; do
    [ ! -d "$t" ] || git -C "$root" worktree remove --force "$t"
  done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# checkout SIDE REV: a worktree of REV at $dir/SIDE; prints its short hash.
checkout() {
  git -C "$root" worktree add --detach -q "$dir/$1" "$2" >&2
  git -C "$dir/$1" rev-parse --short HEAD
}

# build SOURCE BUILD: configures a Release build and builds the library alone.
build() {
  echo "building $1 in $2" >&2
  {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DQUANTILE_BUILD_TESTS=OFF \
      -DQUANTILE_BUILD_TOOLS=OFF &&
      cmake --build "$2" --target quantile --parallel "$jobs"
  } >"$2.log" 2>&1 || {
    cat "$2.log" >&2
    echo "rule_compare.sh: building $1 failed" >&2
    exit 1
  }
}

old_label="$old ($(checkout old "$old"))"
build "$dir/old" "$dir/old-build"
old_lib=$dir/old-build/libquantile.a
new_tree=$root
if [ -z "$new" ]; then
  new_label="working tree at $(git -C "$root" rev-parse --short HEAD)"
  [ -z "$(git -C "$root" status --porcelain -- quantile CMakeLists.txt)" ] ||
    new_label="$new_label with uncommitted changes in quantile/"
  build "$root" "$dir/new-build"
  new_lib=$dir/new-build/libquantile.a
elif [ -d "$new" ]; then
  new_label="build directory $new (of the working tree at $(git -C "$root" rev-parse --short HEAD))"
  new_lib=$(realpath "$new")/libquantile.a
  [ -f "$new_lib" ] || { echo "rule_compare.sh: no libquantile.a in $new" >&2; exit 1; }
else
  new_label="$new ($(checkout new "$new"))"
  new_tree=$dir/new
  build "$new_tree" "$dir/new-build"
  new_lib=$dir/new-build/libquantile.a
fi

# The same source, each side against its own headers and library.
${CXX:-c++} -std=c++20 -O2 -I"$dir/old" "$root/bench/rule_compare.cc" "$old_lib" -o "$dir/run-old"
${CXX:-c++} -std=c++20 -O2 -I"$new_tree" "$root/bench/rule_compare.cc" "$new_lib" -o "$dir/run-new"

pin=""
if command -v taskset >/dev/null 2>&1 && taskset -c 1 true 2>/dev/null; then
  pin="taskset -c 1"
fi
round=1
while [ "$round" -le "$rounds" ]; do
  for side in old new; do
    $pin "$dir/run-$side" --n="$n" >"$dir/out"
    sed "s/^/side=$side round=$round /" "$dir/out" | tee -a "$dir/results" >&2
  done
  round=$((round + 1))
done

echo "old: $old_label"
echo "new: $new_label"
echo "$n standard normal values per stream (mt19937_64 seed 1), $rounds interleaved rounds," \
  "${pin:-not pinned}, $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
awk '
  { for (i = 1; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    s = f["stream"]; k = f["side"] SUBSEP s
    if (!(s in seen)) { seen[s] = 1; order[++streams] = s }
    if (k in entries && entries[k] != f["entries"]) print "entries of " k " vary by round" > "/dev/stderr"
    entries[k] = f["entries"]; ns[k, ++runs[k]] = f["ns_per_insert"] }
  function median(k,   i, j, x, a, m) {
    m = runs[k]
    for (i = 1; i <= m; i++) {
      x = ns[k, i]
      for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]
      a[j + 1] = x
    }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    print "| stream | entries old | entries new | new/old | ns/insert old | ns/insert new | new/old |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= streams; i++) {
      s = order[i]; eo = entries["old", s]; en = entries["new", s]
      to = median("old" SUBSEP s); tn = median("new" SUBSEP s)
      printf "| %s | %d | %d | %.3f | %.1f | %.1f | %.3f |\n", s, eo, en, en / eo, to, tn, tn / to
    }
  }' "$dir/results"
