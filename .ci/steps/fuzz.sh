#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A short libFuzzer run of every fuzz target: a crash, a broken property, a
# leak or any sanitizer report fails CI. fuzz/README.md says how to run longer.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${QUORIN_FUZZ_SECONDS:-45}"
cmake --preset fuzz
cmake --build --preset fuzz

build=build/fuzz
artifacts="$build/artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$artifacts"

# Seeds for the receive path that a run starting from short inputs would take
# long to reach: an empty datagram, a short one, exactly 4096 bytes, and more;
# a datagram of 4 bytes read without receive information; ten datagrams
# queued together (two reads) with all of it on: empty, short, exactly 4096
# bytes, longer, and empty ones after the input ends; and a frame of 7
# datagrams of 1200 bytes (the last 1000) sent segmented, received coalesced.
seeds="$work/receive_fuzzer"
mkdir -p "$seeds"
printf '\x00abcd' >"$seeds/sequence"
{
  printf '\xc7\xb0\x04'
  head -c 8200 /dev/zero | tr '\0' 'e'
} >"$seeds/segmented"
{
  printf '\x4f\x00\x00\x03\x00abc\x00\x10'
  head -c 4096 /dev/zero | tr '\0' 'c'
  printf '\x68\x10'
  head -c 4200 /dev/zero | tr '\0' 'd'
  printf '\x04\x00wxyz'
} >"$seeds/batch"
: >"$seeds/empty"
printf 'abc' >"$seeds/three"
head -c 4096 /dev/zero | tr '\0' 'a' >"$seeds/capacity"
head -c 5000 /dev/zero | tr '\0' 'b' >"$seeds/beyond"

# Seeds for the capture frame parser, whose headers a run from short inputs
# would take long to build: RTP in UDP in IPv4 behind Ethernet with two VLAN
# tags, and in IPv6 behind a Linux cooked v2 header. The fuzzer reads the
# link layer from the last byte and the bytes cut off from the two before.
frames="$work/probe_capture_frame_fuzzer"
mkdir -p "$frames"
zeros15='\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
rtp='\x80\x00\x00\x01\x00\x00\x00\xa0\x00\x00\x12\x34'"$(printf '\\xd5%.0s' {1..20})"
udp='\x9c\x40\x13\x8c\x00\x28\x00\x00'
ipv4='\x45\xb8\x00\x3c\x00\x00\x40\x00\x40\x11\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x02'
ipv6='\x60\x00\x00\x00\x00\x28\x11\x40'"$zeros15"'\x01'"$zeros15"'\x02'
vlans='\x88\xa8\x00\x64\x81\x00\x20\x07\x08\x00'
printf "\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01$vlans$ipv4$udp$rtp\x00\x00\x02" \
  >"$frames/ethernet_vlans_ipv4"
printf "\x86\xdd\x00\x00\x00\x00\x00\x01\x00\x01\x00\x06\x02\x00\x00\x00\x00\x01\x00\x00" \
  >"$frames/sll2_ipv6"
printf "$ipv6$udp$rtp\x10\x00\x07" >>"$frames/sll2_ipv6"

# A small quarantine keeps the resident size flat over many short lives.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
for target in "$build"/fuzz/*_fuzzer; do
  name="$(basename "$target")"
  mkdir -p "$work/$name"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  if [ "$name" = receive_fuzzer ]; then options+=(-max_len=9000); fi
  log="$work/$name.log"
  echo "-- $name, ${seconds} s"
  if "$target" "${options[@]}" "$work/$name" >"$log" 2>&1; then
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::)' "$log" || true
  else
    echo "$name FAILED; artifacts in $artifacts" >&2
    tail -n 60 "$log" >&2
    status=1
  fi
done
exit "$status"
