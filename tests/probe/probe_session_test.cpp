// SPDX-License-Identifier: Apache-2.0
// rtp-probe's runs as a user sees them beyond one report: the RTCP session
// between a sender and a receiver process, interval lines, the per-packet
// CSV and its picture, signals, sends the library swallowed, datagrams the
// receiving socket dropped, and the receiver's memory under a long run and a
// flood of sources.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "probe_report_json.h"
#include "support/udp_peer.h"
#include "testkit/process_resources.h"
#include "testkit/text_scanner.h"
#include "wire/rtp_packet.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

json lastJsonLine(const ProbeOutcome& outcome) {
  const size_t end = outcome.out.find_last_not_of('\n');
  const size_t start = outcome.out.rfind('\n', end);
  const std::string line =
      outcome.out.substr(start == std::string::npos ? 0 : start + 1, end - start);
  json report = json::parse(line, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(report.is_discarded()) << "stdout: " << outcome.out << "\nstderr: " << outcome.err;
  return report;
}

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<uint8_t> probePacket(uint32_t ssrc, uint16_t sequence, size_t size,
                                 int64_t sendTimeNs) {
  std::vector<uint8_t> packet(size);
  rtp_probe::RtpHeader header;
  header.payloadType = 96;
  header.sequence = sequence;
  header.timestamp = static_cast<uint32_t>(sequence) * 90;
  header.ssrc = ssrc;
  rtp_probe::writeProbePacket(packet.data(), packet.size(), header, sendTimeNs);
  return packet;
}

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where RTCP travels: on the ports above, or on the RTP ports, where a
// receiver without --peer answers whoever sent the reports it heard.
enum class RtcpPorts { kPortAbove, kRtpPortToPeer, kRtpPortToSender };

class ProbeRtcpSessionTest : public ::testing::TestWithParam<RtcpPorts> {};

// The receiver answers the sender's reports; the sender reads the far end's
// loss and jitter and the round trip from them, without shared clocks.
TEST_P(ProbeRtcpSessionTest, SenderLearnsFarEndFiguresAndRoundTrip) {
  const bool mux = GetParam() != RtcpPorts::kPortAbove;
  const uint16_t receiverPort = freeRtpPort();
  const uint16_t senderPort = freeRtpPort();
  ASSERT_NE(0, receiverPort);
  ASSERT_NE(0, senderPort);
  // A large buffer, so that a loaded machine's scheduling drops nothing.
  std::vector<std::string> receive =
      words("recv --local " + address(receiverPort) +
            " --count 1500 --rcvbuf 4194304 --rtcp-interval 0.2 --json --quiet");
  std::vector<std::string> send =
      words("send --peer " + address(receiverPort) + " --local " + address(senderPort) +
            " --count 1500 --rate 3000 --rtcp-interval 0.2 --json --quiet");
  if (mux) {
    receive.push_back("--rtcp-mux");
    send.push_back("--rtcp-mux");
  }
  if (GetParam() == RtcpPorts::kRtpPortToPeer) {
    receive.insert(receive.end(), {"--peer", address(senderPort)});
  }
  ProbeProcess receiver(receive);
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent = runProbe(send);
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  ASSERT_EQ(0, sent.exitStatus) << sent.out << sent.err;
  ASSERT_EQ(0, received.exitStatus) << received.out << received.err;

  EXPECT_EQ(true, wholeReport(sent)["far_end_known"]);
  const json sender = wholeReport(sent)["rtcp"];
  EXPECT_GE(sender["sender_reports"].get<int>(), 2);
  EXPECT_GE(sender["receiver_reports"].get<int>(), 1);
  ASSERT_TRUE(sender["rtt_ms"].is_number()) << sent.out;
  EXPECT_GE(sender["rtt_ms"].get<double>(), 0.0);
  EXPECT_LT(sender["rtt_ms"].get<double>(), 100.0);
  EXPECT_EQ(0, sender["remote_lost"]);
  EXPECT_TRUE(sender["remote_jitter_ms"].is_number());

  const json receiverReport = wholeReport(received);
  EXPECT_EQ(1500, receiverReport["received"]);
  EXPECT_GE(receiverReport["rtcp"]["sender_reports"].get<int>(), 1);
  EXPECT_GE(receiverReport["rtcp"]["receiver_reports"].get<int>(), 1);
  // The sender's DLRR answers the receiver's extended reports: it learns
  // the round trip too.
  ASSERT_TRUE(receiverReport["rtcp"]["rtt_ms"].is_number()) << received.out;
  EXPECT_LT(receiverReport["rtcp"]["rtt_ms"].get<double>(), 100.0);
  // On the RTP port the reports are RTCP, never a stream of their own.
  ASSERT_EQ(1u, receiverReport["streams"].size());
  EXPECT_EQ(mux, receiverReport["rtcp_datagrams"].get<int>() > 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, ProbeRtcpSessionTest,
                         ::testing::Values(RtcpPorts::kPortAbove, RtcpPorts::kRtpPortToPeer,
                                           RtcpPorts::kRtpPortToSender),
                         [](const ::testing::TestParamInfo<RtcpPorts>& param) {
                           switch (param.param) {
                             case RtcpPorts::kPortAbove:
                               return "PortAbove";
                             case RtcpPorts::kRtpPortToPeer:
                               return "RtpPortToPeer";
                             case RtcpPorts::kRtpPortToSender:
                               break;
                           }
                           return "RtpPortToSender";
                         });

// Every run ends within moments of Ctrl-C or SIGTERM, a sleep of ten seconds
// between two packets included, and still reports.
TEST(ProbeSessionTest, SignalsEndEveryRunPromptly) {
  const uint16_t port = freeRtpPort();
  struct SignalCase {
    const char* name;
    std::vector<std::string> arguments;
    int signal;
  };
  const SignalCase cases[] = {
      {"loopback between slow packets", {"--rate", "0.1", "--count", "5"}, SIGINT},
      {"send between slow packets", {"send", "--peer", address(port), "--rate", "0.1"}, SIGTERM},
      {"recv waiting for packets", {"recv", "--local", address(port)}, SIGINT},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--json", "--quiet"});
    ProbeProcess probe(arguments);
    // Well into the first sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = Clock::now();
    probe.signal(c.signal);
    // The report's last key, not the exit, which a sanitizer may delay.
    EXPECT_TRUE(probe.waitForOutput("\"exit_status\"", kRunTimeout));
    EXPECT_LT(Clock::now() - signalled, std::chrono::milliseconds(500));
    const ProbeOutcome outcome = probe.finish(kRunTimeout);
    const json report = wholeReport(outcome);
    EXPECT_EQ(true, report["interrupted"]);
    EXPECT_EQ(report["exit_status"], outcome.exitStatus);
  }
}

// --interval with --json: one object per line for every interval, the report
// last, on a line of its own.
TEST(ProbeSessionTest, IntervalLinesAsJsonLinesBeforeTheReport) {
  const ProbeOutcome outcome =
      runProbe({"--count", "1200", "--rate", "2000", "--interval", "0.1", "--json", "--quiet"});
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  std::istringstream lines(outcome.out);
  std::string line;
  std::vector<json> intervals;
  json report;
  while (std::getline(lines, line)) {
    json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(object.is_discarded()) << line;
    if (object.contains("interval")) {
      intervals.push_back(object);
    } else {
      report = object;
    }
  }
  ASSERT_EQ("loopback", report["mode"]);
  ASSERT_GE(intervals.size(), 4u);
  uint64_t packets = 0;
  double previousEnd = 0;
  for (const json& interval : intervals) {
    EXPECT_DOUBLE_EQ(previousEnd, interval["interval"]["start_s"].get<double>());
    previousEnd = interval["interval"]["end_s"].get<double>();
    ASSERT_EQ(1u, interval["streams"].size());
    const json& stream = interval["streams"][0];
    EXPECT_EQ(report["ssrc"], stream["ssrc"]);
    EXPECT_EQ(0, stream["lost"]);
    EXPECT_GE(stream["jitter_ms"].get<double>(), 0.0);
    packets += stream["packets"].get<uint64_t>();
  }
  EXPECT_LE(packets, 1200u);
  EXPECT_GE(packets, 600u);
}

// A sender's interval lines add up to what it sent: the interval the end of
// the stream cuts short gets its line too.
TEST(ProbeSessionTest, SendIntervalLinesCoverTheWholeStream) {
  UdpPeer sink(Family::kV4);
  const ProbeOutcome outcome =
      runProbe({"send", "--peer", address(sink.port()), "--duration", "0.5", "--rate", "200",
                "--interval", "0.1", "--no-rtcp", "--json", "--quiet"});
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  std::istringstream lines(outcome.out);
  std::vector<json> intervals;
  json report;
  for (std::string line; std::getline(lines, line);) {
    json object = json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(object.is_discarded()) << line;
    (object.contains("interval") ? intervals.emplace_back(object) : report) = object;
  }
  ASSERT_EQ(100, report["sent"]);
  EXPECT_EQ(5u, intervals.size()) << outcome.out;
  uint64_t sent = 0;
  for (const json& interval : intervals) sent += interval["sent"].get<uint64_t>();
  EXPECT_EQ(100u, sent) << outcome.out;
}

// --csv writes a line per packet that rtp-probe-plot draws.
TEST(ProbeSessionTest, CsvHasALinePerPacketAndDrawsAPicture) {
  const std::string csv = ::testing::TempDir() + "probe_session_run.csv";
  const ProbeOutcome outcome =
      runProbe({"--count", "400", "--rate", "4000", "--csv", csv, "--json", "--quiet"});
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  std::ifstream file(csv);
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  EXPECT_EQ("arrival_s,ssrc,sequence,size,tos,latency_ms,jitter_ms,lost,payload_type,frame,late_ms",
            line);
  size_t rows = 0;
  uint64_t lastFrame = 0;
  while (std::getline(file, line)) {
    ++rows;
    unsigned long long seconds = 0;
    unsigned long long nanoseconds = 0;
    unsigned long long ssrc = 0;
    unsigned sequence = 0;
    unsigned size = 0;
    ASSERT_TRUE(quorin::testkit::TextScanner(line)
                    .decimal(&seconds)
                    .literal(".")
                    .decimal(&nanoseconds)
                    .literal(",")
                    .decimal(&ssrc)
                    .literal(",")
                    .decimal(&sequence)
                    .literal(",")
                    .decimal(&size)
                    .literal(",")
                    .ok())
        << line;
    EXPECT_LT(nanoseconds, 1000000000u) << line;
    EXPECT_EQ(report["ssrc"].get<unsigned long long>(), ssrc);
    EXPECT_EQ(1200u, size);
    EXPECT_NE(std::string::npos, line.find(",1200,184,")) << line;
    EXPECT_EQ(10, std::count(line.begin(), line.end(), ',')) << line;
    std::vector<std::string> fields(1);
    for (char c : line) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    ASSERT_EQ(11u, fields.size()) << line;
    EXPECT_EQ("96", fields[8]) << line;
    // A probe packet carries its send time; the stream's figures follow from
    // its second packet on, once the source is valid.
    EXPECT_FALSE(fields[5].empty()) << line;
    if (rows == 1) {
      for (size_t column : {6, 7, 9, 10}) EXPECT_TRUE(fields[column].empty()) << line;
      continue;
    }
    EXPECT_EQ(std::string::npos, line.find(",,")) << line;
    EXPECT_NE(',', line.back()) << line;
    // A frame per timestamp: the probe's come from its clock, so that two
    // packets sent within one tick of it share one.
    const uint64_t frame = std::stoull(fields[9]);
    EXPECT_TRUE(rows == 2 ? frame <= 1 : frame == lastFrame || frame == lastFrame + 1) << line;
    lastFrame = frame;
  }
  EXPECT_EQ(400u, rows);

  if (system("command -v gnuplot >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gnuplot is not installed (scripts/install-deps.sh --peers)";
  }
  const std::string png = ::testing::TempDir() + "probe_session_run.png";
  std::remove(png.c_str());
  const std::unique_ptr<ProbeProcess> plot = ProbeProcess::command({RTP_PROBE_PLOT_PATH, csv, png});
  const ProbeOutcome plotted = plot->finish(kRunTimeout);
  ASSERT_EQ(0, plotted.exitStatus) << plotted.err;
  std::ifstream picture(png, std::ios::binary);
  char signature[8] = {};
  picture.read(signature, sizeof(signature));
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), std::string(signature, sizeof(signature)));
}

// --frame sends each frame's packets in one batch: more than the 64 segments
// one system call takes, and all of them arrive, in order, a frame apart.
TEST(ProbeSessionTest, FramesLeaveInBatchesAndArriveWhole) {
  const ProbeOutcome outcome =
      runProbe({"--frame", "100", "--rate", "50", "--count", "1000", "--json", "--quiet"});
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  EXPECT_EQ(1000, report["sent"]);
  EXPECT_EQ(1000, report["received"]);
  EXPECT_EQ(0, report["reordered"]);
  EXPECT_EQ(1000, report["library"][0]["stats"]["sent_datagrams"]);
  // Frames go 20 ms apart, their packets back to back.
  EXPECT_GT(report["streams"][0]["max_gap_ms"].get<double>(), 15.0);
  EXPECT_GT(report["send_rate_pps"].get<double>(), 4000.0);
}

// recv --gro with a sender whose frames leave segmented: each frame of 30 in
// one read, which the report shows; without --gro a read takes 12 at most.
TEST(ProbeSessionTest, CoalescedReceiveTakesEachSegmentedFrameInOneRead) {
  for (const bool coalesced : {true, false}) {
    SCOPED_TRACE(coalesced ? "--gro" : "without --gro");
    const uint16_t port = freeLoopbackPort(AF_INET);
    std::vector<std::string> arguments = {"recv", "--local",   address(port), "--count",
                                          "300",  "--no-rtcp", "--json",      "--quiet"};
    if (coalesced) arguments.push_back("--gro");
    ProbeProcess receiver(arguments);
    ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
    const ProbeOutcome sender =
        runProbe({"send", "--peer", address(port), "--frame", "30", "--rate", "100", "--count",
                  "300", "--no-rtcp", "--quiet"});
    ASSERT_EQ(0, sender.exitStatus) << sender.err;
    const ProbeOutcome outcome = receiver.finishAfter(sender, kRunTimeout);
    ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
    const json report = wholeReport(outcome);
    EXPECT_EQ(300, report["received"]);
    EXPECT_EQ(0, report["lost"]);
    const json& stats = report["library"][0]["stats"];
    const double perCall = report["datagrams_per_receive_call"].get<double>();
    EXPECT_DOUBLE_EQ(static_cast<double>(stats["received_datagrams"].get<uint64_t>()) /
                         static_cast<double>(stats["receive_calls"].get<uint64_t>()),
                     perCall);
    if (coalesced) {
      EXPECT_DOUBLE_EQ(30.0, perCall);
      EXPECT_EQ(10, stats["coalesced_reads"]);
    } else {
      EXPECT_LE(perCall, 12.0);
      EXPECT_GT(perCall, 1.0) << "a frame's datagrams arrive together";
      EXPECT_EQ(0, stats["coalesced_reads"]);
    }
  }
}

// A socket the library could not connect is refused at the set-up, with the
// system's reason, before a packet is counted: nothing is sent, no report.
TEST(ProbeSessionTest, SocketTheLibraryCouldNotConnectFailsTheRunAtOnce) {
  struct RefusedCase {
    const char* name;
    const char* peer;
    const char* reason;
  };
  const RefusedCase cases[] = {
      {"broadcast without permission", "255.255.255.255:5004", "Permission denied"},
      {"link-local without a scope", "[fe80::1]:5004", "Invalid argument"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeOutcome outcome = runProbe({"send", "--peer", c.peer, "--count", "20", "--rate",
                                           "1000", "--no-rtcp", "--json", "--quiet"});
    EXPECT_EQ(1, outcome.exitStatus) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(std::string("rtp-probe: the library could not "
                                                              "set up a socket on ")))
        << outcome.err;
    EXPECT_NE(std::string::npos, outcome.err.find(std::string(": ") + c.reason + " (see its log)"))
        << outcome.err;
    EXPECT_EQ("", outcome.out) << "no report";
  }
}

// Datagrams the receiving socket dropped for a full buffer are told apart
// from the network's loss: with nothing lost on loopback, every loss is one.
TEST(ProbeSessionTest, KernelDropsApartFromNetworkLoss) {
  const uint16_t port = freeRtpPort();
  ProbeProcess receiver(
      {"recv", "--local", address(port), "--rcvbuf", "4096", "--no-rtcp", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer peer(Family::kV4);
  receiver.signal(SIGSTOP);
  const uint16_t kPackets = 300;
  for (uint16_t sequence = 0; sequence < kPackets; ++sequence) {
    peer.sendTo(port, probePacket(0x5EED, sequence, 1000, wallNs()));
  }
  receiver.signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The last one shows the receiver how far the stream went.
  peer.sendTo(port, probePacket(0x5EED, kPackets, 1000, wallNs()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  receiver.signal(SIGINT);
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  const json report = wholeReport(outcome);
  const int64_t drops = report["kernel_drops"].get<int64_t>();
  EXPECT_GT(drops, 0);
  EXPECT_EQ(kPackets + 1, report["received"].get<int64_t>() + drops);
  EXPECT_EQ(drops, report["lost"].get<int64_t>());
  EXPECT_EQ(1, outcome.exitStatus);
}

// A datagram longer than the library's buffer is counted as truncated, with
// its size on the wire, and its first bytes still make a packet of its stream.
TEST(ProbeSessionTest, TruncatedDatagramsKeepTheirSizeOnTheWire) {
  const uint16_t port = freeRtpPort();
  const std::string csv = ::testing::TempDir() + "probe_session_truncated.csv";
  ProbeProcess receiver({"recv", "--local", address(port), "--count", "3", "--csv", csv,
                         "--no-rtcp", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer peer(Family::kV4);
  peer.sendTo(port, probePacket(0x7A11, 1, 100, wallNs()));
  peer.sendTo(port, probePacket(0x7A11, 2, 5000, wallNs()));
  peer.sendTo(port, probePacket(0x7A11, 3, 100, wallNs()));
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
  const json report = wholeReport(outcome);
  EXPECT_EQ(1, report["truncated"]);
  EXPECT_EQ(3, report["received"]);
  EXPECT_EQ(5200, report["streams"][0]["bytes"]);
  EXPECT_EQ(1, report["library"][0]["stats"]["truncated_datagrams"]);
  std::ifstream file(csv);
  std::string lines;
  for (std::string line; std::getline(file, line);) lines += line + "\n";
  EXPECT_NE(std::string::npos, lines.find(",2,5000,")) << lines;
}

// The receiving process's memory stays flat through a long stream (half a
// million packets, four minutes at 2,000 packets/s, read four times on the
// way), where one entry per packet would add megabytes; a flood of 100,000
// sources fills the table of untracked sources to its bound, and a second
// flood of 100,000 others adds nothing to it.
TEST(ProbeSessionTest, ReceiverResidentSizeFlatOverALongRunAndAFloodOfSources) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory back: resident size tells nothing";
#endif
  const uint16_t port = freeRtpPort();
  ProbeProcess receiver({"recv", "--local", address(port), "--interval", "0.5", "--rtcp-interval",
                         "0.2", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer peer(Family::kV4);
  // Paced just enough that the receiver keeps up with most: what it holds,
  // not what the socket dropped, is measured.
  auto stream = [&](uint32_t firstSsrc, uint32_t sources, uint32_t packets) {
    for (uint32_t i = 0; i < packets; ++i) {
      const uint32_t ssrc = firstSsrc + i % sources;
      peer.sendTo(port, probePacket(ssrc, static_cast<uint16_t>(i / sources), 64, wallNs()));
      if (i % 128 == 127) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  stream(1, 64, 50000);  // Warm-up: the tracked streams exist.
  std::vector<long> readings = {testkit::residentKiBOf(receiver.pid())};
  for (int part = 0; part < 4; ++part) {
    stream(1, 1, 125000);
    readings.push_back(testkit::residentKiBOf(receiver.pid()));
  }
  stream(1000, 100000, 100000);
  const long firstFlood = testkit::residentKiBOf(receiver.pid());
  stream(0x40000000, 100000, 100000);
  const long secondFlood = testkit::residentKiBOf(receiver.pid());
  receiver.signal(SIGINT);
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  const json report = lastJsonLine(outcome);
  EXPECT_EQ(64u, report["streams"].size());
  EXPECT_GT(report["untracked_packets"].get<uint64_t>(), 0u);
  for (long reading : readings) {
    ASSERT_GT(reading, 0);
    EXPECT_LT(reading - readings[0], 1024)
        << "resident size grew by " << reading - readings[0] << " KiB";
  }
  // The table's bound at the default 10,000 streams: 40,960 sources.
  EXPECT_LT(firstFlood - readings[0], 32 * 1024)
      << "the first flood took " << firstFlood - readings[0] << " KiB";
  EXPECT_LT(secondFlood - firstFlood, 1024)
      << "the second flood took " << secondFlood - firstFlood << " KiB";
}

}  // namespace
}  // namespace test
}  // namespace quorin
