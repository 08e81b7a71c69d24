-- quantile 0.3.0: a stored quantile summary type and the aggregates that
-- build, merge and query it. See postgres/README.md.
--
-- Every function and aggregate that answers a quantile answers the
-- nearest-rank q-quantile, the value of rank max(1, ceil(q * n)) among the n
-- values (as percentile_disc does), exactly while the summary holds every
-- value; quantile_ranks gives the ranks that answer is guaranteed to stand at.
--
-- A rank is a fraction in [0, 1], as cume_dist gives it: the estimated share
-- of the values at or below v (approx_rank, approx_cdf, quantile_rank); a
-- function that gives the number of those values says count in its name
-- (quantile_rank_count).

\echo Use "CREATE EXTENSION quantile" to load this file. \quit

-- ---- The type ---------------------------------------------------------------
-- A quantile_stream holds the serialized bytes of a summary (docs/format.md).
-- Its text form is 'qs1:' followed by those bytes in base64; its binary form
-- is the bytes. Both inputs check the bytes and refuse anything else.

CREATE TYPE quantile_stream;

CREATE FUNCTION quantile_stream_in(cstring) RETURNS quantile_stream
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_stream_out(quantile_stream) RETURNS cstring
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_stream_recv(internal) RETURNS quantile_stream
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_stream_send(quantile_stream) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;

CREATE TYPE quantile_stream (
  INPUT = quantile_stream_in,
  OUTPUT = quantile_stream_out,
  RECEIVE = quantile_stream_recv,
  SEND = quantile_stream_send,
  INTERNALLENGTH = VARIABLE,
  STORAGE = extended
);

COMMENT ON TYPE quantile_stream IS
  'a quantile summary with a bounded rank error; text form ''qs1:'' || base64 of its serialized bytes';

-- bytea -> quantile_stream checks the bytes; the other way is the bytes as they are.
CREATE FUNCTION quantile_stream_from_bytea(bytea) RETURNS quantile_stream
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE CAST (bytea AS quantile_stream) WITH FUNCTION quantile_stream_from_bytea(bytea);
CREATE CAST (quantile_stream AS bytea) WITHOUT FUNCTION;

-- ---- Support functions of the aggregates --------------------------------------

CREATE FUNCTION quantile_low_biased_trans(internal, float8, float8) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_high_biased_trans(internal, float8, float8) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_targeted_trans(internal, float8, float8[], float8[]) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_approx_trans(internal, float8, float8) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_approx_many_trans(internal, float8, float8[]) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_trans(internal, float8, float8) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_many_trans(internal, float8, float8[]) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_merge_trans(internal, quantile_stream) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_state_combine(internal, internal) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_state_serialize(internal) RETURNS bytea
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_state_deserialize(bytea, internal) RETURNS internal
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_state_final(internal) RETURNS quantile_stream
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_approx_final(internal) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_approx_many_final(internal) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_final(internal) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;
CREATE FUNCTION quantile_rank_many_final(internal) RETURNS float8[]
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE PARALLEL SAFE;

-- ---- Aggregates ------------------------------------------------------------------
-- SSPACE = 8192 on every aggregate: the planner's estimate of a group's
-- state, by which it sizes hash aggregation. A state is about 2.4 kB (its own
-- batch of 256 values and the stream), plus the stream's pending buffer (from
-- 16 values up to 500 before the first flush, 8 bytes each; then a growing
-- batch of about one value for each 1.6 entries) and 24 bytes per summary
-- entry: a few hundred entries, more for tight bounds and many quantiles.

CREATE AGGREGATE quantile_low_biased_agg(value float8, epsilon float8) (
  SFUNC = quantile_low_biased_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_state_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE quantile_high_biased_agg(value float8, epsilon float8) (
  SFUNC = quantile_high_biased_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_state_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE quantile_targeted_agg(value float8, quantiles float8[], errors float8[]) (
  SFUNC = quantile_targeted_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_state_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE quantile_merge(quantile_stream) (
  SFUNC = quantile_merge_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_state_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE approx_quantile(value float8, q float8) (
  SFUNC = quantile_approx_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_approx_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

CREATE AGGREGATE approx_quantiles(value float8, q float8[]) (
  SFUNC = quantile_approx_many_trans, STYPE = internal, SSPACE = 8192,
  FINALFUNC = quantile_approx_many_final,
  COMBINEFUNC = quantile_state_combine,
  SERIALFUNC = quantile_state_serialize, DESERIALFUNC = quantile_state_deserialize,
  PARALLEL = SAFE);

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

COMMENT ON AGGREGATE approx_quantile(float8, float8) IS
  'the q-quantile of the values (the nearest rank), within max(min(q, 1 - q), 0.0002) / 500 * n ranks';
COMMENT ON AGGREGATE approx_quantiles(float8, float8[]) IS
  'the quantiles of the values at each q (the nearest rank), each within max(min(q, 1 - q), 0.0002) / 500 * n ranks';

COMMENT ON AGGREGATE approx_rank(float8, float8) IS
  'the fraction of the values at or below v (as cume_dist), within 0.001';
COMMENT ON AGGREGATE approx_cdf(float8, float8[]) IS
  'the fraction of the values at or below each v, each within 0.001';

-- ---- Queries of stored summaries -------------------------------------------------

-- NULL for a NULL or empty summary; a NULL q or one outside [0, 1] is an error.
CREATE FUNCTION quantile(s quantile_stream, q float8) RETURNS float8
  AS 'MODULE_PATHNAME', 'quantile_query' LANGUAGE C IMMUTABLE CALLED ON NULL INPUT PARALLEL SAFE;
CREATE FUNCTION quantiles(s quantile_stream, q float8[]) RETURNS float8[]
  AS 'MODULE_PATHNAME', 'quantile_query_many' LANGUAGE C IMMUTABLE CALLED ON NULL INPUT PARALLEL SAFE;
-- The answer of quantile(s, q) and the ranks (from 1, of the summarised
-- values sorted ascending) it is guaranteed to stand at: it stands at one of
-- min_rank .. max_rank. NULL (every field NULL) for a NULL or empty summary.
CREATE FUNCTION quantile_ranks(s quantile_stream, q float8,
    OUT value float8, OUT min_rank bigint, OUT max_rank bigint)
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE CALLED ON NULL INPUT PARALLEL SAFE;
CREATE FUNCTION quantile_count(s quantile_stream) RETURNS bigint
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
-- The estimated fraction of the summarised values at or below v; NULL for an
-- empty summary.
CREATE FUNCTION quantile_rank(s quantile_stream, v float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
-- The estimated number of the summarised values at or below v (a float8:
-- merged widths need not be whole); NULL for an empty summary.
CREATE FUNCTION quantile_rank_count(s quantile_stream, v float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
CREATE FUNCTION quantile_describe(s quantile_stream,
    OUT kind text, OUT bound text, OUT count bigint, OUT entries bigint,
    OUT pending bigint, OUT bytes bigint)
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
