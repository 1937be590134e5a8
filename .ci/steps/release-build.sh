#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Release configuration, as a packager builds it, with warnings as errors
# on gcc and clang: -O3 draws warnings (-Wnull-dereference among them) that the
# presets' -O2 does not, and Debian's preprocessor flags (_FORTIFY_SOURCE)
# mark results that must not be ignored. Builds only; the presets' runs test
# the code.
set -euo pipefail
cd "$(dirname "$0")/../.."

for compiler in gcc clang; do
  case "$compiler" in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
  esac
  build_dir=build/release-$compiler
  echo "-- Release, $compiler, Debian's preprocessor flags, warnings as errors"
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DQUORIN_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS)" >/dev/null
  cmake --build "$build_dir" -j8
done
echo "release-build: OK"
