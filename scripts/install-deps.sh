#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the project needs, by what is to be built:
#
#   scripts/install-deps.sh          the library, rtp-probe (libpcap for its
#                                    captures, cpp-httplib for its metrics
#                                    endpoint, libcrypto for the keys of its
#                                    calls) and the tests
#   scripts/install-deps.sh --bench  the above and the benchmarks' libraries
#                                    (Google Benchmark, libuv, Asio)
#   scripts/install-deps.sh --peers  the above without the benchmarks, and what
#                                    rtp-probe's picture and its tests against
#                                    other stacks use: gnuplot, nftables,
#                                    GStreamer, tshark and its dumpcap, strace,
#                                    irtt, and the Prometheus server that
#                                    scrapes it
#   scripts/install-deps.sh --ci     everything CI uses: all of the above and
#                                    clang with its sanitizer and fuzzer
#                                    runtimes, clang-tidy, clang-format, binutils,
#                                    and what builds and checks the Debian
#                                    packages and the manual page (dpkg-dev,
#                                    file, lintian, mandoc)
#
# Safe to run again: one package query, and nothing else, when all is present.
set -euo pipefail

core=(cmake g++ pkg-config googletest libgtest-dev libcli11-dev nlohmann-json3-dev iproute2
      libpcap-dev libcpp-httplib-dev libssl-dev)
bench=(libbenchmark-dev libuv1-dev libasio-dev)
peers=(gnuplot-nox nftables gstreamer1.0-tools gstreamer1.0-plugins-base
       gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly tshark strace prometheus irtt)
ci=(clang libclang-rt-14-dev clang-tidy clang-format binutils dpkg-dev file lintian mandoc)

packages=("${core[@]}")
case "${1:-}" in
  "") ;;
  --bench) packages+=("${bench[@]}") ;;
  --peers) packages+=("${peers[@]}") ;;
  --ci) packages+=("${bench[@]}" "${peers[@]}" "${ci[@]}") ;;
  *)
    echo "usage: $0 [--bench | --peers | --ci]" >&2
    exit 2
    ;;
esac

mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" \
                           2>/dev/null | awk '$1 == "ii" { print $2 }')
missing=()
for package in "${packages[@]}"; do
  printf '%s\n' "${installed[@]}" | grep -qxF -- "$package" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
