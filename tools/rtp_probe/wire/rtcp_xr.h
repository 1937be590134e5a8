// SPDX-License-Identifier: Apache-2.0
// RTCP extended reports (RFC 3611) as the probe sends and reads them: the
// Receiver Reference Time block (4) with which a receive-only end learns its
// round trip, the DLRR block (5) that answers it, the Statistics Summary
// block (6) and the VoIP Metrics block (7). A block of another type, or one
// of these whose length is not its own, is skipped and counted, never read;
// a packet whose blocks overrun it is refused whole. At most
// kMaxXrBlocks blocks of a packet are kept.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_XR_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_XR_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtp_probe {

constexpr uint8_t kRtcpExtendedReport = 207;
constexpr size_t kMaxXrBlocks = 64;
// The one-byte figures of the VoIP Metrics block that are not known.
constexpr uint8_t kXrUnknown = 127;

struct XrDlrrItem {
  uint32_t ssrc = 0;                          // The receiver whose RRT it answers.
  uint32_t lastReceiverReport = 0;            // LRR: ntpMiddle32 of its RRT.
  uint32_t delaySinceLastReceiverReport = 0;  // DLRR, 1/65536 s.
};

// Figures of the sequence numbers beginSequence .. endSequence - 1 of a
// source; the optional ones are sent with their flag set only when known.
struct XrStatisticsSummary {
  uint32_t ssrc = 0;
  uint16_t beginSequence = 0;
  uint16_t endSequence = 0;  // One past the last.
  std::optional<uint32_t> lostPackets;
  std::optional<uint32_t> duplicatePackets;
  // Of the transit differences between packets, in the source's timestamp
  // units: min, max, mean, standard deviation, all four or none.
  bool haveJitter = false;
  uint32_t minJitter = 0;
  uint32_t maxJitter = 0;
  uint32_t meanJitter = 0;
  uint32_t deviationJitter = 0;
};

struct XrVoipMetrics {
  uint32_t ssrc = 0;
  uint8_t lossRate = 0;     // In 1/256 of the expected packets.
  uint8_t discardRate = 0;  // Late for the jitter buffer, the same way.
  uint8_t burstDensity = 0;
  uint8_t gapDensity = 0;
  uint16_t burstDurationMs = 0;
  uint16_t gapDurationMs = 0;
  uint16_t roundTripDelayMs = 0;  // 0: not known.
  uint16_t endSystemDelayMs = 0;
  uint8_t signalLevel = kXrUnknown;
  uint8_t noiseLevel = kXrUnknown;
  uint8_t residualEchoReturnLoss = kXrUnknown;
  uint8_t gmin = 16;
  uint8_t rFactor = kXrUnknown;
  uint8_t externalRFactor = kXrUnknown;
  uint8_t mosLq = kXrUnknown;  // MOS times 10.
  uint8_t mosCq = kXrUnknown;
  uint8_t receiverConfiguration = 0;
  uint16_t jitterBufferNominalMs = 0;
  uint16_t jitterBufferMaximumMs = 0;
  uint16_t jitterBufferAbsoluteMaximumMs = 0;
};

struct XrPacket {
  uint32_t ssrc = 0;                              // Of the endpoint that sent it.
  std::optional<uint64_t> receiverReferenceTime;  // NTP.
  std::vector<XrDlrrItem> dlrr;
  std::vector<XrStatisticsSummary> summaries;
  std::vector<XrVoipMetrics> voip;
  // Blocks of another type, of a length not their own, or past kMaxXrBlocks.
  uint32_t skippedBlocks = 0;
};

// Appends `packet` as one XR packet.
void appendXrPacket(const XrPacket& packet, std::vector<uint8_t>* out);

// `body` is an XR packet past its 4-byte header, without its padding.
// Nothing when it holds no SSRC or its blocks overrun it.
std::optional<XrPacket> parseXrBody(const uint8_t* body, size_t size);

// A figure as a one-byte fraction of 256, for loss and discard rates and
// densities: 0..255.
uint8_t xrFraction(double fraction);
// A duration or delay in whole ms within 16 bits.
uint16_t xrMilliseconds(double ms);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_XR_H
