#!/bin/sh
# The side-by-side benchmark of the extension, on one private server and the
# same ROWS rows of doubles, standard normal and exponential (mean 1), each in
# a table of its own: for each, serially and with 4 parallel workers (the
# leader takes part too),
#
#   count(*) and avg(x)                          the cost of the scan, for scale
#   approx_quantile(x, 0.5), (x, 0.99)           one quantile at the default bound
#   approx_quantiles(x, '{0.5,0.9,0.99,0.999}')  four at once
#   approx_rank(x, 1)                            a rank (fraction) at the default bound
#   tdigest_percentile(x, 100 | 1000, ...)       the tdigest extension, the same four
#   percentile_disc(...) WITHIN GROUP (ORDER BY x)  the exact answer (serial sort)
#
# with each answer's rank error: the distance from the nearest rank
# max(1, ceil(q * n)) to the ranks the answer holds among the rows, over n.
# Then the default bound of approx_quantiles across q on the normal rows.
#
# Then the serial goals (each of our three queries at most 1.3 times avg(x)
# over the same column) and, with 4 workers, ours against
# tdigest_percentile(x, 1000, ...) at the same four quantiles (goal: faster).
#
# Then accuracy at the defaults on five columns of ACC_ROWS rows (default
# 10^6): normal, exponential, Pareto (shape 1.2), sorted (the normal values
# stored in ascending order) and two narrow clusters 10^6 apart. For each,
# approx_quantiles and tdigest_percentile(x, 1000, ...) at 0.5, 0.9, 0.99 and
# 0.999, serially and with 4 workers: each answer's rank error, whether ours
# is a value of the column within its promise (max(min(q, 1 - q), 0.0002) /
# 500, the library's default rule), and the worst error over the columns and
# plans at each q, ours against tdigest's (goals: at most tdigest's at 0.99
# and 0.999, at most 3 times it at 0.5 and 0.9).
#
# The server is started as in test/run.sh (initdb in a temporary directory,
# Unix socket only, an unprivileged user when run as root) and stopped at the
# end whatever happens. The queries of one plan run round-robin, REPEAT rounds
# (default 5) after a warm-up scan, and each one's median time is reported,
# so that a burst of load on the machine hits them alike. work_mem is large
# enough for percentile_disc to sort in memory, and JIT is off, so that every
# query is measured at its best. The tdigest extension (Debian's
# postgresql-15-tdigest, installed when missing, as root) is created in the
# benchmark's database only, for the comparison. Run `make -C postgres
# install` first (test/run.sh does it).
#
# Usage: postgres/bench/run.sh [ROWS] [REPEAT]      (defaults 10000000 and 5)
#        ACC_ROWS=N postgres/bench/run.sh ...       (the accuracy columns' rows)
set -eu
rows=${1:-10000000}
repeat=${2:-5}
acc_rows=${ACC_ROWS:-1000000}
port=${PORT:-54331}
PG_CONFIG=${PG_CONFIG:-pg_config}
bindir=$("$PG_CONFIG" --bindir)
here=$(cd "$(dirname "$0")/.." && pwd)

. "$here/../bench/packages.sh"
need_packages postgresql-15-tdigest
. "$here/test/server.sh"
server_prepare bench
server_stop_on_exit

server_start "-c shared_buffers=2GB -c max_worker_processes=16 -c max_parallel_workers=8"

psql_() { psql -X -q -v ON_ERROR_STOP=1 -h "$tmp" -p "$port" -U "$dbuser" -d postgres "$@"; }

psql_ -c "CREATE EXTENSION quantile" -c "SELECT setseed(0.125)" \
  -c "CREATE TABLE normal AS SELECT sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random()) AS x FROM generate_series(1, $rows)" \
  -c "CREATE TABLE exponential AS SELECT -ln(1 - random()) AS x FROM generate_series(1, $rows)" \
  -c "ALTER TABLE normal SET (parallel_workers = 4)" -c "ALTER TABLE exponential SET (parallel_workers = 4)" \
  -c "VACUUM ANALYZE normal" -c "VACUUM ANALYZE exponential" \
  -c "CREATE TABLE answers (dist text, label text, workers int, q float8[], a float8[])" >/dev/null
psql_ -c "CREATE EXTENSION tdigest" >/dev/null

settings="SET jit = off; SET work_mem = '2GB'; SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0;"
qs="{0.5,0.9,0.99,0.999}"

# The queries, one a line: LABEL|Q|QUERY, where Q is the quantiles the answer
# is at ('-' for no answer to check) and QUERY reads table @.
queries() {
  echo "count(*)|-|SELECT count(*) FROM @"
  echo "avg(x)|-|SELECT avg(x) FROM @"
  echo "approx_quantile(x, 0.5)|{0.5}|SELECT ARRAY[approx_quantile(x, 0.5)] FROM @"
  echo "approx_quantile(x, 0.99)|{0.99}|SELECT ARRAY[approx_quantile(x, 0.99)] FROM @"
  echo "approx_quantiles(x, 4 q)|$qs|SELECT approx_quantiles(x, '$qs') FROM @"
  echo "approx_rank(x, 1)|-|SELECT approx_rank(x, 1) FROM @"
  echo "tdigest_percentile(x, 100, 4 q)|$qs|SELECT tdigest_percentile(x, 100, '$qs'::float8[]) FROM @"
  echo "tdigest_percentile(x, 1000, 4 q)|$qs|SELECT tdigest_percentile(x, 1000, '$qs'::float8[]) FROM @"
  echo "percentile_disc(4 q)|$qs|SELECT percentile_disc('$qs'::float8[]) WITHIN GROUP (ORDER BY x) FROM @"
}

# run_plan DIST WORKERS: every query round-robin, $repeat rounds; the median
# time of each into $tmp/DIST.WORKERS.ms (one a line, in the order of
# queries), each answer (from one more run) into the table answers, each
# plan's shape into $tmp/DIST.WORKERS.plan.
run_plan() {
  dist=$1 workers=$2
  queries | sed "s/@/$dist/g" >"$tmp/queries"
  n=$(wc -l <"$tmp/queries")
  {
    echo "$settings SET max_parallel_workers_per_gather = $workers;"
    echo "SELECT count(*) FROM $dist;"
    printf '%s\n' '\timing on'
    i=0
    while [ "$i" -lt "$repeat" ]; do
      cut -d'|' -f3 "$tmp/queries" | sed 's/$/;/'
      i=$((i + 1))
    done
  } | psql_ -At | grep '^Time:' | awk '{print $2}' >"$tmp/times"
  k=0
  : >"$tmp/$dist.$workers.ms"
  : >"$tmp/$dist.$workers.plan"
  while IFS='|' read -r label q query; do
    awk -v n="$n" -v k="$k" '(NR - 1) % n == k' "$tmp/times" | sort -n |
      awk '{ t[NR] = $1 } END { print (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }' \
        >>"$tmp/$dist.$workers.ms"
    plan=$(printf '%s\n' "$settings SET max_parallel_workers_per_gather = $workers;" "EXPLAIN (COSTS OFF) $query;" |
      psql_ -At | grep -E 'Workers Planned' | tr -s ' ' | sed 's/^ //')
    echo "${plan:-serial}" >>"$tmp/$dist.$workers.plan"
    if [ "$q" != - ]; then
      # The answer from the query itself: an INSERT ... SELECT would be
      # planned without workers.
      answer=$(printf '%s\n' "$settings SET max_parallel_workers_per_gather = $workers;" "$query;" |
        psql_ -At)
      psql_ -c "INSERT INTO answers VALUES ('$dist', '$label', $workers, '$q', '$answer')"
    fi
    k=$((k + 1))
  done <"$tmp/queries"
}

for dist in normal exponential; do
  run_plan "$dist" 0
  run_plan "$dist" 4
done

# The rank error of every answer: the distance from k = max(1, ceil(q * n))
# to the ranks [lo + 1, hi] the answer holds (lo rows below it, hi at or
# below it), over n.
psql_ -c "$settings SET max_parallel_workers_per_gather = 4;
  CREATE TABLE errors AS
  WITH a AS (SELECT dist, label, workers, u.q, u.a FROM answers, unnest(q, a) AS u(q, a)),
       c AS (SELECT 'normal' AS dist, a.label, a.workers, a.q,
                    count(*) FILTER (WHERE t.x < a.a) AS lo, count(*) FILTER (WHERE t.x <= a.a) AS hi
             FROM a JOIN normal t ON true WHERE a.dist = 'normal' GROUP BY 1, 2, 3, 4
             UNION ALL
             SELECT 'exponential', a.label, a.workers, a.q,
                    count(*) FILTER (WHERE t.x < a.a), count(*) FILTER (WHERE t.x <= a.a)
             FROM a JOIN exponential t ON true WHERE a.dist = 'exponential' GROUP BY 1, 2, 3, 4)
  SELECT dist, label, workers, q,
         greatest(0, lo + 1 - greatest(ceil(q * $rows), 1), greatest(ceil(q * $rows), 1) - hi)::float8 / $rows AS e
  FROM c"

# errors_of DIST LABEL WORKERS: the rank errors of that answer, in the order of q.
errors_of() {
  psql_ -At -c "SELECT string_agg(to_char(e, 'FM0.00000000'), ' / ' ORDER BY q) FROM errors
                WHERE dist = '$1' AND label = '$2' AND workers = $3"
}

echo "rows: $rows per table, median of $repeat; $(nproc) cores; PostgreSQL $("$PG_CONFIG" --version | awk '{print $2}'); tdigest $(psql_ -At -c "SELECT extversion FROM pg_extension WHERE extname = 'tdigest'")"
for dist in normal exponential; do
  echo
  echo "$dist:"
  echo
  echo "| query | serial (ms) | 4 workers (ms) | plan with 4 | rank error, serial | rank error, 4 workers |"
  echo "|---|---|---|---|---|---|"
  k=1
  while IFS='|' read -r label q query; do
    s=$(sed -n "${k}p" "$tmp/$dist.0.ms")
    p=$(sed -n "${k}p" "$tmp/$dist.4.ms")
    plan=$(sed -n "${k}p" "$tmp/$dist.4.plan")
    if [ "$q" = - ]; then es=; ep=; else es="$q: $(errors_of "$dist" "$label" 0)"; ep=$(errors_of "$dist" "$label" 4); fi
    echo "| $label | $s | $p | $plan | $es | $ep |"
    k=$((k + 1))
  done <"$tmp/queries"
  # The ratios the goals are stated in, from this run's times.
  ms() { sed -n "$(queries | grep -n "^$1|" | cut -d: -f1)p" "$tmp/$dist.$2.ms"; }
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
  # goal NAME RATIO LIMIT: a line with the ratio and whether it is at most LIMIT.
  goal() { awk -v n="$1" -v r="$2" -v l="$3" 'BEGIN { printf "- %s = %s (goal <= %s: %s)\n", n, r, l, (r <= l) ? "holds" : "fails" }'; }
  echo
  for label in 'approx_quantile(x, 0.5)' 'approx_quantile(x, 0.99)' 'approx_quantiles(x, 4 q)'; do
    goal "serial: $label / avg(x)" "$(ratio "$(ms "$label" 0)" "$(ms 'avg(x)' 0)")" 1.3
  done
  echo "- percentile_disc (serial) / approx_quantiles(x, 4 q) with 4 workers = $(ratio "$(ms 'percentile_disc(4 q)' 0)" "$(ms 'approx_quantiles(x, 4 q)' 4)")"
  goal "with 4 workers: approx_quantiles(x, 4 q) / tdigest_percentile(x, 1000, 4 q)" \
    "$(ratio "$(ms 'approx_quantiles(x, 4 q)' 4)" "$(ms 'tdigest_percentile(x, 1000, 4 q)' 4)")" 1
done

# The default bound of approx_quantiles across q, serial and with 4 workers,
# on the normal rows: rank error over n, and as a fraction of the bound
# max(min(q, 1 - q), 0.0002) / 500.
sweep='{0.0001,0.001,0.01,0.05,0.1,0.25,0.5,0.75,0.9,0.95,0.99,0.999,0.9999}'
for workers in 0 4; do
  psql_ -At -c "$settings SET max_parallel_workers_per_gather = $workers;
    CREATE TABLE sweep_$workers AS SELECT approx_quantiles(x, '$sweep') AS a FROM normal"
done
echo
echo "The default bound across q (normal):"
echo
echo "| q | bound | serial: rank error | × bound | 4 workers: rank error | × bound |"
echo "|---|---|---|---|---|---|"
psql_ -At -F ' | ' -c "$settings SET max_parallel_workers_per_gather = 4;
  WITH a AS (SELECT u.q, u.s, u.p FROM sweep_0, sweep_4,
                    unnest('$sweep'::float8[], sweep_0.a, sweep_4.a) AS u(q, s, p)),
       c AS (SELECT a.q, count(*) FILTER (WHERE b.x < a.s) AS slo, count(*) FILTER (WHERE b.x <= a.s) AS shi,
                    count(*) FILTER (WHERE b.x < a.p) AS plo, count(*) FILTER (WHERE b.x <= a.p) AS phi
             FROM a, normal b GROUP BY a.q),
       e AS (SELECT q, greatest(least(q, 1 - q), 0.0002) / 500 AS bound,
                    greatest(0, slo + 1 - greatest(ceil(q * $rows), 1), greatest(ceil(q * $rows), 1) - shi)::float8 / $rows AS se,
                    greatest(0, plo + 1 - greatest(ceil(q * $rows), 1), greatest(ceil(q * $rows), 1) - phi)::float8 / $rows AS pe FROM c)
  SELECT '| ' || q, to_char(bound, 'FM0.00000000'), to_char(se, 'FM0.00000000'), round((se / bound)::numeric, 2),
         to_char(pe, 'FM0.00000000'), round((pe / bound)::numeric, 2) || ' |'
  FROM e ORDER BY q"

# The rank of approx_rank(x, 1) against the true fraction of rows at or below 1.
echo
psql_ -At -c "$settings SET max_parallel_workers_per_gather = 4;
  SELECT 'approx_rank(x, 1) on the normal rows: ' || round(approx_rank(x, 1)::numeric, 6) ||
         ', true fraction ' || round((count(*) FILTER (WHERE x <= 1))::numeric / count(*), 6) FROM normal"

# ---- Accuracy at the defaults: five columns of $acc_rows rows, ours against
# tdigest_percentile(x, 1000, ...), serially and with 4 workers.
cols="normal exponential pareto sorted clusters"
psql_ -c "SELECT setseed(0.375)" \
  -c "CREATE TABLE a_normal AS SELECT sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random()) AS x FROM generate_series(1, $acc_rows)" \
  -c "CREATE TABLE a_exponential AS SELECT -ln(1 - random()) AS x FROM generate_series(1, $acc_rows)" \
  -c "CREATE TABLE a_pareto AS SELECT power(1 - random(), -1 / 1.2) AS x FROM generate_series(1, $acc_rows)" \
  -c "CREATE TABLE a_sorted AS SELECT x FROM a_normal ORDER BY x" \
  -c "CREATE TABLE a_clusters AS SELECT CASE WHEN random() < 0.5 THEN 0 ELSE 1000000 END + 0.001 * sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random()) AS x FROM generate_series(1, $acc_rows)" \
  -c "CREATE TABLE acc_answers (col text, who text, workers int, a float8[])" >/dev/null
for c in $cols; do
  psql_ -c "ALTER TABLE a_$c SET (parallel_workers = 4)" -c "VACUUM ANALYZE a_$c" >/dev/null
  for workers in 0 4; do
    for who in ours tdigest; do
      if [ "$who" = ours ]; then query="SELECT approx_quantiles(x, '$qs') FROM a_$c"
      else query="SELECT tdigest_percentile(x, 1000, '$qs'::float8[]) FROM a_$c"; fi
      answer=$(printf '%s\n' "$settings SET max_parallel_workers_per_gather = $workers;" "$query;" | psql_ -At)
      psql_ -c "INSERT INTO acc_answers VALUES ('$c', '$who', $workers, '$answer')"
    done
  done
done
# The ranks [lo + 1, hi] each answer holds in its column, and whether it is
# one of the column's values.
union=
for c in $cols; do
  [ -z "$union" ] || union="$union UNION ALL "
  union="$union SELECT a.col, a.who, a.workers, a.q, count(*) FILTER (WHERE t.x < a.a) AS lo,
    count(*) FILTER (WHERE t.x <= a.a) AS hi, bool_or(t.x = a.a) AS is_value
    FROM a JOIN a_$c t ON true WHERE a.col = '$c' GROUP BY 1, 2, 3, 4"
done
psql_ -c "$settings SET max_parallel_workers_per_gather = 4;
  CREATE TABLE acc_errors AS
  WITH a AS (SELECT col, who, workers, u.q, u.a FROM acc_answers, unnest('$qs'::float8[], a) AS u(q, a)),
       c AS ($union)
  SELECT col, who, workers, q, is_value, greatest(least(q, 1 - q), 0.0002) / 500 AS promise,
         greatest(0, lo + 1 - greatest(ceil(q * $acc_rows), 1), greatest(ceil(q * $acc_rows), 1) - hi)::float8 / $acc_rows AS e
  FROM c"
echo
echo "Accuracy at the defaults, $acc_rows rows a column: rank error at 0.5 / 0.9 / 0.99 / 0.999"
echo
echo "| column | plan | approx_quantiles | tdigest_percentile(x, 1000, ...) | ours: values of the column, within the promise |"
echo "|---|---|---|---|---|"
psql_ -At -c "
  SELECT '| ' || col || ' | ' || CASE workers WHEN 0 THEN 'serial' ELSE workers || ' workers' END || ' | ' ||
         string_agg(to_char(e, 'FM0.00000000'), ' / ' ORDER BY q) FILTER (WHERE who = 'ours') || ' | ' ||
         string_agg(to_char(e, 'FM0.00000000'), ' / ' ORDER BY q) FILTER (WHERE who = 'tdigest') || ' | ' ||
         CASE WHEN bool_and(is_value AND e <= promise) FILTER (WHERE who = 'ours') THEN 'yes' ELSE 'NO' END || ' |'
  FROM acc_errors GROUP BY col, workers
  ORDER BY array_position(string_to_array('$cols', ' '), col), workers"
echo
echo "The worst over the five columns, serial and 4 workers:"
echo
echo "| q | promise | ours | tdigest(1000) | ours / tdigest | goal | verdict |"
echo "|---|---|---|---|---|---|---|"
psql_ -At -c "
  WITH w AS (SELECT q, max(promise) AS promise, max(e) FILTER (WHERE who = 'ours') AS ours,
                    max(e) FILTER (WHERE who = 'tdigest') AS td FROM acc_errors GROUP BY q)
  SELECT '| ' || q || ' | ' || to_char(promise, 'FM0.00000000') || ' | ' || to_char(ours, 'FM0.00000000') || ' | ' ||
         to_char(td, 'FM0.00000000') || ' | ' || coalesce(round((ours / nullif(td, 0))::numeric, 2)::text, '-') || ' | ' ||
         CASE WHEN q >= 0.99 THEN '<= 1' ELSE '<= 3' END || ' | ' ||
         CASE WHEN ours <= td * CASE WHEN q >= 0.99 THEN 1 ELSE 3 END THEN 'holds' ELSE 'fails' END || ' |'
  FROM w ORDER BY q"
