// SPDX-License-Identifier: Apache-2.0
// The E-model's known points (no loss, 2% random loss), its delay knee and
// MOS ends, BurstR of random and bursty loss, the --codec-impairment text,
// and a stream's estimate from the receive statistics: lost and late
// packets in Ppl, the playout delay it takes, and no estimate without a
// codec's figures.
#include "stats/e_model.h"
#include "stats/receive_statistics.h"
#include "stats/voice_quality.h"
#include "wire/rtp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

constexpr CodecImpairment kPcmu{0, 25.1};

TEST(ProbeEModelTest, KnownPointsOfPcmu) {
  const EModelFigures clean = rateCall(kPcmu, 0, 1, 60);
  EXPECT_NEAR(0, clean.ieEff, 1e-12);
  EXPECT_NEAR(93.2, clean.rLq, 1e-9);
  EXPECT_NEAR(4.41, clean.mosLq, 0.005);
  EXPECT_NEAR(93.2 - 0.024 * 60, clean.rCq, 1e-9);

  const EModelFigures lossy = rateCall(kPcmu, 2, 1, 60);
  EXPECT_NEAR(7.01, lossy.ieEff, 0.005);
  EXPECT_NEAR(86.2, lossy.rLq, 0.05);
  // 4.2348 at R 86.19; 4.2352 at R 86.2 as rounded.
  EXPECT_NEAR(4.24, lossy.mosLq, 0.0055);
  // Burstier loss hurts more at the same rate.
  EXPECT_NEAR(7.28, rateCall(kPcmu, 2, 2, 60).ieEff, 0.005);
}

TEST(ProbeEModelTest, DelayKneeAndMosEnds) {
  EXPECT_NEAR(0.024 * 177.3, delayImpairment(177.3), 1e-9);
  EXPECT_NEAR(0.024 * 300 + 0.11 * (300 - 177.3), delayImpairment(300), 1e-9);
  EXPECT_EQ(0, delayImpairment(-5));
  EXPECT_EQ(1, mosOfR(0));
  EXPECT_EQ(1, mosOfR(-3));
  EXPECT_EQ(1, mosOfR(std::nan("")));
  EXPECT_GE(mosOfR(3), 1.0);  // The cubic's dip is cut off.
  EXPECT_EQ(4.5, mosOfR(100));
  EXPECT_EQ(4.5, mosOfR(130));
  EXPECT_NEAR(3.1, mosOfR(60), 1e-12);  // Where a call stops being usable.
  // All loss and a long delay: R goes to 0, never below.
  const EModelFigures worst = rateCall(kPcmu, 100, 1, 2000);
  EXPECT_EQ(0, worst.rCq);
  EXPECT_EQ(1, worst.mosCq);
}

TEST(ProbeEModelTest, BurstRatioOfRandomAndBurstyLoss) {
  // Random loss at L has about lost * (1 - L) runs: BurstR 1.
  EXPECT_NEAR(1, burstRatio(196, 9800, 200), 0.001);
  // Runs of 4: p = 50 / 9800, q = 1/4.
  EXPECT_NEAR(1 / (50.0 / 9800 + 0.25), burstRatio(50, 9800, 200), 1e-12);
  EXPECT_EQ(1, burstRatio(0, 1000, 0));
  EXPECT_EQ(1, burstRatio(0, 1000, 5));  // Runs not decided yet.
}

TEST(ProbeEModelTest, CodecImpairmentText) {
  const struct {
    const char* text;
    bool valid;
    double ie;
    double bpl;
  } cases[] = {
      {"111=10,20.5", true, 10, 20.5}, {"0=0,25.1", true, 0, 25.1},
      {"127=95,100", true, 95, 100},   {"111", false, 0, 0},
      {"111=10", false, 0, 0},         {"128=1,2", false, 0, 0},
      {"1=96,2", false, 0, 0},         {"1=1,0", false, 0, 0},
      {"1=1,abc", false, 0, 0},        {"1=-1,2", false, 0, 0},
      {"1=1e1,2", false, 0, 0},        {"1=1,2,3", false, 0, 0},
      {"=1,2", false, 0, 0},           {"1=.5,2", false, 0, 0},
      {"1=nan,2", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    const auto parsed = parseCodecImpairment(c.text, &problem);
    ASSERT_EQ(c.valid, parsed.has_value()) << problem;
    if (!c.valid) {
      EXPECT_FALSE(problem.empty());
      continue;
    }
    EXPECT_EQ(c.ie, parsed->impairment.ie);
    EXPECT_EQ(c.bpl, parsed->impairment.bpl);
  }
  EXPECT_TRUE(namedCodecImpairment("pcma").has_value());
  EXPECT_FALSE(namedCodecImpairment("opus").has_value());
  EXPECT_FALSE(namedCodecImpairment("PCM").has_value());
}

// 20 ms packets of payload type `payloadType` at 8 kHz, each sent with a
// seeded chance of loss and a seeded delay of 0..`jitterMs`.
ReceiveSummary streamOf(uint8_t payloadType, double lossChance, int64_t jitterMs,
                        const ReceiveSettings& settings, uint64_t* sentOut) {
  ReceiveStatistics statistics(settings);
  std::mt19937_64 random(11);
  std::bernoulli_distribution lose(lossChance);
  std::uniform_int_distribution<int64_t> delay(0, jitterMs * 1000000);
  constexpr uint64_t kPackets = 10000;
  uint8_t bytes[kRtpHeaderSize + 160] = {};
  struct Sent {
    int64_t arrivalNs;
    uint16_t sequence;
  };
  std::vector<Sent> order;
  for (uint64_t i = 0; i < kPackets; ++i) {
    // The first and the last arrive, so that every loss lies between.
    if (i > 2 && i + 1 < kPackets && lose(random)) continue;
    order.push_back({static_cast<int64_t>(i) * 20000000 + delay(random), static_cast<uint16_t>(i)});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Sent& a, const Sent& b) { return a.arrivalNs < b.arrivalNs; });
  for (const Sent& sent : order) {
    RtpHeader header;
    header.payloadType = payloadType;
    header.sequence = sent.sequence;
    header.timestamp = static_cast<uint32_t>(sent.sequence) * 160;
    header.ssrc = 0x1234;
    writeProbePacket(bytes, kRtpHeaderSize, header, 0);
    statistics.addDatagram(bytes, sizeof(bytes), 1000000000 + sent.arrivalNs);
  }
  *sentOut = kPackets;
  return statistics.summary(false);
}

TEST(ProbeEModelTest, StreamEstimateFromItsLossAndLateness) {
  uint64_t sent = 0;
  ReceiveSettings settings;
  const ReceiveSummary random = streamOf(0, 0.02, 0, settings, &sent);
  ASSERT_EQ(1u, random.streams.size());
  const StreamReport& stream = random.streams[0];
  const VoiceQuality& voice = stream.voice;
  ASSERT_TRUE(voice.figures.has_value()) << voice.reason;
  EXPECT_EQ("PCMU", voice.codec);
  const double ppl = 100.0 * static_cast<double>(stream.counts.lost) / static_cast<double>(sent);
  EXPECT_NEAR(ppl, *voice.pplPercent, 1e-9);
  EXPECT_NEAR(2, ppl, 0.4);
  EXPECT_NEAR(1, *voice.burstR, 0.05);
  EXPECT_EQ(20u, *voice.playoutMs);  // Nothing late at the smallest.
  EXPECT_NEAR(20 + 20, *voice.delayMs, 0.01);
  const double ieEff = 95 * ppl / (ppl / *voice.burstR + 25.1);
  EXPECT_NEAR(93.2 - ieEff, voice.figures->rLq, 1e-9);
  EXPECT_NEAR(93.2 - ieEff - 0.024 * 40, voice.figures->rCq, 1e-9);

  // Held up to 60 ms: the 50 ms buffer gets a sixth late; the 100 ms one
  // none, and it is the one in use. With --playout-ms, its first delay.
  const ReceiveSummary jittered = streamOf(0, 0, 60, settings, &sent);
  EXPECT_EQ(100u, *jittered.streams[0].voice.playoutMs);
  EXPECT_EQ(0, *jittered.streams[0].voice.pplPercent);
  settings.playoutDelays.ms = {30, 100};
  settings.playoutDelays.count = 2;
  settings.voice.playoutGiven = true;
  const ReceiveSummary given = streamOf(0, 0, 60, settings, &sent);
  const VoiceQuality& late = given.streams[0].voice;
  EXPECT_EQ(30u, *late.playoutMs);
  EXPECT_TRUE(late.anyLate);
  const LatenessFigures& lateness = given.streams[0].quality.lateness;
  EXPECT_NEAR(100.0 * static_cast<double>(lateness.late[0]) / static_cast<double>(sent),
              *late.pplPercent, 1e-9);
  EXPECT_NEAR(50, *late.pplPercent, 3);
}

TEST(ProbeEModelTest, NoEstimateWithoutTheCodecsFigures) {
  uint64_t sent = 0;
  ReceiveSettings settings;
  // A dynamic type: nobody said it is audio.
  const VoiceQuality dynamic = streamOf(111, 0, 0, settings, &sent).streams[0].voice;
  EXPECT_FALSE(dynamic.figures.has_value());
  EXPECT_FALSE(dynamic.impairment.has_value());
  EXPECT_NE(std::string::npos, dynamic.reason.find("audio"));
  // Audio with no figures of its own: GSM (3).
  const VoiceQuality gsm = streamOf(3, 0, 0, settings, &sent).streams[0].voice;
  EXPECT_FALSE(gsm.figures.has_value());
  EXPECT_NE(std::string::npos, gsm.reason.find("--codec-impairment"));
  EXPECT_TRUE(gsm.pplPercent.has_value());
  // The user's figures make it rated.
  settings.voice.impairments.setOverride({111, {10, 20}});
  settings.clockRates.setOverride({111, 8000});
  const VoiceQuality given = streamOf(111, 0, 0, settings, &sent).streams[0].voice;
  ASSERT_TRUE(given.figures.has_value()) << given.reason;
  EXPECT_NEAR(93.2 - 10, given.figures->rLq, 1e-9);
}

}  // namespace
}  // namespace rtp_probe
