#!/bin/sh
# Builds and runs unittests/install_consumer against an installed quantile,
# once through its CMake package and once through pkg-config.
#
# usage: scripts/check-install.sh PREFIX WORKDIR
#   PREFIX   where quantile is installed (e.g. the --prefix of cmake --install, or /usr)
#   WORKDIR  a scratch directory for the consumer's builds (emptied first)
# CXX, CXXFLAGS and LDFLAGS from the environment apply to both builds.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 PREFIX WORKDIR" >&2; exit 2; }
prefix=$(cd "$1" && pwd)
work=$2
src=$(cd "$(dirname "$0")/../unittests/install_consumer" && pwd)
rm -rf "$work"
mkdir -p "$work"

echo "== CMake package under $prefix"
cmake -S "$src" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
cmake --build "$work/cmake"
"$work/cmake/install_consumer"

echo "== pkg-config under $prefix"
pcdir=$(dirname "$(find "$prefix/lib" "$prefix/share" -name quantile.pc 2>/dev/null | head -n 1)")
export PKG_CONFIG_PATH="$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
echo "pkg-config --cflags --libs quantile: $(pkg-config --cflags --libs quantile)"
${CXX:-c++} -std=c++20 -O2 ${CXXFLAGS:-} "$src/main.cc" $(pkg-config --cflags --libs quantile) \
  ${LDFLAGS:-} -o "$work/pkgconfig_consumer"
"$work/pkgconfig_consumer"
echo "== installed quantile works both ways"
