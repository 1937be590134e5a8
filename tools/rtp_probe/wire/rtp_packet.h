// SPDX-License-Identifier: Apache-2.0
// The RTP packets the probe sends and the parts of any RTP packet it reads.
//
// A probe packet is an RTP version 2 header followed by a probe payload: the
// magic "QPRB" and the send time (wall clock, nanoseconds since the epoch,
// most significant byte first), then filler up to the requested size. Packets
// from other senders carry no send time and are still tracked.
#ifndef QUORIN_TOOLS_RTP_PROBE_WIRE_RTP_PACKET_H
#define QUORIN_TOOLS_RTP_PROBE_WIRE_RTP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <optional>

namespace rtp_probe {

constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kProbePayloadSize = 12;  // Magic and send time.
constexpr uint32_t kVideoClockRate = 90000;

struct RtpHeader {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

struct RtpPacketView {
  RtpHeader header;
  std::optional<int64_t> sendTimeNs;  // Only in probe packets.
};

// Writes a probe packet of `size` bytes (at least kRtpHeaderSize) into `out`.
// The send time is left out when the packet has no room for it.
void writeProbePacket(uint8_t* out, size_t size, const RtpHeader& header, int64_t sendTimeNs);

// What a datagram on an RTP port is. RTCP may share the port (RFC 5761): its
// packet types 192-223 sit where RTP's marker bit and payload types 64-95
// would, which RTP therefore leaves unused.
enum class DatagramKind {
  kRtp,
  kRtcp,
  kNotRtp,  // Neither, or an RTP header whose lengths do not add up.
  kEmpty,
};

// Version 2 and the second byte in 192..223. Says nothing about whether the
// compound is well formed.
bool isRtcp(const uint8_t* data, size_t size);

// Reads an RTP version 2 packet; nothing when `data` is not one (RTCP
// included). `truncated`: the datagram was longer than `size`, so its last
// byte is not the padding count and only the fixed header and the start of the
// payload can be trusted.
std::optional<RtpPacketView> parseRtpPacket(const uint8_t* data, size_t size,
                                            bool truncated = false);

}  // namespace rtp_probe

#endif  // QUORIN_TOOLS_RTP_PROBE_WIRE_RTP_PACKET_H
