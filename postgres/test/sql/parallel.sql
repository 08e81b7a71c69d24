-- Parallel plans: every aggregate runs as Partial Aggregate in parallel
-- workers under Gather, its states serialized, sent to the leader,
-- deserialized and combined; the answers stay within the bound of the exact
-- ones and of the serial plan's, and their rank intervals hold. Uses acc,
-- ranks, rank_range and rank_error from accuracy.sql.

ALTER TABLE acc SET (parallel_workers = 4);
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 4;
SET parallel_leader_participation = on;
SET jit = off;

EXPLAIN (COSTS OFF) SELECT approx_quantiles(x, '{0.5,0.99}') FROM acc;

-- Workers were launched, and each produced a partial state.
CREATE FUNCTION workers_launched(query text) RETURNS int LANGUAGE plpgsql AS $$
DECLARE
  plan json;
BEGIN
  EXECUTE 'EXPLAIN (ANALYZE, FORMAT JSON) ' || query INTO plan;
  RETURN (plan -> 0 -> 'Plan' -> 'Plans' -> 0 ->> 'Workers Launched')::int;
END $$;
SELECT workers_launched('SELECT approx_quantiles(x, ''{0.5,0.99}'') FROM acc') > 0
  AS workers_launched;

-- Every kind at every q of accuracy.sql, from one query (a view) planned
-- under each setting. The quantiles are a constant (psql's :'qa'): taken
-- from a subquery they would be a grouping key, and the planner would then
-- aggregate above the Gather rather than in the workers.
SELECT array_agg(q ORDER BY q) AS qa FROM qs \gset
CREATE VIEW plan_answers AS
SELECT :'qa'::float8[] AS qa, approx_quantiles(x, :'qa') AS approx,
       approx_quantile(x, 0.5) AS median,
       quantile_low_biased_agg(x, 0.01) AS low,
       quantile_high_biased_agg(x, 0.01) AS high,
       quantile_targeted_agg(x, '{0.01,0.5,0.99}', '{0.001,0.01,0.0001}') AS targeted
FROM acc;
EXPLAIN (COSTS OFF) SELECT * FROM plan_answers;
SELECT workers_launched('SELECT * FROM plan_answers') > 0 AS workers_launched;
CREATE TABLE par_answers AS SELECT * FROM plan_answers;
SET max_parallel_workers_per_gather = 0;
CREATE TABLE ser_answers AS SELECT * FROM plan_answers;

-- Every parallel summary counts every row.
SELECT quantile_count(low) AS low, quantile_count(high) AS high,
       quantile_count(targeted) AS targeted FROM par_answers;

-- Parallel answers near the exact ones, and near the serial plan's (the
-- distance between their ranks). Combining the workers' partial states keeps
-- the bound, so every kind keeps the bound of accuracy.sql; the two plans'
-- answers, each within the bound, may then lie up to twice the bound apart.
WITH both_plans AS (
  SELECT k.kind, u.q, u.p, u.s
  FROM par_answers p CROSS JOIN ser_answers s,
       LATERAL (VALUES ('approx', p.approx, s.approx),
                       ('low', quantiles(p.low, p.qa), quantiles(s.low, s.qa)),
                       ('high', quantiles(p.high, p.qa), quantiles(s.high, s.qa)),
                       ('targeted', quantiles(p.targeted, p.qa), quantiles(s.targeted, s.qa)))
         AS k(kind, pa, sa),
       LATERAL unnest(p.qa, k.pa, k.sa) AS u(q, p, s)
  UNION ALL
  SELECT 'approx_quantile', 0.5, p.median, s.median FROM par_answers p, ser_answers s)
SELECT b.kind, b.q, rank_error(b.p, b.q) <= a.bound AS parallel_within_bound,
       greatest(0, rp.lo - rs.hi, rs.lo - rp.hi) / 1000000
         <= 2 * a.bound AS parallel_near_serial
FROM both_plans b JOIN answers a ON a.kind = split_part(b.kind, '_', 1) AND a.q = b.q,
     LATERAL rank_range(b.p) rp, LATERAL rank_range(b.s) rs
WHERE a.bound IS NOT NULL
ORDER BY kind, q;

-- The parallel summaries' rank intervals: one of the ranks each answer holds
-- in the table lies within them, and where there is a bound they prove it.
SELECT k.kind, count(*) AS cases,
       count(*) FILTER (WHERE NOT (t.lo <= r.max_rank AND r.min_rank <= t.hi)) AS ranks_missed,
       count(*) FILTER (WHERE greatest(greatest(ceil(u.q * 1000000), 1) - r.min_rank,
                                       r.max_rank - greatest(ceil(u.q * 1000000), 1)) / 1000000
                              > a.bound) AS interval_beyond_bound
FROM par_answers p,
     LATERAL (VALUES ('low', p.low), ('high', p.high), ('targeted', p.targeted)) AS k(kind, s),
     unnest(p.qa) AS u(q), LATERAL quantile_ranks(k.s, u.q) AS r, LATERAL rank_range(r.value) AS t,
     answers a
WHERE a.kind = k.kind AND a.q = u.q
GROUP BY k.kind ORDER BY k.kind;

-- Fewer than 500 values in all stay exact through the workers' partial
-- states: percentile_disc's answers at every q. The 400 values are spread
-- over 100,000 rows, the rest NULL (skipped), so that every worker reads
-- some of them.
CREATE TABLE few AS
  SELECT CASE WHEN i % 250 = 0 THEN ((i / 250) * 7919) % 401 END::float8 AS x
  FROM generate_series(1, 100000) AS i;
ALTER TABLE few SET (parallel_workers = 4);
ANALYZE few;
CREATE VIEW few_answers AS
  SELECT approx_quantiles(x, :'qa') AS approx, quantile_low_biased_agg(x, 0.01) AS low FROM few;
SET max_parallel_workers_per_gather = 4;
SELECT workers_launched('SELECT * FROM few_answers') > 0 AS workers_launched;
CREATE TABLE few_par AS SELECT * FROM few_answers;
SET max_parallel_workers_per_gather = 0;
SELECT f.approx = e.exact AS approx_exact, quantiles(f.low, :'qa') = e.exact AS low_exact,
       (quantile_describe(f.low)).pending AS low_pending
FROM few_par f,
     (SELECT percentile_disc(:'qa'::float8[]) WITHIN GROUP (ORDER BY x) AS exact FROM few) e;

-- Per-group percentiles in parallel: each worker aggregates its groups
-- (Partial HashAggregate), the leader combines the groups' states.
CREATE TABLE grouped AS SELECT floor(x * 10)::int % 4 AS grp, x FROM acc;
ALTER TABLE grouped SET (parallel_workers = 4);
ANALYZE grouped;
SET max_parallel_workers_per_gather = 4;
EXPLAIN (COSTS OFF)
  SELECT grp, approx_quantile(x, 0.9), approx_quantiles(x, '{0.5,0.99}') FROM grouped GROUP BY grp;
CREATE TABLE par_groups AS
  SELECT grp, approx_quantiles(x, '{0.5,0.99}') AS a, count(*) AS n FROM grouped GROUP BY grp;
SET max_parallel_workers_per_gather = 0;
SELECT g.grp, g.n, u.q,
       greatest(0, c.lo + 1 - u.q * g.n, u.q * g.n - c.hi) / g.n
         <= greatest(least(u.q, 1 - u.q), 0.0002) / 500 AS within_bound
FROM par_groups g, unnest('{0.5,0.99}'::float8[], g.a) AS u(q, a),
     LATERAL (SELECT count(*) FILTER (WHERE x < u.a) AS lo, count(*) FILTER (WHERE x <= u.a) AS hi
              FROM grouped WHERE grp = g.grp) c
ORDER BY grp, q;
RESET max_parallel_workers_per_gather;

-- approx_rank and approx_cdf in parallel (their partial states carry the
-- values v to the leader): within 0.001 of the true fraction, as serially.
SET max_parallel_workers_per_gather = 4;
EXPLAIN (COSTS OFF) SELECT approx_cdf(x, '{0.1,0.5,1,1.5,3,7}'), approx_rank(x, 1) FROM acc;
CREATE TABLE par_cdf AS
  SELECT approx_cdf(x, '{0.1,0.5,1,1.5,3,7}') AS cdf, approx_rank(x, 1) AS at_1 FROM acc;
SELECT u.v, abs(u.c - true_fraction(u.v)) <= 0.001 AS within_0_001
FROM par_cdf, unnest('{0.1,0.5,1,1.5,3,7}'::float8[], cdf) AS u(v, c) ORDER BY v;
SELECT abs(at_1 - true_fraction(1)) <= 0.001 AS rank_within_0_001 FROM par_cdf;
