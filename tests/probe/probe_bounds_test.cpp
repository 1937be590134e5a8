// SPDX-License-Identifier: Apache-2.0
// What keeps the probe's figures sound whatever the network sends: hostile
// datagrams (run under the sanitizers in CI), send times that are no
// latency, memory that stays flat under a flood of sources and a long run,
// and the latency histogram's accuracy against exact quantiles.
#include "stats/latency.h"
#include "stats/receive_statistics.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <gtest/gtest.h>
#include <testkit/process_resources.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace rtp_probe {
namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

void putHeader(std::vector<uint8_t>* bytes, uint32_t ssrc, uint16_t sequence, int64_t sendTimeNs) {
  RtpHeader header;
  header.payloadType = 0;
  header.sequence = sequence;
  header.timestamp = 160u * sequence;
  header.ssrc = ssrc;
  writeProbePacket(bytes->data(), bytes->size(), header, sendTimeNs);
}

// One datagram of a hostile sender, chosen by `random`, into `bytes`.
class HostileSender {
 public:
  explicit HostileSender(uint32_t seed) : mRandom(seed) {}

  Datagram next(std::vector<uint8_t>* bytes) {
    Datagram datagram;
    datagram.arrivalNs = pick({kInt64Min, kInt64Max, 0, -1, static_cast<int64_t>(mRandom())});
    bytes->assign(std::uniform_int_distribution<size_t>(0, 80)(mRandom), 0);
    for (uint8_t& byte : *bytes) byte = static_cast<uint8_t>(mRandom());
    switch (mRandom() % 6) {
      case 0:  // Random bytes.
        break;
      case 1:  // RTP with CSRC counts, extension lengths and padding past the end.
        if (!bytes->empty()) (*bytes)[0] = static_cast<uint8_t>(0x80 | (mRandom() & 0x3F));
        break;
      case 2:  // RTCP's packet types with nonsense behind them.
        if (bytes->size() >= 2) {
          (*bytes)[0] = static_cast<uint8_t>(0x80 | (mRandom() & 0x3F));
          (*bytes)[1] = static_cast<uint8_t>(192 + mRandom() % 32);
        }
        break;
      default:  // Probe packets of a few sources playing with sequence numbers and send times.
        bytes->resize(kRtpHeaderSize + kProbePayloadSize);
        putHeader(bytes, 0xBAD00000u + mRandom() % 4, nextSequence(), nextSendTime(datagram));
        break;
    }
    datagram.data = bytes->data();
    datagram.size = bytes->size();
    if (mRandom() % 8 == 0) datagram.originalSize = bytes->size() + mRandom() % 70000;
    return datagram;
  }

 private:
  int64_t pick(std::initializer_list<int64_t> values) {
    return *(values.begin() + mRandom() % values.size());
  }

  // Wraps, jumps at the dropout limit, steps back at the misorder limit,
  // halfway round, and repeats.
  uint16_t nextSequence() {
    const int64_t step = pick({1, 1, 0, -1, 2999, 3000, -99, -100, 32768, 65535});
    mSequence = static_cast<uint16_t>(mSequence + static_cast<uint16_t>(step));
    return mSequence;
  }

  int64_t nextSendTime(const Datagram& datagram) {
    const int64_t arrival = datagram.arrivalNs;
    return pick({kInt64Min, kInt64Max, 0, arrival, arrival / 2 - kMaxLatencyNs,
                 arrival / 2 + 5 * kMs, static_cast<int64_t>(mRandom()) << 32});
  }

  std::mt19937 mRandom;
  uint16_t mSequence = 0;
};

TEST(ProbeBoundsTest, HostileDatagramsLeaveTheFiguresSane) {
  ReceiveSettings settings;
  settings.maxStreams = 8;
  ReceiveStatistics statistics(settings);
  // A well-behaved source before and after it all is reported exactly.
  std::vector<uint8_t> packet(200);
  const auto sendGood = [&](uint16_t first, uint16_t end) {
    for (uint16_t sequence = first; sequence < end; ++sequence) {
      putHeader(&packet, 0x600D0001, sequence, 0);
      statistics.addDatagram(packet.data(), packet.size(),
                             1000 * kMs + int64_t{sequence} * 20 * kMs);
    }
  };
  sendGood(0, 50);
  HostileSender sender(12345);
  std::vector<uint8_t> bytes;
  uint64_t rtcpParsed = 0;
  uint64_t rtp = 100;
  const uint64_t kDatagrams = 200000;
  for (uint64_t i = 0; i < kDatagrams; ++i) {
    const Datagram datagram = sender.next(&bytes);
    const DatagramKind kind = statistics.addDatagram(datagram);
    if (kind == DatagramKind::kRtp) ++rtp;
    if (kind == DatagramKind::kRtcp && parseRtcpCompound(datagram.data, datagram.size)) {
      ++rtcpParsed;
    }
  }
  sendGood(50, 100);

  const ReceiveSummary summary = statistics.summary(true);
  EXPECT_EQ(kDatagrams + 100, summary.datagrams);
  EXPECT_EQ(summary.datagrams, rtp + summary.notRtp + summary.rtcp + summary.empty);
  EXPECT_GT(summary.rtcp, rtcpParsed);
  EXPECT_GT(summary.truncated, 0u);
  EXPECT_GT(summary.invalidTimestamps, 0u);
  ASSERT_TRUE(summary.latency.has_value());
  const double limitMs = static_cast<double>(kMaxLatencyNs) / kMs;
  EXPECT_LE(std::fabs(summary.latency->p50Ms), limitMs);
  EXPECT_LE(std::fabs(summary.latency->maxMs), limitMs);
  ASSERT_LE(summary.streams.size(), settings.maxStreams);
  // Every RTP datagram is exactly one of these.
  uint64_t accounted = summary.untrackedPackets;
  for (const StreamReport& stream : summary.streams) {
    SCOPED_TRACE(stream.ssrc);
    const StreamCounts& counts = stream.counts;
    accounted += counts.received + counts.duplicated + counts.strays;
    EXPECT_EQ(counts.expected >= counts.received ? counts.expected - counts.received : 0,
              counts.lost);
    for (const double figure : {counts.jitterMs, counts.jitterMeanMs, counts.jitterMaxMs}) {
      EXPECT_TRUE(std::isfinite(figure) && figure >= 0) << figure;
    }
    EXPECT_GE(counts.maxGapMs, 0);
  }
  EXPECT_EQ(rtp, accounted);
  EXPECT_GT(summary.untrackedPackets, 0u);
  const StreamReport& good = summary.streams.front();
  ASSERT_EQ(0x600D0001u, good.ssrc);
  EXPECT_EQ(100u, good.counts.received);
  EXPECT_EQ(0u, good.counts.lost);
  EXPECT_NEAR(0.0, good.counts.jitterMs, 1e-9);
  EXPECT_NEAR(20.0, good.counts.maxGapMs, 1e-9);
}

// A send time is no latency when the difference overflows or lies beyond
// the histogram's 100 s either way.
TEST(ProbeBoundsTest, SendTimesTooFarOffAreInvalid) {
  const int64_t arrival = 1700000000LL * 1000 * kMs;
  struct SendTimeCase {
    const char* name;
    int64_t arrivalNs;
    int64_t sendTimeNs;
    bool valid;
  } cases[] = {
      {"5 ms", arrival, arrival - 5 * kMs, true},
      {"clock 3 ms ahead", arrival, arrival + 3 * kMs, true},
      {"100 s", arrival, arrival - kMaxLatencyNs, true},
      {"-100 s", arrival, arrival + kMaxLatencyNs, true},
      {"past 100 s", arrival, arrival - kMaxLatencyNs - 1, false},
      {"zero", arrival, 0, false},
      {"most negative", arrival, kInt64Min, false},
      {"most positive from before 1970", -arrival, kInt64Max, false},
  };
  for (const SendTimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStatistics statistics;
    // A packet without a send time before it makes the source valid.
    std::vector<uint8_t> plain(kRtpHeaderSize);
    putHeader(&plain, 1, 6, 0);
    statistics.addDatagram(plain.data(), plain.size(), c.arrivalNs);
    std::vector<uint8_t> packet(100);
    putHeader(&packet, 1, 7, c.sendTimeNs);
    statistics.addDatagram(packet.data(), packet.size(), c.arrivalNs);
    const ReceiveSummary summary = statistics.summary(true);
    EXPECT_EQ(c.valid ? 0u : 1u, summary.invalidTimestamps);
    ASSERT_EQ(c.valid, summary.latency.has_value());
    if (c.valid) {
      const double expectedMs = static_cast<double>(c.arrivalNs - c.sendTimeNs) / kMs;
      EXPECT_NEAR(expectedMs, summary.latency->maxMs, 1e-9);
    }
  }
}

// 100,000 sources twice over, then a long stream of probe packets with send
// times: the resident size stays where it was, where one entry per source or
// per latency sample would have added tens of megabytes.
TEST(ProbeBoundsTest, MemoryStaysFlatUnderAFloodOfSourcesAndALongRun) {
  ReceiveStatistics statistics;
  std::vector<uint8_t> packet(kRtpHeaderSize + kProbePayloadSize);
  // Warm up: the tracked streams and the histogram's pages exist before the
  // first reading.
  for (uint32_t ssrc = 0; ssrc < kDefaultMaxStreams; ++ssrc) {
    for (uint16_t sequence = 0; sequence < 2; ++sequence) {
      putHeader(&packet, ssrc, sequence, 0);
      statistics.addDatagram(packet.data(), packet.size(), 1);
    }
  }
  // Stream 0 starts its long run before the first reading too, so that what
  // a stream allocates once when it needs more than its first packets (its
  // latency histogram, its windows) is in place: what follows may add nothing.
  int64_t now = 1000 * kMs;
  uint64_t runPackets = 0;
  const auto continueLongRun = [&](uint64_t count) {
    for (uint64_t end = runPackets + count; runPackets < end; ++runPackets) {
      putHeader(&packet, 0, static_cast<uint16_t>(runPackets + 2),
                now - static_cast<int64_t>(runPackets % 5000) * 1000);
      statistics.addDatagram(packet.data(), packet.size(), now += 500000);
    }
  };
  continueLongRun(20000);
  // And the summary of untracked sources is full: one packet each of as many
  // sources as the flood below brings.
  const uint32_t kSources = 100000;
  const uint32_t kWarmSources = kSources;
  for (uint32_t ssrc = 2 * kSources; ssrc < 2 * kSources + kWarmSources; ++ssrc) {
    putHeader(&packet, ssrc, 0, now);
    statistics.addDatagram(packet.data(), packet.size(), now += 1000);
  }
  const long beforeKiB = quorin::testkit::residentKiB();
  ASSERT_GT(beforeKiB, 0);
  for (uint16_t round = 0; round < 2; ++round) {
    for (uint32_t ssrc = kDefaultMaxStreams; ssrc < kSources; ++ssrc) {
      putHeader(&packet, ssrc, round, now);
      statistics.addDatagram(packet.data(), packet.size(), now += 1000);
    }
  }
  continueLongRun(800000);
  const long grownKiB = quorin::testkit::residentKiB() - beforeKiB;
  const ReceiveSummary summary = statistics.summary(true);
  EXPECT_EQ(kDefaultMaxStreams, summary.streams.size());
  EXPECT_EQ(2u * (kSources - kDefaultMaxStreams) + kWarmSources, summary.untrackedPackets);
  EXPECT_EQ(runPackets + 2, summary.streams[0].counts.received);
  EXPECT_LT(grownKiB, 4096) << "resident size grew by " << grownKiB << " KiB";
}

// Exact nearest-rank quantiles of sorted samples against the histogram's, for
// distributions across its whole range, both signs and the sub-microsecond
// buckets.
TEST(ProbeBoundsTest, HistogramQuantilesWithinOnePercent) {
  std::mt19937_64 random(7);
  struct Distribution {
    const char* name;
    std::function<int64_t()> sample;
  } distributions[] = {
      {"log-uniform 1 us to 100 s",
       [&] {
         return std::llround(std::pow(10.0, std::uniform_real_distribution<>(3, 11)(random)));
       }},
      {"5 ms with little spread",
       [&] { return std::llround(std::normal_distribution<>(5e6, 3e5)(random)); }},
      {"clocks a little off: -2 ms to 3 ms",
       [&] { return std::uniform_int_distribution<int64_t>(-2 * kMs, 3 * kMs)(random); }},
      {"below a microsecond",
       [&] { return std::uniform_int_distribution<int64_t>(0, 999)(random); }},
      {"one value", [&] { return int64_t{1234567}; }},
  };
  for (const Distribution& distribution : distributions) {
    SCOPED_TRACE(distribution.name);
    LatencyHistogram histogram;
    std::vector<int64_t> samples(100001);
    for (int64_t& sample : samples) {
      sample = distribution.sample();
      ASSERT_TRUE(histogram.add(sample));
    }
    std::sort(samples.begin(), samples.end());
    for (const double fraction : {0.0, 0.001, 0.01, 0.25, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0}) {
      SCOPED_TRACE(fraction);
      const double rank = std::max(1.0, std::ceil(fraction * static_cast<double>(samples.size())));
      const int64_t exact = samples[static_cast<size_t>(rank) - 1];
      const double tolerance = std::max(0.01 * std::fabs(static_cast<double>(exact)), 8.0);
      EXPECT_NEAR(static_cast<double>(exact), static_cast<double>(histogram.quantileNs(fraction)),
                  tolerance);
    }
    EXPECT_DOUBLE_EQ(static_cast<double>(samples.back()) / kMs, histogram.summary()->maxMs);
  }

  LatencyHistogram edges;
  EXPECT_FALSE(edges.summary().has_value());
  EXPECT_TRUE(edges.add(kMaxLatencyNs));
  EXPECT_TRUE(edges.add(-kMaxLatencyNs));
  EXPECT_FALSE(edges.add(kMaxLatencyNs + 1));
  EXPECT_FALSE(edges.add(kInt64Min));
  EXPECT_FALSE(edges.add(kInt64Max));
  EXPECT_EQ(2u, edges.count());
  EXPECT_EQ(-kMaxLatencyNs, edges.quantileNs(0));
  EXPECT_EQ(kMaxLatencyNs, edges.quantileNs(1));
}

}  // namespace
}  // namespace rtp_probe
