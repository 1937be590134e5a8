// SPDX-License-Identifier: Apache-2.0
// The probe's figures against a relay that knows what it did: an outage of
// thousands of packets, heavy jitter that reorders hundreds, and junk
// sources before the real stream, each run through the seeded relay on
// loopback and read back from the receiver's report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "support/udp_peer.h"
#include "testkit/udp_relay.h"
#include "wire/rtp_packet.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using testkit::RelayConfig;
using testkit::RelayDirection;
using testkit::UdpRelay;

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct RelayedRun {
  json received;  // The receiver's report.
  int receiverStatus = -1;
  testkit::DirectionTruth truth;
};

// 12-byte RTP headers, each of a new SSRC, straight to the receiver.
void sendJunk(uint16_t port, uint32_t sources) {
  UdpPeer junk(Family::kV4);
  for (uint32_t source = 0; source < sources; ++source) {
    std::vector<uint8_t> bytes(rtp_probe::kRtpHeaderSize);
    rtp_probe::RtpHeader header;
    header.payloadType = 0;
    header.sequence = static_cast<uint16_t>(source * 7);
    header.timestamp = source * 160;
    header.ssrc = 0x70000000u + source;
    rtp_probe::writeProbePacket(bytes.data(), bytes.size(), header, 0);
    ASSERT_EQ(static_cast<long>(bytes.size()), junk.sendTo(port, bytes));
  }
}

// `count` packets at `rate` from a sending probe through a relay following
// `plan`, to a receiving probe that ends once it has had `arriving` RTP
// datagrams (or after 20 s, which fails the test).
RelayedRun runThroughRelay(RelayConfig plan, uint64_t count, double rate, uint64_t arriving,
                           uint32_t junkSources = 0) {
  RelayedRun run;
  const uint16_t port = freeRtpPort();
  EXPECT_NE(0, port);
  ProbeProcess receiver(words("recv --local " + address(port) + " --count " +
                              std::to_string(arriving + junkSources) +
                              " --duration 20 --rcvbuf 16777216 --no-rtcp --json --quiet"));
  EXPECT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  plan.target.port = port;
  UdpRelay relay(plan);
  sendJunk(port, junkSources);
  const ProbeOutcome sent =
      runProbe(words("send --peer " + address(relay.port()) + " --count " + std::to_string(count) +
                     " --rate " + std::to_string(rate) + " --no-rtcp --json --quiet"));
  EXPECT_EQ(0, sent.exitStatus) << sent.out << sent.err;
  EXPECT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, count, kRunTimeout));
  const ProbeOutcome received = receiver.finishAfter(sent, kRunTimeout);
  relay.stop();
  run.truth = relay.truth().forward;
  EXPECT_EQ(0u, run.truth.ownLoss.total());
  run.receiverStatus = received.exitStatus;
  run.received = json::parse(received.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(run.received.is_discarded()) << received.out << received.err;
  EXPECT_EQ(0, run.received["kernel_drops"]);
  return run;
}

// 3,000 consecutive packets dropped at 5,000 packets/s: the probe reported
// "lost 0, restarts 1" and OK. Now an outage of 3,000 lost, 0.6 s long.
TEST(ProbeRelayTest, AnOutageOfThousandsIsLost) {
  RelayConfig plan;
  plan.forward.dropRanges = {{2000, 3000}};
  const RelayedRun run = runThroughRelay(plan, 8000, 5000, 5000);
  ASSERT_EQ(3000u, run.truth.dropped);
  const json& report = run.received;
  EXPECT_EQ(5000, report["received"]);
  EXPECT_EQ(3000, report["lost"]);
  EXPECT_EQ(1, report["outages"]);
  ASSERT_EQ(1u, report["streams"].size());
  const json& stream = report["streams"][0];
  EXPECT_EQ(0, stream["restarts"]);
  EXPECT_EQ(1, stream["outages"]);
  // 3,001 packet times at the sender's pace, which a loaded machine stretches.
  EXPECT_GE(stream["longest_outage_ms"].get<double>(), 590.0);
  EXPECT_LT(stream["longest_outage_ms"].get<double>(), 900.0);
  EXPECT_EQ(report["longest_outage_ms"], stream["longest_outage_ms"]);
  EXPECT_EQ(1, run.receiverStatus);
}

// 10,000 packets/s held for a seeded uniform 0-40 ms each arrive up to about
// 400 behind the highest: the probe reported 9,432 received and 31,712 lost
// of 30,000. Now the relay's drops, copies and reordering, exactly.
TEST(ProbeRelayTest, JitterThatReordersHundredsIsLateness) {
  RelayConfig plan;
  plan.seed = 18;
  plan.forward.jitter = std::chrono::milliseconds(40);
  plan.forward.dropIndices = {100, 101, 5000, 17777, 29000};
  plan.forward.duplicateIndices = {300, 12000, 25000};
  const RelayedRun run = runThroughRelay(plan, 30000, 10000, 30000 - 5 + 3);
  const json& report = run.received;
  ASSERT_EQ(5u, run.truth.dropped);
  ASSERT_GT(run.truth.reordered, 10000u);
  EXPECT_EQ(30000 - 5, report["received"]);
  EXPECT_EQ(5, report["lost"]);
  EXPECT_EQ(3, report["duplicated"]);
  EXPECT_EQ(run.truth.reordered, report["reordered"].get<uint64_t>());
  ASSERT_EQ(1u, report["streams"].size());
  EXPECT_EQ(0, report["streams"][0]["restarts"]);
  EXPECT_EQ(0, report["streams"][0]["strays"]);
  EXPECT_EQ(0, report["outages"]);
}

// One-packet sources before the real stream took every place: 64 of them
// gave "received 64, lost 0" and OK. Now the stream is tracked whatever came
// first, with the relay's drops, copies and reordering.
TEST(ProbeRelayTest, JunkSourcesFirstLeaveTheStreamItsPlace) {
  for (const uint32_t junk : {64u, 10000u}) {
    SCOPED_TRACE(std::to_string(junk) + " junk sources");
    RelayConfig plan;
    plan.seed = junk;
    plan.forward.jitter = std::chrono::milliseconds(3);
    plan.forward.dropIndices = {20,  77,  150, 151,  300,  420,  555,  600,  777,  800,
                                901, 950, 999, 1100, 1200, 1300, 1500, 1700, 1800, 1900};
    plan.forward.duplicateIndices = {10, 200, 400, 640, 1000, 1400, 1600, 1950};
    const RelayedRun run = runThroughRelay(plan, 2000, 2000, 2000 - 20 + 8, junk);
    const json& report = run.received;
    ASSERT_EQ(20u, run.truth.dropped);
    ASSERT_EQ(8u, run.truth.duplicated);
    ASSERT_GT(run.truth.reordered, 0u);
    ASSERT_EQ(1u, report["streams"].size());
    EXPECT_EQ(1980, report["received"]);
    EXPECT_EQ(20, report["lost"]);
    EXPECT_EQ(8, report["duplicated"]);
    EXPECT_EQ(run.truth.reordered, report["reordered"].get<uint64_t>());
    EXPECT_EQ(junk, report["untracked_packets"].get<uint32_t>());
    EXPECT_EQ(1, run.receiverStatus);
  }
}

}  // namespace
}  // namespace test
}  // namespace quorin
