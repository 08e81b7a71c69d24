-- Rollups: a table of per-hour summaries, merged per day and overall with
-- quantile_merge, against the exact answers over the raw rows.

SET timezone = 'UTC';
SELECT setseed(0.5);
-- Two days of latencies, log-normal, 20,000 an hour, the second day slower.
CREATE TABLE events AS
  SELECT timestamptz '2026-01-01 00:00+00' + (i % 48) * interval '1 hour' AS ts,
         date_trunc('day', timestamptz '2026-01-01 00:00+00' + (i % 48) * interval '1 hour') AS day,
         exp(sqrt(-2 * ln(1 - random())) * cos(2 * pi() * random())
             + CASE WHEN i % 48 >= 24 THEN 0.5 ELSE 0 END) AS latency
  FROM generate_series(0, 48 * 20000 - 1) i;

-- One summary per hour, built with half the error wanted of the rollups:
-- merging adds up to about the bound once more (docs/accuracy.md).
CREATE TABLE hourly (hour timestamptz PRIMARY KEY, s quantile_stream NOT NULL);
INSERT INTO hourly
  SELECT date_trunc('hour', ts), quantile_high_biased_agg(latency, 0.005) FROM events GROUP BY 1;
SELECT count(*) AS hours, sum(quantile_count(s)) AS values FROM hourly;

-- Daily percentiles from the hourly summaries; rank errors against the
-- rows of each day within the bound high-biased(0.01) promises: 0.01 * (1 - q).
CREATE TABLE daily AS
  SELECT date_trunc('day', hour) AS day, quantile_merge(s) AS s FROM hourly GROUP BY 1;
CREATE TABLE daily_answers AS
  SELECT d.day, quantile_count(d.s) AS n, u.q, u.a
  FROM daily d, unnest('{0.5,0.9,0.99,0.999}'::float8[], quantiles(d.s, '{0.5,0.9,0.99,0.999}'))
    AS u(q, a);
SELECT d.day, d.n, d.q,
       abs(count(*) FILTER (WHERE e.latency <= d.a) - d.q * d.n) / d.n <= 0.01 * (1 - d.q)
         AS within_bound
FROM daily_answers d JOIN events e USING (day)
GROUP BY d.day, d.n, d.q
ORDER BY day, q;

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
