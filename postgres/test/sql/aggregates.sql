-- The aggregates on small inputs: exact answers below 500 values (the
-- nearest rank, as percentile_disc's), NULL and empty groups, NaN and
-- infinities, and parameter errors.

CREATE TABLE g (grp int, v float8);
INSERT INTO g SELECT 1, x FROM generate_series(1, 100) x;          -- 1..100
INSERT INTO g SELECT 2, NULL FROM generate_series(1, 5);            -- only NULLs
INSERT INTO g SELECT 3, x FROM generate_series(1, 3) x;
INSERT INTO g VALUES (3, NULL), (3, 'NaN'), (3, 'Infinity'), (3, '-Infinity');
INSERT INTO g VALUES (4, 'NaN');                                    -- only NaN

-- Per-group answers. Below 500 values the answer is exact: the nearest rank,
-- of the L values sorted ascending the one of rank max(1, ceil(q * L)).
-- NULLs are skipped (group 2 is empty: NULL); NaN is ignored (group 4: a
-- summary of nothing, whose answers are NULL); infinities are values.
SELECT grp, approx_quantile(v, 0.5) AS median, approx_quantiles(v, '{0,0.25,0.99,1}') AS qs,
       quantile_count(quantile_low_biased_agg(v, 0.01)) AS n_low,
       quantile_count(quantile_high_biased_agg(v, 0.01)) AS n_high,
       quantile_count(quantile_targeted_agg(v, '{0.5}', '{0.01}')) AS n_targeted
  FROM g GROUP BY grp ORDER BY grp;
SELECT grp, quantiles(quantile_high_biased_agg(v, 0.01), '{0,0.5,1}') AS high,
       quantiles(quantile_targeted_agg(v, '{0.5}', '{0.01}'), '{0,0.5,1}') AS targeted
  FROM g GROUP BY grp ORDER BY grp;

-- The nearest rank, as percentile_disc answers: while a summary holds every
-- value (below 500 values, a bound of 0, or merged from such parts) every
-- answer is percentile_disc's, and quantile_ranks gives its rank
-- max(1, ceil(q * n)) exactly. Sizes 1 to 499 (256 and 257: one batch of
-- values held back by the aggregate's state, and one more) and 10,000 (a
-- bound of 0 only), of distinct values and of 7 values tied many times, each in a
-- scrambled order; q where ceil(q * n) and trunc(q * n) part (1/3, 0.7) and
-- where q * n is whole (0.25, 0.5 at even n).
CREATE TABLE sets AS
  SELECT n, shape, i,
         (CASE shape WHEN 'distinct' THEN (i * 7919) % 10007 ELSE (i * 7919) % 7 END)::float8 AS x
  FROM unnest('{1,2,3,4,5,7,10,99,100,101,250,256,257,499,10000}'::int[]) AS n,
       unnest('{distinct,ties}'::text[]) AS shape, generate_series(1, n) AS i;
CREATE TABLE disc AS
  SELECT n, shape, qa, percentile_disc(qa) WITHIN GROUP (ORDER BY x) AS exact
  FROM sets, (SELECT '{0,0.001,0.1,0.25,0.3333333333333333,0.5,0.7,0.9,0.99,0.999,1}'::float8[]
                AS qa) a
  GROUP BY n, shape, qa;
CREATE TABLE held AS
  SELECT n, shape, 'low-biased(0.01)' AS kind, quantile_low_biased_agg(x, 0.01) AS s
    FROM sets WHERE n < 500 GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'high-biased(0.01)', quantile_high_biased_agg(x, 0.01)
    FROM sets WHERE n < 500 GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'targeted', quantile_targeted_agg(x, '{0.5,0.99}', '{0.01,0.001}')
    FROM sets WHERE n < 500 GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'merged from 3', quantile_merge(s)
    FROM (SELECT n, shape, quantile_low_biased_agg(x, 0.01) AS s FROM sets WHERE n < 500
          GROUP BY n, shape, i % 3) p GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'low-biased(0)', quantile_low_biased_agg(x, 0) FROM sets GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'high-biased(0)', quantile_high_biased_agg(x, 0) FROM sets GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'targeted(0)', quantile_targeted_agg(x, '{0.5}', '{0}')
    FROM sets GROUP BY n, shape
  UNION ALL
  SELECT n, shape, 'merged from 3 (0)', quantile_merge(s)
    FROM (SELECT n, shape, quantile_high_biased_agg(x, 0) AS s FROM sets
          GROUP BY n, shape, i % 3) p GROUP BY n, shape;
SELECT h.kind, count(*) AS cases,
       count(*) FILTER (WHERE quantile(h.s, u.q) IS DISTINCT FROM u.exact) AS quantile_differs,
       count(*) FILTER (WHERE r.value IS DISTINCT FROM u.exact
                          OR r.min_rank <> greatest(ceil(u.q * h.n), 1)
                          OR r.max_rank <> r.min_rank) AS ranks_differ
FROM held h JOIN disc d USING (n, shape), unnest(d.qa, d.exact) AS u(q, exact),
     LATERAL quantile_ranks(h.s, u.q) AS r
GROUP BY h.kind ORDER BY h.kind;
SELECT count(*) AS summaries,
       count(*) FILTER (WHERE quantiles(h.s, d.qa) IS DISTINCT FROM d.exact) AS quantiles_differ,
       count(*) FILTER (WHERE n = 10000 AND (quantile_describe(s)).entries > 0) AS flushed
FROM held h JOIN disc d USING (n, shape);
-- approx_quantile(s) below 500 values, at each q.
SELECT count(*) AS cases, count(*) FILTER (WHERE a IS DISTINCT FROM e) AS approx_quantile_differs
FROM (SELECT approx_quantile(x, q) AS a, percentile_disc(q) WITHIN GROUP (ORDER BY x) AS e
      FROM sets, unnest((SELECT qa FROM disc LIMIT 1)) AS q WHERE n < 500 GROUP BY n, shape, q) t;
SELECT count(*) AS cases, count(*) FILTER (WHERE a IS DISTINCT FROM d.exact) AS approx_quantiles_differ
FROM (SELECT n, shape, approx_quantiles(x, (SELECT qa FROM disc LIMIT 1)) AS a
      FROM sets WHERE n < 500 GROUP BY n, shape) t JOIN disc d USING (n, shape);

-- approx_rank and approx_cdf below 500 values: the fraction of the values at
-- or below v, as cume_dist gives it, exactly; and quantile_rank and
-- quantile_rank_count of a stored summary of the same values, that fraction
-- and that count. At v below, at, between and above the values, and at the
-- infinities.
CREATE TABLE rank_points AS
  SELECT '{-Infinity,-1,0,1,3,3.5,500,5000,10006,Infinity}'::float8[] AS va;
WITH per_v AS (
  SELECT n, shape, v, approx_rank(x, v) AS r, count(*) FILTER (WHERE x <= v) AS at_or_below,
         (count(*) FILTER (WHERE x <= v))::float8 / count(*) AS e
  FROM sets, unnest((SELECT va FROM rank_points)) AS v WHERE n < 500 GROUP BY n, shape, v),
per_group AS (
  SELECT n, shape, approx_cdf(x, (SELECT va FROM rank_points)) AS cdf,
         quantile_high_biased_agg(x, 0.01) AS s
  FROM sets WHERE n < 500 GROUP BY n, shape),
per_point AS (
  SELECT n, shape, u.v, u.c, quantile_rank(s, u.v) AS sr, quantile_rank_count(s, u.v) AS sc
  FROM per_group, unnest((SELECT va FROM rank_points), cdf) AS u(v, c))
SELECT count(*) AS cases,
       count(*) FILTER (WHERE r IS DISTINCT FROM e) AS approx_rank_differs,
       count(*) FILTER (WHERE c IS DISTINCT FROM e) AS approx_cdf_differs,
       count(*) FILTER (WHERE sr IS DISTINCT FROM e) AS quantile_rank_differs,
       count(*) FILTER (WHERE sc IS DISTINCT FROM at_or_below) AS quantile_rank_count_differs
FROM per_v JOIN per_point USING (n, shape, v);
-- Per group: NULLs skipped, NaN ignored, infinities counted; a group of no
-- values, or only NaN, gives NULL.
SELECT grp, approx_rank(v, 2) AS rank_of_2, approx_cdf(v, '{2,Infinity}') AS cdf
  FROM g GROUP BY grp ORDER BY grp;

-- Window use past a batch of values: after each row the running answers are
-- those of the rows so far, exactly (499 rows).
SELECT count(*) AS rows,
       count(*) FILTER (WHERE t.m IS DISTINCT FROM t.em) AS running_median_differs,
       count(*) FILTER (WHERE t.r IS DISTINCT FROM t.er) AS running_rank_differs
FROM (SELECT s.i, approx_quantile(s.x, 0.5) OVER w AS m, approx_rank(s.x, 5000) OVER w AS r,
             (SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY p.x) FROM sets p
              WHERE p.n = 499 AND p.shape = 'distinct' AND p.i <= s.i) AS em,
             (SELECT (count(*) FILTER (WHERE p.x <= 5000))::float8 / count(*) FROM sets p
              WHERE p.n = 499 AND p.shape = 'distinct' AND p.i <= s.i) AS er
      FROM sets s WHERE s.n = 499 AND s.shape = 'distinct' WINDOW w AS (ORDER BY s.i)) t;

-- No rows at all: NULL.
SELECT approx_quantile(v, 0.5), approx_quantiles(v, '{0.5}'),
       quantile_low_biased_agg(v, 0.01), quantile_merge(NULL::quantile_stream)
  FROM g WHERE false;

-- Parameter errors.
SELECT approx_quantile(v, NULL) FROM g;
SELECT approx_quantile(v, 1.01) FROM g;
SELECT approx_quantile(v, -1) FROM g;
SELECT approx_quantile(v, 'NaN') FROM g;
SELECT approx_quantiles(v, NULL) FROM g;
SELECT approx_quantiles(v, '{}') FROM g;
SELECT approx_quantiles(v, '{0.5,NULL}') FROM g;
SELECT approx_quantiles(v, '{0.5,7}') FROM g;
SELECT quantile_low_biased_agg(v, NULL) FROM g;
SELECT quantile_low_biased_agg(v, -0.01) FROM g;
SELECT quantile_high_biased_agg(v, 'NaN') FROM g;
SELECT quantile_high_biased_agg(v, 'Infinity') FROM g;
SELECT quantile_targeted_agg(v, '{0.5,0.9}', '{0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5,NULL}', '{0.01,0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5}', NULL) FROM g;
SELECT quantile_targeted_agg(v, '{}', '{}') FROM g;
SELECT quantile_targeted_agg(v, '{1.5}', '{0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5}', '{-0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5,0.5}', '{0.01,0.02}') FROM g;
-- A target the summary would drop, since it bounds no rank: at quantile 0 or
-- 1, NaN, outside [0, 1]; and a NaN error.
SELECT quantile_targeted_agg(v, '{0}', '{0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5,1}', '{0.01,0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{NaN}', '{0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{-0.5}', '{0.01}') FROM g;
SELECT quantile_targeted_agg(v, '{0.5}', '{NaN}') FROM g;
SELECT approx_rank(v, NULL) FROM g;
SELECT approx_rank(v, 'NaN') FROM g;
SELECT approx_cdf(v, NULL) FROM g;
SELECT approx_cdf(v, '{}') FROM g;
SELECT approx_cdf(v, '{1,NULL}') FROM g;
SELECT approx_cdf(v, '{1,NaN}') FROM g;
-- A parameter that changes from row to row is refused.
SELECT approx_quantile(v, v / 1000) FROM g WHERE grp = 1;
SELECT quantile_low_biased_agg(v, v / 1000) FROM g WHERE grp = 1;
SELECT approx_quantiles(v, ARRAY[v / 1000]) FROM g WHERE grp = 1;
SELECT quantile_targeted_agg(v, ARRAY[v / 1000], '{0.01}') FROM g WHERE grp = 1;
SELECT approx_rank(v, v) FROM g WHERE grp = 1;
SELECT approx_cdf(v, ARRAY[v]) FROM g WHERE grp = 1;
-- ... but the same value computed on every row is fine.
SELECT approx_quantiles(v, ARRAY[0.5, (grp * 0)::float8 + 0.9]) FROM g WHERE grp = 1;

-- Window use: a running median.
SELECT v, approx_quantile(v, 0.5) OVER (ORDER BY v) FROM g WHERE grp = 1 AND v <= 5 ORDER BY v;
