#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the default build into a fresh prefix and builds and runs a small
# consumer against it twice: through find_package and through pkg-config. A
# missing or stale install rule fails here.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${QUORIN_BUILD_DIR:-build/default}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake --preset default
fi
cmake --build "$build_dir" -j8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
pc_file=$(find "$prefix" -name quorin_socketwrapper.pc | head -n 1)
if [ -z "$pc_file" ]; then
  echo "no quorin_socketwrapper.pc installed" >&2
  exit 1
fi
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc_file")
libdir=$(pkg-config --variable=libdir quorin_socketwrapper)
# The SONAME carries the major version: a new major is a new binary interface.
major=$(sed -n 's/^project(quorin_socketwrapper VERSION \([0-9]*\)\..*/\1/p' CMakeLists.txt)

echo "-- installed shared libraries carry their SONAME"
for library in quorin_socketwrapper quorin_platform; do
  real=$(readlink -f "$libdir/lib$library.so")
  soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  if [ "$soname" != "lib$library.so.$major" ] || [ ! -e "$libdir/$soname" ]; then
    echo "lib$library: SONAME '$soname' missing or not installed" >&2
    exit 1
  fi
done

echo "-- consumer through find_package"
cmake -S .ci/consumer -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/quorin_consumer"

echo "-- the package refuses another major version"
if cmake -S .ci/consumer -B "$work/wrong-version" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUORIN_REQUIRED_VERSION=$((major + 1)).0 >/dev/null 2>&1; then
  echo "find_package accepted version $((major + 1)).0 of a $major.x package" >&2
  exit 1
fi

echo "-- consumer through pkg-config"
pkg-config --exists --print-errors quorin_socketwrapper
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -o "$work/pkg-consumer" .ci/consumer/main.cpp \
  -DQUORIN_EXPECTED_VERSION="\"$(pkg-config --modversion quorin_socketwrapper)\"" \
  $(pkg-config --cflags --libs quorin_socketwrapper) -Wl,-rpath,"$libdir"
"$work/pkg-consumer"
echo "install-consumer: OK"
