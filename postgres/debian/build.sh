#!/bin/sh
# Builds the Debian package of the extension, postgresql-MAJOR-quantile
# (MAJOR the server version that pg_config names, 15 on Debian 12), with
# dpkg-deb: the shared object and the extension's control and SQL files where
# PGXS installs them (`make install DESTDIR=...`), the README and the
# license. It depends on the server package of the same major version and on
# the libraries the shared object links (dpkg-shlibdeps). Install it with
#
#   apt-get install ./postgres/postgresql-15-quantile_0.3.0_amd64.deb
#
# after which `CREATE EXTENSION quantile` works in any database of that
# server.
#
# Usage: postgres/debian/build.sh [OUTDIR]      (default: postgres/)
# Prints the path of the package built. Also `make -C postgres deb`.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
out=$(cd "${1:-$here}" && pwd)
PG_CONFIG=${PG_CONFIG:-pg_config}
major=$("$PG_CONFIG" --version | sed 's/^PostgreSQL \([0-9]*\).*/\1/')
version=$(sed -n "s/^default_version = '\(.*\)'$/\1/p" "$here/quantile.control")
arch=$(dpkg --print-architecture)
pkg=postgresql-$major-quantile
[ -n "$version" ] || { echo "no default_version in quantile.control" >&2; exit 1; }
command -v dpkg-shlibdeps >/dev/null ||
  { echo "dpkg-shlibdeps not found: apt-get install dpkg-dev" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root
make -C "$here" PG_CONFIG="$PG_CONFIG" >&2
make -C "$here" PG_CONFIG="$PG_CONFIG" install DESTDIR="$root" >&2
doc=$root/usr/share/doc/$pkg
mkdir -p "$doc"
cp "$here/README.md" "$doc/README.md"
cp "$here/../LICENSE" "$doc/copyright"

# The libraries the shared object needs, as dpkg-shlibdeps names them (it
# reads debian/control from its working directory).
so=$root$("$PG_CONFIG" --pkglibdir)/quantile.so
mkdir -p "$stage/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$pkg" "$pkg" >"$stage/shlibs/debian/control"
libs=$(cd "$stage/shlibs" && dpkg-shlibdeps -O "-e$so" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: $pkg
Version: $version
Architecture: $arch
Maintainer: quantile developers <quantile@localhost>
Section: database
Priority: optional
Depends: postgresql-$major${libs:+, $libs}
Installed-Size: $(du -sk "$root/usr" | cut -f1)
Description: streaming quantile summaries for PostgreSQL $major
 The quantile extension: a stored summary type, quantile_stream, and
 parallel, combinable aggregates that estimate quantiles and ranks of a
 column in bounded memory with a guaranteed rank error (approx_quantile,
 approx_quantiles, approx_rank, approx_cdf, quantile_merge for rollups).
 After installing, run CREATE EXTENSION quantile in a database.
CONTROL

deb=$out/${pkg}_${version}_$arch.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >&2
echo "$deb"
