#!/bin/sh
# Times approx_quantiles(x, '{0.5,0.99}') serially, with 1 and with 4
# parallel workers, against percentile_disc(ARRAY[0.5,0.99]) WITHIN GROUP
# (ORDER BY x), on one private server and the same 10^7 rows of doubles, and
# reports the rank error of each answer.
#
# The server is started as in test/run.sh (initdb in a temporary directory,
# Unix socket only, an unprivileged user when run as root) and stopped at the
# end whatever happens. Each query runs REPEAT times (default 3) after a warm-up
# scan; the least time is reported. work_mem is large enough for
# percentile_disc to sort in memory, and JIT is off, so that both sides are
# measured at their best. Run `make -C postgres install` first (test/run.sh
# does it).
#
# Usage: postgres/bench/run.sh [ROWS] [REPEAT]      (defaults 10000000 and 3)
set -eu
rows=${1:-10000000}
repeat=${2:-3}
port=${PORT:-54331}
PG_CONFIG=${PG_CONFIG:-pg_config}
bindir=$("$PG_CONFIG" --bindir)

. "$(cd "$(dirname "$0")/.." && pwd)/test/server.sh"
server_prepare bench
stop() {
  status=$?
  server_stop
  [ "$status" -eq 0 ] || tail -n 50 "$tmp/server.log" 2>/dev/null || true
  rm -rf "$tmp"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

server_start "-c shared_buffers=1GB -c max_worker_processes=16 -c max_parallel_workers=8"

psql_() { psql -X -q -v ON_ERROR_STOP=1 -h "$tmp" -p "$port" -U "$dbuser" -d postgres "$@"; }

psql_ -c "CREATE EXTENSION quantile" -c "SELECT setseed(0.125)" \
  -c "CREATE TABLE bench AS SELECT sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random()) AS x FROM generate_series(1, $rows)" \
  -c "ALTER TABLE bench SET (parallel_workers = 4)" -c "VACUUM ANALYZE bench" >/dev/null

settings="SET jit = off; SET work_mem = '2GB'; SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; SET min_parallel_table_scan_size = 0;"

# time_query LABEL WORKERS QUERY: the least of $repeat runs, in ms; the
# answer of the last run into $tmp/LABEL.answer.
time_query() {
  label=$1 workers=$2 query=$3
  {
    echo "$settings SET max_parallel_workers_per_gather = $workers;"
    echo "SELECT count(*) FROM bench;"
    printf '%s\n' '\timing on'
    i=0
    while [ "$i" -lt "$repeat" ]; do
      echo "$query;"
      i=$((i + 1))
    done
  } | psql_ -At >"$tmp/$label.out"
  grep '^Time:' "$tmp/$label.out" | awk '{print $2}' | sort -n | head -1 >"$tmp/$label.ms"
  grep -v '^Time:' "$tmp/$label.out" | tail -1 >"$tmp/$label.answer"
  {
    echo "$settings SET max_parallel_workers_per_gather = $workers;"
    echo "EXPLAIN (COSTS OFF) $query;"
  } | psql_ -At | grep -E 'Workers Planned|Partial Aggregate' | tr -s ' ' | tr '\n' ' ' \
    >"$tmp/$label.plan"
  [ -s "$tmp/$label.plan" ] || echo "Aggregate, no workers" >"$tmp/$label.plan"
}

approx="SELECT approx_quantiles(x, '{0.5,0.99}') FROM bench"
exact="SELECT percentile_disc(ARRAY[0.5,0.99]) WITHIN GROUP (ORDER BY x) FROM bench"
time_query serial 0 "$approx"
time_query workers1 1 "$approx"
time_query workers4 4 "$approx"
time_query exact 0 "$exact"

# rank_errors LABEL: the rank error of each answer at q = 0.5 and 0.99: the
# distance from q * n to the ranks the answer holds, over n.
rank_errors() {
  answer=$(cat "$tmp/$1.answer")
  psql_ -At -c "$settings SET max_parallel_workers_per_gather = 4;
    WITH a AS (SELECT * FROM unnest('{0.5,0.99}'::float8[], '$answer'::float8[]) AS u(q, a)),
         c AS (SELECT a.q, count(*) FILTER (WHERE b.x < a.a) AS lo,
                      count(*) FILTER (WHERE b.x <= a.a) AS hi
               FROM a, bench b GROUP BY a.q)
    SELECT string_agg(to_char(greatest(0, lo + 1 - q * $rows, q * $rows - hi) / $rows, 'FM0.0000000'), ' / '
                      ORDER BY q) FROM c"
}

exact_ms=$(cat "$tmp/exact.ms")
echo "rows: $rows, best of $repeat; $(nproc) cores; PostgreSQL $("$PG_CONFIG" --version | awk '{print $2}')"
echo
echo "| query | plan | time (ms) | percentile_disc / this | rank error at 0.5 / 0.99 |"
echo "|---|---|---|---|---|"
for label in serial workers1 workers4; do
  ms=$(cat "$tmp/$label.ms")
  ratio=$(awk -v a="$exact_ms" -v b="$ms" 'BEGIN { printf "%.1f", a / b }')
  case $label in
    serial) name="approx_quantiles, serial" ;;
    workers1) name="approx_quantiles, 1 worker" ;;
    workers4) name="approx_quantiles, 4 workers" ;;
  esac
  echo "| $name | $(cat "$tmp/$label.plan") | $ms | ${ratio}× | $(rank_errors "$label") |"
done
echo "| percentile_disc | serial sort | $exact_ms | 1.0× | $(rank_errors exact) |"
echo
echo "answers: serial $(cat "$tmp/serial.answer"), 1 worker $(cat "$tmp/workers1.answer"), 4 workers $(cat "$tmp/workers4.answer"), percentile_disc $(cat "$tmp/exact.answer")"
echo "bound (1% of min(q, 1 - q)): 0.005 at q = 0.5, 0.0001 at q = 0.99"

# The default bound of approx_quantiles across q, serial and with 4 workers:
# rank error over n, and as a fraction of the bound 0.01 * max(min(q, 1 - q), 0.0002).
sweep='{0.0001,0.001,0.01,0.05,0.1,0.25,0.5,0.75,0.9,0.95,0.99,0.999,0.9999}'
for workers in 0 4; do
  psql_ -At -c "$settings SET max_parallel_workers_per_gather = $workers;
    CREATE TABLE sweep_$workers AS SELECT approx_quantiles(x, '$sweep') AS a FROM bench"
done
echo
echo "| q | bound | serial: rank error | × bound | 4 workers: rank error | × bound |"
echo "|---|---|---|---|---|---|"
psql_ -At -F ' | ' -c "$settings SET max_parallel_workers_per_gather = 4;
  WITH a AS (SELECT u.q, u.s, u.p FROM sweep_0, sweep_4,
                    unnest('$sweep'::float8[], sweep_0.a, sweep_4.a) AS u(q, s, p)),
       c AS (SELECT a.q, count(*) FILTER (WHERE b.x < a.s) AS slo, count(*) FILTER (WHERE b.x <= a.s) AS shi,
                    count(*) FILTER (WHERE b.x < a.p) AS plo, count(*) FILTER (WHERE b.x <= a.p) AS phi
             FROM a, bench b GROUP BY a.q),
       e AS (SELECT q, 0.01 * greatest(least(q, 1 - q), 0.0002) AS bound,
                    greatest(0, slo + 1 - q * $rows, q * $rows - shi) / $rows AS se,
                    greatest(0, plo + 1 - q * $rows, q * $rows - phi) / $rows AS pe FROM c)
  SELECT '| ' || q, to_char(bound, 'FM0.00000000'), to_char(se, 'FM0.00000000'), round((se / bound)::numeric, 2),
         to_char(pe, 'FM0.00000000'), round((pe / bound)::numeric, 2) || ' |'
  FROM e ORDER BY q"
