-- The aggregates on small inputs: exact answers below 500 values, NULL and
-- empty groups, NaN and infinities, and parameter errors.

CREATE TABLE g (grp int, v float8);
INSERT INTO g SELECT 1, x FROM generate_series(1, 100) x;          -- 1..100
INSERT INTO g SELECT 2, NULL FROM generate_series(1, 5);            -- only NULLs
INSERT INTO g SELECT 3, x FROM generate_series(1, 3) x;
INSERT INTO g VALUES (3, NULL), (3, 'NaN'), (3, 'Infinity'), (3, '-Infinity');
INSERT INTO g VALUES (4, 'NaN');                                    -- only NaN

-- Per-group answers. Below 500 values the answer is exact: of the L values
-- sorted ascending, the one at 0-based max(trunc(L * q) - 1, 0).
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
-- A parameter that changes from row to row is refused.
SELECT approx_quantile(v, v / 1000) FROM g WHERE grp = 1;
SELECT quantile_low_biased_agg(v, v / 1000) FROM g WHERE grp = 1;
SELECT approx_quantiles(v, ARRAY[v / 1000]) FROM g WHERE grp = 1;
SELECT quantile_targeted_agg(v, ARRAY[v / 1000], '{0.01}') FROM g WHERE grp = 1;
-- ... but the same value computed on every row is fine.
SELECT approx_quantiles(v, ARRAY[0.5, (grp * 0)::float8 + 0.9]) FROM g WHERE grp = 1;

-- Window use: a running median.
SELECT v, approx_quantile(v, 0.5) OVER (ORDER BY v) FROM g WHERE grp = 1 AND v <= 5 ORDER BY v;
