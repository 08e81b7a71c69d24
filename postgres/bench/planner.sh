#!/bin/sh
# What the planner does with the extension's aggregates on a large table, and
# what it takes to get the parallel plans: on ROWS rows of requests (four a
# second, exponential latencies) on a private server (as bench/run.sh starts
# it), with the planner's default costs and max_parallel_workers_per_gather = 8,
#
#   - the workers planned for one aggregate over the table as it is (the
#     planner's rule from the table's size) and with parallel_workers = 8;
#   - the hourly rollup GROUP BY date_trunc('hour', at): its plan and time as
#     the planner estimates the groups without statistics on the expression,
#     and after CREATE STATISTICS on it and ANALYZE.
#
# Each query runs REPEAT times (default 3); the least time is reported.
#
# Usage: postgres/bench/planner.sh [ROWS] [REPEAT]      (defaults 10000000 and 3)
set -eu
rows=${1:-10000000}
repeat=${2:-3}
port=${PORT:-54332}
PG_CONFIG=${PG_CONFIG:-pg_config}
bindir=$("$PG_CONFIG" --bindir)

. "$(cd "$(dirname "$0")/.." && pwd)/test/server.sh"
server_prepare planner
server_stop_on_exit

server_start "-c shared_buffers=1GB -c max_worker_processes=16 -c max_parallel_workers=8"

psql_() { psql -X -q -v ON_ERROR_STOP=1 -h "$tmp" -p "$port" -U "$dbuser" -d postgres "$@"; }
settings="SET jit = off; SET max_parallel_workers_per_gather = 8;"

psql_ -c "CREATE EXTENSION quantile" -c "SELECT setseed(0.25)" \
  -c "CREATE TABLE requests AS SELECT timestamptz '2026-11-01' + (i * interval '1 second') / 4 AS at,
        -ln(1 - random()) * 50 AS latency_ms FROM generate_series(0, $rows - 1) AS i" \
  -c "VACUUM ANALYZE requests" >/dev/null

# best QUERY: the least of $repeat runs, in ms.
best() {
  {
    echo "$settings"
    printf '%s\n' '\timing on'
    i=0
    while [ "$i" -lt "$repeat" ]; do
      echo "$1;"
      i=$((i + 1))
    done
  } | psql_ -At | grep '^Time:' | awk '{print $2}' | sort -n | head -1
}
plan() { printf '%s\n' "$settings" "EXPLAIN $1;" | psql_ -At; }

one="SELECT approx_quantiles(latency_ms, '{0.5,0.99}') FROM requests"
rollup="SELECT date_trunc('hour', at) AS hour, quantile_high_biased_agg(latency_ms, 0.01) FROM requests GROUP BY 1"
counted="SELECT count(*) FROM ($rollup) t"

echo "rows: $rows ($(psql_ -At -c "SELECT pg_size_pretty(pg_table_size('requests'))")), best of $repeat; $(nproc) cores"
echo
echo "one aggregate over the table, as it is: $(plan "$one" | grep -o 'Workers Planned: [0-9]*'), $(best "$one") ms"
psql_ -c "ALTER TABLE requests SET (parallel_workers = 8)"
echo "with ALTER TABLE requests SET (parallel_workers = 8): $(plan "$one" | grep -o 'Workers Planned: [0-9]*'), $(best "$one") ms"
psql_ -c "ALTER TABLE requests RESET (parallel_workers)"
echo
echo "hourly rollup, no statistics on date_trunc('hour', at):"
plan "$rollup" | grep -E 'Aggregate|Workers Planned|Gather' | sed 's/^/    /'
echo "    $(best "$counted") ms"
psql_ -c "CREATE STATISTICS requests_hour ON (date_trunc('hour', at)) FROM requests" -c "ANALYZE requests"
echo "after CREATE STATISTICS requests_hour ON (date_trunc('hour', at)) FROM requests; ANALYZE requests:"
plan "$rollup" | grep -E 'Aggregate|Workers Planned|Gather' | sed 's/^/    /'
echo "    $(best "$counted") ms (groups: $(psql_ -At -c "SELECT count(DISTINCT date_trunc('hour', at)) FROM requests"))"
