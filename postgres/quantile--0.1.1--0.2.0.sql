-- quantile 0.1.1 -> 0.2.0: adds quantile_ranks. Stored values are unchanged.
--
-- The answers of the existing functions come from the shared object, which
-- every installed version calls: from this release on they are the
-- nearest-rank q-quantile (the value of rank max(1, ceil(q * n)), as
-- percentile_disc answers), and merges keep the bound at any depth, before
-- and after this update alike.

\echo Use "ALTER EXTENSION quantile UPDATE TO '0.2.0'" to load this file. \quit

-- The answer of quantile(s, q) and the ranks (from 1, of the summarised
-- values sorted ascending) it is guaranteed to stand at: it stands at one of
-- min_rank .. max_rank. NULL (every field NULL) for a NULL or empty summary.
CREATE FUNCTION quantile_ranks(s quantile_stream, q float8,
    OUT value float8, OUT min_rank bigint, OUT max_rank bigint)
  AS 'MODULE_PATHNAME' LANGUAGE C IMMUTABLE CALLED ON NULL INPUT PARALLEL SAFE;
