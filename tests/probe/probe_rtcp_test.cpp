// SPDX-License-Identifier: Apache-2.0
// The RTCP codec against compounds it builds and compounds of other stacks,
// well formed and not, and the arithmetic of reception reports: fraction
// lost, cumulative loss, NTP time, the round-trip time from LSR and DLSR, and
// the loss at either end of a stream that only the sender's figures show.
#include "stats/loss_at_ends.h"
#include "stats/reception_report.h"
#include "wire/rtcp_allowance.h"
#include "wire/rtcp_packet.h"
#include "wire/rtcp_timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace rtp_probe {
namespace {

void expectSameBlock(const ReportBlock& expected, const ReportBlock& actual) {
  EXPECT_EQ(expected.ssrc, actual.ssrc);
  EXPECT_EQ(expected.fractionLost, actual.fractionLost);
  EXPECT_EQ(expected.cumulativeLost, actual.cumulativeLost);
  EXPECT_EQ(expected.extendedHighestSequence, actual.extendedHighestSequence);
  EXPECT_EQ(expected.jitter, actual.jitter);
  EXPECT_EQ(expected.lastSenderReport, actual.lastSenderReport);
  EXPECT_EQ(expected.delaySinceLastSenderReport, actual.delaySinceLastSenderReport);
}

std::vector<ReportBlock> blocks(size_t count) {
  std::vector<ReportBlock> out;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t n = static_cast<uint32_t>(i);
    out.push_back(ReportBlock{0x10000000u + n, static_cast<uint8_t>(n * 7),
                              -static_cast<int32_t>(n), 65536u * n + 17, 80u + n, 0xABCD0000u + n,
                              0x8000u + n});
  }
  return out;
}

TEST(ProbeRtcpTest, RoundTripsCompounds) {
  // A few rows, their fields in the order a row reads.
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
  struct CompoundCase {
    const char* name;
    bool senderReport;
    size_t blockCount;
    std::string cname;
    bool bye;
  } cases[] = {
      {"empty receiver report", false, 0, "a", false},
      {"sender report with blocks", true, 2, "probe@127.0.0.1", false},
      {"no CNAME text", false, 1, "", false},
      {"CNAME filling its words", true, 0, "ab", false},
      {"CNAME one short of its words", false, 0, "abc", true},
      {"longest CNAME", false, 0, std::string(255, 'c'), false},
      {"more blocks than one report holds", true, 40, "many", true},
      {"three reports' worth", false, 63, "more", false},
  };
  for (const CompoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    RtcpMessage message;
    message.ssrc = 0xFEEDBEEF;
    if (c.senderReport) message.senderInfo = SenderInfo{0x0123456789ABCDEFull, 4000, 77, 9000};
    message.blocks = blocks(c.blockCount);
    message.cname = c.cname;
    message.bye = c.bye;
    const std::vector<uint8_t> bytes = buildRtcpCompound(message);
    ASSERT_EQ(0u, bytes.size() % 4);
    EXPECT_EQ(c.senderReport ? kRtcpSenderReport : kRtcpReceiverReport, bytes[1]);

    const std::optional<RtcpCompound> parsed = parseRtcpCompound(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(std::max<size_t>(1, (c.blockCount + 30) / 31), parsed->reports.size());
    std::vector<ReportBlock> readBack;
    for (const RtcpReport& report : parsed->reports) {
      EXPECT_EQ(message.ssrc, report.ssrc);
      EXPECT_LE(report.blocks.size(), kMaxReportBlocksPerPacket);
      readBack.insert(readBack.end(), report.blocks.begin(), report.blocks.end());
    }
    ASSERT_EQ(c.senderReport, parsed->reports[0].senderInfo.has_value());
    if (c.senderReport) {
      EXPECT_EQ(message.senderInfo->ntpTimestamp, parsed->reports[0].senderInfo->ntpTimestamp);
      EXPECT_EQ(4000u, parsed->reports[0].senderInfo->rtpTimestamp);
      EXPECT_EQ(77u, parsed->reports[0].senderInfo->packetCount);
      EXPECT_EQ(9000u, parsed->reports[0].senderInfo->octetCount);
    }
    ASSERT_EQ(message.blocks.size(), readBack.size());
    for (size_t i = 0; i < readBack.size(); ++i) expectSameBlock(message.blocks[i], readBack[i]);
    ASSERT_EQ(1u, parsed->names.size());
    EXPECT_EQ(message.ssrc, parsed->names[0].ssrc);
    EXPECT_EQ(c.cname, parsed->names[0].cname);
    EXPECT_EQ(c.bye ? std::vector<uint32_t>{message.ssrc} : std::vector<uint32_t>{}, parsed->byes);
  }

  // Beyond what the fields hold: the CNAME is cut, the loss clamped.
  RtcpMessage oversized;
  oversized.cname = std::string(300, 'x');
  oversized.blocks = {ReportBlock{1, 0, 0x900000, 0, 0, 0, 0},
                      ReportBlock{2, 0, -0x900000, 0, 0, 0, 0}};
  const std::vector<uint8_t> bytes = buildRtcpCompound(oversized);
  const std::optional<RtcpCompound> parsed = parseRtcpCompound(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::string(255, 'x'), parsed->names[0].cname);
  EXPECT_EQ(kMaxCumulativeLost, parsed->reports[0].blocks[0].cumulativeLost);
  EXPECT_EQ(kMinCumulativeLost, parsed->reports[0].blocks[1].cumulativeLost);
}

// What another stack may send: several chunks and items, an APP packet, a
// BYE with a reason, and padding on the last packet.
const std::vector<uint8_t> kForeignCompound = {
    0x81, 201,  0x00, 0x07,  // RR, one block, 8 words
    0x11, 0x11, 0x11, 0x11,  // its SSRC
    0x22, 0x22, 0x22, 0x22,  // reported source
    0x40, 0xFF, 0xFF, 0xFB,  // fraction 64/256, cumulative -5
    0x00, 0x01, 0x00, 0x05,  // extended highest 65541
    0x00, 0x00, 0x01, 0x00,  // jitter 256
    0x12, 0x34, 0x56, 0x78,  // LSR
    0x00, 0x01, 0x00, 0x00,  // DLSR one second
    0x82, 202,  0x00, 0x06,  // SDES, two chunks, 7 words
    0x11, 0x11, 0x11, 0x11,  // first chunk: NAME "ab", CNAME "x@y", end
    2,    2,    'a',  'b',   //
    1,    3,    'x',  '@',   //
    'y',  0,    0,    0,     //
    0x33, 0x33, 0x33, 0x33,  // second chunk: NAME "z" only
    2,    1,    'z',  0,     //
    0x80, 204,  0x00, 0x02,  // APP, skipped
    0x11, 0x11, 0x11, 0x11,  //
    'n',  'a',  'm',  'e',   //
    0xA1, 203,  0x00, 0x03,  // BYE with padding, one source and a reason
    0x11, 0x11, 0x11, 0x11,  //
    3,    'b',  'y',  'e',   //
    0,    0,    0,    4,     // four bytes of padding
};

TEST(ProbeRtcpTest, ReadsCompoundsOfOtherStacks) {
  const std::optional<RtcpCompound> parsed =
      parseRtcpCompound(kForeignCompound.data(), kForeignCompound.size());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(1u, parsed->reports.size());
  EXPECT_EQ(0x11111111u, parsed->reports[0].ssrc);
  EXPECT_FALSE(parsed->reports[0].senderInfo.has_value());
  ASSERT_EQ(1u, parsed->reports[0].blocks.size());
  expectSameBlock(ReportBlock{0x22222222, 64, -5, 65541, 256, 0x12345678, 0x10000},
                  parsed->reports[0].blocks[0]);
  ASSERT_EQ(1u, parsed->names.size());
  EXPECT_EQ(0x11111111u, parsed->names[0].ssrc);
  EXPECT_EQ("x@y", parsed->names[0].cname);
  EXPECT_EQ(1u, parsed->otherPackets);
  EXPECT_EQ(std::vector<uint32_t>{0x11111111}, parsed->byes);
}

std::vector<uint8_t> changed(std::vector<uint8_t> bytes, size_t index, uint8_t value) {
  bytes.at(index) = value;
  return bytes;
}

TEST(ProbeRtcpTest, RefusesMalformedCompounds) {
  const std::vector<uint8_t>& good = kForeignCompound;
  const size_t sdes = 32;
  const size_t app = sdes + 28;
  const size_t bye = app + 12;
  struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 1", changed(good, 0, 0x41)},
      {"length past the end", changed(good, bye + 3, 0x04)},
      {"report blocks past the packet", changed(good, 0, 0x82)},
      {"padding before the last packet", changed(good, app, 0xA0)},
      {"padding count of zero", changed(good, good.size() - 1, 0)},
      {"padding count past the packet", changed(good, good.size() - 1, 13)},
      {"SDES item past the packet", changed(good, sdes + 25, 9)},
      {"SDES chunk without its end", changed(good, sdes + 27, 'q')},
      {"SDES chunks past the packet", changed(good, sdes, 0x83)},
      {"BYE sources past the packet", changed(good, bye, 0xA4)},
      {"three bytes after the last packet", {0x80, 201, 0, 1, 1, 2, 3, 4, 0x80, 201, 0}},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseRtcpCompound(c.bytes.data(), c.bytes.size()).has_value());
  }
  // Cut anywhere, a compound parses only where one of its packets ends (the
  // padded last one excepted: its padding count is its last byte).
  for (size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    const bool atBoundary = size == sdes || size == app || size == bye;
    EXPECT_EQ(atBoundary, parseRtcpCompound(good.data(), size).has_value());
  }
}

TEST(ProbeRtcpTest, ReceptionReportArithmetic) {
  StreamCounts previous;
  previous.expected = 100;
  previous.received = 95;
  StreamCounts now;
  now.expected = 200;
  now.received = 150;
  now.lost = 50;
  now.extendedHighestSequence = 0x2FFFF;
  now.jitterUnits = 12.9;
  ReportBlock block = reportBlockOf(0xAB, now, previous);
  EXPECT_EQ(0xABu, block.ssrc);
  EXPECT_EQ(115, block.fractionLost);  // 45 of 100, in 1/256.
  EXPECT_EQ(50, block.cumulativeLost);
  EXPECT_EQ(0x2FFFFu, block.extendedHighestSequence);
  EXPECT_EQ(12u, block.jitter);
  EXPECT_EQ(0u, block.lastSenderReport);
  EXPECT_EQ(255, reportBlockOf(1, StreamCounts{0, 1000, 1000}, StreamCounts{}).fractionLost);
  now.lost = 20000000;
  now.received = 180;
  now.jitterUnits = 1e12;
  block = reportBlockOf(1, now, previous);
  EXPECT_EQ(kMaxCumulativeLost, block.cumulativeLost);
  EXPECT_EQ(0xFFFFFFFFu, block.jitter);
  EXPECT_EQ(0, reportBlockOf(1, previous, now).fractionLost);  // Figures that went back.
  EXPECT_DOUBLE_EQ(10.0, jitterMsOf(ReportBlock{0, 0, 0, 0, 80, 0, 0}, 8000));

  EXPECT_EQ(2208988800ull << 32, ntpFromUnixNs(0));
  EXPECT_EQ((2208988801ull << 32) | 0x80000000u, ntpFromUnixNs(1500000000));
  EXPECT_EQ((2208988799ull << 32) | 0x80000000u, ntpFromUnixNs(-500000000));
  EXPECT_EQ(0x18000u, shortNtpFromNs(1500000000));
  EXPECT_EQ(0u, shortNtpFromNs(-1));
  EXPECT_EQ(0xFFFFFFFFu, shortNtpFromNs(int64_t{1} << 62));
  EXPECT_EQ(1500000000, nsFromShortNtp(0x18000));

  // A sender report at t, held 250 ms at the far end, answered 40 ms of
  // travel later; once with the middle 32 bits wrapping in between (NTP
  // seconds 0x...FFFF.9 at 33151.9 s after 1970).
  const int64_t ms = 1000000;
  for (const int64_t sentNs : {int64_t{1700000000} * 1000 * ms, int64_t{33151900} * ms}) {
    SCOPED_TRACE(sentNs);
    ReportBlock answer;
    answer.lastSenderReport = ntpMiddle32(ntpFromUnixNs(sentNs));
    answer.delaySinceLastSenderReport = shortNtpFromNs(250 * ms);
    const std::optional<int64_t> roundTrip = roundTripNs(ntpFromUnixNs(sentNs + 290 * ms), answer);
    ASSERT_TRUE(roundTrip.has_value());
    EXPECT_NEAR(40.0, static_cast<double>(*roundTrip) / ms, 0.05);
    EXPECT_FALSE(roundTripNs(ntpFromUnixNs(sentNs + 200 * ms), answer).has_value());
  }
  ReportBlock noReportYet;
  EXPECT_FALSE(roundTripNs(ntpFromUnixNs(0), noReportYet).has_value());
}

// Across the wrap, with the far end's wraps counted from a first packet after
// the sender's, and with the far end's answer already past the sender's last.
TEST(ProbeRtcpTest, LossAtEitherEnd) {
  struct PastHighestCase {
    const char* name;
    uint16_t lastSent;
    uint32_t farEndHighest;
    uint32_t lost;
  } pastHighest[] = {
      {"far end has the last", 36, 65536 + 36, 0},
      {"the last lost, after the wrap", 36, 65536 + 35, 1},
      {"far end's wraps counted from after the sender's", 36, 35, 1},
      {"the last lost right at the wrap", 0, 65535, 1},
      {"far end's answer past the last (lost at the start counted)", 36, 65536 + 37, 0},
      {"as far behind as can be told", 32767, 0, 32767},
      {"further: taken as ahead", 32768, 0, 0},
  };
  for (const PastHighestCase& c : pastHighest) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lost, lostPastHighest(c.lastSent, c.farEndHighest));
  }

  StreamCounts counts;
  counts.received = 97;
  counts.expected = 99;
  counts.lost = 2;
  counts.extendedHighestSequence = 0xFFFFFFFF;
  EXPECT_EQ(3u, lossAtEnds(counts, 102));
  EXPECT_EQ(0u, lossAtEnds(counts, 99));
  EXPECT_EQ(0u, lossAtEnds(counts, 50));  // A sender that skips numbers loses none by it.
  const StreamCounts counted = withLossAtEnds(counts, 3);
  EXPECT_EQ(102u, counted.expected);
  EXPECT_EQ(5u, counted.lost);
  EXPECT_EQ(97u, counted.received);
  EXPECT_EQ(0xFFFFFFFFu, counted.extendedHighestSequence);  // Still the highest received.
  // The block made of it holds the same figures: expected - received.
  EXPECT_EQ(5, reportBlockOf(1, counted, StreamCounts()).cumulativeLost);
  StreamCounts vast;
  vast.expected = (uint64_t{1} << 32) + 5;
  EXPECT_EQ(0u, lossAtEnds(vast, 100));  // The count's wraps are unknown.

  // Only the streams whose sender gave its count change, and the totals with them.
  ReceiveSummary summary;
  summary.streams = {StreamReport{0xA, 96, counts}, StreamReport{0xB, 96, counts}};
  summary.received = 2 * counts.received;
  summary.expected = 2 * counts.expected;
  summary.lost = 2 * counts.lost;
  addLossAtEnds({{0xB, 102}, {0xC, 1000}}, &summary);
  EXPECT_EQ(0u, summary.streams[0].lostAtEnds);
  EXPECT_EQ(2u, summary.streams[0].counts.lost);
  EXPECT_EQ(3u, summary.streams[1].lostAtEnds);
  EXPECT_EQ(5u, summary.streams[1].counts.lost);
  EXPECT_EQ(201u, summary.expected);
  EXPECT_EQ(7u, summary.lost);
  EXPECT_EQ(3u, summary.lostAtEnds);
}

// The interval grows with the members once their compounds would pass the
// bandwidth; the allowance holds what was sent to 5% of what arrived, one
// minimum compound per five seconds beside it, and hoards no more than its cap.
TEST(ProbeRtcpTest, IntervalAndAllowanceFollowTheSessionsBandwidth) {
  constexpr int64_t kMinimumNs = 200000000;
  struct IntervalCase {
    const char* name;
    size_t members;
    double bytesPerSecond;
    int64_t expectedNs;
  } intervals[] = {
      {"two members: the configured interval", 2, 1000, kMinimumNs},
      {"65 members", 65, 1000, 6500000000},
      {"no bandwidth known", 65, 0, kMinimumNs},
      {"at most an hour", 1000000, 1, 3600000000000},
  };
  for (const IntervalCase& c : intervals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expectedNs,
              RtcpTiming::memberIntervalNs(c.members, 100, c.bytesPerSecond, kMinimumNs));
  }
  EXPECT_DOUBLE_EQ(25.6, RtcpAllowance::bytesPerSecond(0, 1000000000));
  EXPECT_DOUBLE_EQ(500, RtcpAllowance::bytesPerSecond(10000, 1000000000));

  RtcpAllowance allowance(0);
  EXPECT_TRUE(allowance.spend(100, 0));
  EXPECT_FALSE(allowance.spend(100, 0));
  allowance.received(2000);  // 100 more.
  EXPECT_TRUE(allowance.spend(100, 0));
  EXPECT_FALSE(allowance.spend(100, 1000000000));
  EXPECT_TRUE(allowance.spend(128, kMinimumCompoundPeriodNs));
  allowance.received(uint64_t{1} << 40);
  EXPECT_TRUE(allowance.spend(65536, kMinimumCompoundPeriodNs));
  EXPECT_FALSE(allowance.spend(1, kMinimumCompoundPeriodNs));
}

}  // namespace
}  // namespace rtp_probe
