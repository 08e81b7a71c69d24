-- Answers on 10^6 rows against the exact ones (percentile_disc), serial
-- plans only (parallel ones: parallel.sql, which uses the table made here).
--
-- The rank error of an answer a at q over n values: the distance from the
-- target rank max(q * n, 1) to the nearest rank that a holds among the
-- sorted values (its ranks run from count(x < a) + 1 to count(x <= a)), over
-- n; 0 when they include the target.
-- The bound each answer is checked against:
--   approx_quantile(s)         max(min(q, 1 - q), 0.0002) / 500, the
--                              library's default rule (quantile::DefaultError)
--   low-biased(eps)            eps * q
--   high-biased(eps)           eps * (1 - q), at the bottom too (the lowest
--                              entry folds only while it takes at most half
--                              the bound at rank 0)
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

-- The ranks a holds among the sorted values: count(x < a) + 1 to
-- count(x <= a), read from the ranks table (lo > hi when a is no value of it).
CREATE FUNCTION rank_range(a float8, OUT lo float8, OUT hi float8) LANGUAGE sql STABLE AS $$
  SELECT coalesce((SELECT hi FROM ranks WHERE x < a ORDER BY x DESC LIMIT 1), 0) + 1,
         coalesce((SELECT hi FROM ranks WHERE x <= a ORDER BY x DESC LIMIT 1), 0)
$$;
-- The rank error of a at q: the distance from the target rank max(q * n, 1)
-- to the ranks a holds, over n.
CREATE FUNCTION rank_error(a float8, q float8) RETURNS float8 LANGUAGE sql STABLE AS $$
  SELECT greatest(0, r.lo - greatest(q * n, 1), greatest(q * n, 1) - r.hi) / n
  FROM rank_range(a) AS r, (SELECT 1000000 AS n) c
$$;

-- One scan: every kind's summary, approx_quantiles' answers and the exact
-- ones (percentile_disc) at every q.
CREATE TABLE built AS
WITH qa AS (SELECT array_agg(q ORDER BY q) AS qa FROM qs)
SELECT qa, approx_quantiles(x, qa) AS approx,
       quantile_low_biased_agg(x, 0.01) AS low,
       quantile_high_biased_agg(x, 0.01) AS high,
       quantile_targeted_agg(x, '{0.01,0.5,0.99}', '{0.001,0.01,0.0001}') AS targeted,
       percentile_disc(qa) WITHIN GROUP (ORDER BY x) AS exact
FROM acc, qa GROUP BY qa;
CREATE VIEW summaries AS
  SELECT k.kind, b.qa, k.s FROM built b,
    LATERAL (VALUES ('low', b.low), ('high', b.high), ('targeted', b.targeted)) AS k(kind, s);

-- The answers of every kind at every q, with the bound each must meet
-- (NULL: no promise there). The bound is worked out in numeric, so that a
-- bound of a whole number of ranks (0.01 * (1 - 0.9999) * n = 1) is not
-- rounded below it.
CREATE TABLE answers AS
SELECT k.kind, u.q, u.a, u.exact,
       (CASE k.kind
          WHEN 'approx' THEN greatest(least(qn, 1 - qn), 0.0002) / 500
          WHEN 'low' THEN 0.01 * qn
          WHEN 'high' THEN 0.01 * (1 - qn)
          ELSE CASE qn WHEN 0.01 THEN 0.001 WHEN 0.5 THEN 0.01 WHEN 0.99 THEN 0.0001 END
        END)::float8 AS bound
FROM built b,
     LATERAL (VALUES ('approx', b.approx)
              UNION ALL SELECT kind, quantiles(s, qa) FROM summaries) AS k(kind, answers),
     LATERAL unnest(b.qa, k.answers, b.exact) AS u(q, a, exact),
     LATERAL (SELECT u.q::numeric AS qn) n;

-- Every answer within its bound of the exact rank; and within the bound of
-- percentile_disc's answer (whose rank is ceil(q * n), or the first value).
SELECT kind, q, rank_error(a, q) <= bound AS within_bound,
       rank_error(a, q) <= bound + rank_error(exact, q) AS within_bound_of_percentile_disc
FROM answers WHERE bound IS NOT NULL ORDER BY kind, q;

-- The maximum is always kept: q = 1 answers it. The minimum is kept by the
-- low-biased bound and by approx_quantiles' (a target near 0), and on these
-- values by the high-biased one too. The targeted one, with no target near
-- 0, may fold its lowest values into the entry above them, within half its
-- bound at rank 1; built with the summaries' headroom (half the bound), it
-- keeps the minimum on these values.
SELECT kind, q, a = exact AS exact FROM answers WHERE q IN (0, 1) ORDER BY kind, q;

-- quantile_ranks: the value is quantile's, and one of the ranks it holds in
-- the table lies within min_rank .. max_rank. Where there is a bound, the
-- interval alone proves it: both its ends are within the bound of the
-- target rank ceil(q * n).
SELECT s.kind, count(*) AS cases,
       count(*) FILTER (WHERE r.value IS DISTINCT FROM quantile(s.s, u.q)) AS not_quantile,
       count(*) FILTER (WHERE NOT (t.lo <= r.max_rank AND r.min_rank <= t.hi)) AS ranks_missed,
       count(*) FILTER (WHERE greatest(greatest(ceil(u.q * 1000000), 1) - r.min_rank,
                                       r.max_rank - greatest(ceil(u.q * 1000000), 1)) / 1000000
                              > a.bound) AS interval_beyond_bound
FROM summaries s, unnest(s.qa) AS u(q), LATERAL quantile_ranks(s.s, u.q) AS r,
     LATERAL rank_range(r.value) AS t, answers a
WHERE a.kind = s.kind AND a.q = u.q
GROUP BY s.kind ORDER BY s.kind;

-- The summaries' sizes (a tenth of the rows tied at 1 among them). A stored
-- summary past its first flush holds its values in its entries, none
-- pending: a growing batch of pending values, 8 bytes each, would be most
-- of its bytes.
SELECT s.kind, d.entries, d.pending, d.bytes
FROM summaries s, quantile_describe(s.s) AS d ORDER BY kind;

-- The final function flushes the group's state in place, and a running
-- summary (a window: the state goes on after each row) still counts every
-- row, with nothing pending once past the first 500 values.
SELECT count(*) AS rows, count(*) FILTER (WHERE quantile_count(t.s) <> t.i) AS count_differs,
       count(*) FILTER (WHERE t.i > 500 AND (quantile_describe(t.s)).pending > 0) AS pending
FROM (SELECT i, quantile_low_biased_agg((i * 7919) % 3001, 0.01) OVER w AS s
      FROM generate_series(1, 3000) AS i
      WINDOW w AS (ORDER BY i ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)) t;

-- Counts are exact.
SELECT quantile_count(quantile_low_biased_agg(x, 0.01)) AS low,
       quantile_count(quantile_targeted_agg(x, '{0.5}', '{0.01}')) AS targeted FROM acc;

-- approx_rank and approx_cdf: the fraction of the rows at or below v within
-- 0.001 of the true one (cume_dist's), at values across the range, the tie
-- at 1 among them (its fraction counts every tied row); approx_rank at 1 is
-- approx_cdf's answer there (the same summary).
CREATE TABLE rank_built AS
  SELECT approx_cdf(x, '{-1,0.0001,0.01,0.1,0.5,1,1.5,3,7,14,100}') AS cdf,
         approx_rank(x, 1) AS at_1 FROM acc;
CREATE FUNCTION true_fraction(v float8) RETURNS float8 LANGUAGE sql STABLE AS $$
  SELECT coalesce((SELECT hi FROM ranks WHERE x <= v ORDER BY x DESC LIMIT 1), 0)::float8 / 1000000
$$;
SELECT u.v, abs(u.c - true_fraction(u.v)) <= 0.001 AS within_0_001
FROM rank_built, unnest('{-1,0.0001,0.01,0.1,0.5,1,1.5,3,7,14,100}'::float8[], cdf) AS u(v, c)
ORDER BY v;
SELECT at_1 = cdf[6] AS same_as_cdf FROM rank_built;
