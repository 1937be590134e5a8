// SPDX-License-Identifier: Apache-2.0
// Which sources become streams: a source is tracked once two of its packets
// came in sequence, junk of one packet each never takes a stream's place,
// and when every place is taken only a stream silent for five seconds gives
// its place up. A real PCMU stream with known loss, copies and reordering
// after junk of several kinds, its figures exact.
#include "stats/receive_statistics.h"
#include "wire/rtp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

constexpr int64_t kMs = 1000000;
constexpr uint32_t kRealSsrc = 0x5EA15EA1;

struct Packet {
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  int64_t arrivalNs;
};

void add(ReceiveStatistics* statistics, const Packet& packet) {
  std::vector<uint8_t> bytes(kRtpHeaderSize + 160);
  RtpHeader header;
  header.payloadType = 0;
  header.sequence = packet.sequence;
  header.timestamp = packet.timestamp;
  header.ssrc = packet.ssrc;
  writeProbePacket(bytes.data(), kRtpHeaderSize, header, 0);
  statistics->addDatagram(bytes.data(), bytes.size(), packet.arrivalNs);
}

// 2,000 packets of 20 ms of PCMU from `startNs`, in the order they arrive:
// 20 lost, 8 sent twice and 21 swapped with the one after (each swap one
// late packet), among them a copy of the first packet and a swap of the
// second and third, while the source is still on probation.
struct RealStream {
  static constexpr uint64_t kSent = 2000;
  static constexpr uint64_t kLost = 20;
  static constexpr uint64_t kDuplicated = 8;
  static constexpr uint64_t kReordered = 21;

  static std::vector<Packet> packets(int64_t startNs) {
    std::vector<bool> lost(kSent);
    for (uint64_t i = 0; i < kLost; ++i) lost[40 + i * 97] = true;
    std::vector<bool> copied(kSent);
    copied[0] = true;
    for (uint64_t i = 1; i < kDuplicated; ++i) copied[100 + i * 211] = true;
    std::vector<bool> swapped(kSent);
    swapped[1] = true;
    for (uint64_t i = 1; i < kReordered; ++i) swapped[70 + i * 89] = true;
    std::vector<Packet> sent;
    for (uint64_t i = 0; i < kSent; ++i) {
      const Packet packet{kRealSsrc, static_cast<uint16_t>(60000 + i),
                          static_cast<uint32_t>(1000 + 160 * i),
                          startNs + static_cast<int64_t>(i) * 20 * kMs};
      if (!lost[i]) sent.push_back(packet);
      if (copied[i]) sent.push_back(packet);
    }
    // Swapped with the next packet that came.
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
      const uint64_t index = static_cast<uint16_t>(sent[i].sequence - 60000);
      if (swapped[index] && sent[i + 1].sequence != sent[i].sequence) {
        std::swap(sent[i].sequence, sent[i + 1].sequence);
        std::swap(sent[i].timestamp, sent[i + 1].timestamp);
        swapped[index] = false;
      }
    }
    return sent;
  }
};

std::vector<Packet> junk(uint64_t sources, bool pairs, int64_t startNs) {
  std::vector<Packet> packets;
  for (uint32_t source = 0; source < sources; ++source) {
    const uint32_t ssrc = 0x10000000u + source * 7919u;
    const uint16_t sequence = static_cast<uint16_t>(source * 31);
    const int64_t at = startNs + int64_t{source} * 10000;
    packets.push_back({ssrc, sequence, source * 1234567u, at});
    if (pairs) packets.push_back({ssrc, static_cast<uint16_t>(sequence + 1), 0, at + 5000});
  }
  return packets;
}

void expectRealStreamExact(const ReceiveStatistics& statistics) {
  const std::optional<StreamCounts> counts = statistics.countsOf(kRealSsrc);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(RealStream::kSent - RealStream::kLost, counts->received);
  EXPECT_EQ(RealStream::kSent, counts->expected);
  EXPECT_EQ(RealStream::kLost, counts->lost);
  EXPECT_EQ(RealStream::kDuplicated, counts->duplicated);
  EXPECT_EQ(RealStream::kReordered, counts->reordered);
  EXPECT_EQ(0u, counts->restarts + counts->strays);
}

// 64 junk packets took every place for good: the real stream was counted
// only as datagrams of sources past the tracked streams, and the run said
// "received 64, lost 0". Junk of one packet each is never a stream, however
// much of it comes first.
TEST(ProbeSourcesTest, JunkOfOnePacketEachTakesNoPlace) {
  for (const uint64_t sources : {64u, 10000u}) {
    SCOPED_TRACE(std::to_string(sources) + " junk sources first");
    ReceiveStatistics statistics;
    for (const Packet& packet : junk(sources, false, 0)) add(&statistics, packet);
    for (const Packet& packet : RealStream::packets(1000 * kMs)) add(&statistics, packet);
    expectRealStreamExact(statistics);
    const ReceiveSummary summary = statistics.summary(false);
    ASSERT_EQ(1u, summary.streams.size());
    EXPECT_EQ(sources, summary.untrackedPackets);
    EXPECT_EQ(RealStream::kSent - RealStream::kLost, summary.received);
    EXPECT_EQ(RealStream::kLost, summary.lost);
    EXPECT_EQ(RealStream::kDuplicated, summary.duplicated);
    EXPECT_EQ(RealStream::kReordered, summary.reordered);
    EXPECT_EQ(0u, summary.evictedStreams);
  }
}

// Pairs in sequence are valid sources: they fill the places. A place is
// earned and kept by traffic: the real stream takes that of a pair silent
// for more than five seconds, or of one heard lately that carries far less,
// with its figures exact from its first packet; a flood of new pairs while
// it plays takes nothing from it, only from junk that has fallen silent.
// Junk that came first and was silent for 4.9 s once kept the stream out
// until the 5 s had passed, its first packets lost from its figures.
TEST(ProbeSourcesTest, PlacesAreEarnedAndKeptByTraffic) {
  struct SourcesCase {
    const char* name;
    int64_t junkStartNs;
    int64_t realStartNs;
    int64_t floodStartNs;  // -1: none.
  } cases[] = {
      {"10,000 pairs first, silent for 6 s", 0, 6000 * kMs, -1},
      {"10,000 pairs first, silent for 4.9 s", 0, 4900 * kMs, -1},
      {"10,000 pairs while the stream plays", 0, 6000 * kMs, 8000 * kMs},
  };
  for (const SourcesCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveStatistics statistics;
    std::vector<Packet> packets = junk(10000, true, c.junkStartNs);
    const std::vector<Packet> real = RealStream::packets(c.realStartNs);
    packets.insert(packets.end(), real.begin(), real.end());
    if (c.floodStartNs >= 0) {
      std::vector<Packet> flood = junk(10000, true, c.floodStartNs);
      for (Packet& packet : flood) {
        packet.ssrc ^= 0x0F000000u;
        packet.arrivalNs = c.floodStartNs + (packet.arrivalNs - c.floodStartNs) * 300;
      }
      packets.insert(packets.end(), flood.begin(), flood.end());
    }
    std::stable_sort(packets.begin(), packets.end(),
                     [](const Packet& a, const Packet& b) { return a.arrivalNs < b.arrivalNs; });
    for (const Packet& packet : packets) add(&statistics, packet);
    const ReceiveSummary summary = statistics.summary(false);
    EXPECT_EQ(kDefaultMaxStreams, summary.streams.size());
    expectRealStreamExact(statistics);
    EXPECT_EQ(RealStream::kLost, summary.lost);
    if (c.floodStartNs < 0) {
      EXPECT_EQ(1u, summary.evictedStreams);
    } else {
      EXPECT_GT(summary.evictedStreams, 1u);
    }
    // Every RTP packet is in a stream, tracked or evicted, or untracked.
    uint64_t accounted = summary.untrackedPackets + summary.evicted.received +
                         summary.evicted.duplicated + summary.evicted.strays;
    for (const StreamReport& stream : summary.streams) {
      accounted += stream.counts.received + stream.counts.duplicated + stream.counts.strays;
    }
    EXPECT_EQ(packets.size(), accounted);
  }
}

}  // namespace
}  // namespace rtp_probe
