-- The quantile_stream type: its text form, binary form, casts and description.

-- Ten values: pending, exact; the text form is 'qs1:' || base64 of the bytes.
CREATE TABLE small AS
  SELECT quantile_low_biased_agg(x, 0.01) AS s FROM generate_series(1, 10) x;
SELECT s FROM small;
SELECT (quantile_describe(s)).* FROM small;
SELECT quantile_count(s), quantile(s, 0), quantile(s, 0.5), quantile(s, 1) FROM small;

-- The text form is canonical: it reads back to the same value and the same text.
SELECT s::text::quantile_stream::text = s::text AS same_text FROM small;
-- It is the base64 of the binary form, which is the serialized bytes.
SELECT s::text = 'qs1:' || translate(encode(s::bytea, 'base64'), E'\n', '') AS text_is_base64
  FROM small;
SELECT (s::bytea)::quantile_stream::text = s::text AS bytea_round_trip FROM small;

-- A compressed summary of each kind.
CREATE TABLE kinds AS
  SELECT 'low' AS name, quantile_low_biased_agg(x, 0.01) AS s FROM generate_series(1, 100000) x
  UNION ALL
  SELECT 'high', quantile_high_biased_agg(x, 0.01) FROM generate_series(1, 100000) x
  UNION ALL
  SELECT 'targeted', quantile_targeted_agg(x, '{0.5,0.99}', '{0.01,0.001}')
    FROM generate_series(1, 100000) x;
SELECT name, kind, bound, count, entries, pending, bytes
  FROM kinds, quantile_describe(s) ORDER BY name;
SELECT name, s::text::quantile_stream::text = s::text AS same_text FROM kinds ORDER BY name;
-- Every summary an aggregate builds batches its values in growing batches:
-- format version 2 (the varint at byte 4) with the growing batch's bit
-- (bit 0 of the options byte, byte 7), on ten values and on 10^5 alike.
SELECT name, get_byte(s::bytea, 4) AS version, get_byte(s::bytea, 7) AS options
FROM (SELECT 'small' AS name, s FROM small UNION ALL SELECT name, s FROM kinds) t ORDER BY name;

-- Binary COPY goes through the send and receive functions.
\getenv scratch QUANTILE_SCRATCH
\set copyfile :scratch '/kinds.copy'
COPY kinds TO :'copyfile' (FORMAT binary);
CREATE TABLE kinds_copy (name text, s quantile_stream);
COPY kinds_copy FROM :'copyfile' (FORMAT binary);
SELECT k.name, k.s::text = c.s::text AS same FROM kinds k JOIN kinds_copy c USING (name)
  ORDER BY name;

-- Bad text: each refused with the reason and where it is.
SELECT 'hello'::quantile_stream;
SELECT 'qs1:'::quantile_stream;
SELECT 'qs1:iVFT'::quantile_stream;
SELECT 'qs1:iVFTUw'::quantile_stream;
SELECT 'qs1:iVF*UwEA'::quantile_stream;
SELECT 'qs1:iV==UwEA'::quantile_stream;
SELECT 'qs1:iR=='::quantile_stream;
SELECT 'qs2:iVFTUwEA'::quantile_stream;
-- Format version 3 is newer than this library reads.
SELECT ('qs1:' || translate(encode('\x895153530300'::bytea, 'base64'), E'\n', ''))::quantile_stream;
-- A trailing byte after a valid value.
SELECT ('qs1:' || translate(encode(s::bytea || '\x00'::bytea, 'base64'), E'\n', ''))::quantile_stream
  FROM small;

-- bytea casts check the bytes too.
SELECT '\x00'::bytea::quantile_stream;
SELECT ''::bytea::quantile_stream;

-- The query functions: NULL summary gives NULL; a NULL or out-of-range q is an error.
SELECT quantile(NULL, 0.5) IS NULL AS null_summary, quantiles(NULL, '{0.5}') IS NULL AS null_many,
       quantile_count(NULL) IS NULL AS null_count;
SELECT quantile(s, NULL) FROM small;
SELECT quantile(s, -0.1) FROM small;
SELECT quantile(s, 1.5) FROM small;
SELECT quantile(s, 'NaN') FROM small;
SELECT quantiles(s, NULL) FROM small;
SELECT quantiles(s, '{0.5,NULL}') FROM small;
SELECT quantiles(s, '{{0.5},{0.6}}') FROM small;
SELECT quantiles(s, '{2}') FROM small;
SELECT quantiles(s, '{}') FROM small;
SELECT quantiles(s, '{1,0,0.5,0.5}') FROM small;
SELECT quantile_rank(s, 5), quantile_rank(s, 0), quantile_rank(s, 'Infinity') FROM small;

-- quantile_ranks: quantile(s, q) and the ranks it is guaranteed to stand at.
-- Exact while the summary holds every value; on 1..100000 each value is its
-- own rank, so a compressed summary's value must lie within its ranks.
SELECT (quantile_ranks(s, 0.5)).*, quantile(s, 0.5) AS quantile FROM small;
SELECT name, q, r.*, quantile(s, q) = r.value AS same_as_quantile,
       r.value BETWEEN r.min_rank AND r.max_rank AS value_within_ranks
  FROM kinds, unnest('{0,0.5,0.99,1}'::float8[]) AS q, LATERAL quantile_ranks(s, q) AS r
  ORDER BY name, q;
-- NULL for a NULL or an empty summary (every field NULL); q as quantile takes it.
SELECT quantile_ranks(NULL, 0.5) IS NULL AS null_summary,
       quantile_ranks(quantile_low_biased_agg(x, 0.01), 0.5) IS NULL AS empty_summary
  FROM (VALUES ('NaN'::float8)) AS nan(x);
SELECT * FROM quantile_ranks(NULL, 0.5);
SELECT quantile_ranks(s, NULL) FROM small;
SELECT quantile_ranks(s, -0.1) FROM small;
SELECT quantile_ranks(s, 'NaN') FROM small;
