-- quantile 0.1.0 -> 0.1.1: adds quantile_rank. Stored values are unchanged.

\echo Use "ALTER EXTENSION quantile UPDATE TO '0.1.1'" to load this file. \quit

-- The estimated fraction of the summarised values at or below v; NULL for an
-- empty summary.
CREATE FUNCTION quantile_rank(s quantile_stream, v float8) RETURNS float8
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE STRICT PARALLEL SAFE;
