-- Rollups: tables of per-hour summaries (built serially and by a parallel
-- plan), merged per day and overall with quantile_merge, against the exact
-- answers and ranks over the raw rows.

SET timezone = 'UTC';
SELECT setseed(0.5);
-- Two days of latencies, log-normal, 20,000 an hour, the second day slower.
CREATE TABLE events AS
  SELECT timestamptz '2026-01-01 00:00+00' + (i % 48) * interval '1 hour' AS ts,
         date_trunc('day', timestamptz '2026-01-01 00:00+00' + (i % 48) * interval '1 hour') AS day,
         exp(sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random())
             + CASE WHEN i % 48 >= 24 THEN 0.5 ELSE 0 END) AS latency
  FROM generate_series(0, 48 * 20000 - 1) i;

-- One summary per hour, built with the bound wanted of the rollups
-- (high-biased(0.01): within 0.01 * (1 - q) * n ranks) and the library's
-- rollup headroom (it compresses under half the bound); every merge folds
-- under the rollup size limit, so that rollups of any depth keep the bound
-- in bounded size: a day merged from its 24 hours holds about 1.2 times the
-- entries of one summary fed the day directly.
CREATE TABLE hourly (hour timestamptz PRIMARY KEY, s quantile_stream NOT NULL);
INSERT INTO hourly
  SELECT date_trunc('hour', ts), quantile_high_biased_agg(latency, 0.01) FROM events GROUP BY 1;
SELECT count(*) AS hours, sum(quantile_count(s)) AS values, sum(d.entries) AS entries
FROM hourly, quantile_describe(s) AS d;
CREATE TABLE daily AS
  SELECT date_trunc('day', hour) AS day, quantile_merge(s) AS s FROM hourly GROUP BY 1;
SELECT day, d.count, d.entries, d.bytes FROM daily, quantile_describe(s) AS d ORDER BY day;
-- For scale: one summary fed each day's rows directly (in a serial plan,
-- so that its size is the same on every run).
SET max_parallel_workers_per_gather = 0;
SELECT day, d.count, d.entries, d.bytes
FROM (SELECT day, quantile_high_biased_agg(latency, 0.01) AS s FROM events GROUP BY day) t,
     quantile_describe(s) AS d ORDER BY day;
RESET max_parallel_workers_per_gather;

-- The same hourly rows built by a parallel plan: each hour's summary is
-- combined from the workers' partial states (which an INSERT would not
-- use: it never runs in parallel), then merged per day.
ALTER TABLE events SET (parallel_workers = 4);
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 4;
CREATE VIEW hourly_rows AS
  SELECT date_trunc('hour', ts) AS hour, quantile_high_biased_agg(latency, 0.01) AS s
  FROM events GROUP BY 1;
EXPLAIN (COSTS OFF) SELECT * FROM hourly_rows;
CREATE TABLE hourly_par AS SELECT * FROM hourly_rows;
RESET parallel_setup_cost;
RESET parallel_tuple_cost;
RESET min_parallel_table_scan_size;
RESET max_parallel_workers_per_gather;
CREATE TABLE daily_par AS
  SELECT date_trunc('day', hour) AS day, quantile_merge(s) AS s FROM hourly_par GROUP BY 1;
SELECT count(*) AS days, sum(quantile_count(s)) AS values FROM daily_par;
-- The workers' partial states, their combination and the merges keep the
-- growing batch the aggregates build with: format version 2, options bit 0.
SELECT t.built, count(*) AS summaries,
       count(*) FILTER (WHERE get_byte(t.s::bytea, 4) = 2 AND get_byte(t.s::bytea, 7) = 1)
         AS growing
FROM (SELECT 'hourly' AS built, s FROM hourly UNION ALL SELECT 'hourly_par', s FROM hourly_par
      UNION ALL SELECT 'daily', s FROM daily UNION ALL SELECT 'daily_par', s FROM daily_par) t
GROUP BY t.built ORDER BY t.built;

-- Daily percentiles of both rollups against the rows of each day: the rank
-- error (from the target rank ceil(q * n) to the ranks the answer holds,
-- count(< a) + 1 .. count(<= a)) within the bound, and one of those ranks
-- within the answer's rank interval.
CREATE TABLE daily_answers AS
  SELECT r.built, r.day, quantile_count(r.s) AS n, u.q, a.*
  FROM (SELECT 'serial' AS built, day, s FROM daily
        UNION ALL SELECT 'parallel', day, s FROM daily_par) r,
       unnest('{0.1,0.5,0.9,0.99,0.999}'::float8[]) AS u(q), LATERAL quantile_ranks(r.s, u.q) AS a;
SELECT a.built, a.day, a.q,
       greatest(0, c.lo - ceil(a.q * a.n), ceil(a.q * a.n) - c.hi) / a.n
         <= (0.01 * (1 - a.q::numeric))::float8 AS within_bound,
       c.lo <= a.max_rank AND a.min_rank <= c.hi AS ranks_hold
FROM daily_answers a,
     LATERAL (SELECT count(*) FILTER (WHERE e.latency < a.value) + 1 AS lo,
                     count(*) FILTER (WHERE e.latency <= a.value) AS hi
              FROM events e WHERE e.day = a.day) c
ORDER BY built DESC, day, q;

-- A rollup of the rollups: the whole period, from the daily summaries and
-- from the hourly ones, and the exact answer.
-- (MATERIALIZED: the answers are computed once, not once per row of events.)
WITH whole AS (SELECT quantile_merge(s) AS s FROM daily),
     from_hours AS (SELECT quantile_merge(s) AS s FROM hourly),
     answers AS MATERIALIZED (SELECT quantile(whole.s, 0.99) AS p99, quantile_count(whole.s) AS n,
                        quantile(from_hours.s, 0.99) AS p99_hours,
                        quantile_count(from_hours.s) AS n_hours FROM whole, from_hours),
     exact AS (SELECT percentile_disc(0.99) WITHIN GROUP (ORDER BY latency) AS p99 FROM events)
SELECT a.n, a.n_hours,
       abs(count(*) FILTER (WHERE e.latency <= a.p99) - 0.99 * a.n) / a.n <= 0.0001
         AS p99_within_bound,
       abs(count(*) FILTER (WHERE e.latency <= a.p99_hours) - 0.99 * a.n) / a.n <= 0.0001
         AS p99_hours_within_bound,
       count(*) FILTER (WHERE e.latency <= x.p99) = 0.99 * a.n AS exact_is_exact
FROM events e, answers a, exact x GROUP BY a.n, a.n_hours;

-- Merging skips NULLs; no rows gives NULL; a summary merged into itself
-- counts twice.
SELECT quantile_count(quantile_merge(s)) FROM ((SELECT s FROM hourly LIMIT 2) UNION ALL SELECT NULL) t;
SELECT quantile_merge(s) IS NULL AS empty FROM hourly WHERE false;
SELECT quantile_count(quantile_merge(s)) FROM (SELECT s FROM hourly LIMIT 1) one, LATERAL (VALUES (1), (2)) v;

-- Summaries of different bounds are refused, naming both.
SELECT quantile_merge(s) FROM (
  SELECT quantile_low_biased_agg(x, 0.01) AS s FROM generate_series(1, 10) x
  UNION ALL
  SELECT quantile_targeted_agg(x, '{0.5,0.99}', '{0.01,0.001}') FROM generate_series(1, 10) x) t;
SELECT quantile_merge(s) FROM (
  SELECT quantile_high_biased_agg(x, 0.01) AS s FROM generate_series(1, 10) x
  UNION ALL
  SELECT quantile_high_biased_agg(x, 0.02) FROM generate_series(1, 10) x) t;

-- Merging in parallel: the hourly table read by workers.
ALTER TABLE hourly SET (parallel_workers = 2);
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 2;
SET jit = off;
EXPLAIN (COSTS OFF) SELECT quantile_merge(s) FROM hourly;
SELECT quantile_count(quantile_merge(s)) FROM hourly;
RESET max_parallel_workers_per_gather;

-- Dump and restore through the text form keeps every summary as it was.
CREATE TABLE restored (hour timestamptz, s quantile_stream);
INSERT INTO restored SELECT hour, s::text::quantile_stream FROM hourly;
SELECT count(*) FILTER (WHERE r.s::bytea = h.s::bytea) AS same FROM hourly h JOIN restored r USING (hour);
