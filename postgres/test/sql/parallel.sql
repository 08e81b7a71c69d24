-- Parallel plans: every aggregate runs as Partial Aggregate in parallel
-- workers under Gather, its states serialized, sent to the leader,
-- deserialized and combined; the answers stay within the bound of the exact
-- ones and of the serial plan's. Uses acc, ranks and rank_error from
-- accuracy.sql.

ALTER TABLE acc SET (parallel_workers = 4);
SET parallel_setup_cost = 0;
SET parallel_tuple_cost = 0;
SET min_parallel_table_scan_size = 0;
SET max_parallel_workers_per_gather = 4;
SET parallel_leader_participation = on;
SET jit = off;

EXPLAIN (COSTS OFF) SELECT approx_quantiles(x, '{0.5,0.99}') FROM acc;
EXPLAIN (COSTS OFF)
  SELECT approx_quantile(x, 0.5), quantile_low_biased_agg(x, 0.01),
         quantile_high_biased_agg(x, 0.01), quantile_targeted_agg(x, '{0.5}', '{0.01}')
  FROM acc;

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

-- The same answers from the parallel and the serial plan, at every q: one
-- query (a view), planned under each setting.
CREATE VIEW plan_answers AS
WITH qa AS (SELECT array_agg(q ORDER BY q) AS qa FROM qs)
SELECT qa, approx_quantiles(x, qa) AS approx,
       quantile_low_biased_agg(x, 0.01) AS low,
       quantile_high_biased_agg(x, 0.01) AS high,
       quantile_targeted_agg(x, '{0.01,0.5,0.99}', '{0.001,0.01,0.0001}') AS targeted
FROM acc, qa GROUP BY qa;
CREATE TABLE par_answers AS SELECT * FROM plan_answers;
SET max_parallel_workers_per_gather = 0;
CREATE TABLE ser_answers AS SELECT * FROM plan_answers;

-- Every parallel summary counts every row.
SELECT quantile_count(low) AS low, quantile_count(high) AS high,
       quantile_count(targeted) AS targeted FROM par_answers;

-- Parallel answers near the exact ones and near the serial plan's (the
-- distance between their ranks): approx_quantiles keeps its promise (the
-- bounds of accuracy.sql) through the merge of the partial states; the other
-- kinds' bound is that of one stream, and merging can add up to about one
-- bound more (docs/accuracy.md), so they are held to twice theirs.
CREATE FUNCTION rank_range(a float8, OUT lo float8, OUT hi float8) LANGUAGE sql STABLE AS $$
  SELECT coalesce((SELECT hi FROM ranks WHERE x < a ORDER BY x DESC LIMIT 1), 0) + 1,
         coalesce((SELECT hi FROM ranks WHERE x <= a ORDER BY x DESC LIMIT 1), 0)
$$;
WITH both_plans AS (
  SELECT k.kind, u.q, u.p, u.s
  FROM par_answers p JOIN ser_answers s USING (qa),
       LATERAL (VALUES ('approx', p.approx, s.approx),
                       ('low', quantiles(p.low, p.qa), quantiles(s.low, s.qa)),
                       ('high', quantiles(p.high, p.qa), quantiles(s.high, s.qa)),
                       ('targeted', quantiles(p.targeted, p.qa), quantiles(s.targeted, s.qa)))
         AS k(kind, pa, sa),
       LATERAL unnest(p.qa, k.pa, k.sa) AS u(q, p, s))
SELECT b.kind, b.q,
       rank_error(b.p, b.q) <= a.bound * CASE b.kind WHEN 'approx' THEN 1 ELSE 2 END
         AS parallel_within_bound,
       greatest(0, rp.lo - rs.hi, rs.lo - rp.hi) / 1000000
         <= a.bound * CASE b.kind WHEN 'approx' THEN 1 ELSE 2 END AS parallel_near_serial
FROM both_plans b JOIN answers a USING (kind, q),
     LATERAL rank_range(b.p) rp, LATERAL rank_range(b.s) rs
WHERE a.bound IS NOT NULL
ORDER BY kind, q;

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
         <= 0.01 * least(u.q, 1 - u.q) AS within_bound
FROM par_groups g, unnest('{0.5,0.99}'::float8[], g.a) AS u(q, a),
     LATERAL (SELECT count(*) FILTER (WHERE x < u.a) AS lo, count(*) FILTER (WHERE x <= u.a) AS hi
              FROM grouped WHERE grp = g.grp) c
ORDER BY grp, q;
RESET max_parallel_workers_per_gather;
