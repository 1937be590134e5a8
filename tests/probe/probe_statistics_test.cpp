// SPDX-License-Identifier: Apache-2.0
// The probe's report arithmetic against hand-made packet sequences: loss,
// duplicates, reordering, the 16-bit wrap, sender restarts and the RFC 3550
// interarrival jitter; then the receiver's aggregation over several streams,
// its clock rates and RTCP sharing the RTP port.
#include "stats/latency.h"
#include "stats/payload_clock_rates.h"
#include "stats/receive_statistics.h"
#include "stats/stream_statistics.h"
#include "wire/rtcp_packet.h"
#include "wire/rtp_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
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
    packets.push_back({sequences[i], firstTimestamp + static_cast<uint32_t>(1800 * i),
                       20.0 * static_cast<double>(i)});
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
  uint64_t jumps;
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
      {"in order", steady({10, 11, 12, 13, 14}), 5, 5, 0, 0, 0, 0, 0, 0, 0, 0},
      {"one lost", steady({10, 11, 13, 14}), 4, 5, 1, 0, 0, 0, 0, 0, 1, 0},
      {"duplicates", steady({10, 11, 11, 12, 10}), 3, 3, 0, 2, 0, 0, 0, 0, 0, 0},
      {"one reordered", steady({10, 12, 11, 13}), 4, 4, 0, 0, 1, 0, 0, 0, 1, 0},
      {"late before the first", steady({11, 10, 12}), 3, 3, 0, 0, 1, 0, 0, 0, 0, 0},
      {"late before the first, across the wrap", steady({0, 65535, 1}), 3, 3, 0, 0, 1, 0, 0, 0, 0,
       0},
      {"wrap", steady({65534, 65535, 0, 1}), 4, 4, 0, 0, 0, 1, 0, 0, 0, 0},
      {"loss across the wrap", steady({65534, 1}), 2, 4, 2, 0, 0, 1, 0, 0, 1, 0},
      {"reordered across the wrap", steady({65534, 0, 65535, 1}), 4, 4, 0, 0, 1, 1, 0, 0, 1, 0},
      {"duplicate across the wrap", steady({65535, 0, 65535, 1}), 3, 3, 0, 1, 0, 1, 0, 0, 0, 0},
      {"two wraps",
       steady({65535, 2000,  4000,  6000,  8000,  10000, 12000, 14000, 16000, 18000, 20000, 22000,
               24000, 26000, 28000, 30000, 32000, 34000, 36000, 38000, 40000, 42000, 44000, 46000,
               48000, 50000, 52000, 54000, 56000, 58000, 60000, 62000, 64000, 0,     1}),
       35, 65539, 65504, 0, 0, 2, 0, 0, 33, 0},
      // A new run with the same SSRC: new sequence numbers and a new
      // timestamp base, which must not show up as jitter.
      {"sender restart", joined(steady({100, 101, 102}), steady({40000, 40001, 40002}, 123456789)),
       6, 6, 0, 0, 0, 0, 1, 0, 0, 0},
      {"stray far-off packet", steady({100, 101, 40000, 102, 103}), 4, 4, 0, 0, 0, 0, 0, 1, 0, 0},
      {"late third packet", lateThird, 4, 4, 0, 0, 0, 0, 0, 0, 0, lateThirdJitterMs},
      {"timestamp wrap", lateThirdTimestampWrap, 4, 4, 0, 0, 0, 0, 0, 0, 0, lateThirdJitterMs},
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
    EXPECT_EQ(c.jumps, counts.sequenceJumps);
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
    const int64_t sent = 1000 * ms + int64_t{i} * 20 * ms;
    const std::vector<uint8_t> bytes = probePacket(0xAAAA0001, i, sent);
    statistics.addDatagram(bytes.data(), bytes.size(), sent + (i + 1) * ms);
  }
  const std::vector<uint8_t> duplicate = probePacket(0xAAAA0001, 50, 0);
  statistics.addDatagram(duplicate.data(), duplicate.size(), 5000 * ms);
  // A sender of another kind: RTP without the probe's payload, one lost.
  for (uint16_t sequence : {7, 9, 10}) {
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
  EXPECT_EQ(105u, summary.datagrams);
  EXPECT_EQ(1u, summary.notRtp);
  EXPECT_EQ(103u, summary.received);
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

std::vector<uint8_t> rtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp) {
  std::vector<uint8_t> bytes(172);
  RtpHeader header;
  header.payloadType = payloadType;
  header.sequence = sequence;
  header.timestamp = timestamp;
  header.ssrc = 0x5EED0001;
  writeProbePacket(bytes.data(), kRtpHeaderSize, header, 0);
  return bytes;
}

// Packets every 20 ms by their timestamps, arriving late by these amounts.
const std::vector<double> kArrivalDelaysMs = {0,   0,  10, 0,   3.5, 1, 0,   7,    2, 0,
                                              0.2, 15, 4,  0.5, 0,   9, 1.5, 0.25, 0, 6};

struct JitterFigures {
  double nowMs = 0;
  double meanMs = 0;
  double maxMs = 0;
  double maxGapMs = 0;
};

// RFC 3550's estimator in seconds, from transit times: the reference the
// probe's figures are held against.
JitterFigures referenceJitter(const std::vector<double>& delaysMs, uint32_t clockRate) {
  JitterFigures figures;
  double jitter = 0;
  double sum = 0;
  for (size_t i = 1; i < delaysMs.size(); ++i) {
    const double sent = 0.020 * static_cast<double>(i);
    const double arrival = sent + delaysMs[i] / 1000;
    const double previousArrival = 0.020 * static_cast<double>(i - 1) + delaysMs[i - 1] / 1000;
    const uint32_t ticks = static_cast<uint32_t>(std::lround(0.020 * clockRate));
    const double transit = arrival - static_cast<double>(ticks * i) / clockRate;
    const double previousTransit =
        previousArrival - static_cast<double>(ticks * (i - 1)) / clockRate;
    jitter += (std::fabs(transit - previousTransit) - jitter) / 16;
    sum += jitter;
    figures.maxMs = std::max(figures.maxMs, jitter * 1000);
    figures.maxGapMs = std::max(figures.maxGapMs, (arrival - previousArrival) * 1000);
  }
  figures.nowMs = jitter * 1000;
  figures.meanMs = sum * 1000 / static_cast<double>(delaysMs.size() - 1);
  return figures;
}

// The stream's clock comes from its payload type (RFC 3551 for static types,
// 90 kHz for dynamic ones) unless the user says otherwise, and jitter is
// counted in it: the same arrival script gives the same jitter in time at
// every rate, as capture analysers show it.
TEST(ProbeStatisticsTest, JitterInTheStreamsOwnClock) {
  // By hand at 8 kHz, from the first four packets: the third 10 ms late
  // (D = 80 units), the fourth on time (D = 80): J = 5, then
  // 5 + (80 - 5) / 16 = 9.6875 units, 1.2109375 ms.
  const std::vector<double> firstFour(kArrivalDelaysMs.begin(), kArrivalDelaysMs.begin() + 4);
  ASSERT_NEAR(1.2109375, referenceJitter(firstFour, 8000).nowMs, 1e-9);

  struct RateCase {
    const char* name;
    uint8_t payloadType;
    uint32_t overrideHz;  // 0: none.
    uint32_t clockRate;
  } cases[] = {
      {"PCMU", 0, 0, 8000},
      {"G722 keeps RFC 3551's 8 kHz", 9, 0, 8000},
      {"L16 stereo", 10, 0, 44100},
      {"DVI4 16 kHz", 6, 0, 16000},
      {"dynamic", 96, 0, 90000},
      {"dynamic with --clock-rate 96=48000", 96, 48000, 48000},
      {"static overridden", 0, 16000, 16000},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveSettings settings;
    if (c.overrideHz != 0) settings.clockRates.setOverride({c.payloadType, c.overrideHz});
    ReceiveStatistics statistics(settings);
    const uint32_t ticks = static_cast<uint32_t>(std::lround(0.020 * c.clockRate));
    for (size_t i = 0; i < kArrivalDelaysMs.size(); ++i) {
      const std::vector<uint8_t> bytes = rtpPacket(c.payloadType, static_cast<uint16_t>(i),
                                                   1000u + ticks * static_cast<uint32_t>(i));
      const double arrivalMs = 20.0 * static_cast<double>(i) + kArrivalDelaysMs[i];
      statistics.addDatagram(bytes.data(), bytes.size(), std::llround(arrivalMs * 1e6));
    }
    const ReceiveSummary summary = statistics.summary(false);
    ASSERT_EQ(1u, summary.streams.size());
    const StreamCounts& counts = summary.streams[0].counts;
    const JitterFigures expected = referenceJitter(kArrivalDelaysMs, c.clockRate);
    EXPECT_EQ(c.clockRate, counts.clockRate);
    EXPECT_NEAR(expected.nowMs, counts.jitterMs, 1e-6);
    EXPECT_NEAR(expected.meanMs, counts.jitterMeanMs, 1e-6);
    EXPECT_NEAR(expected.maxMs, counts.jitterMaxMs, 1e-6);
    EXPECT_NEAR(expected.maxGapMs, counts.maxGapMs, 1e-6);
    EXPECT_NEAR(expected.nowMs * c.clockRate / 1000, counts.jitterUnits, 1e-3);
    // The headline keeps the mean and maximum beside the estimate at the end.
    EXPECT_NEAR(expected.meanMs, summary.jitterMeanMs, 1e-6);
    EXPECT_NEAR(expected.maxMs, summary.jitterMaxMs, 1e-6);
  }
}

TEST(ProbeStatisticsTest, ReadsClockRateOverrides) {
  struct OverrideCase {
    const char* text;
    bool valid;
    uint8_t payloadType;
    uint32_t hertz;
  } cases[] = {
      {"96=48000", true, 96, 48000}, {"0=16000", true, 0, 16000},
      {"127=1", true, 127, 1},       {"101=100000000", true, 101, 100000000},
      {"128=8000", false, 0, 0},     {"-1=8000", false, 0, 0},
      {"96=", false, 0, 0},          {"=8000", false, 0, 0},
      {"96", false, 0, 0},           {"96=0", false, 0, 0},
      {"96=100000001", false, 0, 0}, {"96=99999999999999999999999", false, 0, 0},
      {"96=8k", false, 0, 0},        {"96=48000=1", false, 0, 0},
      {" 96=48000", false, 0, 0},    {"96=+48000", false, 0, 0},
  };
  for (const OverrideCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string problem;
    const std::optional<ClockRateOverride> parsed = parseClockRateOverride(c.text, &problem);
    ASSERT_EQ(c.valid, parsed.has_value());
    if (!c.valid) {
      EXPECT_FALSE(problem.empty());
      continue;
    }
    EXPECT_EQ(c.payloadType, parsed->payloadType);
    EXPECT_EQ(c.hertz, parsed->hertz);
  }
  // The last override of a type wins; the others keep their rates.
  PayloadClockRates rates;
  rates.setOverride({97, 16000});
  rates.setOverride({97, 24000});
  EXPECT_EQ(24000u, rates.rateOf(97));
  EXPECT_EQ(90000u, rates.rateOf(98));
  EXPECT_EQ(90000u, rates.rateOf(20));  // Unassigned static type.
  EXPECT_EQ(90000u, rates.rateOf(34));  // H263.
  EXPECT_EQ(11025u, rates.rateOf(16));
}

// RTCP multiplexed onto the RTP port is recognised by its packet type and
// never becomes a stream; the RTP around it is counted as before.
TEST(ProbeStatisticsTest, RtcpOnTheRtpPortIsNoStream) {
  struct KindCase {
    const char* name;
    std::vector<uint8_t> bytes;
    DatagramKind kind;
  } cases[] = {
      {"SR type", {0x80, 200, 0, 0}, DatagramKind::kRtcp},
      {"lowest RTCP type", {0x80, 192, 0, 1, 0, 0, 0, 0}, DatagramKind::kRtcp},
      {"highest RTCP type", {0x81, 223, 0, 1, 0, 0, 0, 0}, DatagramKind::kRtcp},
      {"RTP with marker and type 96", rtpPacket(96, 1, 0), DatagramKind::kRtp},
      {"RTP type 63 with marker", rtpPacket(63, 1, 0), DatagramKind::kRtp},
      {"RTCP type in version 1", {0x40, 200, 0, 0}, DatagramKind::kNotRtp},
      {"one byte", {0x80}, DatagramKind::kNotRtp},
      {"empty", {}, DatagramKind::kEmpty},
  };
  cases[3].bytes[1] |= 0x80;
  cases[4].bytes[1] |= 0x80;  // 0xBF: just below the RTCP range.
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind, ReceiveStatistics().addDatagram(c.bytes.data(), c.bytes.size(), 0));
  }

  ReceiveStatistics statistics;
  RtcpMessage report;
  report.ssrc = 0x5EED0001;
  report.senderInfo = SenderInfo{ntpFromUnixNs(1000), 1000, 3, 516};
  report.cname = "probe@host";
  RtcpMessage goodbye = report;
  goodbye.bye = true;
  RtcpMessage receiverReport;
  receiverReport.ssrc = 0x0BADF00D;
  receiverReport.blocks.push_back(ReportBlock{0x5EED0001, 0, 0, 9, 0, 0, 0});
  receiverReport.cname = "far end";
  int64_t arrivalNs = 0;
  for (uint16_t sequence = 0; sequence < 10; ++sequence) {
    const std::vector<uint8_t> rtp = rtpPacket(0, sequence, 160u * sequence);
    EXPECT_EQ(DatagramKind::kRtp, statistics.addDatagram(rtp.data(), rtp.size(), arrivalNs += 20));
    if (sequence % 4 != 3) continue;
    for (const RtcpMessage* message : {&report, &receiverReport, &goodbye}) {
      const std::vector<uint8_t> rtcp = buildRtcpCompound(*message);
      EXPECT_EQ(DatagramKind::kRtcp, statistics.addDatagram(rtcp.data(), rtcp.size(), arrivalNs));
    }
  }
  const ReceiveSummary summary = statistics.summary(false);
  ASSERT_EQ(1u, summary.streams.size());
  EXPECT_EQ(10u, summary.received);
  EXPECT_EQ(0u, summary.lost);
  EXPECT_EQ(6u, summary.rtcp);
  EXPECT_EQ(0u, summary.notRtp);
  EXPECT_EQ(16u, summary.datagrams);
}

}  // namespace
}  // namespace rtp_probe
