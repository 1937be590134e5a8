#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as a packager builds them (build type None with
# dpkg-buildflags, prefix /usr; warnings as errors here, so that the
# hardening flags' warnings cannot creep in): checked by lintian, installed
# with dpkg -i, the installed rtp-probe, manual page and completion tried,
# the consumer built against /usr through find_package and pkg-config, and
# the packages removed again (purged: nothing of theirs stays).
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${QUORIN_PACKAGE_BUILD_DIR:-build/package}
packages=(rtp-probe libquorin-socketwrapper-dev "libquorin-socketwrapper$(
  sed -n 's/^project(quorin_socketwrapper VERSION \([0-9]*\)\..*/\1/p' CMakeLists.txt)")
version=$(sed -n 's/^project(quorin_socketwrapper VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

for package in "${packages[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii'; then
    echo "packages: $package is installed already; remove it first (dpkg --purge $package)" >&2
    exit 1
  fi
done

echo "-- build (None, dpkg-buildflags, prefix /usr)"
eval "$(dpkg-buildflags --export=sh)"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DQUORIN_WERROR=ON -DQUORIN_BUILD_TESTS=OFF -DQUORIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j8
rm -f "$build_dir"/*.deb
(cd "$build_dir" && cpack -G DEB >/dev/null)
debs=()
for package in "${packages[@]}"; do
  deb="$build_dir/${package}_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || { echo "packages: $deb was not made" >&2; exit 1; }
  debs+=("$deb")
done

echo "-- lintian"
lintian --allow-root --fail-on error "${debs[@]}"

work=$(mktemp -d)
remove_packages() {
  dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap remove_packages EXIT

echo "-- dpkg -i"
dpkg -i "${debs[@]}" >/dev/null
expected="rtp-probe $version
libquorin_socketwrapper $version"
if [ "$(/usr/bin/rtp-probe --version)" != "$expected" ]; then
  echo "packages: the installed rtp-probe --version says '$(/usr/bin/rtp-probe --version)'" >&2
  exit 1
fi
if readelf -d /usr/bin/rtp-probe | grep -q 'R\(UN\)\{0,1\}PATH'; then
  echo "packages: the installed rtp-probe carries a library search path" >&2
  exit 1
fi
/usr/bin/rtp-probe --count 200 --rate 5000 --quiet >/dev/null
[ "$(man -w rtp-probe)" = /usr/share/man/man1/rtp-probe.1.gz ]
# One page a call: given two compressed pages, mandoc reads the second as it is.
for page in rtp-probe rtp-probe-plot; do
  mandoc -T lint -W warning "/usr/share/man/man1/$page.1.gz"
done
bash -c 'source /usr/share/bash-completion/completions/rtp-probe && complete -p rtp-probe' \
  >/dev/null

echo "-- consumer against /usr"
cmake -S .ci/consumer -B "$work/cmake-build" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/quorin_consumer" >/dev/null 2>&1
# shellcheck disable=SC2046  # the flags are meant to split into words
c++ -std=c++17 -o "$work/pkg-consumer" .ci/consumer/main.cpp \
  -DQUORIN_EXPECTED_VERSION="\"$(pkg-config --modversion quorin_socketwrapper)\"" \
  $(pkg-config --cflags --libs quorin_socketwrapper)
"$work/pkg-consumer" >/dev/null 2>&1

echo "-- dpkg --purge"
dpkg --purge "${packages[@]}" >/dev/null
for file in /usr/bin/rtp-probe /usr/include/SocketWrapper.h \
    "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libquorin_socketwrapper.so.${version%%.*}"; do
  if [ -e "$file" ]; then
    echo "packages: $file is still there after dpkg --purge" >&2
    exit 1
  fi
done
echo "packages: OK (${debs[*]##*/})"
