// SPDX-License-Identifier: Apache-2.0
// The library's log as a user of rtp-probe meets it: off the terminal by
// default, every line with --verbose or in --log's file, warnings and errors
// counted in the report and echoed so that no sender, a stranger included,
// decides how much lands on the terminal. And the run's own warnings: a far
// end that never reports, a rate that was not reached.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "probe_report_json.h"
#include "support/answering_cpu.h"
#include "support/udp_peer.h"
#include "testkit/text_scanner.h"

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

constexpr const char* kLibraryTag = "[VT][SocketWapper]";
constexpr const char* kRefusedSend = "writeSock: socket write failed Connection refused(111)";

std::vector<std::string> linesOf(const std::string& text, const std::string& holding) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(holding) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The messages a loopback run's library logs in every run, one of each kind.
const char* const kEveryRunLines[] = {
    " I [VT][SocketWapper]: SocketWrapper:enter",
    " I [VT][SocketWapper]: receiveThread:enter",
    " I [VT][SocketWapper]: ~SocketWrapper:dataUsage fd=",
    // A warning for the course the run takes on purpose: no interface asked for.
    " W [VT][SocketWapper]: skip to set network_id/ifname <= 0",
};

// Before: a default loopback run printed 36 library lines ahead of its report.
TEST(ProbeLogTest, LibraryLinesReachTheTerminalOnlyWhenAsked) {
  const std::string logFile = ::testing::TempDir() + "probe_log_every_line.log";
  std::remove(logFile.c_str());
  struct LogCase {
    const char* name;
    std::vector<std::string> extra;
    bool onTerminal;
    bool inFile;
  };
  const LogCase cases[] = {
      {"default", {}, false, false},
      {"--verbose", {"--verbose"}, true, false},
      {"--log", {"--log", logFile}, false, true},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--count", "300", "--rate", "5000", "--json"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const ProbeOutcome outcome = runProbe(arguments);
    ASSERT_EQ(0, outcome.exitStatus) << outcome.err;
    const json report = wholeReport(outcome);
    // The routine warning counts as the informational lines do.
    EXPECT_EQ(json({{"warnings", 0}, {"errors", 0}, {"last_error", nullptr}}),
              report["library_log"]);
    if (!c.onTerminal) {
      EXPECT_EQ("", outcome.err);
    }
    const std::string file = c.inFile ? readFile(logFile) : std::string();
    for (const char* line : kEveryRunLines) {
      EXPECT_EQ(c.onTerminal, outcome.err.find(line) != std::string::npos) << line;
      EXPECT_EQ(c.inFile, file.find(line) != std::string::npos) << line;
    }
  }
}

// Before: 100 error lines for 200 sends to a closed port, --quiet or not.
TEST(ProbeLogTest, RefusedSendsAreCountedAndEchoedAtMostOnceASecond) {
  // The probe starts on this thread's CPU, which must answer a closed port.
  const AnsweringCpuPin answering(Family::kV4);
  if (!answering.skipReason().empty()) GTEST_SKIP() << answering.skipReason();
  const std::string closed = "127.0.0.1:" + std::to_string(freeLoopbackPort(AF_INET));
  struct EchoCase {
    const char* name;
    std::vector<std::string> extra;
    double seconds;
  };
  const EchoCase cases[] = {
      {"--quiet: no line", {"--quiet", "--count", "200", "--rate", "1000"}, 0.2},
      {"default: a line a second", {"--count", "2500", "--rate", "1000"}, 2.5},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"send", "--peer", closed, "--no-rtcp", "--json"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const ProbeOutcome outcome = runProbe(arguments);
    EXPECT_EQ(1, outcome.exitStatus);
    const json report = wholeReport(outcome);
    // Every other send is refused. The library logs a refusal a second, each
    // line saying how many it left out since the one before: the count misses
    // only those after the last line, less than a second's sends.
    const auto failures = report["send_failures"].get<uint64_t>();
    const auto errors = report["library_log"]["errors"].get<uint64_t>();
    ASSERT_GT(failures, 0u);
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, failures);
    EXPECT_LT(failures - errors, 1000u);
    EXPECT_EQ(0, report["library_log"]["warnings"]);
    EXPECT_EQ(kRefusedSend, report["library_log"]["last_error"]);

    const std::vector<std::string> echoes = linesOf(outcome.err, kLibraryTag);
    if (c.seconds < 1) {
      EXPECT_TRUE(echoes.empty()) << outcome.err;
      continue;
    }
    // The first showing, then at most one line a second (and one at the end),
    // whose repeat counts add up to every error.
    ASSERT_FALSE(echoes.empty());
    EXPECT_LE(echoes.size(), static_cast<size_t>(c.seconds) + 2) << outcome.err;
    uint64_t shown = 0;
    for (const std::string& line : echoes) {
      EXPECT_NE(std::string::npos, line.find(kRefusedSend)) << line;
      const size_t note = line.find(" (repeated ");
      uint64_t repeats = 0;
      if (note != std::string::npos) {
        EXPECT_TRUE(quorin::testkit::TextScanner(std::string_view(line).substr(note))
                        .literal(" (repeated ")
                        .decimal(&repeats)
                        .ok())
            << line;
      }
      shown += note == std::string::npos ? 1 : repeats;
    }
    EXPECT_EQ(report["library_log"]["errors"].get<uint64_t>(), shown) << outcome.err;
  }
}

// A stranger's empty datagrams each make the library meet an error on its
// receive thread: its figures count every one, its log holds a line or two.
TEST(ProbeLogTest, AStrangersDatagramsCannotFloodTheTerminal) {
  const uint16_t port = freeLoopbackPort(AF_INET);
  ProbeProcess receiver({"recv", "--local", "127.0.0.1:" + std::to_string(port), "--duration",
                         "1.5", "--no-rtcp", "--rcvbuf", "4194304", "--json"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  UdpPeer stranger(Family::kV4);
  constexpr int kDatagrams = 3000;
  for (int i = 0; i < kDatagrams; ++i) stranger.sendTo(port, nullptr, 0);
  const ProbeOutcome outcome = receiver.finish(kRunTimeout);
  const json report = wholeReport(outcome);
  ASSERT_EQ(0, report["kernel_drops"]) << "each datagram must reach the library";
  EXPECT_EQ(kDatagrams, report["library"][0]["stats"]["received_datagrams"]);
  EXPECT_GE(report["library_log"]["errors"].get<uint64_t>(), 1u);
  EXPECT_LE(report["library_log"]["errors"].get<uint64_t>(), 3u) << "all within a second";
  EXPECT_EQ("receiveThread:recevie empty buffer ret=0", report["library_log"]["last_error"]);
  EXPECT_LE(linesOf(outcome.err, kLibraryTag).size(), 3u) << outcome.err;
}

// A sender whose far end reports elsewhere, or not at all, must not read as a
// far end that lost nothing; a rate far beyond the sender's reach says so.
TEST(ProbeLogTest, RunsWarnOfWhatTheyCouldNotMeasure) {
  const uint16_t receiverPort = freeRtpPort();
  ASSERT_NE(0, receiverPort);
  const std::string receiverAddress = "127.0.0.1:" + std::to_string(receiverPort);
  // RTCP on the port above: the sender's muxed reports reach no session, and
  // no receiver report comes back to the RTP port.
  ProbeProcess receiver({"recv", "--local", receiverAddress, "--count", "400", "--rcvbuf",
                         "4194304", "--json", "--quiet"});
  ASSERT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent =
      runProbe({"send", "--peer", receiverAddress, "--rtcp-mux", "--count", "400", "--rate", "2000",
                "--rtcp-interval", "0.2", "--json", "--quiet"});
  receiver.finishAfter(sent, kRunTimeout);
  const json muxed = wholeReport(sent);
  EXPECT_EQ(false, muxed["far_end_known"]);
  EXPECT_TRUE(muxed["rtcp"]["remote_lost"].is_null());
  EXPECT_EQ(1u, linesOf(sent.err, "rtp-probe: warning: no receiver report").size()) << sent.err;

  struct RateCase {
    const char* name;
    std::vector<std::string> arguments;
    double askedPps;
    bool low;
  };
  const RateCase cases[] = {
      // Before: 165,749 packets/s and not a word.
      {"beyond reach", {"--rate", "1000000", "--count", "100000", "--size", "64"}, 1e6, true},
      {"within reach", {"--rate", "2000", "--count", "400"}, 2000, false},
      {"frames within reach", {"--rate", "100", "--frame", "10", "--count", "400"}, 1000, false},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.end(), {"--rcvbuf", "16777216", "--json", "--quiet"});
    const ProbeOutcome outcome = runProbe(arguments);
    const json report = wholeReport(outcome);
    EXPECT_EQ(true, report["far_end_known"]) << "the loopback run is its own far end";
    const double ratio = report["rate_achieved_ratio"].get<double>();
    EXPECT_NEAR(report["send_rate_pps"].get<double>() / c.askedPps, ratio, 1e-9);
    EXPECT_EQ(c.low, ratio < 0.9) << ratio;
    EXPECT_LT(ratio, 1.1);
    EXPECT_EQ(c.low ? 1u : 0u, linesOf(outcome.err, "rtp-probe: warning: sent ").size())
        << outcome.err;
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
