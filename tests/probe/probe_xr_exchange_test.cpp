// SPDX-License-Identifier: Apache-2.0
// An extended-report exchange between a receiving and a sending probe on
// loopback, captured and read back by tshark -V: the receiver's reference
// time, statistics summary and VoIP metrics as its own report has them,
// the sender's DLRR naming the receiver, the round trip the receiver
// learns from it, and the far end's XR figures in the sender's report.
// --no-xr sends none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture_bytes.h"
#include "loopback_capture.h"
#include "probe_process.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One RTCP XR packet as tshark -V shows it: its "Name: value" lines, the
// last of each name kept, and every block type it names.
struct DecodedXr {
  std::map<std::string, std::string> fields;
  std::vector<std::string> blockTypes;
};

std::vector<DecodedXr> decodedXrs(const std::string& verbose) {
  std::vector<DecodedXr> packets;
  std::istringstream text(verbose);
  bool inside = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("Real-time Transport Control Protocol", 0) == 0 ||
        line.rfind("Frame ", 0) == 0) {
      inside = line.find("Extended report") != std::string::npos;
      if (inside) packets.emplace_back();
      continue;
    }
    if (!inside) continue;
    const size_t start = line.find_first_not_of(' ');
    const size_t colon = line.find(": ");
    if (start == std::string::npos || colon == std::string::npos || colon < start) continue;
    const std::string name = line.substr(start, colon - start);
    const std::string value = line.substr(colon + 2);
    packets.back().fields[name] = value;
    if (name == "Type") packets.back().blockTypes.push_back(value);
  }
  return packets;
}

bool named(const DecodedXr& xr, const std::string& type) {
  for (const std::string& block : xr.blockTypes) {
    if (block.find(type) != std::string::npos) return true;
  }
  return false;
}

std::string oneDecimal(double value) {
  char text[16];
  snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

struct Exchange {
  std::string sender;    // The sending probe's report.
  std::string receiver;  // The receiving one's.
  std::string verbose;   // tshark -V of the RTCP port.
};

json reportOf(const std::string& out) {
  json report = json::parse(out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << out;
  return report;
}

void exchange(const std::string& extra, Exchange* out) {
  Exchange& run = *out;
  const uint16_t port = freeRtpPort();
  EXPECT_NE(0, port);
  const TemporaryFile capture;
  LoopbackCapture dump("udp port " + std::to_string(port + 1), capture.path());
  EXPECT_TRUE(dump.ready());
  ProbeProcess receiver(words("recv --local " + address(port) +
                              " --count 150 --duration 20 --rtcp-interval 0.5 --json --quiet "
                              "--codec-impairment 96=0,25.1 " +
                              extra));
  EXPECT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  const ProbeOutcome sent = runProbe(
      words("send --peer " + address(port) +
            " --count 150 --rate 50 --size 172 --rtcp-interval 0.5 --json --quiet " + extra));
  EXPECT_EQ(0, sent.exitStatus) << sent.err;
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  EXPECT_EQ(0, received.exitStatus) << received.err;
  dump.stop();
  run.sender = sent.out;
  run.receiver = received.out;
  const std::unique_ptr<ProbeProcess> tshark =
      ProbeProcess::command({"tshark", "-r", capture.path(), "-d",
                             "udp.port==" + std::to_string(port + 1) + ",rtcp", "-V"});
  run.verbose = tshark->finish(std::chrono::seconds(30)).out;
}

TEST(ProbeXrExchangeTest, TsharkDecodesTheExchangeAsMeant) {
  if (!dumpcapPresent() || system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs dumpcap and tshark (Debian packages dumpcap, tshark)";
  }
  Exchange exchanged;
  exchange("", &exchanged);
  const json sender = reportOf(exchanged.sender);
  const json receiver = reportOf(exchanged.receiver);
  const std::string& verbose = exchanged.verbose;
  const std::vector<DecodedXr> xrs = decodedXrs(verbose);
  ASSERT_FALSE(xrs.empty()) << verbose.substr(0, 2000);

  // The receiver's last report, sent as it ended: its figures are final.
  const DecodedXr* last = nullptr;
  const DecodedXr* dlrr = nullptr;
  for (const DecodedXr& xr : xrs) {
    if (named(xr, "VoIP Metrics")) last = &xr;
    if (named(xr, "DLRR")) dlrr = &xr;
  }
  ASSERT_NE(nullptr, last);
  ASSERT_NE(nullptr, dlrr);
  EXPECT_TRUE(named(*last, "Receiver Reference Time"));
  EXPECT_TRUE(named(*last, "Statistics Summary"));
  const json& quality = receiver["streams"][0]["quality"];
  const uint32_t ssrc = sender["ssrc"].get<uint32_t>();
  const uint16_t first = sender["first_sequence"].get<uint16_t>();
  const std::map<std::string, std::string> expected = {
      {"Identifier",
       [&] {
         char text[32];
         snprintf(text, sizeof(text), "0x%08x (%u)", ssrc, ssrc);
         return std::string(text);
       }()},
      {"Begin Sequence Number", std::to_string(first)},
      {"End Sequence Number", std::to_string(static_cast<uint16_t>(first + 150))},
      {"Lost Packets", "0"},
      {"Duplicate Packets", "0"},
      {"Fraction lost", "0 / 256"},
      {"Fraction discarded", "0 / 256"},
      {"Gmin", "16"},
      {"R Factor", std::to_string(std::lround(quality["r_cq"].get<double>()))},
      {"MOS - Listening Quality",
       oneDecimal(std::round(quality["mos_lq"].get<double>() * 10) / 10)},
      {"MOS - Conversational Quality",
       oneDecimal(std::round(quality["mos_cq"].get<double>() * 10) / 10)},
      {"Nominal Jitter Buffer Size", std::to_string(quality["playout_ms"].get<int>())},
      {"Maximum Jitter Buffer Size", "200"},
      {"End System Delay(ms)",
       std::to_string(std::lround(quality["playout_ms"].get<double>() + 20))},
      {"Signal Level", "Unavailable"},
      {"External R Factor", "Unavailable"},
  };
  for (const auto& [name, value] : expected) {
    const auto found = last->fields.find(name);
    ASSERT_NE(last->fields.end(), found) << name;
    EXPECT_EQ(value, found->second) << name;
  }
  // The sender's DLRR names the receiver's XR source, whose round trip came of it.
  EXPECT_EQ(last->fields.at("Sender SSRC"), dlrr->fields.at("Identifier"));
  const json& receiverRtcp = receiver["rtcp"];
  EXPECT_GE(receiverRtcp["rtt_samples"].get<int>(), 1);
  EXPECT_LT(receiverRtcp["rtt_ms"].get<double>(), 50.0);
  EXPECT_EQ(receiverRtcp["rtt_ms"], quality["rtt_ms"]);
  EXPECT_EQ(0, receiverRtcp["xr"]["skipped"]);
  // The sender read the receiver's blocks about its stream.
  const json& remote = sender["rtcp"]["remote_xr"];
  ASSERT_TRUE(remote.is_object()) << sender["rtcp"];
  EXPECT_EQ(16, remote["voip"]["gmin"]);
  EXPECT_EQ(first, remote["summary"]["begin_sequence"].get<uint16_t>());
  EXPECT_NEAR(quality["mos_lq"].get<double>(), remote["voip"]["mos_lq"].get<double>(), 0.051);
}

TEST(ProbeXrExchangeTest, NoXrSendsNone) {
  if (!dumpcapPresent() || system("command -v tshark >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs dumpcap and tshark (Debian packages dumpcap, tshark)";
  }
  Exchange exchanged;
  exchange("--no-xr", &exchanged);
  const json sender = reportOf(exchanged.sender);
  const json receiver = reportOf(exchanged.receiver);
  const std::string& verbose = exchanged.verbose;
  EXPECT_TRUE(decodedXrs(verbose).empty());
  EXPECT_NE(std::string::npos, verbose.find("Receiver Report")) << "RTCP still flows";
  EXPECT_EQ(0, receiver["rtcp"]["xr"]["sent"]);
  EXPECT_EQ(0, receiver["rtcp"]["rtt_samples"]);
  EXPECT_TRUE(sender["rtcp"]["remote_xr"].is_null());
}

}  // namespace
}  // namespace test
}  // namespace quorin
