-- quantile 0.2.0 -> 0.3.0: adds the rank aggregates approx_rank(value, v)
-- and approx_cdf(value, v[]), each a fraction in [0, 1] as cume_dist gives
-- it, and quantile_rank_count(s, v), the count that quantile_rank(s, v)
-- gives as a fraction. Stored values are unchanged.
--
-- The shared object that every installed version calls now refuses a
-- target at quantile 0 or 1 in quantile_targeted_agg (it bounded no rank)
-- and inserts values into a group's summary in batches, with the same
-- summaries as before. Its approx_quantile(s) answer within the library's
-- default rule, max(min(q, 1 - q), 0.0002) / 500 of the count (it was 1% of
-- min(q, 1 - q)), and their comments say so.

\echo Use "ALTER EXTENSION quantile UPDATE TO '0.3.0'" to load this file. \quit

CREATE FUNCTION quantile_rank_trans(internal, float8, float8) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_many_trans(internal, float8, float8[]) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_final(internal) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_many_final(internal) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

CREATE AGGREGATE approx_rank(value float8, v float8) (
  SFUNC = quantile_rank_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_rank_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE approx_cdf(value float8, v float8[]) (
  SFUNC = quantile_rank_many_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_rank_many_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

COMMENT ON AGGREGATE approx_rank(float8, float8) IS
  'the fraction of the values at or below v (as cume_dist), within 0.001';
COMMENT ON AGGREGATE approx_cdf(float8, float8[]) IS
  'the fraction of the values at or below each v, each within 0.001';

COMMENT ON AGGREGATE approx_quantile(float8, float8) IS
  'the q-quantile of the values (the nearest rank), within max(min(q, 1 - q), 0.0002) / 500 * n ranks';
COMMENT ON AGGREGATE approx_quantiles(float8, float8[]) IS
  'the quantiles of the values at each q (the nearest rank), each within max(min(q, 1 - q), 0.0002) / 500 * n ranks';

-- The estimated number of the summarised values at or below v (a float8:
-- merged widths need not be whole); NULL for an empty summary.
CREATE FUNCTION quantile_rank_count(s quantile_stream, v float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
