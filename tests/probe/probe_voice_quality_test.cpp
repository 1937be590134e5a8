// SPDX-License-Identifier: Apache-2.0
// The R-factor and MOS a receiver reports, against the E-model worked by hand
// from what a seeded relay did: random loss, bursty loss, and late packets
// at the playout delay asked for, where the run ends FAILED with a warning
// that names the figure.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "probe_process.h"
#include "testkit/relay_plan.h"
#include "testkit/udp_relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace quorin {
namespace test {
namespace {

using nlohmann::json;
using testkit::RelayConfig;
using testkit::RelayDirection;
using testkit::UdpRelay;

constexpr uint64_t kPackets = 4000;
constexpr double kRate = 1000;  // 1 ms of media per packet.

std::string address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// G.107 as the manual writes it, for PCMU (Ie 0, Bpl 25.1).
struct ByHand {
  double rLq;
  double rCq;
  double mosCq;
};

double mosOf(double r) {
  if (r <= 0) return 1;
  if (r >= 100) return 4.5;
  return std::max(1.0, 1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r));
}

ByHand eModel(double ppl, double burstR, double delayMs) {
  const double ieEff = 95 * ppl / (ppl / burstR + 25.1);
  const double id = 0.024 * delayMs + (delayMs > 177.3 ? 0.11 * (delayMs - 177.3) : 0);
  ByHand figures;
  figures.rLq = std::max(0.0, 93.2 - ieEff);
  figures.rCq = std::max(0.0, figures.rLq - id);
  figures.mosCq = mosOf(figures.rCq);
  return figures;
}

struct VoiceRun {
  ProbeOutcome received;
  json stream;
  testkit::DirectionTruth truth;
};

VoiceRun runVoice(RelayConfig plan, uint64_t arriving, const std::string& receiverOptions) {
  VoiceRun run;
  const uint16_t port = freeRtpPort();
  EXPECT_NE(0, port);
  ProbeProcess receiver(words("recv --local " + address(port) + " --count " +
                              std::to_string(arriving) +
                              " --duration 20 --rcvbuf 4194304 --no-rtcp --json --quiet "
                              "--codec-impairment 96=0,25.1 " +
                              receiverOptions));
  EXPECT_TRUE(receiver.waitForError(kReady, kReadyTimeout));
  plan.target.port = port;
  UdpRelay relay(plan);
  const ProbeOutcome sent = runProbe(
      words("send --peer " + address(relay.port()) + " --count " + std::to_string(kPackets) +
            " --rate " + std::to_string(kRate) + " --size 172 --no-rtcp --json --quiet"));
  EXPECT_EQ(0, sent.exitStatus) << sent.out << sent.err;
  EXPECT_TRUE(relay.waitUntilSettled(RelayDirection::kForward, kPackets, kRunTimeout));
  run.received = receiver.finishAfter(sent, kRunTimeout);
  relay.stop();
  run.truth = relay.truth().forward;
  EXPECT_EQ(0u, run.truth.ownLoss.total());
  const json report = json::parse(run.received.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << run.received.out << run.received.err;
  if (report.is_object() && report["streams"].size() == 1) run.stream = report["streams"][0];
  return run;
}

void expectByHand(const VoiceRun& run, double latePercent, double playoutMs) {
  const json& quality = run.stream["quality"];
  ASSERT_TRUE(quality.is_object()) << run.received.out;
  const double lost = static_cast<double>(run.truth.dropped);
  const double received = static_cast<double>(kPackets) - lost;
  const double runs = static_cast<double>(run.truth.dropRuns.size());
  const double burstR = lost > 0 ? 1 / (runs / received + runs / lost) : 1;
  const double ppl = 100 * lost / kPackets + latePercent;
  const ByHand expected = eModel(ppl, burstR, playoutMs + 1000 / kRate);
  EXPECT_NEAR(burstR, quality["burst_r"].get<double>(), 1e-9);
  EXPECT_NEAR(ppl, quality["ppl_percent"].get<double>(), 1e-9);
  EXPECT_EQ(playoutMs, quality["playout_ms"].get<double>());
  EXPECT_NEAR(playoutMs + 1, quality["delay_ms"].get<double>(), 0.05);
  EXPECT_NEAR(expected.rLq, quality["r_lq"].get<double>(), 1e-6);
  EXPECT_NEAR(expected.rCq, quality["r_cq"].get<double>(), 0.01);
  EXPECT_NEAR(expected.mosCq, quality["mos_cq"].get<double>(), 0.001);
  EXPECT_EQ(0, quality["ie"]);
  EXPECT_EQ(25.1, quality["bpl"]);
  EXPECT_TRUE(quality["rtt_ms"].is_null());
  std::cout << "    by hand: Ppl " << ppl << "%, BurstR " << burstR << ", d " << playoutMs + 1
            << " ms: R_CQ " << expected.rCq << ", MOS-CQ " << expected.mosCq << "; reported R_CQ "
            << quality["r_cq"] << ", MOS-CQ " << quality["mos_cq"] << '\n';
}

// Seeded single losses of about 2%, the first and last packets kept: BurstR
// near 1 and MOS near G.107's point of 2% random loss.
TEST(ProbeVoiceQualityTest, RandomLossGivesTheFormulasMos) {
  RelayConfig plan;
  std::mt19937_64 random(2027);
  std::bernoulli_distribution lose(0.02);
  for (uint64_t i = 1; i + 1 < kPackets; ++i) {
    if (lose(random)) plan.forward.dropIndices.push_back(i);
  }
  const uint64_t dropped = plan.forward.dropIndices.size();
  const VoiceRun run = runVoice(plan, kPackets - dropped, "");
  ASSERT_EQ(dropped, run.truth.dropped);
  expectByHand(run, 0, 20);
  EXPECT_NEAR(1, run.stream["quality"]["burst_r"].get<double>(), 0.05);
  EXPECT_NEAR(4.24, run.stream["quality"]["mos_lq"].get<double>(), 0.06);
  // Loss alone already fails the run; MOS-CQ is still above 3.1.
  EXPECT_EQ(1, run.received.exitStatus);
  EXPECT_EQ(std::string::npos, run.received.err.find("MOS-CQ")) << run.received.err;
}

// The same share lost in runs of 4 to 8: BurstR well above 1 and a lower MOS.
TEST(ProbeVoiceQualityTest, BurstyLossRatesLowerThanRandom) {
  RelayConfig plan;
  plan.seed = 5;
  plan.forward.bursts = {14, 4, 8, 50, 100, 400};
  const std::vector<testkit::IndexRange> bursts =
      testkit::placeBursts(plan.forward.bursts, plan.seed, RelayDirection::kForward);
  uint64_t dropped = 0;
  for (const auto& burst : bursts) dropped += burst.length;
  ASSERT_LT(bursts.back().start + bursts.back().length, kPackets);
  const VoiceRun run = runVoice(plan, kPackets - dropped, "");
  ASSERT_EQ(dropped, run.truth.dropped);
  expectByHand(run, 0, 20);
  EXPECT_GT(run.stream["quality"]["burst_r"].get<double>(), 3.5);
}

// Held for a seeded 0-30 ms, at a 10 ms playout delay asked for first: about
// two thirds of the packets come too late, which the estimate counts with
// the lost, and the run fails naming both the MOS and the lateness.
TEST(ProbeVoiceQualityTest, LatePacketsCountAsLost) {
  RelayConfig plan;
  plan.seed = 9;
  plan.forward.jitter = std::chrono::milliseconds(30);
  plan.forward.dropIndices = {500, 501, 2000};
  const VoiceRun run = runVoice(plan, kPackets - 3, "--playout-ms 10,20");
  ASSERT_EQ(3u, run.truth.dropped);
  const double late = run.stream["late_at_playout"]["10"].get<double>();
  EXPECT_NEAR(2.0 / 3, late / (kPackets - 3), 0.05);
  expectByHand(run, 100 * late / kPackets, 10);
  EXPECT_LT(run.stream["quality"]["mos_cq"].get<double>(), 3.1);
  EXPECT_EQ(1, run.received.exitStatus);
  EXPECT_NE(std::string::npos, run.received.err.find("MOS-CQ")) << run.received.err;
  EXPECT_NE(std::string::npos, run.received.err.find("even at a 20 ms jitter buffer"))
      << run.received.err;
}

// Each interval's verdict carries that interval's own estimate; a stream
// with no codec figures carries none.
TEST(ProbeVoiceQualityTest, IntervalsCarryTheirOwnEstimate) {
  const ProbeOutcome rated =
      runProbe(words("--count 120 --rate 50 --size 172 --interval 1 --codec-impairment 96=0,25.1"));
  ASSERT_EQ(0, rated.exitStatus) << rated.err;
  size_t intervals = 0;
  for (size_t at = rated.out.find("s] PT 96"); at != std::string::npos;
       at = rated.out.find("s] PT 96", at + 1)) {
    const std::string line = rated.out.substr(at, rated.out.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("nothing lost")) << line;
    EXPECT_NE(std::string::npos, line.find("; MOS-CQ 4.3")) << line;
    ++intervals;
  }
  EXPECT_GE(intervals, 2u) << rated.out;
  const ProbeOutcome unrated = runProbe(words("--count 60 --rate 50 --size 172 --interval 0.5"));
  ASSERT_EQ(0, unrated.exitStatus) << unrated.err;
  EXPECT_EQ(std::string::npos, unrated.out.find("MOS")) << unrated.out;
}

}  // namespace
}  // namespace test
}  // namespace quorin
