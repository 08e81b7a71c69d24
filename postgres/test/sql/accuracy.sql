-- Answers on 10^6 rows against the exact ones (percentile_disc), serial
-- plans only (parallel ones: parallel.sql, which uses the table made here).
--
-- The rank error of an answer a at q over n values: the distance from the
-- target rank max(q * n, 1) to the nearest rank that a holds among the
-- sorted values (its ranks run from count(x < a) + 1 to count(x <= a)), over
-- n; 0 when they include the target.
-- The bound each answer is checked against:
--   approx_quantile(s)         0.01 * max(min(q, 1 - q), 0.0002)
--   low-biased(eps)            eps * q
--   high-biased(eps)           eps * (1 - q); 2 * eps below q = 2 * eps, where
--                              the lowest entry may stand for that many values
--                              (the documented weak spot of the kind)
--   targeted, at a target q    that target's error

SET max_parallel_workers_per_gather = 0;
SELECT setseed(0.25);
-- Exponential values with a heavy tie: a tenth of the rows are 1 (which
-- then spans the ranks around q = 0.6).
CREATE TABLE acc AS
  SELECT CASE WHEN random() < 0.1 THEN 1 ELSE -ln(1 - random()) END AS x
  FROM generate_series(1, 1000000);
ANALYZE acc;

CREATE TABLE qs (q float8);
INSERT INTO qs VALUES (0), (0.0001), (0.001), (0.01), (0.05), (0.1), (0.25), (0.5), (0.75),
  (0.9), (0.95), (0.99), (0.999), (0.9999), (1);

-- The ranks each distinct value holds, to look them up by index.
CREATE TABLE ranks AS
  SELECT x, min(r) AS lo, max(r) AS hi
  FROM (SELECT x, row_number() OVER (ORDER BY x) AS r FROM acc) o GROUP BY x;
CREATE UNIQUE INDEX ON ranks (x);
ANALYZE ranks;

-- The rank error of a at q: the distance from the target rank max(q * n, 1)
-- to the ranks a holds (count(x < a) + 1 to count(x <= a)), over n.
CREATE FUNCTION rank_error(a float8, q float8) RETURNS float8 LANGUAGE sql STABLE AS $$
  SELECT greatest(0, lo + 1 - greatest(q * n, 1), greatest(q * n, 1) - hi) / n
  FROM (SELECT coalesce((SELECT hi FROM ranks WHERE x < a ORDER BY x DESC LIMIT 1), 0) AS lo,
               coalesce((SELECT hi FROM ranks WHERE x <= a ORDER BY x DESC LIMIT 1), 0) AS hi,
               1000000 AS n) c
$$;

-- The answers of every kind at every q, with the bound each must meet
-- (NULL: no promise there).
CREATE TABLE answers AS
WITH qa AS (SELECT array_agg(q ORDER BY q) AS qa FROM qs),
     s AS (
  SELECT approx_quantiles(x, qa) AS approx,
         quantiles(quantile_low_biased_agg(x, 0.01), qa) AS low,
         quantiles(quantile_high_biased_agg(x, 0.01), qa) AS high,
         quantiles(quantile_targeted_agg(x, '{0.01,0.5,0.99}', '{0.001,0.01,0.0001}'), qa)
           AS targeted,
         percentile_disc(qa) WITHIN GROUP (ORDER BY x) AS exact
  FROM acc, qa GROUP BY qa)
SELECT k.kind, u.q, u.a, u.exact,
       CASE k.kind
         WHEN 'approx' THEN 0.01 * greatest(least(u.q, 1 - u.q), 0.0002)
         WHEN 'low' THEN 0.01 * u.q
         WHEN 'high' THEN CASE WHEN u.q < 0.02 THEN 0.02 ELSE 0.01 * (1 - u.q) END
         ELSE CASE u.q WHEN 0.01 THEN 0.001 WHEN 0.5 THEN 0.01 WHEN 0.99 THEN 0.0001 END
       END AS bound
FROM s,
     LATERAL (VALUES ('approx', s.approx), ('low', s.low), ('high', s.high),
                     ('targeted', s.targeted)) AS k(kind, answers),
     LATERAL unnest((SELECT qa FROM qa), k.answers, s.exact) AS u(q, a, exact);

-- Every answer within its bound of the exact rank; and within the bound of
-- percentile_disc's answer (whose rank is ceil(q * n), or the first value).
SELECT kind, q, rank_error(a, q) <= bound AS within_bound,
       rank_error(a, q) <= bound + rank_error(exact, q) AS within_bound_of_percentile_disc
FROM answers WHERE bound IS NOT NULL ORDER BY kind, q;

-- The maximum is always kept: q = 1 answers it. The minimum is kept by the
-- low-biased bound and by approx_quantiles' (a target near 0), not by the
-- high-biased one nor by a targeted one without a target near 0.
SELECT kind, q, a = exact AS exact FROM answers WHERE q IN (0, 1) ORDER BY kind, q;

-- Counts are exact.
SELECT quantile_count(quantile_low_biased_agg(x, 0.01)) AS low,
       quantile_count(quantile_targeted_agg(x, '{0.5}', '{0.01}')) AS targeted FROM acc;
