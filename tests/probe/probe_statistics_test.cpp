// The probe's report arithmetic against hand-made packet sequences: loss,
// duplicates, reordering, the 16-bit wrap, sender restarts and the RFC 3550
// interarrival jitter; then the receiver's aggregation over several streams.
#include "latency.h"
#include "receive_statistics.h"
#include "rtp_packet.h"
#include "stream_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rtp_probe {
namespace {

struct Packet {
  uint16_t sequence;
  uint32_t timestamp;  // 90 kHz units.
  double arrivalMs;
};

// Packets 20 ms apart on the wire and on arrival: a constant transit time,
// whatever the order of the sequence numbers, so the jitter stays 0.
std::vector<Packet> steady(const std::vector<uint16_t>& sequences, uint32_t firstTimestamp = 0) {
  std::vector<Packet> packets;
  for (size_t i = 0; i < sequences.size(); ++i) {
    packets.push_back({sequences[i], firstTimestamp + static_cast<uint32_t>(1800 * i), 20.0 * i});
  }
  return packets;
}

std::vector<Packet> joined(std::vector<Packet> first, const std::vector<Packet>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

struct StatisticsCase {
  const char* name;
  std::vector<Packet> packets;
  uint64_t received;
  uint64_t expected;
  uint64_t lost;
  uint64_t duplicated;
  uint64_t reordered;
  uint64_t wraps;
  uint64_t restarts;
  uint64_t strays;
  double jitterMs;
};

StreamCounts countsOf(const std::vector<Packet>& packets) {
  StreamStatistics statistics(kVideoClockRate);
  for (const Packet& packet : packets) {
    Arrival arrival;
    arrival.sequence = packet.sequence;
    arrival.rtpTimestamp = packet.timestamp;
    arrival.arrivalNs = static_cast<int64_t>(packet.arrivalMs * 1e6);
    arrival.bytes = 100;
    statistics.add(arrival);
  }
  return statistics.counts();
}

TEST(ProbeStatisticsTest, CountsHandMadeSequences) {
  // Jitter by hand, 20 ms spacing in timestamps (1800 units): the third packet
  // comes 10 ms late (D = 900), the fourth on time after it (D = 0):
  // J = 900 / 16 = 56.25, then 56.25 - 56.25 / 16 = 52.734375 units.
  const double lateThirdJitterMs = 52.734375 / 90.0;
  const std::vector<Packet> lateThird = {{7, 0, 0}, {8, 1800, 20}, {9, 3600, 50}, {10, 5400, 70}};
  // The same spacing with the 32-bit RTP timestamp wrapping in the middle.
  const std::vector<Packet> lateThirdTimestampWrap = {
      {7, 0xFFFFF8F8u, 0}, {8, 0x00000000u, 20}, {9, 0x00000708u, 50}, {10, 0x00000E10u, 70}};
  const StatisticsCase cases[] = {
      {"in order", steady({10, 11, 12, 13, 14}), 5, 5, 0, 0, 0, 0, 0, 0, 0},
      {"one lost", steady({10, 11, 13, 14}), 4, 5, 1, 0, 0, 0, 0, 0, 0},
      {"duplicates", steady({10, 11, 11, 12, 10}), 3, 3, 0, 2, 0, 0, 0, 0, 0},
      {"one reordered", steady({10, 12, 11, 13}), 4, 4, 0, 0, 1, 0, 0, 0, 0},
      {"late before the first", steady({11, 10, 12}), 3, 3, 0, 0, 1, 0, 0, 0, 0},
      {"late before the first, across the wrap", steady({0, 65535, 1}), 3, 3, 0, 0, 1, 0, 0, 0, 0},
      {"wrap", steady({65534, 65535, 0, 1}), 4, 4, 0, 0, 0, 1, 0, 0, 0},
      {"loss across the wrap", steady({65534, 1}), 2, 4, 2, 0, 0, 1, 0, 0, 0},
      {"reordered across the wrap", steady({65534, 0, 65535, 1}), 4, 4, 0, 0, 1, 1, 0, 0, 0},
      {"duplicate across the wrap", steady({65535, 0, 65535, 1}), 3, 3, 0, 1, 0, 1, 0, 0, 0},
      {"two wraps",
       steady({65535, 2000,  4000,  6000,  8000,  10000, 12000, 14000, 16000, 18000, 20000, 22000,
               24000, 26000, 28000, 30000, 32000, 34000, 36000, 38000, 40000, 42000, 44000, 46000,
               48000, 50000, 52000, 54000, 56000, 58000, 60000, 62000, 64000, 0,     1}),
       35, 65539, 65504, 0, 0, 2, 0, 0, 0},
      // A new run with the same SSRC: new sequence numbers and a new
      // timestamp base, which must not show up as jitter.
      {"sender restart", joined(steady({100, 101, 102}), steady({40000, 40001, 40002}, 123456789)),
       6, 6, 0, 0, 0, 0, 1, 0, 0},
      {"stray far-off packet", steady({100, 101, 40000, 102, 103}), 4, 4, 0, 0, 0, 0, 0, 1, 0},
      {"late third packet", lateThird, 4, 4, 0, 0, 0, 0, 0, 0, lateThirdJitterMs},
      {"timestamp wrap", lateThirdTimestampWrap, 4, 4, 0, 0, 0, 0, 0, 0, lateThirdJitterMs},
  };
  for (const StatisticsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StreamCounts counts = countsOf(c.packets);
    EXPECT_EQ(c.received, counts.received);
    EXPECT_EQ(c.expected, counts.expected);
    EXPECT_EQ(c.lost, counts.lost);
    EXPECT_EQ(c.duplicated, counts.duplicated);
    EXPECT_EQ(c.reordered, counts.reordered);
    EXPECT_EQ(c.wraps, counts.wraps);
    EXPECT_EQ(c.restarts, counts.restarts);
    EXPECT_EQ(c.strays, counts.strays);
    EXPECT_NEAR(c.jitterMs, counts.jitterMs, 1e-9);
  }
}

std::vector<uint8_t> probePacket(uint32_t ssrc, uint16_t sequence, int64_t sendTimeNs,
                                 size_t size = 200) {
  std::vector<uint8_t> bytes(size);
  RtpHeader header;
  header.payloadType = 96;
  header.sequence = sequence;
  header.timestamp = 1800u * sequence;
  header.ssrc = ssrc;
  writeProbePacket(bytes.data(), bytes.size(), header, sendTimeNs);
  return bytes;
}

// Two streams by SSRC, a datagram that is not RTP, and one-way latencies of
// 1..100 ms taken from the send times in the payload.
TEST(ProbeStatisticsTest, ReceiverSeparatesStreamsAndTakesLatencyFromPayload) {
  ReceiveStatistics statistics;
  const int64_t ms = 1000000;
  for (uint16_t i = 0; i < 100; ++i) {
    const int64_t sent = 1000 * ms + i * 20 * ms;
    const std::vector<uint8_t> bytes = probePacket(0xAAAA0001, i, sent);
    statistics.addDatagram(bytes.data(), bytes.size(), sent + (i + 1) * ms);
  }
  const std::vector<uint8_t> duplicate = probePacket(0xAAAA0001, 50, 0);
  statistics.addDatagram(duplicate.data(), duplicate.size(), 5000 * ms);
  // A sender of another kind: RTP without the probe's payload, one lost.
  for (uint16_t sequence : {7, 9}) {
    std::vector<uint8_t> bytes = probePacket(0xBBBB0002, sequence, 0, kRtpHeaderSize);
    statistics.addDatagram(bytes.data(), bytes.size(), 6000 * ms);
  }
  const uint8_t notRtp[] = {0x00, 0x01, 0x02};
  statistics.addDatagram(notRtp, sizeof(notRtp), 7000 * ms);

  const ReceiveSummary summary = statistics.summary(/*withLatency=*/true);
  ASSERT_EQ(2u, summary.streams.size());
  EXPECT_EQ(0xAAAA0001u, summary.streams[0].ssrc);
  EXPECT_EQ(100u, summary.streams[0].counts.received);
  EXPECT_EQ(1u, summary.streams[0].counts.duplicated);
  EXPECT_EQ(0xBBBB0002u, summary.streams[1].ssrc);
  EXPECT_EQ(1u, summary.streams[1].counts.lost);
  EXPECT_EQ(104u, summary.datagrams);
  EXPECT_EQ(1u, summary.notRtp);
  EXPECT_EQ(102u, summary.received);
  EXPECT_EQ(1u, summary.lost);
  EXPECT_EQ(1u, summary.duplicated);
  ASSERT_TRUE(summary.latency.has_value());
  EXPECT_NEAR(50.0, summary.latency->p50Ms, 0.5);
  EXPECT_NEAR(99.0, summary.latency->p99Ms, 0.99);
  EXPECT_DOUBLE_EQ(100.0, summary.latency->maxMs);
}

// Packets of other senders may carry CSRCs, a header extension and padding;
// the header fields come from the fixed part and no send time is invented.
TEST(ProbeStatisticsTest, ParsesRtpOfOtherSenders) {
  const uint8_t packet[] = {0xB2, 0xE1, 0x12, 0x34,  // V=2, P, X, CC=2; M, PT 97; seq 0x1234
                            0x00, 0x00, 0x10, 0x00,  // timestamp
                            0xCA, 0xFE, 0xBA, 0xBE,  // SSRC
                            0,    0,    0,    1,    0, 0, 0, 2,        // two CSRCs
                            0xBE, 0xDE, 0x00, 0x01,                    // extension of one word
                            1,    2,    3,    4,                       //
                            'Q',  'P',  'R',  'B',  0, 0, 0, 0, 0, 0,  // 10 bytes of payload
                            0,    2};  // padding of 2: a send time would have reached into it
  const std::optional<RtpPacketView> view = parseRtpPacket(packet, sizeof(packet));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(0x1234, view->header.sequence);
  EXPECT_EQ(0x1000u, view->header.timestamp);
  EXPECT_EQ(0xCAFEBABEu, view->header.ssrc);
  EXPECT_EQ(97, view->header.payloadType);
  EXPECT_TRUE(view->header.marker);
  EXPECT_FALSE(view->sendTimeNs.has_value());

  const uint8_t version1[kRtpHeaderSize] = {0x40};
  EXPECT_FALSE(parseRtpPacket(version1, sizeof(version1)).has_value());
  EXPECT_FALSE(parseRtpPacket(packet, kRtpHeaderSize - 1).has_value());
}

}  // namespace
}  // namespace rtp_probe
