// SPDX-License-Identifier: Apache-2.0
// RTCP compound packets (RFC 3550 section 6) as the probe sends and reads
// them: a sender or receiver report first, with report blocks, then a source
// description with the CNAME every compound must carry, then optionally an
// extended report (wire/rtcp_xr.h) and BYE.
// Parsing takes any compound a standard stack sends, skips packet types it
// does not use, and checks every length against the datagram.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_PACKET_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_PACKET_H

#include "wire/rtcp_xr.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtp_probe {

constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSourceDescription = 202;
constexpr uint8_t kRtcpBye = 203;
constexpr uint8_t kRtcpApplication = 204;
constexpr size_t kMaxReportBlocksPerPacket = 31;  // The 5-bit count.
constexpr size_t kMaxCnameLength = 255;
constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;  // 24-bit signed on the wire.
constexpr int32_t kMinCumulativeLost = -0x800000;

// A 64-bit NTP timestamp: seconds since 1900 in the high half, the fraction
// of a second in the low half. Its era wraps in 2036, which only the middle
// 32 bits that round trips use would notice, and they wrap every 18 hours.
uint64_t ntpFromUnixNs(int64_t unixNs);
// The middle 32 bits, in 1/65536 s: what LSR carries and DLSR is counted in.
uint32_t ntpMiddle32(uint64_t ntp);
// A duration in 1/65536 s, 0 for a negative one, clamped to 32 bits.
uint32_t shortNtpFromNs(int64_t durationNs);
int64_t nsFromShortNtp(uint32_t units);

int32_t clampCumulativeLost(int64_t lost);

struct SenderInfo {
  uint64_t ntpTimestamp = 0;
  uint32_t rtpTimestamp = 0;  // The same instant on the stream's media clock.
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

// What a receiver says about one source it hears.
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;    // Since the previous report, in 1/256.
  int32_t cumulativeLost = 0;  // kMinCumulativeLost..kMaxCumulativeLost.
  uint32_t extendedHighestSequence = 0;
  uint32_t jitter = 0;                      // In the source's timestamp units.
  uint32_t lastSenderReport = 0;            // LSR: ntpMiddle32 of its last SR; 0 none yet.
  uint32_t delaySinceLastSenderReport = 0;  // DLSR, 1/65536 s.
};

struct RtcpReport {
  uint32_t ssrc = 0;                     // Of the endpoint that sent it.
  std::optional<SenderInfo> senderInfo;  // Present in a sender report only.
  std::vector<ReportBlock> blocks;
};

struct SourceName {
  uint32_t ssrc = 0;
  std::string cname;
};

struct RtcpCompound {
  std::vector<RtcpReport> reports;  // Sender and receiver reports in their order.
  std::vector<SourceName> names;
  std::vector<uint32_t> byes;  // Sources that said goodbye.
  // The probe's own APP packet (name "ENDS"): the sources whose blocks in
  // this compound already count the loss at the stream's ends against their
  // sender's packet count, so that the sender adds nothing past the highest.
  std::vector<uint32_t> countedToSenderTotal;
  std::vector<XrPacket> extendedReports;  // RFC 3611, as read.
  // XR packets whose blocks overrun them: skipped whole.
  uint32_t badExtendedReports = 0;
  uint32_t otherPackets = 0;  // Other APP, feedback: skipped.
};

// What one endpoint sends in one compound.
struct RtcpMessage {
  uint32_t ssrc = 0;
  std::optional<SenderInfo> senderInfo;  // A sender report when present, else a receiver report.
  // More than kMaxReportBlocksPerPacket go into further receiver reports.
  std::vector<ReportBlock> blocks;
  std::string cname;  // Cut to kMaxCnameLength bytes.
  // Sent as the probe's APP packet when not empty; at most 255 sources.
  std::vector<uint32_t> countedToSenderTotal;
  std::optional<XrPacket> extendedReport;  // Sent before BYE when present.
  bool bye = false;
};

std::vector<uint8_t> buildRtcpCompound(const RtcpMessage& message);

// Nothing when the datagram is not a well-formed compound: a version other
// than 2, lengths that do not add up to the datagram, padding anywhere but in
// the last packet, or a report, description or BYE that overruns its packet.
std::optional<RtcpCompound> parseRtcpCompound(const uint8_t* data, size_t size);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_RTCP_PACKET_H
