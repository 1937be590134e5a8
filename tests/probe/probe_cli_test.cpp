// SPDX-License-Identifier: Apache-2.0
// rtp-probe as a user runs it: bad arguments, the loopback run, a sender and
// a receiver as two processes, and a receiver fed by a hand-made RTP sender.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "probe_report_json.h"
#include "support/answering_cpu.h"
#include "support/udp_peer.h"

#include <SocketWrapperVersion.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

const char* const kLargeBuffer = "4194304";

int familyOf(Family family) { return family == Family::kV6 ? AF_INET6 : AF_INET; }

std::string loopbackAddress(Family family, uint16_t port) {
  const std::string portText = std::to_string(port);
  return family == Family::kV6 ? "[::1]:" + portText : "127.0.0.1:" + portText;
}

TEST(ProbeCliTest, BadArgumentsNameOptionAndValueWithStatus2) {
  struct BadArguments {
    std::vector<std::string> arguments;
    std::string message;  // The whole line on standard error.
  };
  const BadArguments cases[] = {
      {{"send", "--peer", "300.1.1.1:5004"},
       "rtp-probe: --peer: '300.1.1.1:5004': address '300.1.1.1' does not parse as IPv4"},
      {{"send", "--peer", "[::1::2]:5004"},
       "rtp-probe: --peer: '[::1::2]:5004': address '::1::2' does not parse as IPv6"},
      {{"send", "--peer", "[fe80::a%nosuch0]:5004"},
       "rtp-probe: --peer: '[fe80::a%nosuch0]:5004': scope 'nosuch0' is neither an interface "
       "index nor an interface of this host"},
      {{"send", "--peer", "[fe80::a%]:5004"},
       "rtp-probe: --peer: '[fe80::a%]:5004': scope '' is neither an interface index nor an "
       "interface of this host"},
      {{"send", "--peer", "::1:5004"},
       "rtp-probe: --peer: '::1:5004': an IPv6 address is written [ADDR]:PORT"},
      {{"recv", "--local", "127.0.0.1"}, "rtp-probe: --local: '127.0.0.1': expected ADDR:PORT"},
      {{"send", "--peer", "127.0.0.1:0"},
       "rtp-probe: --peer: '127.0.0.1:0': port 0 is outside 1..65535"},
      {{"recv", "--local", "[::1]:65536"},
       "rtp-probe: --local: '[::1]:65536': port 65536 is outside 1..65535"},
      {{"--dscp", "64"}, "rtp-probe: --dscp: '64' is outside 0..63"},
      {{"send", "--peer", "127.0.0.1:5004", "--rate", "0"},
       "rtp-probe: --rate: '0' is outside 0.01..1000000"},
      {{"--duration", "0"}, "rtp-probe: --duration: '0' is outside 0.001..2592000"},
      {{"--interval", "0.01"}, "rtp-probe: --interval: '0.01' is outside 0.1..86400"},
      {{"send", "--peer", "127.0.0.1:5004", "--rtcp-interval", "1e9"},
       "rtp-probe: --rtcp-interval: '1e9' is outside 0.1..3600"},
      {{"--frame", "0"}, "rtp-probe: --frame: '0' is outside 1..1024"},
      {{"--max-streams", "0"}, "rtp-probe: --max-streams: '0' is outside 1..1000000"},
      {{"--count", "1000000000000", "--rate", "0.01"},
       "rtp-probe: --count: 1000000000000 packets at 0.01 packets/s take longer than 2592000 "
       "seconds"},
      {{"--frame", "100", "--rate", "20000"},
       "rtp-probe: --frame: 100 packets at --rate 20000 exceed 1000000 packets/s"},
      {{"--csv", "/nonexistent/probe.csv"},
       "rtp-probe: --csv: '/nonexistent/probe.csv': No such file or directory"},
      // Options of another run are refused, wherever they stand.
      {{"--rate", "100", "recv", "--local", "127.0.0.1:5004"},
       "rtp-probe: --rate: does not apply to recv"},
      {{"recv", "--local", "127.0.0.1:5004", "--size", "100"},
       "rtp-probe: --size: does not apply to recv"},
      {{"--peer", "127.0.0.1:5004"}, "rtp-probe: --peer: does not apply to the loopback run"},
      {{"send", "--peer", "127.0.0.1:5004", "--gro"}, "rtp-probe: --gro: does not apply to send"},
      {{"--count", "1", "send", "--count", "2", "--peer", "127.0.0.1:5004"},
       "rtp-probe: --count: given both before and after send"},
      {{"--ipv6", "send", "--peer", "127.0.0.1:5004"},
       "rtp-probe: --ipv6: --peer '127.0.0.1:5004' is an IPv4 address"},
      // Before: accepted, and the mux dropped.
      {{"recv", "--local", "127.0.0.1:5004", "--peer", "127.0.0.1:6000", "--rtcp-mux", "--no-rtcp",
        "--duration", "0.5"},
       "rtp-probe: --rtcp-mux: cannot be given with --no-rtcp"},
      {{"--quiet", "--verbose"}, "rtp-probe: --verbose: cannot be given with --quiet"},
      {{"--log", "/nonexistent/probe.log"},
       "rtp-probe: --log: '/nonexistent/probe.log': No such file or directory"},
      {{"send", "--peer", "127.0.0.1:65535"},
       "rtp-probe: --peer: '127.0.0.1:65535' leaves no port above it for RTCP (use --rtcp-mux "
       "or --no-rtcp)"},
      {{"--ifname", "nosuchif0"}, "rtp-probe: --ifname: 'nosuchif0': no such interface"},
      {{"--count", "many"}, "rtp-probe: --count: 'many' is not a whole number"},
      {{"--size", "5000"}, "rtp-probe: --size: '5000' is outside 12..4096"},
      {{"recv", "--local", "127.0.0.1:5004", "--peer", "[::1]:5004"},
       "rtp-probe: --peer: '[::1]:5004' is not of the family of --local '127.0.0.1:5004'"},
      {{"send"}, "rtp-probe: --peer is required"},
      {{"recv", "--local", "127.0.0.1:5004", "--metrics", "127.0.0.1"},
       "rtp-probe: --metrics: '127.0.0.1': expected ADDR:PORT"},
      {{"send", "--peer", "127.0.0.1:5004", "--metrics", "127.0.0.1:9100"},
       "rtp-probe: --metrics: does not apply to send"},
      {{"recv", "--local", "127.0.0.1:5004", "--metrics-linger", "5"},
       "rtp-probe: --metrics-linger: needs --metrics"},
  };
  for (const BadArguments& c : cases) {
    SCOPED_TRACE(c.message);
    const ProbeOutcome outcome = runProbe(c.arguments);
    EXPECT_EQ(2, outcome.exitStatus);
    EXPECT_EQ(c.message + "\n", outcome.err);
    EXPECT_EQ("", outcome.out);
  }
}

// Each run's help describes the options as that run reads them.
TEST(ProbeCliTest, HelpOfEachRunDescribesItsOwnOptions) {
  struct Help {
    std::vector<std::string> arguments;
    std::string option;       // As the help's line begins.
    std::string description;  // How it reads there.
  };
  const Help cases[] = {
      {{"--help"}, "--count N", "RTP packets to send and receive"},
      {{"send", "--help"}, "--count N", "RTP packets to send"},
      {{"recv", "--help"}, "--count N", "RTP packets to receive, then stop"},
      {{"--help"}, "--json", "Print the report (and interval lines) as JSON"},
      {{"analyze", "--help"}, "--json", "Print the report as JSON"},
  };
  for (const Help& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.option);
    const ProbeOutcome outcome = runProbe(c.arguments);
    EXPECT_EQ(0, outcome.exitStatus);
    const size_t count = outcome.out.find("  " + c.option + " ");
    ASSERT_NE(std::string::npos, count) << outcome.out;
    const std::string line = outcome.out.substr(count, outcome.out.find('\n', count) - count);
    const std::string description = "  " + c.description;
    ASSERT_GT(line.size(), description.size()) << line;
    EXPECT_EQ(description, line.substr(line.size() - description.size())) << line;
    // Before: --no-rtcp{false}.
    EXPECT_EQ(std::string::npos, outcome.out.find('{')) << outcome.out;
  }
}

class ProbeLoopbackTest : public ::testing::TestWithParam<Family> {};

TEST_P(ProbeLoopbackTest, CarriesEveryPacketAndReportsIt) {
  std::vector<std::string> arguments = {"--count", "500", "--rate", "5000", "--json", "--quiet"};
  if (GetParam() == Family::kV6) arguments.push_back("--ipv6");
  const ProbeOutcome outcome = runProbe(arguments);
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  EXPECT_EQ(500, report["sent"]);
  EXPECT_EQ(500, report["received"]);
  EXPECT_EQ(0, report["lost"]);
  EXPECT_EQ(0, report["duplicated"]);
  EXPECT_EQ(0, report["reordered"]);
  EXPECT_GE(report["jitter_ms"].get<double>(), 0.0);
  EXPECT_LE(report["latency_ms"]["p50"].get<double>(), report["latency_ms"]["p99"].get<double>());
  EXPECT_LE(report["latency_ms"]["p99"].get<double>(), report["latency_ms"]["max"].get<double>());
  ASSERT_EQ(1u, report["streams"].size());
  // 500 packets from a start below 65536 always pass the wrap.
  EXPECT_EQ(1, report["streams"][0]["wraps"]);
  EXPECT_EQ(184, report["tos"]["value"]);
  EXPECT_EQ(GetParam() == Family::kV6 ? "IPV6_TCLASS" : "IP_TOS", report["tos"]["option"]);
  // What every packet carried on arrival, not the socket's setting.
  EXPECT_EQ(json({{"184", 500}}), report["received_tos"]);
  // The library's own byte sums, from its log, even with --quiet.
  ASSERT_EQ(2u, report["library"].size());
  EXPECT_EQ("sender", report["library"][0]["role"]);
  EXPECT_EQ(500 * 1200, report["library"][0]["data_usage"]["sent_bytes"]);
  EXPECT_EQ(500 * 1200, report["library"][1]["data_usage"]["received_bytes"]);
  EXPECT_EQ(0, report["slot_mismatches"]);
  EXPECT_EQ(QUORIN_SOCKETWRAPPER_VERSION_STRING, report["version"]);
  // --quiet keeps informational lines of the library off standard error.
  EXPECT_EQ(std::string::npos, outcome.err.find(" I [VT][SocketWapper]")) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Families, ProbeLoopbackTest, ::testing::Values(Family::kV4, Family::kV6),
                         FamilyParamName());

// The library's version is the one loaded, which a system may have updated
// apart from the tool: here a copy of it under a later version's file name.
TEST(ProbeCliTest, VersionNamesToolAndLoadedLibrary) {
  const std::string built = QUORIN_SOCKETWRAPPER_VERSION_STRING;
  const ProbeOutcome plain = runProbe({"--version"});
  EXPECT_EQ(0, plain.exitStatus);
  EXPECT_EQ("rtp-probe " + built + "\nlibquorin_socketwrapper " + built + "\n", plain.out);
  EXPECT_EQ("", plain.err);
  EXPECT_EQ(plain.out, runProbe({"send", "--version"}).out);

  char pattern[] = "/tmp/probe-library-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string directory = pattern;
  const std::string major = std::to_string(QUORIN_SOCKETWRAPPER_VERSION_MAJOR);
  const std::string later = major + ".99.1";
  const std::string copy = directory + "/libquorin_socketwrapper.so." + later;
  const std::string soname = directory + "/libquorin_socketwrapper.so." + major;
  std::ifstream source(QUORIN_LIBRARY_PATH, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << source.rdbuf();
  ASSERT_EQ(0, symlink(copy.c_str(), soname.c_str()));
  const ProbeOutcome updated =
      ProbeProcess::command({"env", "LD_LIBRARY_PATH=" + directory, RTP_PROBE_PATH, "--version"})
          ->finish(kRunTimeout);
  unlink(soname.c_str());
  unlink(copy.c_str());
  rmdir(directory.c_str());
  EXPECT_EQ(0, updated.exitStatus) << updated.err;
  EXPECT_EQ("rtp-probe " + built + "\nlibquorin_socketwrapper " + later +
                " (rtp-probe was built with " + built + ")\n",
            updated.out);
}

TEST(ProbeCliTest, TextReportWithoutStatusLineWhenNotATerminal) {
  const ProbeOutcome outcome = runProbe({"--count", "200", "--rate", "5000", "--size", "100"});
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.out.find("  sent          200 packets, 20000 bytes"));
  EXPECT_NE(std::string::npos, outcome.out.find("  lost          0\n"));
  EXPECT_NE(std::string::npos, outcome.out.find("type of service 0xb8 (DSCP 46)"));
  EXPECT_NE(std::string::npos, outcome.out.find("result: OK\n"));
  EXPECT_EQ(std::string::npos, outcome.out.find('\r'));
  // Nothing of the library's log breaks into the run's output.
  EXPECT_EQ("", outcome.err);
}

TEST(ProbeCliTest, LiveStatusLineOnATerminal) {
  ProbeProcess probe({"--count", "1500", "--rate", "2000", "--quiet"}, /*stdoutTerminal=*/true);
  const ProbeOutcome outcome = probe.finish(kRunTimeout);
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  EXPECT_NE(std::string::npos, outcome.out.find("\rsent ")) << outcome.out;
  EXPECT_NE(std::string::npos, outcome.out.find("lost so far 0")) << outcome.out;
  // The report begins on a cleared line.
  EXPECT_NE(std::string::npos, outcome.out.find("\r\033[Krtp-probe report")) << outcome.out;
}

class ProbeSendRecvTest : public ::testing::TestWithParam<Family> {};

TEST_P(ProbeSendRecvTest, SenderAndReceiverProcessesAgree) {
  const std::string address = loopbackAddress(GetParam(), freeLoopbackPort(familyOf(GetParam())));
  // A large buffer, so that a loaded machine's scheduling drops nothing.
  ProbeProcess receiver({"recv", "--local", address, "--count", "300", "--rcvbuf", kLargeBuffer,
                         "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  // Options before the subcommand count as the subcommand's own.
  const ProbeOutcome sent = runProbe({"--count", "300", "--rate", "5000", "--dscp", "10", "--ecn",
                                      "1", "--json", "send", "--peer", address});
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);

  ASSERT_EQ(0, sent.exitStatus) << sent.err;
  ASSERT_EQ(0, received.exitStatus) << received.err;
  const json sendReport = wholeReport(sent);
  const json receiveReport = wholeReport(received);
  EXPECT_EQ(300, sendReport["sent"]);
  EXPECT_EQ(41, sendReport["tos"]["value"]);
  EXPECT_TRUE(receiveReport["sent"].is_null());
  EXPECT_EQ(300, receiveReport["received"]);
  EXPECT_EQ(0, receiveReport["lost"]);
  ASSERT_EQ(1u, receiveReport["streams"].size());
  EXPECT_EQ(sendReport["ssrc"], receiveReport["streams"][0]["ssrc"]);
  EXPECT_EQ(sendReport["first_sequence"], receiveReport["streams"][0]["first_sequence"]);
  EXPECT_TRUE(receiveReport["latency_ms"].is_object());
  // DSCP 10 with ECT(1), as sent, whatever the receiving socket is set to.
  EXPECT_EQ(json({{"41", 300}}), receiveReport["received_tos"]);
}

INSTANTIATE_TEST_SUITE_P(Families, ProbeSendRecvTest, ::testing::Values(Family::kV4, Family::kV6),
                         FamilyParamName());

std::vector<uint8_t> rtp(uint32_t ssrc, uint16_t sequence) {
  return {0x80,
          0x60,
          static_cast<uint8_t>(sequence >> 8),
          static_cast<uint8_t>(sequence),
          0,
          0,
          static_cast<uint8_t>(sequence >> 8),
          static_cast<uint8_t>(sequence),
          static_cast<uint8_t>(ssrc >> 24),
          static_cast<uint8_t>(ssrc >> 16),
          static_cast<uint8_t>(ssrc >> 8),
          static_cast<uint8_t>(ssrc),
          0xAB};
}

// Without --peer the receiver's socket is adopted unconnected: two plain
// senders are both heard, each SSRC on its own, across the wrap.
TEST(ProbeCliTest, ReceiverHearsAnyRtpSender) {
  const uint16_t port = freeLoopbackPort(AF_INET);
  // --count counts RTP packets only.
  ProbeProcess receiver(
      {"recv", "--local", loopbackAddress(Family::kV4, port), "--count", "7", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer first(Family::kV4);
  UdpPeer second(Family::kV4);
  const uint8_t notRtp[] = {1, 2, 3};
  second.sendTo(port, notRtp, sizeof(notRtp));
  for (uint16_t sequence : {65534, 65535, 0, 0, 2}) first.sendTo(port, rtp(0x11111111, sequence));
  for (uint16_t sequence : {40, 41}) second.sendTo(port, rtp(0x22222222, sequence));
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);

  EXPECT_EQ(1, outcome.exitStatus) << "a packet was lost";
  const json report = wholeReport(outcome);
  EXPECT_EQ(8, report["datagrams"]);
  EXPECT_EQ(1, report["not_rtp"]);
  EXPECT_EQ(6, report["received"]);
  EXPECT_EQ(1, report["lost"]);
  EXPECT_EQ(1, report["duplicated"]);
  EXPECT_TRUE(report["latency_ms"].is_null());
  ASSERT_EQ(2u, report["streams"].size());
  EXPECT_EQ(0x11111111u, report["streams"][0]["ssrc"]);
  EXPECT_EQ(1, report["streams"][0]["wraps"]);
  EXPECT_EQ(0x22222222u, report["streams"][1]["ssrc"]);
  EXPECT_EQ(0, report["streams"][1]["lost"]);
}

// With --peer the library creates and connects the socket: only that peer is
// heard.
TEST(ProbeCliTest, ReceiverWithPeerHearsOnlyThatPeer) {
  const uint16_t port = freeLoopbackPort(AF_INET);
  UdpPeer peer(Family::kV4);
  UdpPeer stranger(Family::kV4);
  ProbeProcess receiver({"recv", "--local", loopbackAddress(Family::kV4, port), "--peer",
                         loopbackAddress(Family::kV4, peer.port()), "--count", "2", "--json",
                         "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  peer.sendTo(port, rtp(0x33333333, 1));
  stranger.sendTo(port, rtp(0x44444444, 1));
  peer.sendTo(port, rtp(0x33333333, 2));
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);

  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  ASSERT_EQ(1u, report["streams"].size());
  EXPECT_EQ(0x33333333u, report["streams"][0]["ssrc"]);
  EXPECT_EQ(2, report["received"]);
}

// Runs that do not deliver end with status 1 and still report.
TEST(ProbeCliTest, FailedRunsEndWithStatus1) {
  // The probe starts on this thread's CPU, which must answer a closed port.
  const AnsweringCpuPin answering(Family::kV4);
  if (!answering.skipReason().empty()) GTEST_SKIP() << answering.skipReason();
  const std::string nobody = loopbackAddress(Family::kV4, freeLoopbackPort(AF_INET));
  struct FailedRun {
    const char* name;
    std::vector<std::string> arguments;
    const char* key;
  };
  const FailedRun cases[] = {
      {"nothing arrives before --duration",
       {"recv", "--local", nobody, "--duration", "0.3", "--json", "--quiet"},
       "received"},
      {"nobody listens: the sends are refused",
       {"send", "--peer", nobody, "--count", "20", "--rate", "1000", "--json", "--quiet"},
       "send_failures"},
  };
  for (const FailedRun& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeOutcome outcome = runProbe(c.arguments);
    EXPECT_EQ(1, outcome.exitStatus) << outcome.err;
    const json report = wholeReport(outcome);
    EXPECT_TRUE(report.contains(c.key));
    EXPECT_EQ(1, report["exit_status"]);
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
