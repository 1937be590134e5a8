#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The shared library exports its public API and nothing else: the public
# members of SocketWrapper, its constructors and destructors, its vtable and
# typeinfo. Private helpers, std:: instantiations and platform symbols that
# show up in the dynamic symbol table fail here, as does a public member
# that went missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${QUORIN_BUILD_DIR:-build/default}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake --preset default
fi
cmake --build "$build_dir" -j8 --target quorin_socketwrapper
library="$build_dir/socketwrapper/libquorin_socketwrapper.so"

# Mangled, so that a changed signature counts as a change of the API.
public_api=(
  _ZN13SocketWrapperC1Ev                                              # SocketWrapper()
  _ZN13SocketWrapperD0Ev                                              # ~SocketWrapper(), deleting
  _ZN13SocketWrapperD1Ev                                              # ~SocketWrapper()
  _ZN13SocketWrapper8setParamE10Sock_param
  _ZN13SocketWrapper8getParamEP10Sock_param
  _ZN13SocketWrapper7setSockEv
  _ZN13SocketWrapper10createSockEv
  _ZN13SocketWrapper13setUdpConnectEv
  _ZN13SocketWrapper8dumpAddrEP8sockaddr
  _ZN13SocketWrapper13setRxCallBackEPvPFiS0_RKN7android2spINS1_7ABufferEEEE
  _ZN13SocketWrapper13receiveThreadEPv
  _ZN13SocketWrapper8readSockEiRKN7android2spINS0_7ABufferEEE
  _ZN13SocketWrapper9writeSockERKN7android2spINS0_7ABufferEEE
  _ZN13SocketWrapper14writeSockBatchEPKN7android2spINS0_7ABufferEEEm
  _ZN13SocketWrapper9setRxInfoEj
  _ZN13SocketWrapper8setRxGroEb
  _ZN13SocketWrapper6setEcnEj
  _ZN13SocketWrapper8getStatsEP10Sock_stats
  _ZTV13SocketWrapper                                                 # vtable
  _ZTI13SocketWrapper                                                 # typeinfo
  _ZTS13SocketWrapper                                                 # typeinfo name
)
# Other forms of the same members that a compiler may or may not emit.
also_allowed=(
  _ZN13SocketWrapperC2Ev
  _ZN13SocketWrapperD2Ev
)

mapfile -t exported < <(nm -D --defined-only "$library" | awk 'NF == 3 { print $3 }' | sort -u)

status=0
for symbol in "${exported[@]}"; do
  if ! printf '%s\n' "${public_api[@]}" "${also_allowed[@]}" | grep -qxF -- "$symbol"; then
    echo "exported but not public API: $symbol ($(echo "$symbol" | c++filt))" >&2
    status=1
  fi
done
for symbol in "${public_api[@]}"; do
  if ! printf '%s\n' "${exported[@]}" | grep -qxF -- "$symbol"; then
    echo "public API not exported: $symbol ($(echo "$symbol" | c++filt))" >&2
    status=1
  fi
done
if [ "$status" -eq 0 ]; then
  echo "symbols: ${#exported[@]} exported, all of them public API"
fi
exit "$status"
