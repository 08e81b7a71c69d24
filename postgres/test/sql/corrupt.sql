-- Corrupt values give an ERROR naming the fault, never a crash: the
-- serialized form's corpus (the decoder's fuzz seeds and the golden files of
-- format version 1, copied by test/run.sh into $QUANTILE_CORPUS) replayed
-- through SQL whole, truncated at every length, and with every byte
-- flipped, through the bytea cast, the text input and binary COPY.

\getenv corpus QUANTILE_CORPUS
\getenv scratch QUANTILE_SCRATCH
CREATE TABLE corpus AS
  SELECT f AS name, pg_read_binary_file(:'corpus' || '/' || f) AS bytes
  FROM pg_ls_dir(:'corpus') AS f;
SELECT count(*) AS files, sum(length(bytes)) > 5000 AS enough_bytes FROM corpus;

-- NULL when b is accepted (and then queried), else the error's message.
CREATE FUNCTION try_bytes(b bytea) RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  s quantile_stream;
BEGIN
  s := b::quantile_stream;
  PERFORM quantile_count(s), quantiles(s, '{0,0.001,0.5,0.999,1}'), quantile_describe(s),
          quantile_rank(s, 0), quantile_ranks(s, 0.5);
  RETURN NULL;
EXCEPTION WHEN OTHERS THEN
  RETURN SQLERRM;
END $$;
CREATE FUNCTION try_text(t text) RETURNS text LANGUAGE plpgsql AS $$
BEGIN
  PERFORM quantile_count(t::quantile_stream);
  RETURN NULL;
EXCEPTION WHEN OTHERS THEN
  RETURN SQLERRM;
END $$;
CREATE FUNCTION b64(b bytea) RETURNS text LANGUAGE sql IMMUTABLE AS $$
  SELECT 'qs1:' || translate(encode(b, 'base64'), E'\n', '')
$$;

-- Every file of the corpus is a valid value: accepted through both inputs,
-- and its text form is the base64 of its bytes.
SELECT name, length(bytes) AS bytes, try_bytes(bytes) IS NULL AS accepted,
       try_text(b64(bytes)) IS NULL AS text_accepted,
       b64(bytes)::quantile_stream::text = b64(bytes) AS canonical
FROM corpus ORDER BY name;

-- Every proper prefix of every file is refused, through both inputs.
SELECT name, count(*) AS prefixes,
       count(*) FILTER (WHERE try_bytes(substr(bytes, 1, k)) IS NOT NULL) AS refused
FROM corpus, generate_series(0, length(bytes) - 1) AS k GROUP BY name ORDER BY name;
SELECT count(*) FILTER (WHERE try_text(b64(substr(bytes, 1, k))) IS NULL) AS text_accepted
FROM corpus, generate_series(0, length(bytes) - 1, 7) AS k;
-- The messages name the byte and the field.
SELECT try_bytes(substr(bytes, 1, 30)) FROM corpus WHERE name = 'golden_low_biased_flushed';
SELECT try_bytes(substr(bytes, 1, length(bytes) - 1)) FROM corpus
  WHERE name = 'golden_targeted_flushed';

-- Every byte flipped (x XOR 0xFF), one at a time: refused or accepted, each
-- accepted value answering; the server stays up throughout.
CREATE TABLE flips AS
  SELECT name, k, try_bytes(set_byte(bytes, k, get_byte(bytes, k) # 255)) AS error
  FROM corpus, generate_series(0, length(bytes) - 1) AS k;
SELECT count(*) AS flips, count(*) FILTER (WHERE error IS NULL) > 0 AS some_accepted,
       count(*) FILTER (WHERE error IS NOT NULL) > 0 AS some_refused,
       count(*) FILTER (WHERE error IS NOT NULL AND error NOT LIKE 'invalid quantile_stream value: byte %')
         AS refused_without_offset
FROM flips;
-- The flips of the header bytes: refused, each for its reason.
SELECT k, error FROM flips WHERE name = 'golden_low_biased_flushed' AND k < 8 ORDER BY k;

-- Random bytes, and random bytes after a valid header.
SELECT count(*) FILTER (WHERE try_bytes(b) IS NOT NULL) AS refused
FROM (SELECT decode(repeat(md5(i::text), 1 + i % 7), 'hex') AS b FROM generate_series(1, 500) i) r;
SELECT count(*) FILTER (WHERE try_bytes(b) IS NOT NULL) AS refused
FROM (SELECT '\x895153530100'::bytea || decode(repeat(md5(i::text), 1 + i % 7), 'hex') AS b
      FROM generate_series(1, 500) i) r;

-- Through binary COPY (the receive function): a bytea's binary form is its
-- bytes, so a file of bytea rows reads as quantile_stream rows.
\set copyfile :scratch '/corrupt.copy'
COPY (SELECT substr(bytes, 1, 40) FROM corpus WHERE name = 'golden_low_biased_flushed')
  TO :'copyfile' (FORMAT binary);
CREATE TABLE received (s quantile_stream);
COPY received FROM :'copyfile' (FORMAT binary);
COPY (SELECT bytes FROM corpus WHERE name = 'golden_low_biased_flushed')
  TO :'copyfile' (FORMAT binary);
COPY received FROM :'copyfile' (FORMAT binary);
SELECT quantile_count(s) FROM received;

-- A stored value damaged behind the type's back (as by a damaged page): made
-- here by declaring the send function, which returns the bytes as they are,
-- as a function from bytea to quantile_stream. Reading it is refused; its
-- text form still prints (it only encodes the bytes), so it can be dumped.
CREATE FUNCTION unchecked_stream(bytea) RETURNS quantile_stream
  AS '$libdir/quantile', 'quantile_stream_send' LANGUAGE C IMMUTABLE STRICT;
CREATE TABLE damaged AS
  SELECT unchecked_stream(set_byte(bytes, 30, 255)) AS s FROM corpus
  WHERE name = 'golden_targeted_flushed'
  UNION ALL
  SELECT unchecked_stream('\x89515353') FROM corpus WHERE name = 'golden_targeted_flushed';
SELECT quantile(s, 0.5) FROM damaged;
SELECT quantiles(s, '{0.5}') FROM damaged;
SELECT quantile_ranks(s, 0.5) FROM damaged;
SELECT quantile_count(s) FROM damaged;
SELECT quantile_describe(s) FROM damaged;
SELECT quantile_merge(s) FROM damaged;
SELECT left(s::text, 12) AS text, length(s::text) FROM damaged;
SELECT 1 AS server_is_up;
