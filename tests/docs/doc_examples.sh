#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# shellcheck disable=SC2154  # start() sets each run's pid variable by its name
# Tries every example of README.md and docs/*.md: each shell and C++ block, and
# the CMake one, has a way to be tried below, found by the file and its first
# line; a block without one fails the test, so that a new example is tried
# too. Shell examples run their own command lines, as the manual writes them,
# inside a network namespace of their own (loopback, and 192.0.2.2 on it for
# the examples between two hosts), so that their fixed ports meet nobody and
# nothing leaves the machine; a run without an end is ended by SIGINT, as its
# user would end it. The few examples that are not run here say why.
#
#   doc_examples.sh SOURCE_DIR BUILD_DIR [CXXFLAGS]
#
# CXXFLAGS: the build's own (a sanitizer's), for the programs the examples make.
#
# Needs root (namespaces); exits 77 (skipped) without.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
tools_dir=$build_dir/tools
cxx_flags=${3:-}

if [ -z "${QUORIN_DOC_EXAMPLES_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
    echo "doc_examples: skipped: needs root and unshare for a namespace of its own"
    exit 77
  fi
  export QUORIN_DOC_EXAMPLES_INSIDE=1
  exec unshare --net --mount bash "$0" "$@"
fi
ip link set lo up
ip addr add 192.0.2.2/32 dev lo

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
export PATH="$tools_dir:$source_dir/tools/rtp_probe:$PATH"
failures=0

fail() {
  echo "FAIL $current: $*" >&2
  failures=$((failures + 1))
}
note() { echo "  $current: $*"; }

# The fenced blocks of a file: "LINE LANG" on one line each, their text in
# $work/blocks/FILE-LINE.
extract() {
  local file=$1
  awk -v out="$work/blocks/$(echo "$file" | tr '/' '_')" '
    /^```/ {
      if (!inside) { inside = 1; lang = substr($0, 4); start = NR; name = out "-" NR; printf "" > name; print start, lang }
      else { inside = 0; close(name) }
      next
    }
    inside { print > name }' "$source_dir/$file"
}

# The commands of a shell block, one a line: continued lines joined, comment
# lines left out.
commands() {
  sed -e ':a' -e '/\\$/N; s/\\\n *//; ta' "$1" | grep -v '^ *#' | grep -v '^ *$' || true
}

# Waits until `file` holds `text`, at most `seconds`.
wait_for() {
  local file=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Runs command line `$1` in the background, its output in $work/$2.out and
# $work/$2.err; its pid in the variable named $2.
start() {
  bash -c "exec $1" >"$work/$2.out" 2>"$work/$2.err" &
  printf -v "$2" '%s' $!
}

# Ends a run begun by start as its user would (Ctrl-C) and waits for it.
interrupt() {
  kill -INT "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# --- The ways to try each example ---------------------------------------

# CI runs the README's two commands as written: .ci/run holds them verbatim.
try_ci_command() {
  local line
  line=$(commands "$1")
  grep -qxF -- "$line" "$source_dir/.ci/run" || fail "not run by .ci/run: $line"
  note "run by .ci/run as written"
}

# A C++ fragment compiled and run: its statements in a function of its own
# with the names it leaves undeclared (the object, its record, a cookie, a
# buffer, a frame), a function it defines at file scope. Run inside the
# namespace, where its ports are free.
try_cpp() {
  local block=$1 name=$2
  local source="$work/$name.cpp"
  # "int onPacket(void* cookie, ...) {" at the left margin; not "if (...) {".
  local definition='/^[A-Za-z_][A-Za-z0-9_:<>]* [A-Za-z_][A-Za-z0-9_]*\(.*\) \{$/'
  {
    echo '#include <SocketWrapper.h>'
    echo '#include <arpa/inet.h>'
    echo '#include <string>'
    echo '#include <vector>'
    echo "namespace $name {"
    grep -q '^int onPacket(' "$block" ||
      echo 'int onPacket(void*, const android::sp<android::ABuffer>&) { return 0; }'
    echo 'std::vector<android::sp<android::ABuffer>> packetize(int) {'
    echo '  return {new android::ABuffer(100), new android::ABuffer(100)};'
    echo '}'
    # Definitions at the left margin go to file scope.
    awk "$definition"' { inside = 1 } inside { print } inside && /^\}$/ { inside = 0 }' "$block"
    echo 'void run() {'
    grep -q 'sp<SocketWrapper> stream' "$block" ||
      echo '  android::sp<SocketWrapper> stream = new SocketWrapper();'
    grep -q 'Sock_param param' "$block" || {
      echo '  Sock_param param = {};'
      echo '  param.sockfd = -1;'
      echo '  inet_pton(AF_INET, "127.0.0.1", param.local_ip);  param.local_port = 5008;'
      echo '  inet_pton(AF_INET, "127.0.0.1", param.peer_ip);   param.peer_port = 5010;'
    }
    echo '  void* cookie = nullptr;'
    echo '  (void)cookie;'
    echo '  int picture = 0;'
    echo '  (void)picture;'
    echo '  android::sp<android::ABuffer> buffer = new android::ABuffer(100);'
    grep -q ' frame = ' "$block" ||
      echo '  std::vector<android::sp<android::ABuffer>> frame = packetize(0);'
    awk "$definition"' { inside = 1 } !inside { print "  " $0 } inside && /^\}$/ { inside = 0 }' "$block"
    echo '  stream->setRxCallBack(nullptr, nullptr);'
    echo '}'
    echo "}  // namespace $name"
    echo "int main() { $name::run(); return 0; }"
  } >"$source"
  # shellcheck disable=SC2086  # the flags are meant to split into words
  if ! c++ -std=c++17 -Wall -Wno-unused-variable $cxx_flags -o "$work/$name" "$source" \
      -I"$source_dir/socketwrapper/include" -I"$build_dir/socketwrapper/include" \
      -I"$source_dir/platform/include" -L"$build_dir/socketwrapper" -L"$build_dir/platform" \
      -lquorin_socketwrapper -lquorin_platform -pthread \
      -Wl,-rpath,"$build_dir/socketwrapper:$build_dir/platform" 2>"$work/$name.log"; then
    fail "does not compile: $(head -n 20 "$work/$name.log")"
    return
  fi
  if ! timeout 20 "$work/$name" >"$work/$name.run" 2>&1; then
    fail "compiled, but its run failed: $(tail -n 5 "$work/$name.run")"
    return
  fi
  note "compiled and run"
}

# The README's CMake lines in a project of their own, against an install of
# this build.
try_cmake() {
  local project="$work/cmake-example"
  mkdir -p "$project"
  cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
  {
    echo 'cmake_minimum_required(VERSION 3.16)'
    echo 'project(app CXX)'
    echo 'set(CMAKE_CXX_STANDARD 17)'
    echo 'add_executable(app main.cpp)'
    cat "$1"
  } >"$project/CMakeLists.txt"
  echo '#include <SocketWrapper.h>
int main() { android::sp<SocketWrapper> stream = new SocketWrapper(); return 0; }' >"$project/main.cpp"
  if cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
      -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$cxx_flags" >/dev/null &&
      cmake --build "$project/build" >/dev/null && "$project/build/app" >/dev/null 2>&1; then
    note "configured, built and run against an install of this build"
  else
    fail "the CMake lines do not build a program against the installed package"
  fi
}

# The trace markers, viewed as the manual says; the view has no end, so it is
# given 5 s.
try_trace() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  mkdir -p "$work/trace/build/default/tools"
  ln -sf "$tools_dir/rtp-probe" "$work/trace/build/default/tools/rtp-probe"
  (
    cd "$work/trace"
    bash -c "${lines[0]}" && bash -c "${lines[1]}" || exit 1
    bash -c "${lines[2]}" >/dev/null 2>&1
    timeout 5 stdbuf -oL bash -c "${lines[3]}" >markers || true
    wait
  ) || { fail "the trace file system could not be set up"; return; }
  if grep -q 'RTS-SOCKWRP' "$work/trace/markers"; then
    note "run; $(wc -l <"$work/trace/markers") markers seen"
  else
    fail "no RTS-SOCKWRP marker in the trace"
  fi
}

# The first examples of the manual: each pair of receiver and sender together,
# the loopback run, and analyze on a capture of the first pair.
try_intro() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  local capture=""
  if command -v dumpcap >/dev/null; then
    start "dumpcap -i lo -f 'udp port 5004' -w $work/call.pcapng" capture
    wait_for "$work/capture.err" "File:" 10 || true
  fi
  start "${lines[0]}" recv1
  wait_for "$work/recv1.err" "receiving on" 10 || fail "${lines[0]}: not ready"
  start "${lines[2]}" recv2
  bash -c "${lines[1]}" >"$work/send1.out" 2>&1 || fail "${lines[1]}: $(tail -n 3 "$work/send1.out")"
  wait "$recv1" || fail "${lines[0]}: exit $? ($(tail -n 3 "$work/recv1.err"))"
  grep -q 'received      1000 packets' "$work/recv1.out" || fail "${lines[0]}: not all 1000 received"
  bash -c "${lines[3]}" >"$work/json.out" 2>&1 || fail "${lines[3]}: $(tail -n 3 "$work/json.out")"
  grep -q '"exit_status": 0' "$work/json.out" || fail "${lines[3]}: no JSON report"
  if [ -n "$capture" ]; then
    sleep 1  # dumpcap writes what it has read some time after.
    interrupt "$capture"
    (cd "$work" && bash -c "${lines[4]}") >"$work/analyze.out" 2>&1 ||
      fail "${lines[4]}: $(tail -n 3 "$work/analyze.out")"
    grep -q 'received      1000 packets' "$work/analyze.out" ||
      fail "${lines[4]}: the capture's 1000 packets not reported"
  fi
  # Nothing comes from the peer it names: it runs its 10 s and says so.
  wait "$recv2" && fail "${lines[2]}: received from a peer that sent nothing"
  grep -q 'received      0 packets' "$work/recv2.out" || fail "${lines[2]}: no report"
  note "run: the pairs together, analyze on a capture of the first${capture:+ (dumpcap)}"
}

# Two hosts, here one namespace holding 192.0.2.2: both ends as written, ended
# by Ctrl-C after a few interval lines.
try_two_hosts() {
  local receive send
  receive=$(commands "$1")
  send=$(commands "$2")
  start "$receive" far
  wait_for "$work/far.err" "receiving on" 10 || fail "$receive: not ready"
  start "$send" near
  wait_for "$work/far.out" "SSRC" 10 || fail "$receive: no interval line"
  interrupt "$near"
  interrupt "$far"
  grep -q '^result:' "$work/near.out" || fail "$send: no report after Ctrl-C"
  grep -q '^result:' "$work/far.out" || fail "$receive: no report after Ctrl-C"
  note "run in the namespace, 192.0.2.2 on its loopback; both ended by Ctrl-C"
}

# rtpbin's pipelines against rtp-probe, both ways; rtpbin never ends by itself.
try_rtpbin() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  if ! command -v gst-launch-1.0 >/dev/null; then
    note "not run: gst-launch-1.0 missing (scripts/install-deps.sh --peers)"
    return
  fi
  start "${lines[0]} --count 100" probe
  wait_for "$work/probe.err" "receiving on" 10 || fail "${lines[0]}: not ready"
  start "${lines[1]}" gst
  wait "$probe" || fail "${lines[0]} --count 100: exit $? ($(tail -n 3 "$work/probe.err"))"
  interrupt "$gst"
  start "${lines[2]}" gst
  sleep 1
  start "${lines[3]}" sender
  sleep 3
  interrupt "$sender"
  interrupt "$gst"
  grep -q '^result:' "$work/sender.out" || fail "${lines[3]}: no report"
  note "run; the receiver took --count 100 to end, the rest ended by Ctrl-C"
}

# The CSV of a receiver that a sender of the probe fed, and its picture.
try_csv() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  (
    cd "$work"
    start "${lines[0]}" csv
    wait_for "$work/csv.err" "receiving on" 10 || exit 1
    rtp-probe send --peer 127.0.0.1:5004 --count 300 --rate 1000 --quiet >/dev/null 2>&1
    interrupt "$csv"
    [ "$(wc -l <run.csv)" -eq 301 ] || exit 2
    if command -v gnuplot >/dev/null; then
      bash -c "${lines[1]}" >/dev/null 2>&1 || exit 3
      [ "$(head -c 4 run.png | tail -c 3)" = PNG ] || exit 3
    fi
  ) || { fail "step $? of the receiver, its CSV and the picture failed"; return; }
  note "run, fed by rtp-probe send; the picture drawn"
}

# A capture of a run, analyzed and compared with tshark.
try_capture() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  if ! command -v dumpcap >/dev/null || ! command -v tshark >/dev/null; then
    note "not run: dumpcap or tshark missing (scripts/install-deps.sh --peers)"
    return
  fi
  (
    cd "$work"
    start "${lines[0]}" dump
    wait_for "$work/dump.err" "File:" 10 || exit 1
    start "rtp-probe recv --local 127.0.0.1:5004 --count 300" pair
    wait_for "$work/pair.err" "receiving on" 10 || exit 1
    rtp-probe send --peer 127.0.0.1:5004 --count 300 --rate 1000 >/dev/null 2>&1 || exit 1
    wait "$pair" || exit 1
    sleep 1  # dumpcap writes what it has read some time after.
    interrupt "$dump"
    bash -c "${lines[1]}" >analyze.json 2>analyze.err || exit 2
    grep -q '"received": 300' analyze.json || exit 3
    bash -c "${lines[2]}" >tshark.out 2>&1 || exit 4
    grep -q 'RTP Streams' tshark.out || exit 4
  ) || {
    fail "step $? of capture, analyze and tshark failed: $(tail -n 3 "$work/analyze.err")"
    return
  }
  note "run on a capture of a recv and send pair"
}

# A call between a server and its client, the server's host a name in this
# namespace's hosts file; the call is ended by Ctrl-C after a few seconds.
try_call() {
  local -a lines
  mapfile -t lines < <(commands "$1")
  echo "192.0.2.2 probe.example.net" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  (
    cd "$work"
    bash -c "${lines[0]}" || exit 1
    start "${lines[1]}" server
    wait_for "$work/server.err" "5000" 10 || sleep 1
    start "${lines[2]}" client
    sleep 3
    interrupt "$client"
    interrupt "$server"
    [ -s "$work/client.out" ] || exit 2
  ) || { fail "step $? of key, server and call failed ($(tail -n 2 "$work/client.err"))"; return; }
  note "run, probe.example.net in the namespace's hosts file; the call ended by Ctrl-C"
}

# The metrics of a receiver, scraped once by hand.
try_metrics() {
  local line
  line=$(commands "$1")
  start "$line" metrics
  if wait_for "$work/metrics.err" "receiving on" 10 &&
      curl -sf http://192.0.2.2:9464/metrics >"$work/metrics.txt"; then
    note "run; $(grep -vc '^#' "$work/metrics.txt") series scraped with curl"
  else
    fail "$line: no metrics served ($(tail -n 2 "$work/metrics.err"))"
  fi
  interrupt "$metrics"
}

not_run() { note "not run here: $*"; }

# --- The examples ------------------------------------------------------------

mkdir -p "$work/blocks"
tried=0
for file in README.md $(cd "$source_dir" && ls docs/*.md); do
  while read -r line lang; do
    case "$lang" in sh | cpp | cmake | yaml) ;; *) continue ;; esac
    block="$work/blocks/$(echo "$file" | tr '/' '_')-$line"
    first=$(head -n 1 "$block")
    current="$file:$line"
    tried=$((tried + 1))
    case "$file|$first" in
      "README.md|scripts/install-deps.sh && cmake --workflow --preset build"*) try_ci_command "$block" ;;
      "README.md|scripts/install-deps.sh && cmake --workflow --preset default"*) try_ci_command "$block" ;;
      "README.md|find_package(quorin_socketwrapper"*) try_cmake "$block" ;;
      "README.md|android::sp<SocketWrapper> stream"*) try_cpp "$block" readme_usage ;;
      "docs/receive-information.md|stream->setRxInfo("*) try_cpp "$block" receive_information ;;
      "docs/receiving.md|stream->setRxGro(true);"*) try_cpp "$block" receiving_gro ;;
      "docs/sending-frames.md|std::vector<android::sp<android::ABuffer>> frame"*)
        try_cpp "$block" sending_frames ;;
      "docs/log-and-trace.md|mountpoint -q /sys/kernel/tracing"*) try_trace "$block" ;;
      "docs/rtp-probe.md|rtp-probe recv --local 127.0.0.1:5004 --count 1000"*) try_intro "$block" ;;
      "docs/rtp-probe.md|rtp-probe recv --local 0.0.0.0:5004 --interval 1"*) receive_block=$block ;;
      "docs/rtp-probe.md|rtp-probe send --peer 192.0.2.2:5004"*) try_two_hosts "$receive_block" "$block" ;;
      "docs/rtp-probe.md|# rtpbin sends PCMU"*) try_rtpbin "$block" ;;
      "docs/rtp-probe.md|rtp-probe recv --local 0.0.0.0:5004 --csv run.csv"*) try_csv "$block" ;;
      "docs/rtp-probe.md|openssl rand -hex 32 > call.key"*) try_call "$block" ;;
      "docs/rtp-probe.md|dumpcap -i lo"*) try_capture "$block" ;;
      "docs/rtp-probe.md|rtp-probe recv --local 0.0.0.0:5004 --metrics"*) try_metrics "$block" ;;
      "docs/rtp-probe.md|scrape_configs:"*)
        not_run "Prometheus's own configuration; ProbePrometheusTest scrapes with one like it" ;;
      "docs/rtp-probe.md|rtp-probe recv --local 127.0.0.1:7004 --count 1000000"*)
        not_run "a throughput run of a million packets (10 s of two busy cores); tried by hand" ;;
      *) fail "no way to try this example (its first line: $first): add one to $(basename "$0")" ;;
    esac
  done < <(extract "$file")
done

echo "doc_examples: $tried examples, $failures failed"
[ "$failures" -eq 0 ]
