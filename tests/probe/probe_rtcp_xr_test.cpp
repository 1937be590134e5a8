// SPDX-License-Identifier: Apache-2.0
// Extended reports as the probe builds and reads them: every block back
// field for field inside a compound, and what it skips and counts: a block
// of an unknown type, one whose length is not its type's, a packet whose
// blocks overrun it.
#include "wire/byte_order.h"
#include "wire/rtcp_packet.h"
#include "wire/rtcp_xr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace rtp_probe {
namespace {

// Builds the fixture both larger tests depend on: two DLRR entries, two summaries and one VoIP
// block, in the sizes the offsets further down are worked out from. Adding or removing an entry
// moves those offsets and changes the counts expected in the damage table. VoIP fields not set
// here keep their defaults and are still compared.
XrPacket everyBlock() {
  XrPacket xr;
  xr.ssrc = 0x11223344;
  xr.receiverReferenceTime = 0xE5F0A1B2C3D4E5F6ull;
  xr.dlrr = {{0xAABBCCDD, 0x01020304, 0x00010000}, {0x55667788, 7, 8}};
  XrStatisticsSummary summary;
  summary.ssrc = 0xAABBCCDD;
  // The range runs over the 16-bit wrap, from 65530 up through 65535 and on to 100, so an end
  // below its beginning has to come back as it was given.
  summary.beginSequence = 65530;
  summary.endSequence = 100;
  summary.lostPackets = 12;
  summary.duplicatePackets = 3;
  summary.haveJitter = true;
  summary.minJitter = 1;
  summary.maxJitter = 900;
  summary.meanJitter = 40;
  summary.deviationJitter = 22;
  xr.summaries = {summary};
  summary.lostPackets.reset();  // A second one without loss or jitter figures.
  summary.haveJitter = false;
  // Zeroed because expectSame compares the four figures even when haveJitter is false, and a block
  // without jitter reads back as zeros. The SSRC, the range and the 3 duplicates carry over from
  // the first summary.
  summary.minJitter = summary.maxJitter = summary.meanJitter = summary.deviationJitter = 0;
  xr.summaries.push_back(summary);
  XrVoipMetrics voip;
  voip.ssrc = 0xAABBCCDD;
  voip.lossRate = 5;
  voip.discardRate = 2;
  voip.burstDensity = 200;
  voip.gapDensity = 1;
  voip.burstDurationMs = 60;
  voip.gapDurationMs = 4000;
  voip.roundTripDelayMs = 31;
  voip.endSystemDelayMs = 70;
  voip.rFactor = 84;
  voip.mosLq = 42;
  voip.mosCq = 41;
  voip.jitterBufferNominalMs = 50;
  voip.jitterBufferMaximumMs = 200;
  // The damage test relies on this not being small: once the VoIP block is cut by a word, its last
  // two fields are read as a block header, and 200 becomes a length in words that runs past the
  // end.
  voip.jitterBufferAbsoluteMaximumMs = 200;
  xr.voip = {voip};
  return xr;
}

// An ASSERT here leaves only this helper, not the calling test, but it does stop the loops from
// indexing past the shorter vector.
void expectSame(const XrPacket& a, const XrPacket& b) {
  EXPECT_EQ(a.ssrc, b.ssrc);
  EXPECT_EQ(a.receiverReferenceTime, b.receiverReferenceTime);
  ASSERT_EQ(a.dlrr.size(), b.dlrr.size());
  for (size_t i = 0; i < a.dlrr.size(); ++i) {
    EXPECT_EQ(a.dlrr[i].ssrc, b.dlrr[i].ssrc);
    EXPECT_EQ(a.dlrr[i].lastReceiverReport, b.dlrr[i].lastReceiverReport);
    EXPECT_EQ(a.dlrr[i].delaySinceLastReceiverReport, b.dlrr[i].delaySinceLastReceiverReport);
  }
  ASSERT_EQ(a.summaries.size(), b.summaries.size());
  for (size_t i = 0; i < a.summaries.size(); ++i) {
    const XrStatisticsSummary& x = a.summaries[i];
    const XrStatisticsSummary& y = b.summaries[i];
    EXPECT_EQ(x.ssrc, y.ssrc);
    EXPECT_EQ(x.beginSequence, y.beginSequence);
    EXPECT_EQ(x.endSequence, y.endSequence);
    // Compared as optionals, so a summary without a loss figure does not match one that reports
    // zero lost.
    EXPECT_EQ(x.lostPackets, y.lostPackets);
    EXPECT_EQ(x.duplicatePackets, y.duplicatePackets);
    EXPECT_EQ(x.haveJitter, y.haveJitter);
    EXPECT_EQ(x.minJitter, y.minJitter);
    EXPECT_EQ(x.maxJitter, y.maxJitter);
    EXPECT_EQ(x.meanJitter, y.meanJitter);
    EXPECT_EQ(x.deviationJitter, y.deviationJitter);
  }
  ASSERT_EQ(a.voip.size(), b.voip.size());
  // Only the first VoIP block is compared, and it is read without a check for an empty vector, so
  // both packets must hold at least one.
  const XrVoipMetrics& x = a.voip[0];
  const XrVoipMetrics& y = b.voip[0];
  // Widened to one type so that a single loop can compare fields of different widths and print
  // them as numbers. Both lists must keep the same order and length, since a failure names only
  // the index: 0 is the SSRC, 13 the R factor.
  const uint32_t fieldsX[] = {x.ssrc,
                              x.lossRate,
                              x.discardRate,
                              x.burstDensity,
                              x.gapDensity,
                              x.burstDurationMs,
                              x.gapDurationMs,
                              x.roundTripDelayMs,
                              x.endSystemDelayMs,
                              x.signalLevel,
                              x.noiseLevel,
                              x.residualEchoReturnLoss,
                              x.gmin,
                              x.rFactor,
                              x.externalRFactor,
                              x.mosLq,
                              x.mosCq,
                              x.receiverConfiguration,
                              x.jitterBufferNominalMs,
                              x.jitterBufferMaximumMs,
                              x.jitterBufferAbsoluteMaximumMs};
  const uint32_t fieldsY[] = {y.ssrc,
                              y.lossRate,
                              y.discardRate,
                              y.burstDensity,
                              y.gapDensity,
                              y.burstDurationMs,
                              y.gapDurationMs,
                              y.roundTripDelayMs,
                              y.endSystemDelayMs,
                              y.signalLevel,
                              y.noiseLevel,
                              y.residualEchoReturnLoss,
                              y.gmin,
                              y.rFactor,
                              y.externalRFactor,
                              y.mosLq,
                              y.mosCq,
                              y.receiverConfiguration,
                              y.jitterBufferNominalMs,
                              y.jitterBufferMaximumMs,
                              y.jitterBufferAbsoluteMaximumMs};
  for (size_t i = 0; i < sizeof(fieldsX) / sizeof(fieldsX[0]); ++i) {
    EXPECT_EQ(fieldsX[i], fieldsY[i]) << "VoIP field " << i;
  }
}

// The compound takes the SSRC of the XR packet, so both name one sender. With no sender info or
// blocks set it opens with an empty receiver report, and it ends with a BYE that the damage test
// cuts off again.
RtcpMessage receiverMessage(const XrPacket& xr) {
  RtcpMessage message;
  message.ssrc = xr.ssrc;
  message.cname = "probe@host";
  message.extendedReport = xr;
  message.bye = true;
  return message;
}

TEST(ProbeRtcpXrTest, EveryBlockComesBackInItsCompound) {
  const XrPacket sent = everyBlock();
  const std::vector<uint8_t> bytes = buildRtcpCompound(receiverMessage(sent));
  const std::optional<RtcpCompound> compound = parseRtcpCompound(bytes.data(), bytes.size());
  ASSERT_TRUE(compound.has_value());
  ASSERT_EQ(1u, compound->extendedReports.size());
  EXPECT_EQ(0u, compound->extendedReports[0].skippedBlocks);
  EXPECT_EQ(0u, compound->badExtendedReports);
  expectSame(sent, compound->extendedReports[0]);
  EXPECT_EQ(1u, compound->byes.size());  // BYE still last, and read.
  // The XR packet is recognised as such, not passed over as an APP packet would be.
  EXPECT_EQ(0u, compound->otherPackets);
}

// Offsets into the XR packet of everyBlock(): header 8, RRT 12, DLRR 4 + 24,
// two summaries of 40, VoIP 36.
constexpr size_t kDlrrAt = 8 + 12;
constexpr size_t kVoipAt = kDlrrAt + 28 + 80;

TEST(ProbeRtcpXrTest, DamagedBlocksAreSkippedAndCounted) {
  std::vector<uint8_t> xr;
  appendXrPacket(everyBlock(), &xr);
  // 128 + 36 = 164 bytes. Checked before anything is patched, so a change of layout stops the test
  // here instead of damaging the wrong bytes.
  ASSERT_EQ(kVoipAt + 36, xr.size());

  std::vector<uint8_t> unknown = xr;
  // The length is left intact, so the parser can step over the 28 bytes and still find the
  // summaries and the VoIP block behind them.
  unknown.at(kDlrrAt) = 42;  // The DLRR block's type.
  std::vector<uint8_t> shortened = xr;
  // The VoIP block one word shorter, its last word now a block of its own
  // with a length past the end: the packet is refused whole.
  putBigEndian(shortened.data() + kVoipAt + 2, 7, 2);
  std::vector<uint8_t> wrongLength = xr;
  // A VoIP block claiming 7 words is no VoIP block: skipped, with the rest
  // read as one more unknown block of 0 words.
  putBigEndian(wrongLength.data() + kVoipAt + 2, 7, 2);
  // Type 42 with length 0 at offset 160 is a block of just its four header bytes, ending exactly
  // at 164. Without it the old jitter buffer figures would be taken as a length and overrun the
  // packet, as in the case above.
  putBigEndian(wrongLength.data() + kVoipAt + 32, 0x2A000000, 4);

  // The three counts are compared only where the packet is read, so the zeros in the overrun row
  // are placeholders.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool read;
    uint32_t skipped;
    size_t dlrr;
    size_t voip;
  } cases[] = {
      {"whole", xr, true, 0, 2, 1},
      {"unknown type", unknown, true, 1, 0, 1},
      {"overrun", shortened, false, 0, 0, 0},
      {"length not its type's", wrongLength, true, 2, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // parseXrBody starts at the SSRC, so the four bytes of the common RTCP header are left off.
    const std::optional<XrPacket> read = parseXrBody(c.bytes.data() + 4, c.bytes.size() - 4);
    ASSERT_EQ(c.read, read.has_value());
    if (!read) {
      // In a compound the rest is still read, the XR counted as bad.
      std::vector<uint8_t> compound = buildRtcpCompound(receiverMessage(XrPacket()));
      // Eight bytes are the BYE's header and its one SSRC. The cut falls on a packet boundary, so
      // the damaged XR can follow with its own header.
      compound.resize(compound.size() - 8);  // Without its BYE.
      compound.insert(compound.end(), c.bytes.begin(), c.bytes.end());
      const std::optional<RtcpCompound> parsed =
          parseRtcpCompound(compound.data(), compound.size());
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(1u, parsed->badExtendedReports);
      EXPECT_EQ(1u, parsed->extendedReports.size());  // The probe's own, before it.
      continue;
    }
    EXPECT_EQ(c.skipped, read->skippedBlocks);
    EXPECT_EQ(c.dlrr, read->dlrr.size());
    EXPECT_EQ(c.voip, read->voip.size());
    // Both summaries lie between the two damaged places, so finding them shows that reading
    // resumes after a skipped DLRR block and that a bad VoIP block costs nothing before it.
    EXPECT_EQ(2u, read->summaries.size());
  }
}

// Values out of range are held at the nearest end of the field instead of wrapping: a fraction of
// 1 would be 256, one more than eight bits hold, and gives 255. Fractions are floored, while
// milliseconds are rounded, 20.6 to 21.
TEST(ProbeRtcpXrTest, FractionsAndDurationsFitTheirFields) {
  EXPECT_EQ(0, xrFraction(-1));
  EXPECT_EQ(0, xrFraction(0));
  EXPECT_EQ(5, xrFraction(0.02));  // 5.12 / 256, floored.
  EXPECT_EQ(255, xrFraction(1));
  EXPECT_EQ(0, xrMilliseconds(-3));
  EXPECT_EQ(21, xrMilliseconds(20.6));
  EXPECT_EQ(65535, xrMilliseconds(1e9));
}

}  // namespace
}  // namespace rtp_probe
