#!/bin/sh
# Checks the Debian package as a user meets it: builds it (build.sh),
# installs it with apt-get, checks that the extension's files now come from
# it, creates the extension on a private server (test/server.sh, as the
# tests start one) and runs a query, and removes the package. The package's
# files replace those of an earlier `make install`, and removing it removes
# them: run `make -C postgres install` (or test/run.sh) again afterwards to
# work from the tree.
#
# Usage: postgres/debian/check.sh [PORT]      (default port number 54333)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-54333}
PG_CONFIG=${PG_CONFIG:-pg_config}
bindir=$("$PG_CONFIG" --bindir)
major=$("$PG_CONFIG" --version | sed 's/^PostgreSQL \([0-9]*\).*/\1/')
pkg=postgresql-$major-quantile

. "$here/test/server.sh"
server_prepare deb
server_stop_on_exit

deb=$("$here/debian/build.sh" "$tmp")
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# --reinstall: a package of the same version left by an earlier run must not
# hide this one.
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --reinstall "$deb"
for f in "$("$PG_CONFIG" --pkglibdir)/quantile.so" "$("$PG_CONFIG" --sharedir)/extension/quantile.control"; do
  owner=$(dpkg -S "$f" | cut -d: -f1)
  [ "$owner" = "$pkg" ] || { echo "$f belongs to '$owner', not $pkg" >&2; exit 1; }
done

server_start ""
psql -X -q -v ON_ERROR_STOP=1 -h "$tmp" -p "$port" -U "$dbuser" -d postgres -At \
  -c "CREATE EXTENSION quantile" \
  -c "SELECT extversion FROM pg_extension WHERE extname = 'quantile'" \
  -c "SELECT approx_quantile(x, 0.5), approx_rank(x, 100) FROM generate_series(1, 400) x" \
  | tee "$tmp/check.out"
[ "$(cat "$tmp/check.out")" = "$(printf "0.3.0\n200|0.25")" ]
server_stop

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 remove -y -qq "$pkg"
[ ! -e "$("$PG_CONFIG" --pkglibdir)/quantile.so" ]
echo "$pkg: built, installed with apt-get, CREATE EXTENSION quantile works, removed"
