#!/bin/sh
# Builds and installs the extension into the server that `pg_config` names,
# starts a private PostgreSQL server, runs the regression tests against it
# with pg_regress (`make installcheck`), and stops the server whatever happens.
#
# The server: initdb in a fresh temporary directory, listening on a Unix
# socket in that directory only (listen_addresses=''), on a port number of
# its own (it only names the socket file), so that it neither needs nor
# touches any other cluster on the machine. As root, the server runs as the
# unprivileged `postgres` user (or `nobody` where there is none), since
# PostgreSQL refuses to run as root; installing the extension needs root (or
# write access to the server's directories).
#
# Usage: postgres/test/run.sh [PORT]      (default port number 54329)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
repo=$(cd "$here/.." && pwd)
port=${1:-54329}
PG_CONFIG=${PG_CONFIG:-pg_config}
bindir=$("$PG_CONFIG" --bindir)

make -C "$here" PG_CONFIG="$PG_CONFIG"
make -C "$here" PG_CONFIG="$PG_CONFIG" install

. "$here/test/server.sh"
server_prepare test

stop() {
  status=$?
  server_stop
  if [ "$status" -ne 0 ]; then
    for f in "$tmp/out/regression.diffs" "$tmp/server.log"; do
      if [ -f "$f" ]; then
        echo "---- $f (last 200 lines)"
        tail -n 200 "$f"
      fi
    done
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Enough worker processes for the parallel plans the tests ask for.
server_start "-c max_worker_processes=16 -c max_parallel_workers=8"

# The serialized form's corpus, readable by the server (pg_read_binary_file):
# the decoder's fuzz seeds and the golden files of format version 1.
mkdir "$tmp/corpus"
cp "$repo"/fuzz/corpus/deserialize_fuzz/* "$tmp/corpus/"
for f in "$repo"/unittests/data/format-v1/*.qs; do
  cp "$f" "$tmp/corpus/format-v1_$(basename "$f")"
done
mkdir "$tmp/scratch"
chmod -R a+rX "$tmp/corpus"
chmod 777 "$tmp/scratch"
export QUANTILE_CORPUS="$tmp/corpus" QUANTILE_SCRATCH="$tmp/scratch"

mkdir "$tmp/out"
rc=0
make -C "$here" PG_CONFIG="$PG_CONFIG" installcheck \
  PGHOST="$tmp" PGPORT="$port" PGUSER="$dbuser" REGRESS_OUTPUT_DIR="$tmp/out" \
  >"$tmp/installcheck.log" 2>&1 || rc=$?
cat "$tmp/installcheck.log"
passed=$(grep -c '^\(ok\|test\) .* \.\.\. ok ' "$tmp/installcheck.log" || true)
failed=$(grep -c '^\(not ok\|test\) .* \.\.\. FAILED ' "$tmp/installcheck.log" || true)

# The README's SQL example, as written, on a small table of requests in a
# database of its own: every statement must run without an error.
"$bindir/psql" -h "$tmp" -p "$port" -U "$dbuser" -d postgres -qAt -v ON_ERROR_STOP=1 \
  -c 'CREATE DATABASE readme' >/dev/null
{
  echo "CREATE TABLE requests (at timestamptz, endpoint text, latency_ms float8);"
  echo "INSERT INTO requests SELECT timestamptz '2026-12-01' + i * interval '1 minute',"
  echo "  'endpoint-' || (i % 3), -ln(1 - ((i * 7919) % 10007) / 10007.0) * 50"
  echo "  FROM generate_series(0, 9999) AS i;"
  sed -n '/^then, in a database:/,/^```$/p' "$repo/README.md" | sed '1,3d;$d'
} >"$tmp/readme.sql"
if "$bindir/psql" -h "$tmp" -p "$port" -U "$dbuser" -d readme -qAt -v ON_ERROR_STOP=1 \
    -f "$tmp/readme.sql" >"$tmp/readme.out" 2>&1; then
  passed=$((passed + 1))
else
  cat "$tmp/readme.out"
  echo "the README's SQL example failed" >&2
  failed=$((failed + 1))
  rc=1
fi
echo "pg_regress: $passed passed, $failed failed"
exit "$rc"
